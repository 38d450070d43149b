// Moving the models folder: links on one volume, verified copies across file
// systems, failures that leave everything in place, and targets that reach
// the current folder through links.
#include "models/location.h"

#include "app.h"
#include "bridge/areas.h"
#include "library/commands.h"
#include "models/manager.h"
#include "models/pack_lock.h"
#include "music/engine.h"
#include "runtime/child.h"
#include "storage/files.h"
#include "support/bind_mount.h"
#include "support/call_command.h"
#include "support/failure.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/model_manager.h"
#include "support/pack_events.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_packs.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

namespace larkostra {
namespace {

namespace fs = std::filesystem;
using testing::PackEvents;
using testing::run_task;
using testing::test_packs;
using namespace std::chrono_literals;

// The comma drops what test_packs() returns and leaves true. What counts is the call itself, which
// runs during static initialization, ahead of the tests that look packs up in the catalog.
const bool kCatalogReady = (test_packs(), true);

// stat follows symbolic links, so this names the file reached, not the link. The result is 0 when
// there is none, and two absent files would compare equal: tests that compare inodes also check
// the contents with expect_intact().
ino_t inode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
dev_t device(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A folder on another file system (memory-backed), when the machine has one.
struct OtherVolumeDir {
  // Empty when no folder could be made; the tests then skip themselves.
  fs::path path;
  OtherVolumeDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string tmpl = "/dev/shm/larkostra-move-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~OtherVolumeDir() {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Records the storage operations on paths under a prefix; can fail writes or
// make each one move the test's clock.
struct OpLog {
  // Guards the fields below: operations can be reported from the runtime's threads while the test
  // reads or changes them.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> ops;
  // A prefix of the path as plain text; empty means that no write fails.
  std::string fail_writes_under;
  // Takes effect only together with a clock; zero leaves the time alone.
  std::chrono::milliseconds write_delay{0};
  testing::TestClock* clock = nullptr;
};
// A global because the storage hook is a plain function and cannot carry state of its own.
OpLog g_log;
// Called by the storage layer with the name and path of an operation. Returning 0 lets it go
// ahead, and an errno value makes it fail with that error.
int log_op(const char* op, const std::string& path) {
  std::string name = op;
  std::chrono::milliseconds delay;
  testing::TestClock* clock;
  {
    std::lock_guard lk(g_log.mu);
    // Logged before the failure is decided, so the log also holds operations that were made to
    // fail.
    g_log.ops.emplace_back(name, path);
    if (name == "write" && !g_log.fail_writes_under.empty() &&
        path.rfind(g_log.fail_writes_under, 0) == 0)
      return ENOSPC;
    delay = g_log.write_delay;
    clock = g_log.clock;
  }
  // The lock is released first, so whatever wakes up when the clock moves can do storage work
  // without waiting on this log.
  if (name == "write" && delay.count() && clock) clock->advance(delay);
  return 0;
}

class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCatalogReady);
    // The setting and the default models folder share one temporary folder, so a test that finds
    // no settings file knows the move wrote none.
    m = make_manager(data / "settings.json", data / "models", events.status_callback(),
                     events.location_callback());
    // With the test's clock in place, time passes for the manager when a test moves it, and
    // progress reports do not depend on the machine's speed.
    m->clock = {clock.reading(), clock.blocking_wait()};
    std::lock_guard lk(g_log.mu);
    g_log.ops.clear();
    g_log.fail_writes_under.clear();
    g_log.write_delay = 0ms;
    g_log.clock = &clock;
    // Installed once the log is cleared, so neither the previous test nor the making of the
    // manager shows up in it.
    storage::set_fault_hook(log_op);
  }
  void TearDown() override {
    // The hook goes first and the clock pointer after it: the log outlives the fixture, and the
    // clock does not.
    storage::set_fault_hook(nullptr);
    std::lock_guard lk(g_log.mu);
    g_log.clock = nullptr;
  }

