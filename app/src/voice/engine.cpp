#include "voice/engine.h"

#include "paths.h"

namespace larkostra::voice {

std::shared_ptr<VoiceEngine> VoiceEngine::create(std::error_code& ec) {
  auto program = sidecar_path("larkostra-voice", ec);
  if (!program) return nullptr;
  return std::make_shared<VoiceEngine>(std::move(*program));
}

asio::awaitable<ProcessSlot::Access> VoiceEngine::stop() {
  cancel();
  auto slot = co_await process_->lock();
  if (slot->running) {
    co_await slot->running->child.kill_and_wait();
    slot->running.reset();
  }
  co_return slot;
}

}  // namespace larkostra::voice
