// Interrupted and concurrent stores: whatever stops a store, the index and the
// clone list on disk are the old or the new one, and no entry points at a file
// that does not match it.
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "clones/store.h"
#include "library/store.h"
#include "recordings_fixtures.h"
#include "support/library_env.h"

using namespace larkostra;
using namespace larkostra::library;
using fixtures::exists;
using fixtures::slurp;
using fixtures::spit;

namespace {

constexpr int kCrashed = 42;
constexpr int kFinished = 7;

std::atomic<int> g_steps{0};
int g_stop_at = 0;
int stop_at_step(const char*, const std::string&) {
  if (++g_steps == g_stop_at) ::_exit(kCrashed);
  return 0;
}

int kill_at_step(const char*, const std::string&) {
  if (++g_steps == g_stop_at) ::raise(SIGKILL);
  return 0;
}

// Runs `work` in a child that ends the process just before its k-th file
// operation (by `stop`: an exit, or a SIGKILL); answers whether the child was
// stopped (false: it ran to the end).
template <class F>
bool run_until_step(int k, F work, storage::FaultHook stop = stop_at_step) {
  pid_t pid = ::fork();
  if (pid == 0) {
    g_steps = 0;
    g_stop_at = k;
    storage::set_fault_hook(stop);
    work();
    ::_exit(kFinished);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == kCrashed;
}

struct Env : larkostra::testing::LibraryEnv {
  std::string make_take(const std::string& name, int seed) {
    std::vector<int16_t> v(2000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(i * 13 + seed * 7919);
    return write_take(name, v);
  }
};

// Every entry's file matches it; ids unique and increasing; nextId above them all.
void expect_consistent(const Library& lib, const Index& index) {
  uint64_t last = 0;
  for (const Entry& e : index.entries) {
    EXPECT_GT(e.id, last);
    last = e.id;
    EXPECT_TRUE(file_matches_fingerprint(e.fingerprint, e.path)) << e.path;
  }
  if (!index.entries.empty()) {
    EXPECT_GT(index.nextId, last);
  }
  (void)lib;
}

// Every file in the save folders is the file of an entry: a copy is listed,
// or it is gone.
void expect_every_copy_listed(const Library& lib, const Index& index, const std::string& label) {
  std::set<std::string> listed;
  for (const Entry& e : index.entries) listed.insert(e.path);
  for (const std::string* dir : {&lib.default_save_dir, &lib.legacy_dir}) {
    if (!std::filesystem::is_directory(*dir)) continue;
    for (const auto& f : std::filesystem::directory_iterator(*dir)) {
      if (!f.is_directory()) {
        EXPECT_TRUE(listed.count(f.path().string())) << label << ": " << f.path();
      }
    }
  }
  EXPECT_FALSE(exists(pending_path(lib.data_dir))) << label;
}

// A child that stores takes one after another (every third one with a cloned
// voice) and reports each id once its store has returned.
struct StoringChild {
  pid_t pid = -1;
  int from = -1;
  StoringChild(Env& env, int round) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0;; ++i) {
        std::string take = env.make_take(
            "k" + std::to_string(round) + "-" + std::to_string(i) + ".wav", round * 1000 + i);
        auto r = store_take(take, "Take", RecordingKind::voice, i % 3 == 0, 5, {0.5f}, env.lib);
        if (!r) ::_exit(3);
        uint64_t id = r->id;
        if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(4);
      }
    }
    ::close(fds[1]);
    from = fds[0];
  }
  // Reads `count` reports (fewer if the child ends).
  void wait_for_reports(int count, std::set<uint64_t>& reported) {
    uint64_t id;
    for (int got = 0; got < count && ::read(from, &id, sizeof id) == sizeof id; ++got)
      reported.insert(id);
  }
  // Kills the child, waits for it and collects the rest of its reports.
  void kill_and_collect(std::set<uint64_t>& reported) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << WEXITSTATUS(status);
    uint64_t id;
    while (::read(from, &id, sizeof id) == sizeof id) reported.insert(id);
    ::close(from);
  }
};

