/*
 * Lets one thread block until another asks for exit; the first status given wins, and later
 * requests leave it unchanged.
 */
#include "shell/headless_shell.h"

namespace larkostra::shell {

void HeadlessShell::request_exit(int status) {
  {
    std::lock_guard lk(mu_);
    if (!exit_) exit_ = status;
  }
  cv_.notify_all();
}

int HeadlessShell::wait_for_exit() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return exit_.has_value(); });
  return *exit_;
}

std::string HeadlessShell::version() const {
  return LARKOSTRA_VERSION;
}

}  // namespace larkostra::shell
