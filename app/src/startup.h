#pragma once
// Start-up: the mode, the application context, the shell, setup and the event loop.
#include "app.h"
#include "shell/window_shell.h"
#include "util/result.h"

#include <chrono>
#include <functional>
#include <string>

namespace larkostra {

// `mcp` mode is exactly the first argument "mcp"; further arguments do not count.
bool mcp_mode(int argc, const char* const* argv);

struct SetupOptions {
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// Creates the folders, clears stale takes and registers the seven managed states in
// order. Fails with the error text of the first step that fails.
Result<Unit, std::string> setup(bool mcp, App& app, const SetupOptions& opts = {});

// The program's entry; answers the process's exit status. Window mode needs
// `window_shell`; without one it fails, saying so.
int start_app(int argc, const char* const* argv,
              const shell::WindowShellFactory& window_shell = {});

}  // namespace larkostra
