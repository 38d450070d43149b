// Pack downloads against a real local HTTP server: resume, verification,
// faults, pause and removal.
#include "models/manager.h"

#include "app.h"
#include "bridge/areas.h"
#include "library/store.h"
#include "models/pack_lock.h"
#include "music/engine.h"
#include "runtime/child.h"
#include "runtime/timer.h"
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

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace larkostra {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::PackEvents;
using testing::run_task;
using testing::test_packs;
using namespace std::chrono_literals;

// The test catalog replaces the built-in one before anything reads it.
const bool kCatalogReady = (test_packs(), true);

std::uint64_t size_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Every name below `dir`, links not followed.
std::set<fs::path> names_below(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path());
  return out;
}

bool wait_for(const std::function<bool()>& done) {
  return testing::eventually(done);
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCatalogReady);
    server.reset();
    m = make_manager(data / "settings.json", data / "models", events.status_callback(),
                     events.location_callback());
  }
  void TearDown() override {
    storage::set_fault_hook(nullptr);
    server.release();
    for (const Pack& p : catalog()) pause(p.id);
  }

  fs::path folder() const { return data / "models"; }
  fs::path file(const std::string& id, const std::string& path) const {
    return folder() / id / path;
  }
  std::optional<PackError> download(const std::string& id) {
    return testing::failure(run_task(rt, download_pack(*m, rt, id)));
  }
  std::optional<PackError> pause(const std::string& id) {
    return testing::failure(run_task(rt, pause_pack(*m, id)));
  }
  std::optional<PackError> remove(const std::string& id) {
    return testing::failure(run_task(rt, remove_pack(*m, voice, music, id)));
  }
  // Downloads and waits for the final status.
  nlohmann::json install(const std::string& id) {
    std::size_t before = events.finals(id).size();
    EXPECT_EQ(download(id), std::nullopt);
    EXPECT_TRUE(events.wait_finals(id, before + 1));
    auto f = events.finals(id);
    return f.empty() ? nlohmann::json() : f.back();
  }

  runtime::Runtime rt{4};
  testing::TempDir data;
  PackEvents events;
  testing::RangeServer& server = test_packs().server;
  voice::VoiceEngine voice{"/nonexistent/larkostra-voice"};
  music::MusicEngine music{"/nonexistent/larkostra-music"};
  testing::TestClock clock;  // the manager's clock where a test puts it there
  std::shared_ptr<ModelManager> m;
};

TEST_F(Downloads, AFullDownloadInstallsVerifiedFilesWithPlainRequests) {
  const Pack& alpha = *find_pack("alpha");
  auto last = install("alpha");
  EXPECT_EQ(last["state"], "installed");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(last["downloadedBytes"], pack_total_bytes(alpha));
  auto all = events.statuses("alpha");
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front()["state"], "downloading");
  for (const ModelFile& f : alpha.files) {
    EXPECT_TRUE(read_text(file("alpha", f.path)) == test_packs().file("alpha", f.path)) << f.path;
    EXPECT_FALSE(fs::exists(part_path(file("alpha", f.path)))) << f.path;
  }
  auto seen = server.seen("/alpha/data/model.onnx");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Range"));
  EXPECT_FALSE(seen[0].header("Accept-Encoding"));  // ranges must count bytes of the file itself
  EXPECT_EQ(seen[0].header("User-Agent"), "Larkostra/1.0.0");

  // Already installed: a new download makes no request and ends installed.
  std::size_t requests = server.seen().size();
  EXPECT_EQ(install("alpha")["state"], "installed");
  EXPECT_EQ(server.seen().size(), requests);
}

TEST_F(Downloads, FaultsInTheTransferAreRetriedFromWhatIsKept) {
  const std::string path = "/alpha/data/model.onnx";
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    std::vector<std::optional<std::string>> ranges;  // the Range header of each request
  } cases[] = {
      {"a dropped connection resumes with a ranged request",
       {{Fault::drop_after, 120000}},
       {std::nullopt, "bytes=120000-"}},
      {"a 206 without the exact Content-Range keeps the part",
       {{Fault::drop_after, 120000}, {Fault::bad_range}},
       {std::nullopt, "bytes=120000-", "bytes=120000-"}},
      {"a 200 to a ranged request restarts the file",
       {{Fault::drop_after, 120000}, {Fault::ignore_range}},
       {std::nullopt, "bytes=120000-"}},
      {"a body longer than the file is corrupt and starts again from nothing",
       {{Fault::extra_bytes, 10}},
       {std::nullopt, std::nullopt}},
      {"a wrong digest deletes the part", {{Fault::wrong_content}}, {std::nullopt, std::nullopt}},
      {"a 500 is retried", {{Fault::status, 500}}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    server.reset();
    events.clear();
    fs::remove_all(folder());
    for (const Fault& f : c.faults) server.queue(path, f);
    auto last = install("alpha");
    EXPECT_EQ(last["state"], "installed") << c.what << ": " << last.dump();
    EXPECT_TRUE(read_text(file("alpha", "data/model.onnx")) ==
                test_packs().file("alpha", "data/model.onnx"))
        << c.what;
    auto seen = server.seen(path);
    ASSERT_EQ(seen.size(), c.ranges.size()) << c.what;
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].header("Range"), c.ranges[i]) << c.what << " #" << i;
  }
}

