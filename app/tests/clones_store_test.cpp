/*
 * Runs the store of cloned voices against a real temporary folder: a JSON list, one WAV for a
 * clone and a lock file. `Env` supplies the folder and a pending sample, which a successful create
 * uses up. Storage faults are injected through a process-wide hook that sees each operation with
 * its path and can answer with an errno. The tests then compare the folder byte for byte or by
 * file names, so that a failed change is seen to leave the earlier list in place.
 */
#include "clones/store.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "library/store.h"
#include "recordings_fixtures.h"
#include "support/temp_dir.h"

using namespace larkostra;
using namespace larkostra::clones;
using fixtures::exists;
using fixtures::slurp;
using fixtures::spit;

namespace {

// `root` is declared first, so the temporary folder exists before the constructor builds a path in
// it and outlives the other members.
struct Env {
  larkostra::testing::TempDir root;
  Clones clones;
  PendingSample pending;
  Env() {
    clones.folder = root / "voices";
    std::filesystem::create_directories(clones.folder);
  }
  // 30000 samples at 24000 a second last 1.25 s, hence the durationMs of 1250 expected later.
  // Setting them directly skips check_sample, which would refuse so short a clip.
  void give_sample(size_t n = 30000) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = float(i % 100) / 200.0f;
    pending.set(s);
  }
  CloneResult<ClonedVoice> create(const std::string& name = "My voice",
                                  std::optional<std::string> consent = "own") {
    // A successful create empties the slot, so it is filled again before every call.
    give_sample();
    return create_clone(clones, pending, name, consent);
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(clones.folder))
      out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets callers compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string g_fail;
int g_errno = 0;
std::vector<std::string> g_ops;
// The hook is a plain function pointer and can carry no state, hence the globals. Returning 0 lets
// the operation go ahead; any other value is the errno it fails with. The key is the operation, a
// space and the path, such as "sync /x/voices.part".
int fail_hook(const char* op, const std::string& path) {
  std::string key = std::string(op) + " " + path;
  g_ops.push_back(key);
  return key == g_fail ? g_errno : 0;
}
// Installs the hook for one scope. An empty `fail` matches nothing, since a key always contains a
// space, so the guard then just records. The destructor leaves `g_ops` filled, and it can still be
// read after the scope ends.
struct HookGuard {
  HookGuard(const std::string& fail, int e) {
    g_fail = fail;
    g_errno = e;
    g_ops.clear();
    storage::set_fault_hook(fail_hook);
  }
  ~HookGuard() { storage::set_fault_hook(nullptr); }
};

}  // namespace

TEST(ClonesStore, CleansNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Anna \t  Maria  ", "Anna Maria"},
      {"   ", ""},
      {std::string(50, 'n'), std::string(40, 'n')},
      // The cut is not trimmed again: a space at the cut stays.
      {std::string(39, 'n') + " tail", std::string(39, 'n') + " "},
  };
  // Whitespace is trimmed and collapsed before the cut to 40 characters. In the last case 39
  // letters and one space make up the 40, and that space survives.
  for (const auto& c : cases) EXPECT_EQ(clean_clone_name(c.in), c.out) << c.in;
}

