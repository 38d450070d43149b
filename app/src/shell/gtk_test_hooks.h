#pragma once
// What the window tests add to the window, only when LARKOSTRA_TEST_SCRIPT names
// a script: the script itself at document start with its outcome reported, a
// few events the tests watch for, shell requests of their own ("test_result",
// "test_mark", "test_emit", "test_resize", "test_window", "test_dialog_answer",
// "test_dialogs", "test_dialog", "test_present", "test_refused"), and file dialogs (the
// application's and the page's file chooser) answered through the dialog GTK shows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/window_shell.h"

namespace larkostra::shell {

class GtkTestHooks {
 public:
  // `window` is the shell's main window, which may come and go.
  GtkTestHooks(std::string script, WindowShell& shell, GtkWindow* const& window);

  // The script as the body of an async function that may await `loaded` (the
  // page's load event), reporting what it returns or throws.
  std::string start_script() const;
  // A new document: events emitted before the page is ready, for the tests to
  // see queued, and a stream from another thread that goes on while the page
  // becomes ready.
  void page_started();
  // One of the test runs' own shell requests; true when `req` was answered.
  bool request(WebKitURISchemeRequest* req, const std::string& op,
               const std::vector<std::uint8_t>& body);
  // Records the dialog GTK shows for `action`, then accepts it with the path
  // the test chose, or dismisses it when there is none.
  void answer_dialog(GtkFileChooserAction action);
  // Notes a navigation the window refused, for "test_refused".
  void navigation_refused(std::string uri) { refused_.push_back(std::move(uri)); }

 private:
  std::string script_;
  WindowShell& shell_;
  GtkWindow* const* window_;
  std::string answer_;
  std::vector<std::string> dialogs_;  // each as compact JSON
  std::vector<std::string> refused_;
};

}  // namespace larkostra::shell
