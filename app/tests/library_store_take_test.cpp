#include "library/store.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recordings_fixtures.h"
#include "support/library_env.h"

using namespace larkostra;
using namespace larkostra::library;
using fixtures::exists;
using fixtures::slurp;
using fixtures::spit;

namespace {

struct Env : larkostra::testing::LibraryEnv {
  int counter = 0;
  std::string take(size_t samples = 100) {
    std::vector<int16_t> v(samples);
    for (size_t i = 0; i < samples; ++i) v[i] = int16_t(i * 31 + counter);
    return write_take(std::to_string(++counter) + ".wav", v);
  }
  LibResult<RecordingSummary> store(const std::string& take_path, const std::string& title,
                                    bool cloned = false) {
    return store_take(take_path, title, RecordingKind::voice, cloned, 4321, {0.5f, 0.25f}, lib);
  }
};

std::vector<std::string> g_ops;
int record_ops(const char* op, const std::string& path) {
  g_ops.push_back(std::string(op) + " " + path);
  return 0;
}
std::string g_fail_op;
int g_fail_errno = 0;
int fail_op(const char* op, const std::string& path) {
  std::string key = std::string(op) + " " + path;
  return key == g_fail_op ? g_fail_errno : 0;
}

struct HookReset {
  ~HookReset() { storage::set_fault_hook(nullptr); }
};

}  // namespace

TEST(LibraryStoreTake, StoresACopyAndRemovesTheTake) {
  Env env;
  std::string take = env.take();
  std::string bytes = slurp(take);
  auto r = env.store(take, "  Hello\tthere  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(r->title, "Hello there");
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->durationMs, 4321u);
  EXPECT_FALSE(exists(take));
  std::string copy = env.lib.default_save_dir + "/Hello there.wav";
  EXPECT_EQ(slurp(copy), bytes);
  Index index = env.index();
  EXPECT_EQ(index.nextId, 2u);
  ASSERT_EQ(index.entries.size(), 1u);
  const Entry& e = index.entries[0];
  EXPECT_EQ(e.path, copy);
  EXPECT_EQ(e.kind, RecordingKind::voice);
  EXPECT_TRUE(file_matches_fingerprint(e.fingerprint, copy));
  EXPECT_GT(e.createdMs, 1600000000000ull);
  EXPECT_EQ(e.peaks, (std::vector<float>{0.5f, 0.25f}));

  auto untitled = env.store(env.take(), " \n ");
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->title, "Larkostra");
  EXPECT_TRUE(exists(env.lib.default_save_dir + "/Larkostra.wav"));
}

TEST(LibraryStoreTake, MarksClonedSpeechInTheFile) {
  Env env;
  std::string take = env.take(77);
  std::string before = slurp(take);
  ASSERT_TRUE(env.store(take, "Clone", true));
  std::string after = slurp(env.lib.default_save_dir + "/Clone.wav");
  ASSERT_EQ(after.size(), before.size() + 80);
  EXPECT_EQ(fixtures::get_u32(after, 4), before.size() + 72);
  EXPECT_EQ(after.substr(8, before.size() - 8), before.substr(8));
  std::string chunk = "LIST";
  fixtures::put_u32(chunk, 72);
  chunk += "INFOICMT";
  fixtures::put_u32(chunk, 60);
  chunk += "AI-generated speech in a cloned voice, made with Larkostra";
  chunk.append(2, '\0');
  EXPECT_EQ(after.substr(before.size()), chunk);
  EXPECT_TRUE(env.index().entries[0].cloned);
}

