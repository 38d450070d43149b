/*
 * Checks what the event helpers hand to a shell: the event name and the payload as JSON text. A
 * recording shell keeps what it was given, in order, and the tests compare that list. Model events
 * go through writer functions made from a shared shell, while progress and library changes are
 * emitted on a shell reference. The last test swaps in a shell that throws, to show that callers
 * are shielded from it.
 */
#include "events.h"

#include "support/fake_shell.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

using namespace larkostra;
using Event = shell::FakeShell::Event;

TEST(Events, ProgressPayloads) {
  shell::FakeShell sh;
  // A whole number keeps its decimal point, "0.0" and not "0". The NaN below becomes null, as JSON
  // has no way to write it.
  emit_progress(sh, music_progress_event, 0.0f);
  emit_progress(sh, music_progress_event, 0.25f);
  emit_progress(sh, voice_progress_event, std::numeric_limits<float>::quiet_NaN());
  emit_progress(sh, voice_progress_event, 1.75f);  // passed on unclamped
  EXPECT_EQ(sh.events(), (std::vector<Event>{{"music://progress", "0.0"},
                                             {"music://progress", "0.25"},
                                             {"voice://progress", "null"},
                                             {"voice://progress", "1.75"}}));
}

TEST(Events, RecordEventsCarryTheWritersTextAndLibraryNull) {
  auto sh = std::make_shared<shell::FakeShell>();
  auto status = on_models_status(sh);
  auto location = on_models_location(sh);
  status(R"({"id":"kokoro","state":"installed"})");
  location(R"({"path":"/m","isDefault":true})");
  emit_library_changed(*sh);
  EXPECT_EQ(sh->events(),
            (std::vector<Event>{{"models://status", R"({"id":"kokoro","state":"installed"})"},
                                {"models://location", R"({"path":"/m","isDefault":true})"},
                                {"library://changed", "null"}}));
}

TEST(Events, EmittedFromManyThreads) {
  auto sh = std::make_shared<shell::FakeShell>();
  auto status = on_models_status(sh);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // Two events a round, 100 rounds, 4 threads: 800 in all. A lost update in any thread makes
      // the count fall short.
      for (int i = 0; i < 100; ++i) {
        status("{}");
        emit_progress(*sh, voice_progress_event, 0.5f);
      }
    });
  // The threads use the shell and the writer by reference, so they must end before the count is
  // read and the locals go.
  for (auto& t : ts) t.join();
  EXPECT_EQ(sh->events().size(), 800u);
}

namespace {
// Only `emit` matters here; the other overrides are there to make the type concrete.
struct BrokenShell : shell::Shell {
  void emit(std::string_view, std::string) override { throw std::runtime_error("no page"); }
  void open_file(shell::OpenFileDialog, shell::DialogAnswer) override {}
  void save_file(shell::SaveFileDialog, shell::DialogAnswer) override {}
  void pick_folder(shell::FolderDialog, shell::DialogAnswer) override {}
  void request_exit(int) override {}
  std::string version() const override { return ""; }
};
}  // namespace

TEST(Events, DeliveryFailureNeverReachesTheCaller) {
  auto sh = std::make_shared<BrokenShell>();
  EXPECT_NO_THROW(emit_progress(*sh, music_progress_event, 0.5f));
  EXPECT_NO_THROW(emit_library_changed(*sh));
  EXPECT_NO_THROW(on_models_status(sh)("{}"));
}
