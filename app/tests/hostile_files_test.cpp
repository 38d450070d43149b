// What the user's own files may hold in place of the data files: nesting deep
// enough to run out a recursive reader's stack, FIFOs, devices, folders, paths
// with a NUL, links planted at the part files. Every case runs in a child
// process with a time and a memory limit, so a hang, a crash or a runaway read
// fails its case instead of the whole run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "clones/sample.h"
#include "clones/store.h"
#include "library/commands.h"
#include "library/store.h"
#include "models/location.h"
#include "models/manifest.h"
#include "preferences.h"
#include "recordings_fixtures.h"
#include "storage/paths.h"
#include "support/library_env.h"
#include "support/temp_dir.h"

using namespace larkostra;
using fixtures::slurp;
using fixtures::spit;

namespace {

// What `fn` answered, or how its child process ended: "hung" when it ran past
// `seconds`, "crashed (signal N)" otherwise.
std::string guarded(const std::function<std::string()>& fn, unsigned seconds = 10) {
  // The child's answer comes back through this pipe as text, which is why the readers under test
  // are wrapped in functions that return strings.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  // The alarm set in the child is not caught here, so SIGALRM ends it and the parent reports
  // "hung". The address space limit is left out under AddressSanitizer, whose shadow memory
  // reserves far more than 3 GiB.
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
#if !defined(__SANITIZE_ADDRESS__)
    // A read that grows without end fails here, not in the machine.
    struct rlimit as {
      size_t(3) << 30, size_t(3) << 30
    };
    ::setrlimit(RLIMIT_AS, &as);
#endif
    // Runs in the child: files it writes stay, but changes to variables are lost to the parent.
    // The child then leaves through `_exit`, which skips the exit handlers and buffered output it
    // inherited from the test program.
    std::string out = fn();
    size_t done = 0;
    // A pipe may take less than was offered, so the rest is sent in further rounds.
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, an answer larger than the
  // pipe's buffer would block the child while the parent waits for it. The end is seen only
  // because the parent has closed its own writing end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exception that escapes `fn` ends up here too, as a crash with the signal of `abort`.
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM
               ? "hung"
               : "crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
  return out;
}

// About 100 KB of nested brackets.
std::string deep() {
  // The brackets balance, so this is valid JSON 40000 levels deep: a refusal is due to the depth
  // and not to the syntax.
  return std::string(40000, '[') + std::string(40000, ']');
}

// Each kind trips a plain open-and-read differently: a FIFO without a writer blocks the open,
// /dev/zero never reaches an end, and a folder opens but can't be read.
enum class Hostile { fifo, dev_zero, folder };
const Hostile kHostile[] = {Hostile::fifo, Hostile::dev_zero, Hostile::folder};
const char* name(Hostile h) {
  switch (h) {
    case Hostile::fifo:
      return "a FIFO";
    case Hostile::dev_zero:
      return "a link to /dev/zero";
    case Hostile::folder:
      return "a folder";
  }
  return "";
}
// A failed assertion leaves this helper but not the test that called it; the failure is still
// recorded.
void plant(Hostile h, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  switch (h) {
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Hostile::dev_zero:
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      break;
    case Hostile::folder:
      ASSERT_TRUE(std::filesystem::create_directory(path));
      break;
  }
}

// Its id 4 stays below the `nextId` 5 of the index built around it. The text must start with the
// brace, since one case skips that first character to put another key in front.
const char* kEntry =
    R"({"id":4,"kind":"voice","title":"A","path":"/x/a.wav","fingerprint":{"bytes":1,"hash":"00"},)"
    R"("durationMs":5,"peaks":[0.5],"createdMs":9})";

// `extra` goes between two members, so it has to bring its own trailing comma.
std::string index_text(const std::string& extra = "") {
  return R"({"nextId":5,)" + extra + R"("entries":[)" + kEntry + "]}";
}

// A new set of folders for each case, so that nothing planted for one is seen by the next.
struct Dirs : larkostra::testing::LibraryEnv {
  std::string voices;
  Dirs() {
    // The cases plant "voices/voices.json" through `data()` but read it through this folder, so
    // both must lead to the same place.
    voices = root / "data/voices";
    std::filesystem::create_directories(voices);
  }
  std::string data(const std::string& name) const { return lib.data_dir + "/" + name; }
};

// Gives either the error's name or a count, so a test can tell an index that was read from one
// that was refused.
std::string load_index_text(const library::Library& lib) {
  auto index = library::load_index(lib.data_dir);
  if (!index) return std::string(library::error_name(index.error()));
  return "nextId " + std::to_string(index->nextId) + ", " + std::to_string(index->entries.size()) +
         " entries";
}

std::string load_clones_text(const std::string& folder) {
  auto list = clones::load_clones(folder);
  if (!list) return std::string(clones::error_name(list.error()));
  return std::to_string(list->size()) + " clones";
}

std::string saved_folder_text(const library::Library& lib) {
  return library::read_saved_folder(lib.data_dir).value_or("none");
}

std::string prefs_text(const Dirs& d) {
  Preferences p = load_preferences(d.lib.data_dir);
  // Anything that differs from a default-made value counts as read, even when `advanced` itself is
  // false.
  return p == Preferences{} ? "defaults" : "advanced " + std::string(p.advanced ? "true" : "false");
}

std::string models_folder_text(const Dirs& d) {
  // The fallback is a path no case writes to a file, so seeing it means the setting was not used.
  return read_models_folder(d.data("settings.json"), "/default/models").string();
}

std::string music_dir_text() {
  auto dir = user_music_dir();
  return dir ? dir->string() : "none";
}

// A take file to store.
std::string take(const Dirs& d) {
  std::string path = d.root / "take.wav";
  spit(path, fixtures::mono_wav({1, 2, 3, 4}));
  return path;
}

// Answers the folder the copy landed in, taken from the stored entry and not from the store call.
// `lib` is separate from `d` so that a test can pass a library with a changed default folder.
std::string stored_in(const Dirs& d, const library::Library& lib) {
  auto r =
      library::store_take(take(d), "Hello", library::RecordingKind::voice, false, 1, {0.5f}, lib);
  if (!r) return std::string(library::error_name(r.error()));
  auto found = library::find_entry(lib, r->id);
  if (!found) return "stored, not found";
  return std::filesystem::path(found->first).parent_path().string();
}

}  // namespace

