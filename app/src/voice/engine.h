#pragma once
// The speech engine's managed state: its program, the process slot (whose lock
// also makes speech jobs run one at a time) and its cancel signal.
#include "runtime/cancel.h"
#include "runtime/child.h"
#include "runtime/mutex.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace larkostra::voice {

struct RunningVoice {
  runtime::Child child;
  std::filesystem::path folder;  // its working folder, the pack's folder
};

struct VoiceProcess {
  std::optional<RunningVoice> running;
  std::uint64_t uses = 0;  // engine requests run since start-up
};

using ProcessSlot = runtime::AsyncLocked<VoiceProcess>;

class VoiceEngine {
 public:
  explicit VoiceEngine(std::filesystem::path program)
      : program_(std::move(program)), process_(std::make_shared<ProcessSlot>()) {}
  // Resolves the program beside the application's executable.
  static std::shared_ptr<VoiceEngine> create(std::error_code& ec);

  const std::filesystem::path& program() const { return program_; }
  const std::shared_ptr<ProcessSlot>& process() const { return process_; }

  void cancel() const { cancel_.send(); }
  runtime::CancelReceiver subscribe() const { return cancel_.subscribe(); }

  // Cancels the running job, takes the process lock, kills any running engine and
  // answers still holding the lock: the engine stays stopped until it is released.
  asio::awaitable<ProcessSlot::Access> stop();

 private:
  std::filesystem::path program_;
  std::shared_ptr<ProcessSlot> process_;
  runtime::CancelSender cancel_;
};

}  // namespace larkostra::voice