TEST(LibraryStoreTake, FileNamesFromTitles) {
  struct Case {
    std::string title, base;
  } cases[] = {
      {"CON", "Larkostra"},
      {"nul", "Larkostra"},
      {"Com7", "Larkostra"},
      {"LPT0", "Larkostra"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"Con 1", "Con 1"},
      {"??**..", "Larkostra"},
      {"Mix 1.2 final", "Mix 1 2 final"},
      {"a<b>c:d\"e/f\\g|h", "a b c d e f g h"},
      {"tab\there\x7f\xc2\x85"
       "end",
       "tab here end"},
      {std::string(100, 'q'), std::string(40, 'q')},
      {std::string(39, 'q') + " rest", std::string(39, 'q')},
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_base_name(c.title), c.base) << c.title;

  Env env;
  ASSERT_TRUE(env.store(env.take(), "Com7"));
  EXPECT_TRUE(exists(env.lib.default_save_dir + "/Larkostra.wav"));
}

TEST(LibraryStoreTake, NumbersRepeatedNamesAndReusesFreedOnes) {
  Env env;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.store(env.take(), "Hello"));
  const std::string& dir = env.lib.default_save_dir;
  for (const char* n : {"Hello.wav", "Hello 2.wav", "Hello 3.wav"})
    EXPECT_TRUE(exists(dir + "/" + n)) << n;
  std::filesystem::remove(dir + "/Hello 2.wav");
  ASSERT_TRUE(env.store(env.take(), "Hello"));
  EXPECT_EQ(env.index().entries.back().path, dir + "/Hello 2.wav");
  EXPECT_EQ(env.index().entries.back().id, 4u);
}

TEST(LibraryStoreTake, IdsFollowNextId) {
  Env env;
  spit(index_path(env.lib.data_dir), "{\"nextId\":7,\"entries\":[]}");
  EXPECT_EQ(env.store(env.take(), "a")->id, 7u);
  EXPECT_EQ(env.store(env.take(), "b")->id, 8u);
  EXPECT_EQ(env.index().nextId, 9u);
}

TEST(LibraryStoreTake, FallsBackToTheLegacyFolder) {
  Env env;
  spit(env.root / "blocker", "not a folder");
  spit(saved_folder_path(env.lib.data_dir),
       "{\"path\":\"" + (env.root / "blocker/sub").string() + "\"}");
  auto r = env.store(env.take(), "Song");
  ASSERT_TRUE(r);
  EXPECT_EQ(env.index().entries[0].path, env.lib.legacy_dir + "/Song.wav");
  EXPECT_TRUE(r->available);
}

TEST(LibraryStoreTake, MissingTakeLeavesNothingBehind) {
  Env env;
  std::filesystem::create_directories(env.lib.legacy_dir);
  auto r = env.store(env.takes + "/gone.wav", "Gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LibraryError::missing);
  EXPECT_FALSE(exists(env.lib.default_save_dir + "/Gone.wav"));
  EXPECT_FALSE(exists(env.lib.legacy_dir + "/Gone.wav"));
  EXPECT_FALSE(exists(index_path(env.lib.data_dir)));

  auto tagged = env.store(env.takes + "/gone.wav", "Gone", true);
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error(), LibraryError::missing);
}