TEST(ClonesStore, CreatesListsReadsRenamesDeletes) {
  Env env;
  auto empty = list_clones(env.clones);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Listing an empty folder creates the lock file but no list.
  EXPECT_EQ(env.files(), std::vector<std::string>{"voices.lock"});

  env.give_sample();
  // The WAV is taken before the create, which empties the slot, so that the stored audio can be
  // compared with it below.
  auto wav = read_sample(env.pending);
  ASSERT_TRUE(wav);
  uint64_t before = library::now_ms();
  auto c = create_clone(env.clones, env.pending, "  Anna   B ", std::string("permission"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Anna B");
  EXPECT_EQ(c->consent, "permission");
  EXPECT_EQ(c->id, std::to_string(c->createdMs));
  EXPECT_GE(c->createdMs, before);
  EXPECT_EQ(c->durationMs, 1250u);
  EXPECT_EQ(c->peaks.size(), 160u);
  EXPECT_FALSE(env.pending.get());
  EXPECT_EQ(read_sample(env.pending).error(), CloneError::audio);
  std::string path = clone_audio_path(env.clones.folder, c->id);
  EXPECT_EQ(slurp(path), std::string(wav->begin(), wav->end()));
  EXPECT_EQ(slurp(clones_json_path(env.clones.folder)), "[" + clone_json(*c) + "]");
  EXPECT_EQ(clone_json(*c).rfind("{\"id\":\"" + c->id +
                                     "\",\"name\":\"Anna B\",\"consent\":"
                                     "\"permission\",\"createdMs\":" +
                                     c->id +
                                     ",\"durationMs\":1250,"
                                     "\"peaks\":[",
                                 0),
            0u);

  auto found = find_clone(env.clones.folder, c->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, path);
  EXPECT_EQ(*read_clone(env.clones, c->id), slurp(path));
  // Ids are matched whole: one that merely begins with an existing id is missing.
  EXPECT_EQ(find_clone(env.clones.folder, c->id + "0").error(), CloneError::missing);

  // A name of nothing but whitespace cleans to an empty one, which a rename refuses just as a
  // create does.
  EXPECT_EQ(rename_clone(env.clones, c->id, " \t").error(), CloneError::name);
  EXPECT_EQ(rename_clone(env.clones, "1", "X").error(), CloneError::missing);
  ASSERT_TRUE(rename_clone(env.clones, c->id, " New  name "));
  EXPECT_EQ((*list_clones(env.clones))[0].name, "New name");

  EXPECT_EQ(delete_clone(env.clones, "1").error(), CloneError::missing);
  ASSERT_TRUE(delete_clone(env.clones, c->id));
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(list_clones(env.clones)->empty());
}

TEST(ClonesStore, CreateRefusals) {
  Env env;
  // The sample is absent here as well, so this also fixes the order: consent is looked at before
  // the audio.
  EXPECT_EQ(create_clone(env.clones, env.pending, "x", std::nullopt).error(), CloneError::consent);
  EXPECT_EQ(create_clone(env.clones, env.pending, "x", std::string("own")).error(),
            CloneError::audio);
  env.give_sample();
  EXPECT_EQ(create_clone(env.clones, env.pending, " \n", std::string("own")).error(),
            CloneError::name);
  EXPECT_TRUE(env.pending.get());  // refusals keep the sample
}

TEST(ClonesStore, IdsTakeTheNextFreeMillisecond) {
  Env env;
  // Clones already hold the ids of the next five seconds.
  uint64_t now = library::now_ms();
  // save_clones does not ask for the audio, so records without a WAV are enough to occupy the ids.
  std::vector<ClonedVoice> taken;
  for (uint64_t t = now - 10; t <= now + 5000; ++t)
    taken.push_back(ClonedVoice{std::to_string(t), "n", "own", t, 1, {}});
  ASSERT_TRUE(save_clones(env.clones.folder, taken));
  for (uint64_t k = 1; k <= 3; ++k) {
    auto c = env.create();
    ASSERT_TRUE(c);
    // The id moves past the last one taken: now + 5001, then 5002, then 5003. createdMs keeps the
    // clock's time, so the two differ here and an id cannot be worked out from createdMs. The
    // check below needs the test to get this far within five seconds.
    EXPECT_EQ(c->id, std::to_string(now + 5000 + k));
    EXPECT_LT(c->createdMs, now + 5000);
  }
}

TEST(ClonesStore, DamagedListIsSetAside) {
  const char* bad[] = {
      "not json",
      R"([{"id":"12a","name":"n","consent":"own","createdMs":1,"durationMs":1,"peaks":[]}])",
      R"([{"id":"12","name":"n","consent":"own","createdMs":1,"durationMs":1}])",
      R"([{"id":"12","name":"n","consent":"maybe","createdMs":1,"durationMs":1,"peaks":[]}])",
      R"([{"id":"12","id":"13","name":"n","consent":"own","createdMs":1,"durationMs":1,"peaks":[]}])",
      R"({"id":"12"})",
  };
  for (const char* text : bad) {
    // A fresh folder for each text, so a file set aside in an earlier turn cannot satisfy the
    // checks.
    Env env;
    spit(clones_json_path(env.clones.folder), text);
    // Damage is not reported as an error: the caller gets an empty list, and the bytes survive
    // unchanged under the other name.
    auto list = list_clones(env.clones);
    ASSERT_TRUE(list) << text;
    EXPECT_TRUE(list->empty()) << text;
    EXPECT_FALSE(exists(clones_json_path(env.clones.folder))) << text;
    EXPECT_EQ(slurp(clones_damaged_path(env.clones.folder)), text);
  }
  // The counterpart: an unknown key does not count as damage, and a record whose audio is absent
  // is still listed.
  Env env;
  spit(
      clones_json_path(env.clones.folder),
      R"([{"id":"12","name":"n","consent":"own","createdMs":1,"durationMs":2,"peaks":[0.5,1],"extra":null}])");
  auto list = list_clones(env.clones);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].peaks, (std::vector<float>{0.5f, 1.0f}));
}