  fs::path old() const { return data / "models"; }
  // Writes the full content the catalog expects for this file, so the pack counts as installed
  // once its files are there.
  void put(const fs::path& folder, const std::string& id, const std::string& path) {
    write_text(folder / id / path, test_packs().file(id, path));
  }
  // alpha and beta installed (their LICENSE one file, as a download links it)
  // and a paused download of gamma.
  void lay_out(const fs::path& folder, std::size_t gamma_part = 1000) {
    put(folder, "alpha", "LICENSE");
    put(folder, "alpha", "data/model.onnx");
    // Also creates beta's folder, which the hard link on the next line needs to exist.
    put(folder, "beta", "voices.bin");
    fs::create_hard_link(folder / "alpha/LICENSE", folder / "beta/LICENSE");
    write_text(folder / "gamma/big.gguf.part",
               test_packs().file("gamma", "big.gguf").substr(0, gamma_part));
  }
  // Every byte laid out above is still readable in `folder`.
  void expect_intact(const fs::path& folder, std::size_t gamma_part = 1000) {
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not hundreds of kilobytes
    // of model data.
    for (const char* id : {"alpha", "beta"})
      for (const ModelFile& f : find_pack(id)->files)
        EXPECT_TRUE(read_text(folder / id / f.path) == test_packs().file(id, f.path))
            << folder / id / f.path;
    EXPECT_TRUE(read_text(folder / "gamma/big.gguf.part") ==
                test_packs().file("gamma", "big.gguf").substr(0, gamma_part))
        << folder;
  }
  // Runs the move to its end on the test's thread of control; no value means success.
  std::optional<PackError> move(const fs::path& target) {
    return testing::failure(run_task(rt, move_models_folder(*m, target)));
  }
  std::string setting() const {
    // Tells a setting that was not written from one written as null, which is what a return to the
    // default folder leaves behind.
    return fs::exists(m->settings_path) ? read_text(m->settings_path) : "absent";
  }
  // The library whose data folder holds the setting, as in the application.
  library::Library library_here() const {
    return {data.path.string(), (data / "Music").string(), (data / "rec").string()};
  }
  // Returns a copy taken under the lock, so a test can walk it while the hook goes on logging.
  std::vector<std::pair<std::string, std::string>> ops() {
    std::lock_guard lk(g_log.mu);
    return g_log.ops;
  }

  // Members are destroyed in reverse order. The manager is declared last, so the fixture lets go
  // of it before the events and the clock it was given callbacks from, and the runtime goes last.
  runtime::Runtime rt{4};
  testing::TempDir data;
  PackEvents events;
  testing::TestClock clock;
  std::shared_ptr<ModelManager> m;
};

TEST_F(Move, OnOneVolumeEveryFileIsLinkedAndTheOldFolderGoes) {
  lay_out(old());
  testing::TempDir to;
  const fs::path target = to / "Larkostra Models";
  // Taken before the move: the same inode afterwards proves that the file was linked and its data
  // not copied.
  const ino_t model = inode(old() / "alpha/data/model.onnx"),
              part = inode(old() / "gamma/big.gguf.part");
  EXPECT_EQ(move(target), std::nullopt);
  EXPECT_EQ(inode(target / "alpha/data/model.onnx"), model);
  EXPECT_EQ(inode(target / "gamma/big.gguf.part"), part);
  EXPECT_EQ(inode(target / "alpha/LICENSE"), inode(target / "beta/LICENSE"));
  expect_intact(target);
  EXPECT_FALSE(fs::exists(old()));  // it held nothing but pack folders
  EXPECT_EQ(m->current_folder(), target);
  // Compared as exact text, so a change in the layout of the settings file shows up here too.
  EXPECT_EQ(setting(), "{\n  \"modelsDir\": \"" + target.string() + "\"\n}");
  auto locations = events.locations();
  // One report at the start, still with the old path, and one at the end with the new path and no
  // percentage. Linking copies no bytes, so nothing comes between.
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0]["movePercent"], 0);
  EXPECT_EQ(locations[0]["path"], old().string());
  EXPECT_TRUE(locations[1]["movePercent"].is_null());
  EXPECT_EQ(locations[1]["path"], target.string());
  auto statuses = events.statuses();
  // After the move each pack of the catalog is reported once, installed or not.
  ASSERT_EQ(statuses.size(), catalog().size());
  EXPECT_EQ(events.statuses("gamma")[0]["state"], "paused");
  EXPECT_EQ(events.statuses("gamma")[0]["downloadedBytes"], 1000);
  EXPECT_EQ(events.statuses("alpha")[0]["state"], "installed");

  // The setting reached the disk before the first old copy was deleted.
  auto log = ops();
  // The size of the log stands for "not seen". A missing sync thus fails the comparisons below, as
  // no index can be larger.
  std::size_t synced = log.size(), dir_synced = log.size(), first_remove = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The setting is written to a ".part" file beside it, so that is the name under which its sync
    // is logged.
    if (log[i].first == "sync" && log[i].second == m->settings_path.string() + ".part" &&
        synced == log.size())
      synced = i;
    if (log[i].first == "syncdir" && dir_synced == log.size()) dir_synced = i;
    if (log[i].first == "remove" && first_remove == log.size()) first_remove = i;
  }
  // In the other order, a power cut between the two steps could leave the old setting pointing at
  // a folder already emptied.
  EXPECT_LT(synced, first_remove);
  EXPECT_LT(dir_synced, first_remove);

  // And back: the default folder is written as null.
  EXPECT_EQ(move(m->default_folder), std::nullopt);
  expect_intact(old());
  EXPECT_EQ(setting(), "{\n  \"modelsDir\": null\n}");
}

