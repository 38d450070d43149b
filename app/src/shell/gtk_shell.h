#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one client-side-decorated window whose
// page is the embedded front end, served on the app's own scheme.
#include "shell/window_shell.h"

#include <memory>
#include <string>

namespace larkostra::shell {

// Answers why not when GTK cannot start (no display).
//
// For the window tests only: when the environment names a script file in
// LARKOSTRA_TEST_SCRIPT, the file is run in every page at document start as the
// body of an async function that may await `loaded` (the page's load event);
// what it returns (or the error it throws) is printed as one line
// "LARKOSTRA_TEST_RESULT <json>" on standard output and the program exits.
// Such runs also get a few shell requests of their own (see gtk_test_hooks.h).
Result<std::shared_ptr<WindowShell>, std::string> make_gtk_shell();

}  // namespace larkostra::shell
