#pragma once
// The music engine's managed state and its driver: one engine process per run,
// one request line in, event lines out, killed and reaped when the run is over;
// and the once-per-run graphics device query.
#include "runtime/cancel.h"
#include "runtime/child.h"
#include "runtime/mutex.h"
#include "runtime/once_cell.h"
#include "runtime/timer.h"

#include <asio/awaitable.hpp>

#include "util/code_names.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace larkostra::music {

enum class MusicError : std::uint8_t {
  notInstalled = 0,
  model = 1,
  output = 2,
  request = 3,
  engine = 4,
  cancelled = 5,
};
inline constexpr auto kMusicErrors = code_names(MusicError::engine, "notInstalled", "model",
                                                "output", "request", "engine", "cancelled");
// The bare code `compose` rejects with.
constexpr std::string_view error_name(MusicError e) {
  return kMusicErrors.name(e);
}
// The code an engine's "error" event names.
constexpr std::optional<MusicError> music_error_from_name(std::string_view name) {
  return kMusicErrors.find(name);
}

class MusicEngine {
 public:
  explicit MusicEngine(std::filesystem::path program) : program_(std::move(program)) {}

  const std::filesystem::path& program() const { return program_; }
  void cancel() const { cancel_.send(); }
  runtime::CancelReceiver subscribe() const { return cancel_.subscribe(); }

  // Holding this lock is what makes music jobs run one at a time; the set names
  // the pack folders that run on the CPU until the application ends.
  runtime::AsyncLocked<std::set<std::filesystem::path>> cpu_only_packs;
  // The graphics device name, asked once per run.
  runtime::OnceCell<std::optional<std::string>> graphics;

 private:
  std::filesystem::path program_;
  runtime::CancelSender cancel_;
};

// One event line of the engine.
struct DeviceEvent {
  std::optional<std::string> gpu;
};
struct ProgressEvent {
  float value = 0;
};
struct DoneEvent {
  std::uint32_t rate = 0;
};
struct ErrorEvent {
  MusicError code = MusicError::engine;
};
using Event = std::variant<DeviceEvent, ProgressEvent, DoneEvent, ErrorEvent>;

// Nothing for a line that is not one of the four events.
std::optional<Event> decode_event(std::string_view line);

// The next decodable event; nothing at the end of output, on a read failure, or at
// a line that is not valid UTF-8.
asio::awaitable<std::optional<Event>> read_music_events(runtime::Child& child);

// The engine program with no arguments in the application's working folder.
runtime::SpawnOptions sidecar_command(const std::filesystem::path& program);

// The device name the engine would use, or nothing. Asked once per application run
// (a failed or timed-out query answers nothing for good). An engine that does not
// answer within `limit` is killed.
asio::awaitable<std::optional<std::string>> graphics_name(
    MusicEngine& engine, runtime::Duration limit = std::chrono::seconds(20));

// What every engine run of one compose job sends (the request as the job resolved it).
struct ResolvedMusic {
  std::string prompt;         // trimmed
  std::uint32_t seconds = 0;  // the resolved length s
  std::uint32_t bpm = 0;
  std::string key;
  bool song = false;
  std::string lyrics;    // trimmed; empty for an instrumental
  std::string language;  // empty for an instrumental
  std::optional<std::uint32_t> seed;
  std::uint32_t steps = 0;  // the request's, or the pack's when those are 0
  float guidance = 0;
  float creativity = 0;
  std::string lm;
  std::string dit;
  std::uint64_t graphics_memory = 0;
  std::filesystem::path models;  // the installed pack's folder
  std::filesystem::path output;  // the raw result file
};

// Attempt 1 or 2: a song's second attempt asks for a quarter more; an
// instrumental always asks for two seconds more than it keeps.
std::uint32_t attempt_seconds(const ResolvedMusic& m, int attempt);
std::optional<std::uint32_t> attempt_seed(const ResolvedMusic& m, int attempt);

// The compose request line with its "\n"; nothing when a value is not valid UTF-8.
std::optional<std::string> compose_request_line(const ResolvedMusic& m, int attempt, bool cpu_only);

// Starts the engine, writes `line` and closes its input.
asio::awaitable<Result<runtime::Child, MusicError>> run_music_request(std::filesystem::path program,
                                                                      std::string line);

// One engine run of one compose attempt.
struct MusicRun {
  std::filesystem::path program;
  const ResolvedMusic* music = nullptr;
  int attempt = 1;
  bool cpu_only = false;
  // Every progress value, 0.0 first once the engine has started; may be empty.
  std::function<void(float)> progress;
};
struct RunOutcome {
  Result<std::uint32_t, MusicError> rate;  // of the "done" event
  bool gpu = false;                        // the engine's "device" event named a graphics device
};
// Races the engine's events against `cancel`; the engine is killed and reaped
// whatever the outcome.
asio::awaitable<RunOutcome> music_event_loop(const MusicRun& run, runtime::CancelReceiver& cancel);

}  // namespace larkostra::music