// Each failing step gives its mapped error and leaves the take, no copy and the old index.
TEST(LibraryStoreTake, FailuresLeaveTheTakeAndTheOldIndex) {
  HookReset reset;
  Env env;
  ASSERT_TRUE(env.store(env.take(), "First"));
  std::string old_index = slurp(index_path(env.lib.data_dir));
  const std::string dd = env.lib.data_dir, dir = env.lib.default_save_dir;
  struct Case {
    std::string op;
    int err;
    LibraryError expect;
  } cases[] = {
      {"write " + part_path(dd), ENOSPC, LibraryError::diskFull},
      {"sync " + part_path(dd), EIO, LibraryError::storage},
      {"rename " + backup_path(dd), EACCES, LibraryError::storage},
      {"rename " + index_path(dd), EDQUOT, LibraryError::storage},
      {"fingerprint " + dir + "/.Next.wav.part", EIO, LibraryError::storage},
      {"sync " + dir + "/.Next.wav.part", ENOSPC, LibraryError::diskFull},
      {"syncdir " + dir, EIO, LibraryError::storage},
      {"write " + pending_path(dd) + ".part", ENOSPC, LibraryError::diskFull},
      {"sync " + pending_path(dd), EIO, LibraryError::storage},
      // The copy cannot be put in place after the index was saved: the index
      // is saved again without its entry.
      {"rename " + dir + "/Next.wav", EACCES, LibraryError::storage},
      {"lock " + lock_path(dd), EACCES, LibraryError::storage},
      {"read " + index_path(dd), EIO, LibraryError::storage},
  };
  for (const auto& c : cases) {
    std::string take = env.take();
    g_fail_op = c.op;
    g_fail_errno = c.err;
    storage::set_fault_hook(fail_op);
    auto r = env.store(take, "Next");
    storage::set_fault_hook(nullptr);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error(), c.expect) << c.op;
    EXPECT_TRUE(exists(take)) << c.op;
    EXPECT_FALSE(exists(dir + "/Next.wav")) << c.op;
    EXPECT_FALSE(exists(dir + "/.Next.wav.part")) << c.op;
    EXPECT_FALSE(exists(pending_path(dd))) << c.op;
    // A failed final rename leaves no index; the backup then holds the old one.
    auto index = load_index(dd);
    ASSERT_TRUE(index) << c.op;
    EXPECT_EQ(*index_to_json(*index), old_index) << c.op;
    if (exists(index_path(dd))) {
      EXPECT_EQ(slurp(index_path(dd)), old_index) << c.op;
    } else {
      ASSERT_TRUE(save_index(dd, *index));
    }
  }
}

// The copy and its folder reach the disk before the index names them, and
// the index folder is synced after the rename.
TEST(LibraryStoreTake, SyncsThePayloadBeforeTheIndex) {
  HookReset reset;
  Env env;
  g_ops.clear();
  storage::set_fault_hook(record_ops);
  ASSERT_TRUE(env.store(env.take(), "Durable"));
  storage::set_fault_hook(nullptr);
  auto at = [&](const std::string& op) {
    auto it = std::find(g_ops.begin(), g_ops.end(), op);
    EXPECT_NE(it, g_ops.end()) << op;
    return it - g_ops.begin();
  };
  const std::string copy = env.lib.default_save_dir + "/Durable.wav";
  auto sync_copy = at("sync " + env.lib.default_save_dir + "/.Durable.wav.part");
  auto sync_folder = at("syncdir " + env.lib.default_save_dir);
  auto sync_pending = at("sync " + pending_path(env.lib.data_dir));
  auto sync_part = at("sync " + part_path(env.lib.data_dir));
  auto rename_index = at("rename " + index_path(env.lib.data_dir));
  auto sync_data = at("syncdir " + env.lib.data_dir);
  auto rename_copy = at("rename " + copy);
  EXPECT_LT(sync_copy, rename_index);
  EXPECT_LT(sync_folder, rename_index);
  EXPECT_LT(sync_pending, rename_index);
  EXPECT_LT(sync_part, rename_index);
  EXPECT_GT(sync_data, rename_index);
  // The copy takes its name only once the index that lists it is in place,
  // and the folder is synced after that rename too.
  EXPECT_GT(rename_copy, sync_data);
  EXPECT_NE(
      std::find(g_ops.begin() + rename_copy, g_ops.end(), "syncdir " + env.lib.default_save_dir),
      g_ops.end());
}

