#pragma once
// What the core asks of the desktop shell: events to the page, the three native
// dialogs, leaving, and the version. The GTK shell, the headless shell (`mcp` mode)
// and the tests' recording shell implement it.
// <cstddef> before asio: asio's config reads libstdc++'s macros, and a file that
// saw asio first would pick another aligned_new/aligned_delete pair than the rest.
#include <cstddef>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkostra::shell {

struct FileFilter {
  std::string name;                     // shown to the user, e.g. "WAV"
  std::vector<std::string> extensions;  // without the dot
};

struct OpenFileDialog {
  std::optional<FileFilter> filter;
  std::string title;                   // empty: the shell's own
  std::filesystem::path start_folder;  // empty: the shell's choice
};

struct SaveFileDialog {
  std::optional<FileFilter> filter;
  std::string suggested_name;
  std::string title;
  std::filesystem::path start_folder;
};

struct FolderDialog {
  std::string title;
  std::filesystem::path start_folder;
};

// The user's answer: a path, or nothing when the dialog was dismissed.
using DialogAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers an event and its JSON text to every page. Callable from any thread;
  // never waits for delivery and never fails (with no page it reaches nobody).
  virtual void emit(std::string_view name, std::string payload_json) = 0;

  // Each dialog answers once, on any thread, possibly much later.
  virtual void open_file(OpenFileDialog d, DialogAnswer answer) = 0;
  virtual void save_file(SaveFileDialog d, DialogAnswer answer) = 0;
  virtual void pick_folder(FolderDialog d, DialogAnswer answer) = 0;

  // Opens a file or folder with the system's default application; false when
  // that cannot be done here (no desktop).
  virtual bool open_path(const std::filesystem::path&) { return false; }

  // Ends the event loop; the process then exits with `status`.
  virtual void request_exit(int status) = 0;

  virtual std::string version() const = 0;
};

namespace detail {
template <class Ask>
asio::awaitable<std::optional<std::filesystem::path>> await_dialog(Ask ask) {
  std::optional<std::filesystem::path> result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using H = decltype(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        ask([held, &result](std::optional<std::filesystem::path> p) {
          if (!*held) return;  // a second answer is ignored
          result = std::move(p);
          auto h = std::move(**held);
          held->reset();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  co_return result;
}
}  // namespace detail

// The dialogs as awaitable waits (no time limit).
inline asio::awaitable<std::optional<std::filesystem::path>> ask_open_file(Shell& s,
                                                                           OpenFileDialog d) {
  return detail::await_dialog(
      [&s, d = std::move(d)](DialogAnswer a) mutable { s.open_file(std::move(d), std::move(a)); });
}
inline asio::awaitable<std::optional<std::filesystem::path>> ask_save_file(Shell& s,
                                                                           SaveFileDialog d) {
  return detail::await_dialog(
      [&s, d = std::move(d)](DialogAnswer a) mutable { s.save_file(std::move(d), std::move(a)); });
}
inline asio::awaitable<std::optional<std::filesystem::path>> ask_folder(Shell& s, FolderDialog d) {
  return detail::await_dialog([&s, d = std::move(d)](DialogAnswer a) mutable {
    s.pick_folder(std::move(d), std::move(a));
  });
}

}  // namespace larkostra::shell
