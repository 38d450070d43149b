// Music requests and the compose job: checks, the lyric length estimate, two
// attempts with a CPU rerun after a graphics-device failure, finishing and
// storing the track.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "json/record.h"

#include "music/engine.h"
#include "takes.h"
#include "util/result.h"

namespace larkostra {
class App;
class ModelManager;
}  // namespace larkostra

namespace larkostra::music {

struct SongRequest {
  std::string lyrics;
  std::string language;
};

struct Options {
  std::optional<uint32_t> seed;
  uint32_t steps = 0;
  float guidance = 0;
  float creativity = 0;
  bool cpuOnly = false;
};

struct MusicRequest {
  std::string model;
  std::string prompt;
  uint32_t seconds = 0;
  uint32_t bpm = 0;
  std::string key;
  std::optional<SongRequest> song;
  Options options;
};

// The limits a request is checked against. Lengths count code points; the
// description's is taken after trimming.
inline constexpr std::size_t kMaxPromptChars = 500;
inline constexpr std::size_t kMaxLyricsChars = 2500;
// Seconds: an instrumental's always, a song's when not 0 (then derived from the
// lyrics, within the same bounds).
inline constexpr uint32_t kMinInstrumentalSeconds = 10;
inline constexpr uint32_t kMinSongSeconds = 20;
inline constexpr uint32_t kMaxSeconds = 240;
// Beats per minute when not 0.
inline constexpr uint32_t kMinBpm = 30;
inline constexpr uint32_t kMaxBpm = 300;
inline constexpr uint32_t kMaxSteps = 100;
inline constexpr float kMaxGuidance = 15;
inline constexpr float kMaxCreativity = 1.5f;
// A song's language codes besides the empty text, which leaves it open.
inline constexpr std::array<std::string_view, 9> kSongLanguages{"en", "de", "es", "fr", "it",
                                                                "ko", "pl", "pt", "tr"};

// The command argument readers (found by the bridge through this namespace).
record_read::ReadResult read_value(const nlohmann::json& v, SongRequest& out);
record_read::ReadResult read_value(const nlohmann::json& v, Options& out);
record_read::ReadResult read_value(const nlohmann::json& v, MusicRequest& out);

// A note, one space and "major" or "minor".
bool valid_key(std::string_view key);
// A line that, trimmed, is not empty, holds a letter or digit and is no "[" tag.
bool is_sung_line(std::string_view line);
// The length of a song whose seconds are 0, from its sung lines.
uint32_t lyric_seconds(std::string_view lyrics);
// Every check made before a take number is drawn; a request error when one fails.
Result<Unit, MusicError> check_music_request(const MusicRequest& r);

using ComposeResult = Result<takes::GenerationResult, MusicError>;

// The body of `compose` and of the assistant's music tools. Progress goes out as
// "music://progress" through the application's shell; `MusicEngine::cancel` ends
// the running job and every job waiting for the engine. `call_cancel`, when
// given, is a flag of the caller's that is set before the engine's signal is
// sent: checked once the job has subscribed, it ends a job whose cancel came
// before it subscribed.
// `progress`, when set, gets every progress value as well.
asio::awaitable<ComposeResult> compose_job(MusicEngine& engine, ModelManager& models,
                                           takes::Takes& takes, MusicRequest request, App& app,
                                           const runtime::CancelReceiver* call_cancel = nullptr,
                                           std::function<void(float)> progress = {});

}  // namespace larkostra::music
