#pragma once
// The shell of `mcp` mode: no window, so events reach nobody and dialogs answer
// nothing at once.
#include "shell/shell.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace larkostra::shell {

class HeadlessShell final : public Shell {
 public:
  void emit(std::string_view, std::string) override {}
  void open_file(OpenFileDialog, DialogAnswer answer) override { answer(std::nullopt); }
  void save_file(SaveFileDialog, DialogAnswer answer) override { answer(std::nullopt); }
  void pick_folder(FolderDialog, DialogAnswer answer) override { answer(std::nullopt); }
  void request_exit(int status) override;
  std::string version() const override;

  // Blocks until request_exit; answers its status.
  int wait_for_exit();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> exit_;
};

}  // namespace larkostra::shell