// After a kill and the next load: every reported recording is there, the
// index is consistent and every copy in the save folders is listed.
void expect_reported_present(const Library& lib, const std::set<uint64_t>& reported,
                             const std::string& label = "") {
  auto index = load_index(lib.data_dir);
  ASSERT_TRUE(index) << label;
  expect_consistent(lib, *index);
  expect_every_copy_listed(lib, *index, label);
  std::set<uint64_t> present;
  for (const Entry& e : index->entries) present.insert(e.id);
  for (uint64_t r : reported) ASSERT_TRUE(present.count(r)) << label << ": lost id " << r;
}
}  // namespace

TEST(LibraryStoreDurability, InterruptedSaveKeepsTheOldOrTheNewIndex) {
  Env env;
  const std::string& dd = env.lib.data_dir;
  Index a, b, c;
  a.nextId = 2;
  a.entries.push_back(Entry{1, RecordingKind::voice, "a", "/a.wav", {1, "h"}, 1, {0.5f}, 1, false});
  b = a;
  b.nextId = 3;
  b.entries.push_back(Entry{2, RecordingKind::mix, "b", "/b.wav", {1, "h"}, 1, {}, 1, true});
  c = b;
  c.entries[0].title = "renamed";
  ASSERT_TRUE(save_index(dd, a));
  ASSERT_TRUE(save_index(dd, b));
  const std::string old_text = *index_to_json(b), new_text = *index_to_json(c);
  int crashes = 0;
  for (int k = 1;; ++k) {
    bool stopped = run_until_step(k, [&] { save_index(dd, c); });
    auto loaded = load_index(dd);
    ASSERT_TRUE(loaded) << k;
    std::string now = *index_to_json(*loaded);
    EXPECT_TRUE(now == old_text || now == new_text) << "step " << k << ": " << now;
    if (!stopped) {
      EXPECT_EQ(now, new_text);
      break;
    }
    ++crashes;
    // Back to the state before the save for the next step.
    ASSERT_TRUE(save_index(dd, a));
    ASSERT_TRUE(save_index(dd, b));
  }
  EXPECT_GE(crashes, 5);
}

// A store stopped before each of its file operations in turn, by an exit
// and by a SIGKILL: after the next load the index is the old or the new one,
// the new copy is listed or gone (never a file the library does not know),
// and the take is still there whenever it is not stored.
TEST(LibraryStoreDurability, InterruptedStoreLosesNoTake) {
  using Run = std::pair<bool, storage::FaultHook>;
  for (auto [cloned, stop] : {Run{false, stop_at_step}, Run{true, stop_at_step},
                              Run{false, kill_at_step}, Run{true, kill_at_step}}) {
    Env env;
    ASSERT_TRUE(store_take(env.make_take("first.wav", 1), "First", RecordingKind::voice, false, 10,
                           {}, env.lib));
    const std::string old_text = slurp(index_path(env.lib.data_dir));
    int crashes = 0;
    for (int k = 1;; ++k) {
      std::string take = env.make_take("next.wav", 2);
      bool stopped = run_until_step(
          k, [&] { store_take(take, "Next", RecordingKind::music, cloned, 20, {0.25f}, env.lib); },
          stop);
      auto loaded = load_index(env.lib.data_dir);
      ASSERT_TRUE(loaded) << k;
      ASSERT_GE(loaded->entries.size(), 1u) << k;  // never empty where one existed
      ASSERT_LE(loaded->entries.size(), 2u) << k;
      expect_consistent(env.lib, *loaded);
      expect_every_copy_listed(env.lib, *loaded, "step " + std::to_string(k));
      bool stored = loaded->entries.size() == 2;
      // The take is either still a take or a recording that matches its entry.
      EXPECT_TRUE(stored || exists(take)) << "step " << k;
      if (stored) {
        EXPECT_EQ(loaded->entries[1].id, 2u);
        EXPECT_EQ(loaded->nextId, 3u);
      } else {
        EXPECT_EQ(*index_to_json(*loaded), old_text) << "step " << k;
      }
      if (!stopped) {
        EXPECT_TRUE(stored);
        EXPECT_FALSE(exists(take));
        break;
      }
      ++crashes;
      // Undo: the old index back, the save folder without leftovers.
      spit(index_path(env.lib.data_dir), old_text);
      std::filesystem::remove(backup_path(env.lib.data_dir));
      std::filesystem::remove(env.lib.default_save_dir + "/Next.wav");
    }
    EXPECT_GE(crashes, 8);
  }
}

