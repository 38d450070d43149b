#pragma once
// A shell with a window: what start-up needs of it beyond the core's Shell. The
// program supplies one (the GTK shell); the core never links a toolkit.
#include "shell/shell.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <string>

namespace larkostra {
class App;
namespace bridge {
class CommandTable;
}
}  // namespace larkostra

namespace larkostra::shell {

class WindowShell : public Shell {
 public:
  // Page commands go to `table` with `app` once the event loop runs.
  virtual void serve(App& app, std::shared_ptr<const bridge::CommandTable> table) = 0;
  // Creates the window "main" on the embedded interface, or says why it cannot.
  virtual Result<Unit, std::string> open_main_window() = 0;
  // Runs the event loop on this thread until the window closes or request_exit;
  // answers the exit status.
  virtual int run() = 0;
};

// Builds the window shell, or answers why it cannot (no display, ...).
using WindowShellFactory = std::function<Result<std::shared_ptr<WindowShell>, std::string>()>;

}  // namespace larkostra::shell