TEST_F(Downloads, PartialFilesOnDiskAreReHashedAndResumed) {
  const std::string path = "/alpha/data/model.onnx";
  const std::string& content = test_packs().file("alpha", "data/model.onnx");
  std::string bad_prefix = content.substr(0, 1000);
  bad_prefix[10] = static_cast<char>(bad_prefix[10] ^ 1);
  struct Case {
    const char* what;
    std::string part;
    std::vector<std::optional<std::string>> ranges;
  } cases[] = {
      {"a complete part is verified and renamed without a request", content, {}},
      {"a good prefix is resumed", content.substr(0, 1000), {"bytes=1000-"}},
      {"an overlong part is thrown away", content + "xx", {std::nullopt}},
      {"a damaged prefix fails its digest and starts again",
       bad_prefix,
       {"bytes=1000-", std::nullopt}},
  };
  for (const Case& c : cases) {
    server.reset();
    events.clear();
    fs::remove_all(folder());
    write_text(file("alpha", "LICENSE"), test_packs().file("alpha", "LICENSE"));
    write_text(part_path(file("alpha", "data/model.onnx")), c.part);
    // With every byte on disk there is no space check at all.
    std::uint64_t free = c.ranges.empty() ? 0 : std::uint64_t(1) << 40;
    m->measure_free_space = [free](const fs::path&) {
      return storage::IoResult<std::uint64_t>(free);
    };
    auto last = install("alpha");
    EXPECT_EQ(last["state"], "installed") << c.what << ": " << last.dump();
    EXPECT_TRUE(read_text(file("alpha", "data/model.onnx")) == content) << c.what;
    EXPECT_TRUE(server.seen("/alpha/LICENSE").empty()) << c.what;
    auto seen = server.seen(path);
    ASSERT_EQ(seen.size(), c.ranges.size()) << c.what;
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].header("Range"), c.ranges[i]) << c.what << " #" << i;
  }
}

TEST_F(Downloads, ASecondDownloadOfARunningPackDoesNothing) {
  server.queue("/gamma/big.gguf", {Fault::stall_head});
  ASSERT_EQ(download("gamma"), std::nullopt);
  ASSERT_TRUE(server.wait_requests("/gamma/big.gguf", 1));
  std::size_t statuses = events.statuses("gamma").size();
  EXPECT_EQ(download("gamma"), std::nullopt);
  EXPECT_EQ(events.statuses("gamma").size(), statuses);
  EXPECT_EQ(run_task(rt, pack_status(*m, *find_pack("gamma"))).state, PackState::downloading);
  EXPECT_EQ(server.seen("/gamma/big.gguf").size(), 1u);
}

// Another process downloading a pack holds its locks through files of its
// own, as the test does here.
TEST_F(Downloads, APackAnotherProcessDownloadsIsLeftToIt) {
  const Pack& gamma = *find_pack("gamma");
  const std::string path = "/gamma/big.gguf";
  const fs::path part = part_path(file("gamma", "big.gguf"));
  write_text(part, test_packs().file("gamma", "big.gguf").substr(0, 1000));
  auto other = lock_pack_for_download(folder(), gamma);
  ASSERT_TRUE(other);

  PackStatus shown = run_task(rt, pack_status(*m, gamma));
  EXPECT_EQ(shown.state, PackState::downloading);
  EXPECT_EQ(shown.downloaded_bytes, 1000u);
  EXPECT_EQ(shown.download_bytes, 0u);
  // Asking again answers as for a download already running, and nothing is
  // fetched or sent.
  EXPECT_EQ(download("gamma"), std::nullopt);
  EXPECT_EQ(pause("gamma"), std::nullopt);
  EXPECT_TRUE(events.statuses().empty());
  // Its files stay.
  EXPECT_EQ(remove("gamma"), PackError::storage);
  ASSERT_EQ(events.statuses("gamma").size(), 1u);
  EXPECT_EQ(events.statuses("gamma")[0]["state"], "downloading");
  EXPECT_EQ(events.statuses("gamma")[0]["error"], "storage");
  EXPECT_TRUE(server.seen(path).empty());
  EXPECT_EQ(size_of(part), 1000u);

  // Once that process has let go, the download here resumes from its bytes.
  other->release();
  EXPECT_EQ(run_task(rt, pack_status(*m, gamma)).state, PackState::paused);
  EXPECT_EQ(install("gamma")["state"], "installed");
  auto seen = server.seen(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
}

TEST_F(Downloads, NothingStartsInAFolderAnotherProcessMoves) {
  fs::create_directories(folder());
  auto moving = lock_models_folder(folder());
  ASSERT_TRUE(moving && *moving);
  EXPECT_EQ(download("delta"), PackError::storage);
  EXPECT_TRUE(events.statuses().empty());
  EXPECT_TRUE(server.seen().empty());
  write_text(file("alpha", "LICENSE"), test_packs().file("alpha", "LICENSE"));
  EXPECT_EQ(remove("alpha"), PackError::storage);
  EXPECT_TRUE(fs::exists(file("alpha", "LICENSE")));
  moving->reset();
  EXPECT_EQ(install("delta")["state"], "installed");
}

std::atomic<int> g_appended{0};
// Another writer appends to the first partial file just before it is synced.
int append_to_first_part(const char* op, const std::string& path) {
  if (std::string_view(op) == "sync" && path.ends_with(".part") && g_appended++ == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "xx", 2), 2);
      ::close(fd);
    }
  }
  return 0;
}

