#pragma once
// The speech engine's managed state: its program, the process slot (whose lock
// also makes speech jobs run one at a time) and its cancel signal; and the one
// long-lived engine process with its request and event lines.
#include "runtime/cancel.h"
#include "runtime/child.h"
#include "runtime/mutex.h"
#include "runtime/timer.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "util/code_names.h"
#include "util/result.h"

namespace larkostra::voice {

// Every speech failure. The values are fixed: the engine may report them by number.
enum class SpeechError : std::uint8_t {
  notInstalled = 0,
  noSpeech = 1,
  tooLong = 2,
  model = 3,
  output = 4,
  reference = 5,
  request = 6,
  engine = 7,
  cancelled = 8,
};
inline constexpr auto kSpeechErrors =
    code_names(SpeechError::engine, "notInstalled", "noSpeech", "tooLong", "model", "output",
               "reference", "request", "engine", "cancelled");
constexpr std::string_view error_name(SpeechError e) {
  return kSpeechErrors.name(e);
}
// The code an engine's "error" event names.
constexpr std::optional<SpeechError> speech_error_from_name(std::string_view name) {
  return kSpeechErrors.find(name);
}

template <class T>
using SpeechResult = Result<T, SpeechError>;

struct RunningVoice {
  runtime::Child child;
  std::filesystem::path folder;  // its working folder, the pack's folder
};

struct VoiceProcess {
  std::optional<RunningVoice> running;
  std::uint64_t uses = 0;  // engine requests run since start-up
};

using ProcessSlot = runtime::AsyncLocked<VoiceProcess>;

// How long an engine stays warm after its last request.
inline constexpr runtime::Duration kVoiceIdleTime = std::chrono::seconds(120);

// Waits out an idle time: a timer, unless the owner hands in a clock of its own.
using IdleWait = std::function<asio::awaitable<void>(runtime::Duration)>;

class VoiceEngine {
 public:
  explicit VoiceEngine(std::filesystem::path program, runtime::Duration idle_time = kVoiceIdleTime,
                       IdleWait idle_wait = runtime::sleep_for)
      : program_(std::move(program)),
        process_(std::make_shared<ProcessSlot>()),
        idle_time_(idle_time),
        idle_wait_(std::move(idle_wait)) {}
  // Resolves the program beside the application's executable.
  static Result<std::shared_ptr<VoiceEngine>, std::error_code> create();

  const std::filesystem::path& program() const { return program_; }
  const std::shared_ptr<ProcessSlot>& process() const { return process_; }
  runtime::Duration idle_time() const { return idle_time_; }
  const IdleWait& idle_wait() const { return idle_wait_; }

  void cancel() const { cancel_.send(); }
  runtime::CancelReceiver subscribe() const { return cancel_.subscribe(); }

  // Cancels the running job, takes the process lock, kills any running engine and
  // answers still holding the lock: the engine stays stopped until it is released.
  asio::awaitable<ProcessSlot::Access> stop();

 private:
  std::filesystem::path program_;
  std::shared_ptr<ProcessSlot> process_;
  runtime::Duration idle_time_;
  IdleWait idle_wait_;
  runtime::CancelSender cancel_;
};

// The values of one request line, in the order the line carries them.
struct VoiceLine {
  std::string family;
  std::string model;
  std::string text;
  std::string language;
  std::int32_t speaker = 0;
  float speed = 1;
  float pause = 1;
  std::uint32_t threads = 0;
  std::uint32_t steps = 0;
  std::optional<std::string> reference;
  std::string output;
};

// The compact request line with its "\n"; nothing when a string is not UTF-8.
std::optional<std::string> voice_request_line(const VoiceLine& line);

// One event line of the engine.
struct VoiceProgress {
  float value = 0;
};
struct VoiceDone {
  std::uint64_t durationMs = 0;
  std::vector<float> peaks;
};
struct VoiceFailed {
  SpeechError code = SpeechError::engine;
};
using SpeechEvent = std::variant<VoiceProgress, VoiceDone, VoiceFailed>;

// Nothing for a line that is not one of the three events.
std::optional<SpeechEvent> decode_speech_event(std::string_view line);

// The engine program with no arguments, started in `folder`.
runtime::SpawnOptions voice_command(const std::filesystem::path& program,
                                    const std::filesystem::path& folder);

// Kills and reaps the running engine, if any, and empties the slot.
asio::awaitable<void> kill_running(VoiceProcess& process);

using ProgressSink = std::function<void(float)>;

// One request on the engine in `folder` (reused, or started anew), raced against
// the cancel signal. Call with the process lock held.
asio::awaitable<SpeechResult<VoiceDone>> run_voice_request(VoiceProcess& process,
                                                           const std::filesystem::path& program,
                                                           const std::filesystem::path& folder,
                                                           const VoiceLine& line,
                                                           const ProgressSink& progress,
                                                           runtime::CancelReceiver& cancel);

// After `idle` (waited out by `wait`), kills the engine unless a request ran
// since `uses` was read.
asio::awaitable<void> idle_stop_task(std::shared_ptr<ProcessSlot> slot, std::uint64_t uses,
                                     runtime::Duration idle, IdleWait wait);

}  // namespace larkostra::voice