TEST(ClonesStore, MissingAudio) {
  Env env;
  auto c = env.create();
  ASSERT_TRUE(c);
  std::filesystem::remove(clone_audio_path(env.clones.folder, c->id));
  EXPECT_EQ(read_clone(env.clones, c->id).error(), CloneError::missing);
  EXPECT_EQ(find_clone(env.clones.folder, c->id).error(), CloneError::missing);
  // Deleting has to work without the audio, or the record could never be taken off the list.
  EXPECT_TRUE(delete_clone(env.clones, c->id));
  EXPECT_TRUE(list_clones(env.clones)->empty());
}

// A failure anywhere in creating a clone leaves the list as it was and no audio.
TEST(ClonesStore, FailedCreateLeavesNothing) {
  Env env;
  auto first = env.create();
  ASSERT_TRUE(first);
  std::string list_before = slurp(clones_json_path(env.clones.folder));
  const std::string f = env.clones.folder;
  for (const char* op : {"write", "sync"}) {
    // The four turns fail the write and the sync of the new list and of the audio. "wav" stands
    // for a path that cannot be named beforehand, because the id is chosen during the create.
    for (const std::string& target : {f + "/voices.part", std::string("wav")}) {
      // The audio's name is its id: fail every write/sync of a .wav.
      env.give_sample();
      g_ops.clear();
      std::string fail = std::string(op) + " " + target;
      // The plus sign turns the lambda, which captures nothing, into the function pointer the hook
      // takes.
      storage::set_fault_hook(+[](const char* o, const std::string& p) -> int {
        std::string key = std::string(o) + " " + p;
        bool wav = p.size() > 4 && p.compare(p.size() - 4, 4, ".wav") == 0;
        // Either the whole key matches, or `g_fail` is an operation followed by "wav": then the
        // part before the space is compared with the operation and the path need only end in .wav.
        if (key == g_fail || (g_fail.substr(g_fail.find(' ') + 1) == "wav" && wav &&
                              g_fail.compare(0, g_fail.find(' '), o) == 0))
          return ENOSPC;
        return 0;
      });
      g_fail = fail;
      auto r = create_clone(env.clones, env.pending, "Second", std::string("own"));
      // Taken out before the assertions, since a failing ASSERT leaves the test at once and would
      // leave the hook active for the next one.
      storage::set_fault_hook(nullptr);
      ASSERT_FALSE(r) << fail;
      EXPECT_EQ(r.error(), CloneError::storage) << fail;
      EXPECT_EQ(slurp(clones_json_path(f)), list_before) << fail;
      auto files = env.files();
      EXPECT_EQ(
          std::count_if(files.begin(), files.end(),
                        [](const std::string& n) { return n.find(".wav") != std::string::npos; }),
          1)
          << fail;  // only the first clone's audio
      // The sample outlives the failure, so the create can be tried again without a new recording.
      EXPECT_TRUE(env.pending.get()) << fail;
    }
  }
  {
    // Here the new list is already written in full and only its move into place fails.
    HookGuard g("rename " + clones_json_path(f), EACCES);
    EXPECT_EQ(env.create().error(), CloneError::storage);
  }
  EXPECT_EQ(slurp(clones_json_path(f)), list_before);
  {
    // ENOENT on the lock comes back as missing, not as the general storage error.
    HookGuard g("lock " + clones_lock_path(f), ENOENT);
    EXPECT_EQ(list_clones(env.clones).error(), CloneError::missing);
  }
}

// The audio reaches the disk before the list names it; the folder is synced after the rename.
TEST(ClonesStore, SyncsTheAudioBeforeTheList) {
  Env env;
  std::string id;
  {
    // Nothing fails in this scope; the guard is here for its record of operations.
    HookGuard g("", 0);
    auto c = env.create();
    ASSERT_TRUE(c);
    id = c->id;
  }
  // Gives the position of the first match. An operation that never ran is reported as a failure
  // and counts as coming after all the others.
  auto at = [&](const std::string& op) {
    auto it = std::find(g_ops.begin(), g_ops.end(), op);
    EXPECT_NE(it, g_ops.end()) << op;
    return it - g_ops.begin();
  };
  const std::string f = env.clones.folder;
  auto rename = at("rename " + clones_json_path(f));
  EXPECT_LT(at("sync " + clone_audio_path(f, id)), rename);
  EXPECT_LT(at("sync " + clones_part_path(f)), rename);
  // As `at` finds the first match, this also demands that the folder is not synced before the
  // rename; adding an earlier sync of it would fail here.
  EXPECT_GT(at("syncdir " + f), rename);
}