TEST_F(Downloads, APartialFileLongerThanWhatArrivedIsThrownAwayNotInstalled) {
  g_appended = 0;
  storage::set_fault_hook(append_to_first_part);
  auto last = install("alpha");
  storage::set_fault_hook(nullptr);
  EXPECT_EQ(last["state"], "installed") << last.dump();
  EXPECT_TRUE(read_text(file("alpha", "LICENSE")) == test_packs().file("alpha", "LICENSE"));
  auto seen = server.seen("/alpha/LICENSE");
  ASSERT_EQ(seen.size(), 2u);  // the second attempt starts from nothing
  EXPECT_FALSE(seen[1].header("Range"));
}

TEST_F(Downloads, AChildStartedDuringADownloadDoesNotKeepThePackLocked) {
  const Pack& gamma = *find_pack("gamma");
  const fs::path part = part_path(file("gamma", "big.gguf"));
  server.queue("/gamma/big.gguf", {Fault::stall_after, 1 << 20});
  ASSERT_EQ(download("gamma"), std::nullopt);
  ASSERT_TRUE(wait_for([&] { return size_of(part) == (1u << 20); }));
  EXPECT_TRUE(pack_locked_elsewhere(folder(), gamma));
  // Started as the engines are, and alive after the download has ended.
  auto child = run_task(rt, [&]() -> asio::awaitable<std::optional<runtime::Child>> {
    auto ex = co_await asio::this_coro::executor;
    auto started = runtime::spawn_child(ex, {"/bin/cat", {}, {}});
    if (!started) co_return std::nullopt;
    co_return std::move(*started);
  }());
  ASSERT_TRUE(child);
  EXPECT_EQ(pause("gamma"), std::nullopt);
  ASSERT_FALSE(pack_locked_elsewhere(folder(), gamma));
  server.release();
  EXPECT_EQ(install("gamma")["state"], "installed");
  EXPECT_EQ(server.seen("/gamma/big.gguf").size(), 2u);
  child->kill_and_reap();
}