TEST(HostileFiles, DeepNestingUnderAnUnknownKeyIsReadOrRefusedNeverACrash) {
  // A complete member with its trailing comma, ready to go in front of another one. The clone case
  // puts it last and cuts that comma off.
  const std::string nested = "\"x\":" + deep() + ",";
  struct Case {
    const char* what;
    std::string file;  // in the data folder
    std::string text;
    std::function<std::string(const Dirs&)> read;
    std::string want;
  };
  // Where the nesting is accepted, the expected text also shows that the known keys beside it were
  // still read: 5 and 1 entry, "/chosen", 1 clone.
  const Case cases[] = {
      {"library.json", "library.json", index_text(nested),
       [](const Dirs& d) { return load_index_text(d.lib); }, "nextId 5, 1 entries"},
      {"library.bak", "library.bak", index_text(nested),
       [](const Dirs& d) { return load_index_text(d.lib); }, "nextId 5, 1 entries"},
      {"an entry of library.json", "library.json",
       R"({"nextId":5,"entries":[{"x":)" + deep() + "," + std::string(kEntry + 1) + "]}",
       [](const Dirs& d) { return load_index_text(d.lib); }, "nextId 5, 1 entries"},
      {"save-folder.json", "save-folder.json", "{" + nested + R"("path":"/chosen"})",
       [](const Dirs& d) { return saved_folder_text(d.lib); }, "/chosen"},
      {"voices.json", "voices/voices.json",
       R"([{"id":"1","name":"N","consent":"own","createdMs":1,"durationMs":2,"peaks":[],)" +
           nested.substr(0, nested.size() - 1) + "}]",
       [](const Dirs& d) { return load_clones_text(d.voices); }, "1 clones"},
      // These readers refuse nesting beyond any record's and read the file
      // as their unparseable case.
      {"preferences.json", "preferences.json", "{" + nested + R"("advanced":true})",
       [](const Dirs& d) { return prefs_text(d); }, "defaults"},
      {"settings.json", "settings.json", "{" + nested + R"("modelsDir":"/m"})",
       [](const Dirs& d) { return models_folder_text(d); }, "/default/models"},
  };
  for (const Case& c : cases) {
    // Made in the parent, so the folders outlive a child that crashes and are still cleaned up.
    Dirs d;
    spit(d.data(c.file), c.text);
    EXPECT_EQ(guarded([&] { return c.read(d); }), c.want) << c.what;
  }
  // The catalog's reader takes the text itself, so no file is needed.
  EXPECT_EQ(guarded([&] {
              return read_manifest(R"({"packs":[],"x":)" + deep() + "}") ? "read" : "refused";
            }),
            "refused")
      << "the catalog";
}