TEST(LibraryStoreDurability, InterruptedCloneCreateKeepsTheOldOrTheNewList) {
  larkostra::testing::TempDir root;
  clones::Clones store{root / "voices"};
  std::filesystem::create_directories(store.folder);
  std::vector<float> sample(24000);
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = float(i % 50) / 100.0f;
  const auto expected_wav = clones::sample_wav_bytes(sample);
  clones::PendingSample pending;
  pending.set(sample);
  ASSERT_TRUE(clones::create_clone(store, pending, "First", std::string("own")));
  const std::string old_text = slurp(clones::clones_json_path(store.folder));
  int crashes = 0;
  for (int k = 1;; ++k) {
    pending.set(sample);
    bool stopped = run_until_step(
        k, [&] { clones::create_clone(store, pending, "Second", std::string("permission")); });
    auto list = clones::list_clones(store);
    ASSERT_TRUE(list) << k;
    ASSERT_GE(list->size(), 1u) << k;
    if (list->size() == 2) {
      std::string wav = slurp(clones::clone_audio_path(store.folder, (*list)[1].id));
      EXPECT_EQ(wav, std::string(expected_wav.begin(), expected_wav.end())) << k;
    } else {
      EXPECT_EQ(slurp(clones::clones_json_path(store.folder)), old_text) << k;
    }
    if (!stopped) {
      EXPECT_EQ(list->size(), 2u);
      break;
    }
    ++crashes;
    spit(clones::clones_json_path(store.folder), old_text);
  }
  EXPECT_GE(crashes, 4);
}

// A child stores takes and reports each committed id; it is killed again and
// again, each time after it has reported at least one commit, at a random
// moment of the stores that follow. Every reported id must still be there.
TEST(LibraryStoreDurability, RandomKillsLoseNothingCommitted) {
  Env env;
  std::mt19937 rng(12345);
  std::set<uint64_t> reported;
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    StoringChild child(env, round);
    const std::size_t before = reported.size();
    child.wait_for_reports(1 + int(rng() % 3), reported);
    ASSERT_GT(reported.size(), before) << "round " << round << ": no commit reported";
    // Where in its work the kill finds the child; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ASSERT_NO_FATAL_FAILURE(child.kill_and_collect(reported));
    ASSERT_NO_FATAL_FAILURE(expect_reported_present(env.lib, reported));
  }
  EXPECT_GT(reported.size(), 10u);
}