TEST(DownloadProgressReports, AtMostOneEvery200MsAndNoneAtTheStart) {
  test_packs();
  std::atomic<int> sent{0};
  std::vector<std::uint64_t> values;
  std::mutex mu;
  // The test moves the clock: a report every 5 ms for a second.
  std::chrono::steady_clock::time_point now{};
  DownloadProgress progress(
      *find_pack("gamma"),
      [&](std::string json) {
        std::lock_guard lk(mu);
        values.push_back(nlohmann::json::parse(json)["downloadedBytes"]);
        ++sent;
      },
      ModelsClock{[&] { return now; }, nullptr});
  progress.report(1);
  EXPECT_EQ(sent, 0);  // the first 200 ms belong to the "downloading" status of the start
  const auto start = now;
  std::uint64_t n = 0;
  for (; now - start < 1s; now += 5ms) progress.report(++n);
  EXPECT_LE(sent, 5);
  EXPECT_GE(sent, 1);
  std::lock_guard lk(mu);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST_F(Downloads, AnEmptyFileIsInstalledWithoutABody) {
  EXPECT_EQ(install("hollow")["state"], "installed");
  EXPECT_TRUE(fs::exists(file("hollow", "empty.txt")));
  EXPECT_EQ(size_of(file("hollow", "empty.txt")), 0u);
  EXPECT_EQ(read_text(file("hollow", "words.txt")), "some words");
}

TEST_F(Downloads, RedirectsAreFollowed) {
  server.queue("/delta/tiny.bin", {Fault::redirect, 10});
  server.queue("/missing/tiny.bin", {Fault::status, 404});
  EXPECT_EQ(install("delta")["state"], "installed");
  EXPECT_EQ(server.seen("/delta/tiny.bin").size(), 11u);
}

TEST_F(Downloads, A404FromTheFirstSourceFallsThroughToTheSecond) {
  auto last = install("delta");
  EXPECT_EQ(last["state"], "installed");
  EXPECT_EQ(server.seen("/missing/tiny.bin").size(), 3u);  // three attempts per source
  EXPECT_EQ(server.seen("/delta/tiny.bin").size(), 1u);
}

TEST_F(Downloads, AServerThatAlwaysFailsEndsWithNetworkAfterThreeAttempts) {
  for (int i = 0; i < 3; ++i) server.queue("/gamma/big.gguf", {Fault::status, 503});
  m->clock = {clock.reading(), clock.blocking_wait()};
  auto last = install("gamma");
  EXPECT_EQ(last["state"], "available");
  EXPECT_EQ(last["error"], "network");
  EXPECT_EQ(server.seen("/gamma/big.gguf").size(), 3u);
  EXPECT_EQ(clock.blocking_waits(),
            (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));  // waits between them
}

TEST_F(Downloads, ADigestThatNeverMatchesEndsCorruptWithNoPartLeft) {
  auto last = install("bad");
  EXPECT_EQ(last["state"], "available");
  EXPECT_EQ(last["error"], "corrupt");
  EXPECT_EQ(server.seen("/bad/x.bin").size(), 3u);
  EXPECT_FALSE(fs::exists(part_path(file("bad", "x.bin"))));
  EXPECT_FALSE(fs::exists(file("bad", "x.bin")));
}

TEST_F(Downloads, PauseInMidTransferKeepsWhatArrivedAndTheNextDownloadResumes) {
  const std::string path = "/gamma/big.gguf";
  const fs::path part = part_path(file("gamma", "big.gguf"));
  server.queue(path, {Fault::stall_after, 1 << 20});
  ASSERT_EQ(download("gamma"), std::nullopt);
  ASSERT_TRUE(wait_for([&] { return size_of(part) == (1u << 20); }));
  // Well within the client's 30 s read time-out: the pause ends the transfer itself.
  EXPECT_EQ(pause("gamma"), std::nullopt);
  auto finals = events.finals("gamma");
  ASSERT_EQ(finals.size(), 1u);  // sent before the pause returned
  EXPECT_EQ(finals[0]["state"], "paused");
  EXPECT_TRUE(finals[0]["error"].is_null());
  EXPECT_EQ(finals[0]["downloadedBytes"], 1u << 20);
  EXPECT_EQ(size_of(part), 1u << 20);
  server.release();

  auto last = install("gamma");
  EXPECT_EQ(last["state"], "installed");
  auto seen = server.seen(path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=1048576-");
  EXPECT_TRUE(read_text(file("gamma", "big.gguf")) == test_packs().file("gamma", "big.gguf"));
}

TEST_F(Downloads, PauseBeforeTheFirstByteLeavesThePackAvailable) {
  server.queue("/gamma/big.gguf", {Fault::stall_head});
  ASSERT_EQ(download("gamma"), std::nullopt);
  ASSERT_TRUE(server.wait_requests("/gamma/big.gguf", 1));
  EXPECT_EQ(pause("gamma"), std::nullopt);
  auto finals = events.finals("gamma");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["state"], "available");
  EXPECT_TRUE(finals[0]["error"].is_null());
  // Nothing running any more: the state comes from the disk again.
  EXPECT_EQ(run_task(rt, pack_status(*m, *find_pack("gamma"))).state, PackState::available);
}

TEST_F(Downloads, RemovalDuringADownloadSendsTheTaskStatusThenAvailable) {
  server.queue("/gamma/big.gguf", {Fault::stall_after, 1 << 20});
  ASSERT_EQ(download("gamma"), std::nullopt);
  ASSERT_TRUE(
      wait_for([&] { return size_of(part_path(file("gamma", "big.gguf"))) == (1u << 20); }));
  EXPECT_EQ(remove("gamma"), std::nullopt);
  auto finals = events.finals("gamma");
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["state"], "paused");
  EXPECT_EQ(finals[1]["state"], "available");
  EXPECT_EQ(finals[1]["downloadedBytes"], 0);
  EXPECT_FALSE(fs::exists(folder() / "gamma"));
}

std::atomic<pid_t> g_engine_pid{-1};
std::atomic<int> g_removes{0};
std::atomic<bool> g_engine_alive_at_first_remove{true};

int engine_must_be_dead(const char* op, const std::string&) {
  if (std::string_view(op) == "remove" && g_removes++ == 0)
    g_engine_alive_at_first_remove = !(::kill(g_engine_pid, 0) != 0 && errno == ESRCH);
  return 0;
}

TEST_F(Downloads, RemovingAVoicePackEndsTheSpeechEngineBeforeTheFirstFileGoes) {
  ASSERT_EQ(install("alpha")["state"], "installed");
  // The real speech engine, started in the pack's folder as a speech job starts it.
  voice::VoiceEngine engine(fs::path(LARKOSTRA_BIN_DIR) / "larkostra-voice");
  ASSERT_TRUE(fs::exists(engine.program()));
  run_task(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    runtime::SpawnOptions opts{engine.program(), {}, folder() / "alpha"};
    auto child = runtime::spawn_child(ex, opts);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) co_return;
    g_engine_pid = child->pid();
    auto slot = co_await engine.process()->lock();
    slot->running.emplace(voice::RunningVoice{std::move(*child), folder() / "alpha"});
  }());
  ASSERT_GT(g_engine_pid.load(), 0);
  ASSERT_EQ(::kill(g_engine_pid, 0), 0);
  storage::set_fault_hook(engine_must_be_dead);
  EXPECT_EQ(testing::failure(run_task(rt, remove_pack(*m, engine, music, "alpha"))), std::nullopt);
  storage::set_fault_hook(nullptr);
  EXPECT_GT(g_removes.load(), 0);
  EXPECT_FALSE(g_engine_alive_at_first_remove.load());
  EXPECT_FALSE(fs::exists(folder() / "alpha"));
  EXPECT_EQ(events.finals("alpha").back()["state"], "available");
  // The slot is free again for the next speech request.
  EXPECT_TRUE(engine.process()->try_lock());
}