TEST(HostileFiles, OnlyRegularFilesAreRead) {
  struct Case {
    const char* what;
    std::string file;  // in the data folder
    std::function<std::string(const Dirs&)> read;
    std::string want;  // the missing or unreadable case of each file
  };
  const Case cases[] = {
      {"library.json", "library.json", [](const Dirs& d) { return load_index_text(d.lib); },
       "storage"},
      {"library.bak", "library.bak", [](const Dirs& d) { return load_index_text(d.lib); },
       "storage"},
      {"library.lock", "library.lock",
       [](const Dirs& d) -> std::string {
         // The lock file is opened rather than parsed, yet it must be refused in the same way. A
         // lock that is gained lasts no longer than this function.
         auto lock = library::lock_library(d.lib.data_dir);
         return std::string(lock ? "locked" : library::error_name(lock.error()));
       },
       "storage"},
      {"save-folder.json", "save-folder.json",
       [](const Dirs& d) { return saved_folder_text(d.lib); }, "none"},
      {"voices.json", "voices/voices.json",
       [](const Dirs& d) { return load_clones_text(d.voices); }, "storage"},
      {"preferences.json", "preferences.json", [](const Dirs& d) { return prefs_text(d); },
       "defaults"},
      {"settings.json", "settings.json", [](const Dirs& d) { return models_folder_text(d); },
       "/default/models"},
      {"the catalog", "catalog.json",
       [](const Dirs& d) { return use_catalog_file(d.data("catalog.json")) ? "read" : "refused"; },
       "refused"},
  };
  // Eight files in three forms make 24 children. A reader that opens the FIFO and waits gives
  // "hung" after ten seconds instead of stalling the run.
  for (const Case& c : cases) {
    for (Hostile h : kHostile) {
      Dirs d;
      plant(h, d.data(c.file));
      EXPECT_EQ(guarded([&] { return c.read(d); }), c.want) << c.what << " as " << name(h);
    }
  }
}