// Processes and threads storing takes and creating clones at once.
TEST(LibraryStoreDurability, ConcurrentStoresGetEveryEntry) {
  Env env;
  clones::Clones store{env.root / "voices"};
  std::filesystem::create_directories(store.folder);
  constexpr int kProcs = 3, kThreads = 3, kEach = 6;
  auto work = [&](int proc) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        clones::PendingSample pending;
        for (int i = 0; i < kEach; ++i) {
          int seed = (proc * 100 + t) * 100 + i;
          std::string take = env.make_take("c" + std::to_string(seed) + ".wav", seed);
          if (!store_take(take, "Same title", RecordingKind::song, false, 1, {}, env.lib))
            ++failures;
          pending.set(std::vector<float>(2400, 0.1f));
          if (!clones::create_clone(store, pending, "Voice", std::string("own"))) ++failures;
        }
      });
    for (auto& th : threads) th.join();
    return failures.load();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work(p) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(work(0), 0);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const size_t total = kProcs * kThreads * kEach;
  auto index = load_index(env.lib.data_dir);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.size(), total);
  for (size_t i = 0; i < total; ++i) EXPECT_EQ(index->entries[i].id, i + 1);
  EXPECT_EQ(index->nextId, total + 1);
  expect_consistent(env.lib, *index);
  std::set<std::string> paths;
  for (const Entry& e : index->entries) paths.insert(e.path);
  EXPECT_EQ(paths.size(), total);

  auto list = clones::list_clones(store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), total);
  std::set<std::string> ids;
  for (const auto& c : *list) {
    ids.insert(c.id);
    EXPECT_TRUE(exists(clones::clone_audio_path(store.folder, c.id)));
  }
  EXPECT_EQ(ids.size(), total);
}

// A child stores takes one after another and reports each id once stored; it
// is killed (SIGKILL) as soon as it has reported a few, at whatever point of
// the next store it has reached. After every kill and the next load, every
// reported recording is there and every copy in the save folder is listed.
TEST(LibraryStoreDurability, KillsAtAnyMomentLeaveEveryCopyListedOrGone) {
  Env env;
  std::mt19937 rng(2024);
  std::set<uint64_t> reported;
  for (int round = 0; round < 40; ++round) {
    StoringChild child(env, round);
    // Kill right after the round's count of reports, then a little later
    // still by a varying amount of work of our own (no sleep: any moment is
    // as good as another).
    child.wait_for_reports(round % 3, reported);
    volatile unsigned spin = 0;
    for (unsigned i = 0, n = rng() % 400000; i < n; ++i) spin = spin + i;
    ASSERT_NO_FATAL_FAILURE(child.kill_and_collect(reported));
    ASSERT_NO_FATAL_FAILURE(
        expect_reported_present(env.lib, reported, "round " + std::to_string(round)));
  }
  EXPECT_GE(reported.size(), 30u);
}

// A copy whose folder is not there at the next load (a volume not mounted)
// stays pending through later stores and is put in place once it is back.
TEST(LibraryStoreDurability, ACopyOnAnAbsentVolumeIsSettledWhenItReturns) {
  Env env;
  const std::string volume = env.root / "volume", away = env.root / "away";
  spit(saved_folder_path(env.lib.data_dir), "{\"path\":\"" + volume + "\"}");
  const std::string take = env.make_take("t.wav", 3);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Killed once the index lists the copy, before the copy takes its name.
    storage::set_fault_hook(+[](const char* op, const std::string& path) {
      if (std::string(op) == "rename" && storage::file_name(path) == "Away.wav") ::raise(SIGKILL);
      return 0;
    });
    (void)store_take(take, "Away", RecordingKind::voice, false, 1, {}, env.lib);
    ::_exit(kFinished);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::filesystem::rename(volume, away);
  std::filesystem::remove(saved_folder_path(env.lib.data_dir));

  auto index = load_index(env.lib.data_dir);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_TRUE(exists(pending_path(env.lib.data_dir)));
  ASSERT_TRUE(
      store_take(env.make_take("u.wav", 4), "Here", RecordingKind::voice, false, 1, {}, env.lib));
  EXPECT_TRUE(exists(pending_path(env.lib.data_dir)));

  std::filesystem::rename(away, volume);
  index = load_index(env.lib.data_dir);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.size(), 2u);
  expect_consistent(env.lib, *index);
  EXPECT_EQ(index->entries[0].path, volume + "/Away.wav");
  EXPECT_FALSE(exists(pending_path(env.lib.data_dir)));
  EXPECT_FALSE(exists(volume + "/.Away.wav.part"));
}