std::atomic<bool> g_job_running{false};
std::atomic<bool> g_job_ran_at_first_remove{false};
int job_must_have_ended(const char* op, const std::string&) {
  if (std::string_view(op) == "remove" && g_job_running) g_job_ran_at_first_remove = true;
  return 0;
}

TEST_F(Downloads, RemovingAMusicPackCancelsTheJobAndWaitsForItsEnd) {
  ASSERT_EQ(install("delta")["state"], "installed");
  // A music job holds the engine's job lock until it sees the cancel signal,
  // then takes a moment to wind down.
  std::atomic<bool> started{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    auto rx = music.subscribe();
    auto job = co_await music.cpu_only_packs.lock();
    g_job_running = true;
    started = true;
    co_await runtime::unless_cancelled(rx, runtime::sleep_for(10s));
    co_await runtime::sleep_for(50ms);
    g_job_running = false;
  });
  ASSERT_TRUE(wait_for([&] { return started.load(); }));
  storage::set_fault_hook(job_must_have_ended);
  EXPECT_EQ(remove("delta"), std::nullopt);
  storage::set_fault_hook(nullptr);
  EXPECT_FALSE(g_job_ran_at_first_remove.load());
  EXPECT_FALSE(g_job_running.load());
  EXPECT_FALSE(fs::exists(folder() / "delta"));
}

std::atomic<int> g_remove_errno{0};
int fail_second_remove(const char* op, const std::string&) {
  static std::atomic<int> n{0};
  if (std::string_view(op) != "remove") return 0;
  return n++ % 2 == 1 ? g_remove_errno.load() : 0;
}

TEST_F(Downloads, ARemovalThatFailsPartWayReportsItsCodeAndWhatIsLeft) {
  for (auto [e, code] :
       {std::pair(EACCES, PackError::storage), std::pair(ENOSPC, PackError::diskFull)}) {
    events.clear();
    ASSERT_EQ(install("alpha")["state"], "installed");
    g_remove_errno = e;
    storage::set_fault_hook(fail_second_remove);
    EXPECT_EQ(remove("alpha"), code);
    storage::set_fault_hook(nullptr);
    auto last = events.finals("alpha").back();
    EXPECT_EQ(last["error"], error_name(code));
    EXPECT_EQ(last["state"], "paused");        // one file gone, one left
    EXPECT_TRUE(voice.process()->try_lock());  // the engine lock is released after a failure too
    fs::remove_all(folder());
  }
}

TEST_F(Downloads, ASharedFileIsLinkedAndStaysWithTheOtherPack) {
  ASSERT_EQ(install("alpha")["state"], "installed");
  ASSERT_EQ(install("beta")["state"], "installed");
  EXPECT_TRUE(server.seen("/beta/LICENSE").empty());
  EXPECT_TRUE(fs::equivalent(file("alpha", "LICENSE"), file("beta", "LICENSE")));
  EXPECT_EQ(remove("alpha"), std::nullopt);
  EXPECT_EQ(disk_status(folder(), *find_pack("beta"), std::nullopt).state, PackState::installed);
  EXPECT_TRUE(read_text(file("beta", "LICENSE")) == test_packs().file("beta", "LICENSE"));
}

TEST_F(Downloads, FreeSpaceAtTheExactBoundaryStartsAndOneByteLessIsDiskFull) {
  const std::uint64_t need = pack_total_bytes(*find_pack("delta")) + kFreeSpaceMargin;
  for (std::uint64_t free : {need - 1, need}) {
    m->measure_free_space = [free](const fs::path&) {
      return storage::IoResult<std::uint64_t>(free);
    };
    events.clear();
    auto r = download("delta");
    if (free < need) {
      EXPECT_EQ(r, PackError::diskFull);
      EXPECT_TRUE(events.statuses().empty());  // a refusal sends nothing
    } else {
      EXPECT_EQ(r, std::nullopt);
      EXPECT_TRUE(events.wait_finals("delta"));
    }
  }
  // A free space that cannot be read refuses the download with its code.
  m->measure_free_space = [](const fs::path&) -> storage::IoResult<std::uint64_t> {
    return err(std::make_error_code(std::errc::io_error));
  };
  fs::remove_all(folder() / "delta");
  EXPECT_EQ(download("delta"), PackError::storage);
}

int disk_full_on_write(const char* op, const std::string&) {
  return std::string_view(op) == "write" ? ENOSPC : 0;
}

TEST_F(Downloads, AFullDiskDuringAWriteEndsTheTaskWithoutRetrying) {
  storage::set_fault_hook(disk_full_on_write);
  auto last = install("delta");
  storage::set_fault_hook(nullptr);
  EXPECT_EQ(last["error"], "diskFull");
  EXPECT_EQ(server.seen("/delta/tiny.bin").size(), 1u);
}

TEST_F(Downloads, TheCommandsRejectAnUnknownPack) {
  EXPECT_EQ(download("Alpha"), PackError::unknownPack);
  EXPECT_EQ(pause("Alpha"), PackError::unknownPack);
  EXPECT_EQ(remove("Alpha"), PackError::unknownPack);
  // Pausing a pack that is not downloading changes nothing and says nothing.
  EXPECT_EQ(pause("alpha"), std::nullopt);
  EXPECT_TRUE(events.statuses().empty());
  // A chosen folder that has gone is refused.
  m->set_models_folder(data / "gone");
  EXPECT_EQ(download("alpha"), PackError::locationMissing);
}

