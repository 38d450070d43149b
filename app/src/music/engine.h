#pragma once
// The music engine's managed state and the parts of its driver the core needs now:
// the event lines it writes and the once-per-run graphics device query.
#include "runtime/cancel.h"
#include "runtime/child.h"
#include "runtime/mutex.h"
#include "runtime/once_cell.h"
#include "runtime/timer.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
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
std::string_view music_error_name(MusicError e);
std::optional<MusicError> music_error_from_name(std::string_view name);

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

}  // namespace larkostra::music