// Ids are never reused, and never larger than the page holds (2^53 - 1):
// with the last one given out, or "nextId" at or past it, a store fails with
// "storage" and changes nothing: no entry, no copy, no pending copy, the take
// left for its caller.
TEST(LibraryStoreTake, RefusesToStoreWhenIdsRunOut) {
  const uint64_t max = (uint64_t(1) << 53) - 1;
  Env env;
  const std::string dir = env.lib.default_save_dir;
  Index index;
  index.nextId = max - 1;
  ASSERT_TRUE(save_index(env.lib.data_dir, index));
  auto last = env.store(env.take(), "Last");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, max - 1);
  EXPECT_EQ(env.index().nextId, max);

  for (uint64_t next : {max, max + 1, UINT64_MAX}) {
    Index full = env.index();
    full.nextId = next;
    ASSERT_TRUE(save_index(env.lib.data_dir, full));
    // One past the page's comes down on loading (and is saved so) to one
    // above the last id: here that is `max` as well.
    ASSERT_EQ(env.index().nextId, max) << next;
    const std::string before = slurp(index_path(env.lib.data_dir));
    std::string take = env.take();
    auto r = env.store(take, "Beyond");
    ASSERT_FALSE(r) << next;
    EXPECT_EQ(r.error(), LibraryError::storage) << next;
    EXPECT_TRUE(exists(take)) << next;
    EXPECT_EQ(slurp(index_path(env.lib.data_dir)), before) << next;
    EXPECT_FALSE(exists(pending_path(env.lib.data_dir))) << next;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"Last.wav"}) << next;
    EXPECT_FALSE(exists(env.lib.legacy_dir)) << next;
    // Listing still finds the one recording where it is.
    auto listed = list_entries_job(env.lib);
    ASSERT_TRUE(listed) << next;
    ASSERT_EQ(listed->size(), 1u) << next;
    EXPECT_EQ((*listed)[0].id, max - 1) << next;
    EXPECT_TRUE((*listed)[0].available) << next;
  }
}

// A "nextId" past every id the page holds is no store's (a hand edit): it
// comes down to one above the largest id in use when the index is loaded,
// saved so with a log line, and the next store gets that id. Only with the
// last id the page holds in use is none left, and the store fails with
// "storage". A "nextId" of exactly the last id is what the store leaves once
// it has given the one below, so it stays.
TEST(LibraryStoreTake, ANextIdPastThePagesComesDownToTheIdsInUse) {
  const uint64_t max = (uint64_t(1) << 53) - 1;
  const struct {
    const char* what;
    uint64_t next;
    std::vector<uint64_t> ids;
    uint64_t lowered;  // "nextId" once loaded
    uint64_t stored;   // the new recording's id; 0: refused with "storage"
  } cases[] = {
      {"2^64 - 1 above ids 1 and 2", UINT64_MAX, {1, 2}, 3, 3},
      {"2^53 above ids 1 and 2", max + 1, {1, 2}, 3, 3},
      {"2^64 - 1 with no recording", UINT64_MAX, {}, 1, 1},
      {"2^64 - 1 with the last id in use", UINT64_MAX, {1, max}, max, 0},
      {"the last id itself", max, {1, 2}, max, 0},
  };
  for (const auto& c : cases) {
    Env env;
    ASSERT_TRUE(env.store(env.take(), "Earlier")) << c.what;
    Index index = env.index();
    const Entry model = index.entries[0];
    index.entries.clear();
    for (uint64_t id : c.ids) {
      index.entries.push_back(model);
      index.entries.back().id = id;
    }
    index.nextId = c.next;
    ASSERT_TRUE(save_index(env.lib.data_dir, index)) << c.what;

    ::testing::internal::CaptureStderr();
    auto listed = list_entries_job(env.lib);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << c.what;
    EXPECT_EQ(listed->size(), c.ids.size()) << c.what;
    auto on_disk = index_from_json(slurp(index_path(env.lib.data_dir)));
    ASSERT_TRUE(on_disk) << c.what;
    EXPECT_EQ(on_disk->nextId, c.lowered) << c.what;
    EXPECT_EQ(log.find("lowered the next recording id") != std::string::npos, c.next > max)
        << c.what << ": " << log;

    std::string take = env.take();
    auto r = env.store(take, "Next");
    if (c.stored == 0) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), LibraryError::storage) << c.what;
      EXPECT_TRUE(exists(take)) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->id, c.stored) << c.what;
    EXPECT_EQ(env.index().nextId, c.stored + 1) << c.what;
    EXPECT_EQ(env.index().entries.size(), c.ids.size() + 1) << c.what;
  }
}