// Text that is not UTF-8 cannot be written as JSON: saving it fails instead of
// writing a list that the next read would set aside with every clone in it.
TEST(ClonesStore, SaveRefusesTextThatIsNotUtf8) {
  Env env;
  auto first = env.create("First");
  ASSERT_TRUE(first);
  const std::string f = env.clones.folder, before = slurp(clones_json_path(f));
  auto list = load_clones(f);
  ASSERT_TRUE(list);
  // 0xff occurs nowhere in UTF-8, and ED A0 80 would encode the surrogate D800, which UTF-8
  // forbids although the bytes have the shape of a valid sequence.
  for (const std::string& bad : {std::string("bad \xff"), std::string("\xed\xa0\x80")}) {
    auto changed = *list;
    changed[0].name = bad;
    EXPECT_EQ(save_clones(f, changed).error(), CloneError::storage);
    EXPECT_EQ(rename_clone(env.clones, first->id, bad).error(), CloneError::storage);
    EXPECT_EQ(env.create(bad).error(), CloneError::storage);
    EXPECT_EQ(slurp(clones_json_path(f)), before);
  }
  EXPECT_EQ(list_clones(env.clones)->size(), 1u);
  // The refused creates leave neither audio nor a partial list behind.
  EXPECT_EQ(env.files(),
            (std::vector<std::string>{first->id + ".wav", "voices.json", "voices.lock"}));
}

TEST(ClonesStore, ListReadingIsStrict) {
  // The closing brace is left off on purpose, so that a case can append further keys before it
  // closes the record.
  const std::string rec =
      R"({"id":"12","name":"A","consent":"own","createdMs":12,"durationMs":5000,"peaks":[0.5,1])";
  auto list = [](const std::string& r) { return "[" + r + "]"; };
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"one record", list(rec + "}"), true},
      {"empty list", "[]", true},
      {"unknown keys", list(rec + R"(,"x":{"a":[1,{"b":2}]}})"), true},
      {"permission",
       list(
           R"({"id":"1","name":"A","consent":"permission","createdMs":1,"durationMs":1,"peaks":[]})"),
       true},
      {"repeated key", list(rec + R"(,"name":"B"})"), false},
      {"repeated key inside an unknown value", list(rec + R"(,"x":[{"a":1,"a":1}]})"), false},
      {"repeated unknown key", list(rec + R"(,"x":1,"x":1})"), false},
      {"missing peaks",
       list(R"({"id":"1","name":"A","consent":"own","createdMs":1,"durationMs":1})"), false},
      {"other consent",
       list(R"({"id":"1","name":"A","consent":"mine","createdMs":1,"durationMs":1,"peaks":[]})"),
       false},
      {"negative time",
       list(R"({"id":"1","name":"A","consent":"own","createdMs":-1,"durationMs":1,"peaks":[]})"),
       false},
      {"fractional length",
       list(R"({"id":"1","name":"A","consent":"own","createdMs":1,"durationMs":1.5,"peaks":[]})"),
       false},
      {"id as number",
       list(R"({"id":1,"name":"A","consent":"own","createdMs":1,"durationMs":1,"peaks":[]})"),
       false},
      {"string peak",
       list(R"({"id":"1","name":"A","consent":"own","createdMs":1,"durationMs":1,"peaks":["a"]})"),
       false},
      {"record not an object", "[1]", false},
      {"object at the top", rec + "}", false},
      {"trailing data", list(rec + "}") + "]", false},
  };
  // One bad record makes the whole text unreadable; no part of the list is returned. Repeated keys
  // are refused even deep inside a value that is otherwise ignored.
  for (const auto& c : cases) EXPECT_EQ(clones_from_json(c.text).has_value(), c.ok) << c.name;
  auto one = clones_from_json(list(rec + "}"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // The peak written as the whole number 1 is accepted and read as 1.0.
  EXPECT_EQ((*one)[0].peaks, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ((*one)[0].durationMs, 5000u);
}
