// Lock files and folder locks: only a regular file of the application's own is
// a lock file, and nothing is opened or created through a link planted at its
// name, in the stores and in the running program alike.
#include "clones/store.h"
#include "library/store.h"
#include "storage/files.h"
#include "support/program.h"
#include "support/run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include "json/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace larkostra {
namespace {

namespace fs = std::filesystem;
using storage::FileLock;

// What a test plants at a lock file's name before the lock is taken.
struct Planted {
  const char* what;
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
};

const Planted kPlanted[] = {
    {"a dangling link",
     [](const fs::path& at, const fs::path& outside) {
       fs::create_symlink(outside / "made-through-the-link", at);
     }},
    {"a link to a file elsewhere",
     [](const fs::path& at, const fs::path& outside) {
       std::ofstream(outside / "someone-elses") << "theirs";
       fs::create_symlink(outside / "someone-elses", at);
     }},
    {"a FIFO",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); }},
};

// What lies outside after a planted name was refused: nothing made, nothing changed.
void expect_outside_untouched(const fs::path& outside, const char* what) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made-through-the-link"))) << what;
  if (fs::exists(outside / "someone-elses")) {
    std::ifstream in(outside / "someone-elses");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "theirs") << what;
  }
}

// Each store's lock: the library's "library.lock" and the clone store's
// "voices.lock" are refused as the store's own storage failure, without
// waiting on a FIFO; a regular file (or none yet) locks.
TEST(LockFiles, OnlyARegularFileOfItsOwnIsALockFile) {
  struct Store {
    const char* name;
    std::function<bool(const fs::path& folder)> locks;
    std::function<bool(const fs::path& folder)> refused_as_storage;
  } stores[] = {
      {"library.lock", [](const fs::path& d) { return bool(library::lock_library(d.string())); },
       [](const fs::path& d) {
         auto listed = library::list_entries_job(
             library::Library{d.string(), (d / "saved").string(), (d / "old").string()});
         return !listed && listed.error() == library::LibraryError::storage;
       }},
      {"voices.lock", [](const fs::path& d) { return bool(clones::lock_clones(d.string())); },
       [](const fs::path& d) {
         auto listed = clones::list_clones(clones::Clones{d.string()});
         return !listed && listed.error() == clones::CloneError::storage;
       }},
  };
  for (const Store& store : stores) {
    for (const Planted& p : kPlanted) {
      testing::TempDir folder, outside;
      const fs::path at = folder / store.name;
      p.plant(at, outside.path);
      EXPECT_FALSE(FileLock::acquire(at.string())) << store.name << ", " << p.what;
      EXPECT_FALSE(store.locks(folder.path)) << store.name << ", " << p.what;
      EXPECT_TRUE(store.refused_as_storage(folder.path)) << store.name << ", " << p.what;
      expect_outside_untouched(outside.path, p.what);
    }
    testing::TempDir folder;
    EXPECT_TRUE(store.locks(folder.path)) << store.name << ": none yet";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / store.name))) << store.name;
    EXPECT_TRUE(store.locks(folder.path)) << store.name << ": its own file";
  }
}

// A folder lock that refuses links neither follows one at the folder's name
// nor reports the folder it leads to as held; one that follows them locks the
// folder behind the link.
TEST(LockFiles, AFolderOfItsOwnIsNeverLockedThroughALink) {
  testing::TempDir d;
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  auto held = FileLock::try_lock_folder((d / "real").string(), FileLock::Mode::exclusive,
                                        FileLock::Links::refuse);
  ASSERT_TRUE(held && *held);
  auto through = FileLock::try_lock_folder((d / "link").string(), FileLock::Mode::probed,
                                           FileLock::Links::refuse);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(FileLock::folder_locked((d / "link").string(), FileLock::Links::refuse));
  EXPECT_TRUE(FileLock::folder_locked((d / "link").string(), FileLock::Links::follow));
  EXPECT_TRUE(FileLock::folder_locked((d / "real").string(), FileLock::Links::refuse));
}

// The running program with "library.lock" planted in its data folder: the
// assistant's listing fails as the library's storage failure (worded as every
// storage failure of a tool is), at once, and creates nothing through a link;
// once the name is free the same process lists again.
TEST(LockFiles, TheProgramListsNothingThroughAPlantedLockAndCreatesNothingThere) {
  runtime::Runtime rt(1);
  const auto exe = testing::program_path();
  for (const Planted& p : kPlanted) {
    testing::TempDir root, outside;
    const fs::path data = root / "xdg/com.larkostra.app";
    fs::create_directories(data);
    p.plant(data / "library.lock", outside.path);
    auto program =
        runtime::spawn_child(rt.io().get_executor(), testing::mcp_program(exe, root.path));
    ASSERT_TRUE(program) << p.what;
    auto list = [&](int id) -> asio::awaitable<std::optional<std::string>> {
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                               R"(,"method":"tools/call","params":{"name":"list_recordings",)"
                               R"("arguments":{}}})"
                               "\n";
      auto written = co_await program->write_all(line);
      if (!written) co_return std::nullopt;
      co_return co_await program->read_line();
    };
    auto failed = testing::run_task(rt, list(1));
    ASSERT_TRUE(failed) << p.what;
    auto reply = nlohmann::json::parse(*failed, nullptr, false);
    EXPECT_EQ(reply["result"]["isError"], true) << p.what << ": " << *failed;
    EXPECT_EQ(reply["result"]["content"][0]["text"], "The recording could not be saved. (storage)")
        << p.what << ": " << *failed;
    expect_outside_untouched(outside.path, p.what);

    fs::remove_all(data / "library.lock");
    auto listed = testing::run_task(rt, list(2));
    ASSERT_TRUE(listed) << p.what;
    reply = nlohmann::json::parse(*listed, nullptr, false);
    EXPECT_EQ(reply["result"]["isError"], false) << p.what << ": " << *listed;
    EXPECT_EQ(reply["result"]["content"][0]["text"], "[]") << p.what << ": " << *listed;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "library.lock"))) << p.what;
    testing::run_task(rt, program->kill_and_wait());
  }
}

}  // namespace
}  // namespace larkostra
