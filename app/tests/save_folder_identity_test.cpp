// The save folder is known by device and inode: another name of a folder the
// application deletes in, made by a bind mount of a folder inside the cache,
// the clone store or the models folder, is refused as that folder itself.
#include "library/commands.h"
#include "library/store.h"
#include "support/bind_mount.h"
#include "support/library_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace larkostra::library {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(SaveFolderIdentity, ABindMountOfAFolderWhereTheApplicationDeletesIsThatFolder) {
  testing::LibraryEnv env;
  const fs::path data = env.lib.data_dir;
  // A built-in pack with folders for its files ("espeak-ng-data/...").
  for (const char* made :
       {"cache/takes", "voices", "models/music", "models/voice/espeak-ng-data/lang/gmw"})
    fs::create_directories(data / made);
  const fs::path previous = env.root / "Previous";
  ASSERT_TRUE(set_save_folder(env.lib, previous.string()));
  const std::string stored = slurp(saved_folder_path(env.lib.data_dir));

  struct Case {
    const char* what;
    fs::path bound;   // bound at "<root>/mounts/<n>"
    fs::path chosen;  // below the mount point
    bool refused;
  } cases[] = {
      {"the takes folder", data / "cache/takes", "", true},
      {"a new folder inside the takes folder", data / "cache/takes", "new/deeper", true},
      {"a pack's folder", data / "models/music", "", true},
      {"a folder inside a pack's folder", data / "models/music", "recordings", true},
      {"a folder of a pack's files", data / "models/voice/espeak-ng-data", "", true},
      {"a deeper folder of a pack's files", data / "models/voice/espeak-ng-data/lang/gmw", "",
       true},
      {"the clone store's folder", data / "voices", "", true},
      {"the data folder, which only holds them", data, "", false},
      {"a folder elsewhere", env.root / "Elsewhere", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::create_directories(c.bound);
    const fs::path at = env.root / "mounts" / std::to_string(n++);
    testing::BindMount mount(c.bound, at);
    if (!mount.mounted) GTEST_SKIP() << "bind mounts are not permitted here";
    const fs::path folder = c.chosen.empty() ? at : at / c.chosen;
    const bool was_there = fs::exists(folder);
    auto r = set_save_folder(env.lib, folder.string());
    if (!c.refused) {
      EXPECT_TRUE(r) << c.what;
      EXPECT_EQ(current_save_folder(env.lib).path, folder.string()) << c.what;
      ASSERT_TRUE(set_save_folder(env.lib, previous.string()));
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), LibraryError::storage) << c.what;
    EXPECT_EQ(fs::exists(folder), was_there) << c.what;  // nothing made there
    EXPECT_EQ(slurp(saved_folder_path(env.lib.data_dir)), stored) << c.what;
    // Stored by an earlier build, it is not used: recordings go to the default.
    std::ofstream(saved_folder_path(env.lib.data_dir))
        << "{\"path\":\"" << folder.string() << "\"}";
    SaveFolderStatus now = current_save_folder(env.lib);
    EXPECT_TRUE(now.isDefault) << c.what;
    EXPECT_EQ(now.path, env.lib.default_save_dir) << c.what;
    ASSERT_TRUE(set_save_folder(env.lib, previous.string()));
  }
}

}  // namespace
}  // namespace larkostra::library
