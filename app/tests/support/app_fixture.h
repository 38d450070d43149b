// An application for command tests: a test shell, the library and the takes
// folder in a scratch folder, and calls through the bridge as the page makes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/areas.h"
#include "call_command.h"
#include "fake_shell.h"
#include "library/store.h"
#include "run.h"  // SIGPIPE ignored, as at start-up
#include "runtime/runtime.h"
#include "takes.h"
#include "temp_dir.h"

namespace larkostra::testing {

// Sets up a runtime, a shell and an app, then registers a library and a takes state over a scratch
// folder so that commands can run by name. `start` dispatches a call and hands back a future, and
// `call` waits on it. Members are destroyed in reverse order, so the app goes before the runtime
// and shell it was built from, and the folder goes last.
struct AppFixture {
  TempDir dir;
  runtime::Runtime rt{4};
  std::shared_ptr<shell::FakeShell> sh = std::make_shared<shell::FakeShell>();
  App app{sh, rt};
  bridge::CommandTable table = bridge::command_table();
  library::Library lib;
  std::shared_ptr<takes::Takes> takes_state;

  AppFixture() {
    lib.data_dir = (dir.path / "data").string();
    lib.default_save_dir = (dir.path / "saved").string();
    lib.legacy_dir = (dir.path / "data/recordings").string();
    std::filesystem::create_directories(lib.data_dir);
    std::filesystem::create_directories(dir.path / "takes");
    // The app gets a copy of `lib`: changing the fixture's own `lib` afterwards does not reach the
    // commands, though both name the same folders.
    app.manage(std::make_shared<library::Library>(lib));
    takes_state = std::make_shared<takes::Takes>((dir.path / "takes").string());
    app.manage(takes_state);
  }
  // Runs before any member is destroyed, while the app, its states and the scratch folder still
  // exist.
  ~AppFixture() { rt.shutdown(); }

  std::future<bridge::Reply> start(const std::string& name, const std::string& args) {
    // Shared with the callback, so the promise outlives a `call` that gave up waiting and a late
    // reply still has somewhere to go.
    auto done = std::make_shared<std::promise<bridge::Reply>>();
    auto fut = done->get_future();
    bridge::dispatch(table, app, name, body_payload(args),
                     [done](bridge::Reply r) { done->set_value(std::move(r)); });
    return fut;
  }
  bridge::Reply call(const std::string& name, const std::string& args,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = start(name, args);
    if (fut.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error(name + " did not answer");
    return fut.get();
  }
  size_t files_in_takes() const {
    size_t n = 0;
    // Counts direct entries only; a subfolder counts as one.
    for (auto& e : std::filesystem::directory_iterator(dir.path / "takes")) (void)e, ++n;
    return n;
  }
  // The library's entries with their paths resolved to the files (empty when lost).
  std::vector<library::Entry> entries() const {
    auto index = library::load_index(lib.data_dir);
    std::vector<library::Entry> out = index->entries;
    for (auto& e : out) e.path = library::resolve_entry_file(lib, e).value_or("");
    return out;
  }
  library::Entry entry(uint64_t id) const {
    for (auto& e : entries())
      if (e.id == id) return e;
    throw std::runtime_error("no entry " + std::to_string(id));
  }
};

}  // namespace larkostra::testing