TEST_F(Move, AcrossFileSystemsSharedFilesAreCopiedOnceAndProgressCountsEachByteOnce) {
  OtherVolumeDir other;
  // Hard links do not cross file systems. On the same device the move would link, and the copying
  // under test would not run.
  if (other.path.empty() || device(other.path) == device(data.path))
    GTEST_SKIP() << "no second file system";
  // 3 MiB, so that this file takes three steps of 1 MiB where the others fit into one.
  const std::size_t gamma_part = 3 << 20;
  lay_out(old(), gamma_part);
  {
    std::lock_guard lk(g_log.mu);
    g_log.write_delay = 60ms;  // each write moves the clock: several progress reports
  }
  const fs::path target = other.path / "Larkostra Models";
  EXPECT_EQ(move(target), std::nullopt);
  expect_intact(target, gamma_part);
  EXPECT_EQ(inode(target / "alpha/LICENSE"), inode(target / "beta/LICENSE"));
  // One copy made for the shared file.
  int creates = 0;
  for (auto& [op, path] : ops())
    if (op == "create" && path.find("/LICENSE") != std::string::npos) ++creates;
  // The second LICENSE is made as a link to the first copy, which the equal inodes above confirm.
  EXPECT_EQ(creates, 1);
  // Percentages of the bytes copied, the shared file counted once.
  const std::uint64_t total = 1000 + 300000 + 100000 + gamma_part;
  // Collects the percentages a correct move may report, since which of them do get reported
  // depends on the clock.
  std::set<unsigned> possible = {0};
  std::uint64_t before = 0;
  for (std::uint64_t size : {std::uint64_t(1000), std::uint64_t(300000), std::uint64_t(100000),
                             std::uint64_t(gamma_part)}) {
    // Walks each file in steps of 1 MiB, the last one cut to what is left.
    for (std::uint64_t done = 0; done < size;) {
      done = std::min<std::uint64_t>(size, done + (1 << 20));
      // The total is 3546728. The three small files end at 0, 8 and 11 percent; the large one then
      // gives 1449576 * 100 / 3546728 = 40, next 70, and at its end 100.
      possible.insert(static_cast<unsigned>((before + done) * 100 / total));
    }
    before += size;
  }
  auto locations = events.locations();
  ASSERT_GE(locations.size(), 3u);  // 0, at least one report, null
  EXPECT_EQ(locations.front()["movePercent"], 0);
  EXPECT_TRUE(locations.back()["movePercent"].is_null());
  unsigned last = 0;
  // Leaves out the opening 0 and the closing null, which were checked above.
  for (std::size_t i = 1; i + 1 < locations.size(); ++i) {
    unsigned p = locations[i]["movePercent"];
    EXPECT_TRUE(possible.count(p)) << p;
    // Equal values are allowed, as rounding down can give two steps the same percentage.
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_EQ(events.statuses("gamma")[0]["state"], "paused");
  EXPECT_EQ(events.statuses("gamma")[0]["downloadedBytes"], gamma_part);
}

TEST_F(Move, OnlyACompleteCopyIsSharedWithAnotherPackAcrossFileSystems) {
  OtherVolumeDir other;
  if (other.path.empty() || device(other.path) == device(data.path))
    GTEST_SKIP() << "no second file system";
  // alpha's LICENSE is cut short; beta's, with the same catalog digest, is whole.
  const std::string& licence = test_packs().file("alpha", "LICENSE");
  // Alpha's file is the short one. If matching digests in the catalog were enough to share a copy,
  // beta would receive these 500 bytes in place of its own whole file.
  write_text(old() / "alpha/LICENSE", licence.substr(0, 500));
  put(old(), "beta", "LICENSE");
  put(old(), "beta", "voices.bin");
  const fs::path target = other.path / "Larkostra Models";
  EXPECT_EQ(move(target), std::nullopt);
  EXPECT_TRUE(read_text(target / "beta/LICENSE") == licence);
  // The damaged file moves as it is: a move neither repairs nor drops what it finds.
  EXPECT_TRUE(read_text(target / "alpha/LICENSE") == licence.substr(0, 500));
  EXPECT_EQ(events.statuses("beta")[0]["state"], "installed");
}

TEST_F(Move, AFullDiskDuringACopyDeletesTheCopiesAndKeepsEverythingElse) {
  OtherVolumeDir other;
  if (other.path.empty() || device(other.path) == device(data.path))
    GTEST_SKIP() << "no second file system";
  lay_out(old());
  const fs::path target = other.path / "Larkostra Models";
  {
    std::lock_guard lk(g_log.mu);
    g_log.fail_writes_under = (target / "beta").string();  // after alpha's files are copied
  }
  // The hook's ENOSPC has to come out as the disk error and not as a general storage failure.
  EXPECT_EQ(move(target), PackError::diskFull);
  // Only regular files are checked; empty folders may stay behind.
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_FALSE(e.is_regular_file()) << e.path();  // every placed file deleted again
  expect_intact(old());
  EXPECT_EQ(m->current_folder(), old());
  EXPECT_EQ(setting(), "absent");
  // The last event puts the old path back and clears the percentage, so a listener does not stay
  // stuck in a running move.
  EXPECT_EQ(events.locations().back()["path"], old().string());
  EXPECT_TRUE(events.locations().back()["movePercent"].is_null());
}

TEST_F(Move, TooLittleFreeSpaceFailsBeforeAnyByteIsCopied) {
  OtherVolumeDir other;
  if (other.path.empty() || device(other.path) == device(data.path))
    GTEST_SKIP() << "no second file system";
  lay_out(old());
  const std::uint64_t total = 1000 + 300000 + 100000 + 1000;
  // One byte less than the 402000 to copy plus the margin, with the shared LICENSE counted once.
  // This is the largest amount of free space that must still be refused.
  m->measure_free_space = [total](const fs::path&) {
    return storage::IoResult<std::uint64_t>(total + kFreeSpaceMargin - 1);
  };
  EXPECT_EQ(move(other.path / "Larkostra Models"), PackError::diskFull);
  // The log holds attempted writes too, so none was even tried.
  for (auto& [op, path] : ops()) EXPECT_NE(op, "write") << path;
  expect_intact(old());
  EXPECT_EQ(setting(), "absent");
}

TEST_F(Move, ATargetThatReachesTheCurrentFolderThroughALinkLosesNothing) {
  // The current folder is a chosen one, "<data>/Larkostra Models".
  const fs::path current = data / "Larkostra Models";
  lay_out(current);
  // Changes the folder without writing the setting, which is why setting() is still "absent"
  // below.
  m->set_models_folder(current);
  testing::TempDir links;
  // Three ways to the same data: a link to the parent, a link that bears the folder's own name,
  // and a link into the folder under another name.
  fs::create_directory_symlink(data.path, links / "to-data");
  fs::create_directory_symlink(current, links / "Larkostra Models");
  fs::create_directory_symlink(current, links / "to-current");
  struct Case {
    const char* what;
    fs::path target;
    std::optional<PackError> result;
  } cases[] = {
      {"the current folder by another spelling", data / "." / "Larkostra Models" / "",
       std::nullopt},
      {"the current folder through a linked parent", links / "to-data" / "Larkostra Models",
       std::nullopt},
      {"a link to the current folder", links / "Larkostra Models", std::nullopt},
      {"a folder inside the current one through a link", links / "to-current" / "Larkostra Models",
       PackError::storage},
      {"a folder that holds the current one", data.path, PackError::storage},
  };
  // A target that is the current folder succeeds with nothing to do, while one nested in it, or
  // holding it, is refused. Treating the first kind as a real move would delete the files as the
  // "old" copies of themselves.
  for (const Case& c : cases) {
    // Earlier events are dropped so that each case answers for its own.
    events.clear();
    EXPECT_EQ(move(c.target), c.result) << c.what;
    expect_intact(current);
    // The spelling in use is kept, even when the target reached the same folder by another path.
    EXPECT_EQ(m->current_folder(), current) << c.what;
    EXPECT_TRUE(events.locations().empty()) << c.what;  // refused or nothing to do: no event
    EXPECT_EQ(setting(), "absent") << c.what;
  }
}

TEST_F(Move, ATargetThatReachesTheCurrentFolderThroughABindMountLosesNothing) {
  const fs::path current = data / "Larkostra Models";
  lay_out(current);
  m->set_models_folder(current);
  testing::TempDir mounts;
  // Resolving symbolic links does not reveal a bind mount, so comparing resolved paths would take
  // this for a different folder. Declared after `mounts`, so it is destroyed before the folder it
  // is mounted in.
  testing::BindMount bound(current, mounts / "bound");
  if (!bound.mounted) GTEST_SKIP() << "bind mounts are not permitted here";
  EXPECT_EQ(move(mounts / "bound"), std::nullopt);  // the same folder: nothing to do
  // This lies inside the current folder, seen through the mount.
  EXPECT_EQ(move(mounts / "bound" / "Larkostra Models"), PackError::storage);
  expect_intact(current);
  EXPECT_EQ(m->current_folder(), current);
  EXPECT_TRUE(events.locations().empty());
}

TEST_F(Move, AFolderWhereAnotherProcessDownloadsIsNeitherMovedNorWrittenInto) {
  lay_out(old());
  const fs::path target = data / "Larkostra Models";
  // The lock is tried once on the folder moved from and once on the one moved to; either is enough
  // to refuse.
  for (const fs::path& used : {old(), target}) {
    // That process holds the locks through files of its own.
    auto other = lock_pack_for_download(used, *find_pack("gamma"));
    ASSERT_TRUE(other) << used;
    EXPECT_EQ(move(target), PackError::storage) << used;
    EXPECT_EQ(m->current_folder(), old());
    EXPECT_EQ(setting(), "absent");
    expect_intact(old());
    EXPECT_FALSE(fs::exists(target / "alpha")) << used;
  }
  // The lock of the last round ended with its scope, so the same move now goes through.
  EXPECT_EQ(move(target), std::nullopt);
  expect_intact(target);
}

TEST_F(Move, AMoveStopsTheRunningDownloadsFirstAndTheirPartsMoveAlong) {
  auto& server = test_packs().server;
  // The server is shared by the tests, so what earlier ones queued or left behind is cleared
  // first.
  server.reset();
  // The server sends 1 MiB and then holds the connection open, so the download is still running
  // when the move begins.
  server.queue("/gamma/big.gguf", {testing::Fault::stall_after, 1 << 20});
  // Returns once the download has started, not when it is finished; hence the wait below for the
  // bytes to reach the disk.
  ASSERT_EQ(testing::failure(run_task(rt, download_pack(*m, rt, "gamma"))), std::nullopt);
  const fs::path part = old() / "gamma/big.gguf.part";
  testing::eventually([&] { return fs::exists(part) && fs::file_size(part) >= (1u << 20); });
  testing::TempDir to;
  // The server is still stalled here: the move has to stop the download, as waiting for it to end
  // would hang.
  EXPECT_EQ(move(to / "Larkostra Models"), std::nullopt);
  server.release();
  auto finals = events.finals("gamma");
  ASSERT_EQ(finals.size(), 2u);  // the stopped task's own, then the move's
  EXPECT_EQ(finals[0]["state"], "paused");
  EXPECT_EQ(finals[1]["state"], "paused");
  // The part was cut off at 1 MiB, and the count reported after the move agrees with its size on
  // disk.
  EXPECT_EQ(finals[1]["downloadedBytes"], 1u << 20);
  EXPECT_EQ(fs::file_size(to / "Larkostra Models/gamma/big.gguf.part"), 1u << 20);
}

TEST_F(Move, AFileAlreadyInTheTargetAsALinkOfItsSourceIsKept) {
  lay_out(old());
  testing::TempDir to;
  const fs::path target = to / "Larkostra Models";
  fs::create_directories(target / "gamma");
  // Both names share one inode, so the file in the way is the very data being moved and not a
  // foreign file to refuse or replace.
  fs::create_hard_link(old() / "gamma/big.gguf.part", target / "gamma/big.gguf.part");
  EXPECT_EQ(move(target), std::nullopt);
  expect_intact(target);
}

TEST_F(Move, APackFolderOfTheTargetThatLinksBackIsNotDeletedWithTheOldCopies) {
  lay_out(old());
  testing::TempDir to;
  const fs::path target = to / "Larkostra Models";
  fs::create_directories(target);
  // Here the target's alpha is the old alpha. Deleting the old copies after the move would empty
  // the target too.
  fs::create_directory_symlink(old() / "alpha", target / "alpha");
  EXPECT_EQ(move(target), std::nullopt);
  expect_intact(target);
  // The old alpha stays, as the target reads its files through the link.
  EXPECT_TRUE(fs::exists(old() / "alpha/data/model.onnx"));
}

TEST_F(Move, TheCommandsStopTheEnginesAndNameTheChosenFolder) {
  lay_out(old());
  // Neither program exists. The child put into the voice engine below takes the place of a running
  // one.
  voice::VoiceEngine voice("/nonexistent/larkostra-voice");
  music::MusicEngine music("/nonexistent/larkostra-music");
  pid_t pid = -1;
  // The closure of a coroutine lambda must outlive the coroutine. This temporary lasts until the
  // end of the full expression, and by then run_task() has finished.
  run_task(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // With an open input cat just waits, so it stays alive until something stops it.
    runtime::SpawnOptions cat{"/bin/cat", {}, {}};
    auto child = runtime::spawn_child(ex, cat);
    EXPECT_TRUE(child);
    // A coroutine cannot use ASSERT_TRUE, which expands to a plain return.
    if (!child) co_return;
    // Read before the child is moved into the engine's slot.
    pid = child->pid();
    auto slot = co_await voice.process()->lock();
    slot->running.emplace(voice::RunningVoice{std::move(*child), old() / "alpha"});
  }());
  // Dismissed, or not a path: nothing happens.
  EXPECT_EQ(testing::failure(run_task(rt, change_models_location(*m, voice, music, std::nullopt))),
            std::nullopt);
  EXPECT_EQ(testing::failure(
                run_task(rt, change_models_location(*m, voice, music, fs::path("relative")))),
            PackError::storage);
  // Signal 0 sends nothing and just asks whether the process exists: the engine was left running.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(events.locations().empty());

  testing::TempDir to;
  fs::create_directories(to / "Larkostra Models");
  EXPECT_EQ(testing::failure(
                run_task(rt, change_models_location(*m, voice, music, to / "Larkostra Models"))),
            std::nullopt);
  // The chosen folder already has the name of a models folder, so it is taken as it is. Any other
  // choice, as at the end of this test, gets a subfolder of that name.
  EXPECT_EQ(m->current_folder(), to / "Larkostra Models");  // not doubled
  // An ended child that nobody has waited for is still found by kill, so ESRCH shows it was both
  // stopped and reaped.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  // The lock taken by this check is a temporary and is gone again at the end of the statement.
  EXPECT_TRUE(voice.process()->try_lock());  // released again
  EXPECT_TRUE(music.cpu_only_packs.try_lock());

  EXPECT_EQ(testing::failure(run_task(rt, restore_models_location(*m, voice, music))),
            std::nullopt);
  // Back on the default folder, the one lay_out() filled at the start.
  EXPECT_EQ(m->current_folder(), m->default_folder);
  expect_intact(old());

  testing::TempDir chosen;
  EXPECT_EQ(testing::failure(run_task(rt, change_models_location(*m, voice, music, chosen.path))),
            std::nullopt);
  EXPECT_EQ(m->current_folder(), chosen / "Larkostra Models");
  expect_intact(chosen / "Larkostra Models");
}