TEST_F(Downloads, RemovalNeverFollowsALink) {
  testing::TempDir outside;
  write_text(outside / "keep/precious.bin", "precious");
  // A link inside the pack, and a pack folder that is itself a link.
  fs::create_directories(folder() / "alpha");
  fs::create_directory_symlink(outside / "keep", folder() / "alpha" / "data");
  write_text(folder() / "alpha" / "LICENSE", "x");
  fs::create_directory_symlink(outside / "keep", folder() / "beta");
  EXPECT_EQ(remove("alpha"), std::nullopt);
  EXPECT_EQ(remove("beta"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder() / "alpha"));
  EXPECT_FALSE(fs::is_symlink(folder() / "beta"));
  EXPECT_EQ(read_text(outside / "keep/precious.bin"), "precious");
}

// A pack's folder, and each folder of its files, is the pack's own: one that
// is a link, or that is the models folder or another pack's folder, is refused
// with storage before anything is made, opened or fetched through it, and is
// never taken for a download that runs already.
TEST_F(Downloads, AFolderThatIsNotThePacksOwnIsRefusedBeforeAnythingIsFetched) {
  testing::TempDir outside;
  struct Case {
    const char* what;
    fs::path link;    // inside the models folder
    fs::path target;  // what it leads to
  } cases[] = {
      {"the pack's folder, a link to the models folder", "alpha", "."},
      {"the pack's folder, a link to another pack's folder", "alpha", "beta"},
      {"the pack's folder, a link to a folder elsewhere", "alpha", outside.path},
      {"a folder of its files, a link to the pack's own folder", "alpha/data", "."},
      {"a folder of its files, a link to the models folder", "alpha/data", ".."},
      {"a folder of its files, a link to a folder elsewhere", "alpha/data", outside.path},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    write_text(folder() / "beta/LICENSE", "beta's own");
    fs::create_directories((folder() / c.link).parent_path());
    fs::create_directory_symlink(c.target, folder() / c.link);
    const auto before = names_below(folder());
    server.reset();
    events.clear();
    EXPECT_EQ(download("alpha"), PackError::storage) << c.what;
    EXPECT_TRUE(server.seen().empty()) << c.what;
    EXPECT_TRUE(events.statuses().empty()) << c.what;
    EXPECT_EQ(names_below(folder()), before) << c.what;  // nothing made through the link
    EXPECT_EQ(read_text(folder() / "beta/LICENSE"), "beta's own") << c.what;
    EXPECT_TRUE(fs::is_empty(outside.path)) << c.what;
  }
  // A folder of the pack's own downloads as ever.
  fs::remove_all(folder());
  EXPECT_EQ(install("alpha")["state"], "installed");
}

// The same for another name of a folder than a link: a bind mount of the
// models folder, of another pack's folder or of the pack's own in its place.
TEST_F(Downloads, AFolderBoundOverThePacksPlaceIsRefusedAndRemovesNothingOfTheOther) {
  write_text(folder() / "beta/LICENSE", test_packs().file("beta", "LICENSE"));
  write_text(folder() / "beta/voices.bin", "beta's own");
  struct Case {
    const char* what;
    fs::path from;  // bound at `at`
    fs::path at;
  } cases[] = {
      {"the models folder at the pack's folder", folder(), folder() / "alpha"},
      {"another pack's folder at the pack's folder", folder() / "beta", folder() / "alpha"},
      {"another pack's folder at a folder of its files", folder() / "beta",
       folder() / "alpha/data"},
      {"the pack's folder at a folder of its files", folder() / "alpha", folder() / "alpha/data"},
  };
  for (const Case& c : cases) {
    fs::create_directories(folder() / "alpha");
    testing::BindMount bound(c.from, c.at);
    if (!bound.mounted) GTEST_SKIP() << "bind mounts are not permitted here";
    server.reset();
    events.clear();
    EXPECT_EQ(download("alpha"), PackError::storage) << c.what;
    EXPECT_TRUE(server.seen().empty()) << c.what;
    EXPECT_TRUE(events.statuses().empty()) << c.what;
    // Removal would delete the pack's names ("LICENSE") in the other's folder.
    EXPECT_EQ(remove("alpha"), PackError::storage) << c.what;
    auto sent = events.statuses("alpha");
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["error"], "storage") << c.what;
    EXPECT_NE(sent[0]["state"], "downloading") << c.what;
    EXPECT_EQ(read_text(folder() / "beta/LICENSE"), test_packs().file("beta", "LICENSE")) << c.what;
    EXPECT_EQ(read_text(folder() / "beta/voices.bin"), "beta's own") << c.what;
  }
}