TEST(HostileFiles, UserDirsFileIsReadOnlyWhenRegularAndANulPathIsNoFolder) {
  larkostra::testing::TempDir home;
  // Set in the parent and inherited by each child. With XDG_CONFIG_HOME unset, the lookup falls
  // back to `.config` under this home.
  setenv("HOME", home.path.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  const std::string file = home / ".config/user-dirs.dirs";
  for (Hostile h : kHostile) {
    // Clears what the round before planted, as neither `mkfifo` nor `symlink` replaces an existing
    // name. For the link, only the link is removed and not its target.
    std::filesystem::remove_all(home / ".config");
    plant(h, file);
    EXPECT_EQ(guarded(music_dir_text), "none") << name(h);
  }
  std::filesystem::remove_all(home / ".config");
  std::filesystem::create_directories(home / ".config");
  // The length is given because a plain literal would end at the NUL, after 22 characters; the
  // whole line with its newline is 26 bytes.
  spit(file, std::string("XDG_MUSIC_DIR=\"$HOME/a\0b\"\n", 26));
  EXPECT_EQ(guarded(music_dir_text), "none") << "a NUL in the folder";
  // The same line without the NUL is accepted, which shows that the "none" above came from the NUL
  // and not from the form of the file.
  spit(file, "XDG_MUSIC_DIR=\"$HOME/a\"\n");
  EXPECT_EQ(guarded(music_dir_text), home / "a");
  unsetenv("HOME");
}

TEST(HostileFiles, APathWithANulIsNoPath) {
  {
    // The saved folder's text names an existing folder up to its NUL.
    Dirs d;
    // The folder exists on purpose: a reader that cut the path at the NUL would find it and answer
    // with it instead of "none".
    std::filesystem::create_directories(d.root / "a");
    spit(d.data("save-folder.json"), R"({"path":")" + (d.root / "a").string() + R"(\u0000b"})");
    EXPECT_EQ(guarded([&] { return saved_folder_text(d.lib); }), "none");
    EXPECT_EQ(guarded([&] { return stored_in(d, d.lib); }), d.lib.default_save_dir)
        << "stored in the default";
  }
  {
    // A default folder from a user-dirs file with a NUL: the legacy folder takes the copy.
    Dirs d;
    std::filesystem::create_directories(d.root / "a");
    // Works on a copy, so the changed default folder affects this library value and not the one in
    // `d`.
    library::Library lib = d.lib;
    lib.default_save_dir = (d.root / "a").string() + std::string("\0b", 2) + "/Larkostra";
    EXPECT_EQ(guarded([&] { return stored_in(d, lib); }), d.lib.legacy_dir);
  }
  {
    // A recording whose stored path is a real file up to a NUL is not there.
    Dirs d;
    std::string file = d.root / "a.wav";
    spit(file, fixtures::mono_wav({1, 2}));
    library::Entry e;
    auto fingerprint = library::fingerprint_file(file);
    ASSERT_TRUE(fingerprint);
    // The fingerprint is that of the real file, so cutting the path at the NUL would lead to a
    // perfect match. The refusal therefore has to come from the path.
    e.fingerprint = *fingerprint;
    // Eight bytes with the NUL counted. The full path even ends in the same file name, "a.wav".
    e.path = file + std::string("\0x/a.wav", 8);
    EXPECT_FALSE(library::resolve_entry_file(d.lib, e));
  }
}

TEST(HostileFiles, NumberedNamesRunOutAsAStorageFailure) {
  Dirs d;
  const std::string folder = d.root / "full";
  std::filesystem::create_directories(folder);
  spit(folder + "/Hello.wav", "");
  // With "Hello.wav" above, this takes the plain name and the numbers 2 to 10000, 10000 files in
  // all. Empty files will do, since only the names must be in use.
  for (int n = 2; n <= 10000; ++n) {
    int fd =
        ::open((folder + "/Hello " + std::to_string(n) + ".wav").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Written before the fork, so a failure to copy can't be blamed on a missing source.
  const std::string t = take(d);
  std::string got = guarded([&] {
    auto copied = library::copy_into_folder(folder, t, "Hello", nullptr);
    return std::string(copied ? "copied"
                              : library::error_name(library::library_error_kind(copied.error())));
  });
  EXPECT_EQ(got, "storage");
}

TEST(HostileFiles, PartFilesAreCreatedAfreshNeverWrittenThroughALink) {
  struct Case {
    const char* what;
    std::string part;    // in the data folder
    std::string target;  // what the rename puts in place
    std::function<bool(const Dirs&)> save;
  };
  // Each row pairs the temporary name a save writes to with the name it ends up under. The paths
  // must match those used by the stores, or the planted link would lie where no save ever goes.
  const Case cases[] = {
      {"the index", "library.part", "library.json",
       [](const Dirs& d) {
         return bool(library::save_index(d.lib.data_dir, library::Index{3, {}}));
       }},
      {"the clone list", "voices/voices.part", "voices/voices.json",
       [](const Dirs& d) { return bool(clones::save_clones(d.voices, {})); }},
      {"the preferences", "preferences.part", "preferences.json",
       [](const Dirs& d) {
         return store_preferences(d.lib.data_dir, Preferences{true, "v", "m", {}});
       }},
      {"the save folder", "save-folder.part", "save-folder.json",
       [](const Dirs& d) {
         return bool(library::set_save_folder(d.lib, std::string(d.root / "chosen")));
       }},
  };
  for (const Case& c : cases) {
    Dirs d;
    const std::string victim = d.root / "victim";
    spit(victim, "precious");
    // The link sits at the part file's name before the save. Opening that name for writing in the
    // ordinary way would follow it and overwrite the victim.
    ASSERT_EQ(::symlink(victim.c_str(), d.data(c.part).c_str()), 0);
    // The save must succeed in spite of the link: refusing would also spare the victim, but would
    // lose the user's data.
    EXPECT_TRUE(c.save(d)) << c.what;
    EXPECT_EQ(slurp(victim), "precious") << c.what;
    struct stat st {};
    // `lstat` looks at the name itself. `stat` would follow a link renamed into place and report
    // the victim, a regular file, so the check below would pass wrongly.
    ASSERT_EQ(::lstat(d.data(c.target).c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what << ": a file of its own, not a link";
  }
}