// A target that is, or holds, the save folder would put recordings where a
// pack's removal or a later move deletes: refused like a nested target, with
// no event and nothing moved. A target inside the save folder loses nothing.
TEST_F(Move, ATargetThatIsOrHoldsTheSaveFolderIsRefused) {
  lay_out(old());
  testing::TempDir to;
  const fs::path target = to / "Larkostra Models";
  const library::Library lib = library_here();
  // The save folder once is the target and once lies inside it.
  for (const fs::path& saved : {target, target / "recordings"}) {
    ASSERT_TRUE(library::set_save_folder(lib, saved.string())) << saved;
    EXPECT_EQ(move(target), PackError::storage) << saved;
    // Refused before the move starts, so not even the opening 0 percent is sent.
    EXPECT_TRUE(events.locations().empty()) << saved;
    EXPECT_TRUE(events.statuses().empty()) << saved;
    EXPECT_EQ(m->current_folder(), old());
    EXPECT_EQ(setting(), "absent");
    EXPECT_FALSE(fs::exists(target / "alpha")) << saved;
    expect_intact(old());
  }
  // Through the command too, with the folder the picker gives.
  auto sh = std::make_shared<shell::FakeShell>();
  App app{sh, rt};
  app.manage(m);
  app.manage(std::make_shared<voice::VoiceEngine>("/nonexistent/larkostra-voice"));
  app.manage(std::make_shared<music::MusicEngine>("/nonexistent/larkostra-music"));
  // The picker returns the parent, and the command adds the subfolder name. That gives the same
  // target, which still holds the save folder from the last round.
  sh->queue_answer(to.path);
  EXPECT_EQ(testing::call_command(app, "change_models_location"), bridge::Reply::reject("storage"));
  EXPECT_EQ(m->current_folder(), old());

  // Now the target lies inside the save folder, which is the allowed direction.
  ASSERT_TRUE(library::set_save_folder(lib, to.path.string()));
  EXPECT_EQ(move(target), std::nullopt);
  expect_intact(target);
}