// A link in the pack folder's place is no folder of the pack: removing the
// pack removes the link, whatever it leads to, and nothing behind it.
TEST_F(Downloads, RemovalOfAPackWhoseFolderIsALinkRemovesTheLinkAlone) {
  write_text(folder() / "beta/LICENSE", test_packs().file("beta", "LICENSE"));
  for (const char* target : {".", "beta"}) {
    fs::create_directory_symlink(target, folder() / "alpha");
    events.clear();
    EXPECT_EQ(remove("alpha"), std::nullopt) << target;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "alpha"))) << target;
    EXPECT_EQ(read_text(folder() / "beta/LICENSE"), test_packs().file("beta", "LICENSE")) << target;
    auto sent = events.statuses("alpha");
    ASSERT_EQ(sent.size(), 1u) << target;
    EXPECT_EQ(sent[0]["state"], "available") << target;
    EXPECT_EQ(sent[0]["error"], nullptr) << target;
  }
}

// Removal deletes the pack's own files at their places and the folders that
// this empties; whatever else is kept in the pack folder stays, such as
// recordings of a save folder chosen there by an earlier build.
TEST_F(Downloads, RemovalDeletesOnlyThePacksOwnFiles) {
  ASSERT_EQ(install("alpha")["state"], "installed");
  const fs::path pack = folder() / "alpha";
  write_text(pack / "LICENSE.part", "partial");
  write_text(pack / "data/model.onnx.part", "partial");
  write_text(pack / "notes.txt", "mine");
  write_text(pack / "data/keep.bin", "mine");
  const fs::path saved = pack / "recordings";
  write_text(saved / "Song.wav", "a recording");

  App app{std::make_shared<shell::FakeShell>(), rt};
  app.manage(m);
  app.manage(std::make_shared<voice::VoiceEngine>("/nonexistent/larkostra-voice"));
  app.manage(std::make_shared<music::MusicEngine>("/nonexistent/larkostra-music"));
  auto lib = std::make_shared<library::Library>(
      library::Library{data.path.string(), (data / "Music").string(), (data / "rec").string()});
  app.manage(lib);
  write_text(library::saved_folder_path(lib->data_dir), "{\"path\":\"" + saved.string() + "\"}");
  library::Index index;
  library::Entry e;
  e.id = 1;
  e.title = "Song";
  e.path = (saved / "Song.wav").string();
  e.fingerprint = *library::fingerprint_file(e.path);
  index.entries.push_back(e);
  index.nextId = 2;
  ASSERT_TRUE(library::save_index(lib->data_dir, index));

  EXPECT_EQ(testing::call_command(app, "remove_pack", R"({"id":"alpha"})"), bridge::Reply::null());
  for (const char* gone : {"LICENSE", "LICENSE.part", "data/model.onnx", "data/model.onnx.part"})
    EXPECT_FALSE(fs::exists(pack / gone)) << gone;
  EXPECT_EQ(read_text(pack / "notes.txt"), "mine");
  EXPECT_EQ(read_text(pack / "data/keep.bin"), "mine");
  EXPECT_EQ(read_text(saved / "Song.wav"), "a recording");
  EXPECT_EQ(events.finals("alpha").back()["state"], "available");
  auto listed = nlohmann::json::parse(testing::call_command(app, "list_recordings").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["available"], true);

  // With nothing else in them, the pack's folders go as well.
  fs::remove_all(saved);
  fs::remove(pack / "notes.txt");
  fs::remove(pack / "data/keep.bin");
  ASSERT_EQ(install("alpha")["state"], "installed");
  EXPECT_EQ(remove("alpha"), std::nullopt);
  EXPECT_FALSE(fs::exists(pack));
}

// What a folder holds: every name below it with what stands there (a link's
// target, a file's content).
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::path& p = e.path();
    if (e.is_symlink())
      out[p] = "link to " + fs::read_symlink(p).string();
    else if (e.is_regular_file())
      out[p] = "file " + testing::sha256_hex(read_text(p));
    else
      out[p] = e.is_directory() ? "folder" : "other";
  }
  return out;
}

// The application as the page reaches it: the manager and both engines behind
// the real command handlers.
struct PageApp {
  App app;
  PageApp(runtime::Runtime& rt, std::shared_ptr<ModelManager> m)
      : app{std::make_shared<shell::FakeShell>(), rt} {
    app.manage(std::move(m));
    app.manage(std::make_shared<voice::VoiceEngine>("/nonexistent/larkostra-voice"));
    app.manage(std::make_shared<music::MusicEngine>("/nonexistent/larkostra-music"));
  }
};

// The commands that share the download table answer at once, whatever a
// download does; a second is far beyond that and far below a hang.
constexpr std::chrono::milliseconds kAnswerLimit = 1s;

// Pause, the pack list and removal, as the page calls them, each answered in
// time; the list shows `state` for the pack.
void expect_table_commands_answer(App& app, const std::string& id, const std::string& state,
                                  const std::string& what) {
  const std::string args = R"({"id":")" + id + R"("})";
  EXPECT_EQ(testing::call_command_within(app, "pause_pack", args, kAnswerLimit),
            bridge::Reply::null())
      << what;
  auto listed = testing::call_command_within(app, "list_packs", "{}", kAnswerLimit);
  ASSERT_TRUE(listed) << what;
  bool shown = false;
  for (const auto& p : nlohmann::json::parse(listed->text))
    if (p["id"] == id) shown = p["state"] == state;
  EXPECT_TRUE(shown) << what << ": " << listed->text;
  EXPECT_EQ(testing::call_command_within(app, "remove_pack", args, kAnswerLimit),
            bridge::Reply::null())
      << what;
}

