#pragma once
// Speaking: the page's speech request, the voices of each speech pack, and the
// job that turns a request into a take or a library recording.
#include "voice/engine.h"

#include "clones/store.h"
#include "models/manifest.h"
#include "takes.h"

#include "json/record.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkostra {
class App;
struct ModelManager;
}  // namespace larkostra

namespace larkostra::voice {

struct SpeechRequest {
  std::string text;
  std::string model;  // pack id
  std::string voice;
  float speed = 1;
  bool preview = false;
  float pause = 1;
  std::uint32_t threads = 0;
  std::uint32_t steps = 0;
};

// The "request" argument of speak: an object with all eight keys (others skipped),
// or an array of the eight values in field order. The reader's description of
// what is wrong otherwise.
record_read::ReadResult read_value(const nlohmann::json& v, SpeechRequest& out);

struct VoiceEntry {
  std::string id;
  std::string model;  // pack id
  std::string name;
  std::string language;
  std::int32_t speaker = 0;
  bool operator==(const VoiceEntry&) const = default;
};

// The pack that speaks with the user's cloned voices.
bool is_cloning_pack(const Pack& pack);
// The pack's own voices in table order; empty for a pack or family without a table.
std::vector<VoiceEntry> voices_of_pack(const Pack& pack);
std::optional<VoiceEntry> find_voice(const Pack& pack, std::string_view id);
VoiceEntry clone_voice_entry(const clones::ClonedVoice& clone, const Pack& pack);

// Every voice of every catalog speech pack, installed or not, with the cloned
// voices under the cloning pack: a JSON array of {"id","model","name","language"}.
std::string list_voices_json(const std::vector<clones::ClonedVoice>& clones,
                             const std::vector<Pack>& packs = catalog());

// The opening of `text` that a preview speaks.
std::string preview_text(std::string_view text);

inline constexpr std::size_t kMaxSpeechChars = 10000;
// The speaking rate a request may ask for, 1 being the voice's own.
inline constexpr float kMinSpeed = 0.5f;
inline constexpr float kMaxSpeed = 1.5f;

// Speaks `request` on the engine: a preview stays a take (its number is the id),
// anything else is stored in the library. Progress goes to the page as
// "voice://progress"; the engine's cancel signal ends the job while it runs or
// waits for the engine. `call_cancel`, when given, is the caller's own cancel
// flag, set before the engine's signal is sent: a cancel that came before the job
// subscribed to the engine still ends it.
// `progress`, when set, gets every progress value as well.
asio::awaitable<SpeechResult<takes::GenerationResult>> speak_job(
    VoiceEngine& engine, ModelManager& models, takes::Takes& takes, const clones::Clones& clones,
    SpeechRequest request, App& app, const runtime::CancelReceiver* call_cancel = nullptr,
    std::function<void(float)> progress = {});

}  // namespace larkostra::voice