// A save folder chosen inside the target while the files move: the setting is
// written under the library's lock against the save folder then in force, so
// the move fails instead of taking the recordings in.
std::atomic<bool> g_choose_save_folder{false};
// Set by the test below, because the hook has no other way to reach its objects. It points at a
// local of that test and is valid only while the test runs.
const library::Library* g_lib = nullptr;
fs::path g_save_folder;
int choose_save_folder_on_first_link(const char* op, const std::string&) {
  // The exchange clears the flag before the save folder is set, so the change happens once, even
  // if setting it leads to further storage operations that call this hook again.
  if (std::string_view(op) == "link" && g_choose_save_folder.exchange(false)) {
    EXPECT_TRUE(library::set_save_folder(*g_lib, g_save_folder.string()));
  }
  return 0;
}

TEST_F(Move, ASaveFolderChosenInsideTheTargetDuringTheMoveFailsIt) {
  lay_out(old());
  testing::TempDir to;
  const fs::path target = to / "Larkostra Models";
  const library::Library lib = library_here();
  g_lib = &lib;
  g_save_folder = target / "recordings";
  g_choose_save_folder = true;
  // Takes the place of the logging hook, so ops() records nothing in this test.
  storage::set_fault_hook(choose_save_folder_on_first_link);
  // The check at the start passes, as the save folder is still elsewhere. The conflict arises
  // after the first link, so it has to be caught when the setting is written.
  EXPECT_EQ(move(target), PackError::storage);
  // Removed before `lib`, to which the hook holds a pointer, goes out of scope.
  storage::set_fault_hook(nullptr);
  // Shows that the hook did fire. Without this, a move that failed for another reason would look
  // like a pass.
  EXPECT_FALSE(g_choose_save_folder.load());
  // The user's save folder stands, and it is the move that gives way.
  EXPECT_EQ(library::current_save_folder(lib).path, g_save_folder.string());
  EXPECT_EQ(m->current_folder(), old());
  EXPECT_EQ(setting(), "absent");
  // The links already placed in the target were taken back, and the originals were not yet
  // deleted.
  EXPECT_FALSE(fs::exists(target / "alpha/LICENSE"));
  expect_intact(old());
  EXPECT_EQ(events.locations().back()["path"], old().string());
}

}  // namespace
}  // namespace larkostra