// A download that the broken code left waiting to open a FIFO goes on once
// the FIFO has had both ends open; its name goes first, so that nothing else
// waits there.
void release_fifo(const fs::path& fifo) {
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  fs::remove(fifo);
  if (fd >= 0) ::close(fd);
}

// A partial file is the download's own only when it is a regular file with no
// other name. Anything else at its name loses the name and the file is fetched
// from its start; a folder there, which is never removed, fails the download
// with storage. Nothing outside the models folder is written or made, and a
// FIFO holds nothing up.
TEST_F(Downloads, WhatStandsAtAPartialFileNameIsNeverWrittenThrough) {
  testing::TempDir outside;
  const fs::path precious = outside / "precious.bin";
  const fs::path part = part_path(file("alpha", "data/model.onnx"));
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool installs;  // else fails with storage
  } cases[] = {
      {"a link to a file elsewhere", [&] { fs::create_symlink(precious, part); }, true},
      {"a dangling link", [&] { fs::create_symlink(outside / "made-through.bin", part); }, true},
      {"a hard link to a file elsewhere", [&] { fs::create_hard_link(precious, part); }, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0666), 0); }, true},
      {"a folder", [&] { write_text(part / "kept.txt", "mine"); }, false},
  };
  PageApp page(rt, m);
  for (const Case& c : cases) {
    fs::remove_all(folder());
    fs::create_directories(part.parent_path());
    write_text(precious, "precious");
    c.plant();
    const auto before = snapshot(outside.path);
    server.reset();
    events.clear();
    EXPECT_EQ(testing::call_command(page.app, "download_pack", R"({"id":"alpha"})"),
              bridge::Reply::null())
        << c.what;
    const bool ended = events.wait_finals("alpha");
    EXPECT_TRUE(ended) << c.what;
    if (!ended) {
      if (fs::is_fifo(fs::symlink_status(part))) release_fifo(part);
      continue;
    }
    auto last = events.finals("alpha").back();
    if (c.installs) {
      EXPECT_EQ(last["state"], "installed") << c.what << ": " << last.dump();
      EXPECT_TRUE(last["error"].is_null()) << c.what;
      for (const ModelFile& f : find_pack("alpha")->files) {
        const fs::path p = file("alpha", f.path);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << c.what << ": " << f.path;
        EXPECT_EQ(fs::hard_link_count(p), 1u) << c.what << ": " << f.path;
        EXPECT_EQ(std::optional(testing::sha256_hex(read_text(p))), f.sha256)
            << c.what << ": " << f.path;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << c.what;
    } else {
      EXPECT_EQ(last["error"], "storage") << c.what << ": " << last.dump();
      EXPECT_NE(last["state"], "installed") << c.what;
      EXPECT_EQ(read_text(part / "kept.txt"), "mine") << c.what;
    }
    EXPECT_EQ(snapshot(outside.path), before) << c.what;
    expect_table_commands_answer(page.app, "alpha", c.installs ? "installed" : "paused", c.what);
    EXPECT_EQ(snapshot(outside.path), before) << c.what;
  }
}

// The pack's folder moved away while a file arrives, and a link to a folder
// elsewhere put in its place: the download goes on in the folder it holds,
// writes, measures and renames nothing through the link, and fails with
// storage.
TEST_F(Downloads, APackFolderReplacedByALinkMidDownloadWritesNothingThroughIt) {
  testing::TempDir outside;
  write_text(outside / "big.gguf", "outside's own");
  const auto before = snapshot(outside.path);
  const fs::path part = part_path(file("gamma", "big.gguf"));
  const std::string& content = test_packs().file("gamma", "big.gguf");
  server.queue("/gamma/big.gguf", {Fault::stall_after, 1 << 20});
  PageApp page(rt, m);
  EXPECT_EQ(testing::call_command(page.app, "download_pack", R"({"id":"gamma"})"),
            bridge::Reply::null());
  ASSERT_TRUE(wait_for([&] { return size_of(part) == (1u << 20); }));
  const fs::path moved = data / "gamma-moved";
  fs::rename(folder() / "gamma", moved);
  fs::create_directory_symlink(outside.path, folder() / "gamma");
  server.release();  // the transfer breaks off and is resumed

  ASSERT_TRUE(events.wait_finals("gamma"));
  auto last = events.finals("gamma").back();
  EXPECT_EQ(last["error"], "storage") << last.dump();
  EXPECT_EQ(snapshot(outside.path), before);
  // The resumed bytes went to the folder held, and were verified there.
  auto seen = server.seen("/gamma/big.gguf");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=1048576-");
  EXPECT_TRUE(read_text(moved / "big.gguf.part") == content);
  EXPECT_FALSE(fs::exists(moved / "big.gguf"));
  expect_table_commands_answer(page.app, "gamma", "available", "after the swap");
  EXPECT_EQ(snapshot(outside.path), before);
}

}  // namespace
}  // namespace larkostra
