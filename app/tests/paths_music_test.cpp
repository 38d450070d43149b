/*
 * Checks how the music folder is read from `user-dirs.dirs` and how the default save folder is
 * derived from it. The environment is shared by the whole process, so the steps run in order, each
 * relying on the variables left by the one before.
 */
#include "storage/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "recordings_fixtures.h"
#include "support/temp_dir.h"

using namespace larkostra;

namespace {

struct Home {
  larkostra::testing::TempDir dir;
  // Clearing `XDG_CONFIG_HOME` makes the lookup use `.config` under the temporary home, whatever
  // the developer's session has set.
  Home() {
    setenv("HOME", dir.path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(dir / ".config");
  }
  ~Home() { unsetenv("HOME"); }
  void dirs(const std::string& text) { fixtures::spit(dir / ".config/user-dirs.dirs", text); }
};

}  // namespace

TEST(PathsMusic, DefaultSaveFolderFollowsTheDesktopMusicFolder) {
  Home h;
  const std::filesystem::path home = h.dir.path;
  EXPECT_FALSE(user_music_dir());
  EXPECT_EQ(default_save_folder("/data"), home / "Music" / "Larkostra");

  // In turn: a plain entry, spaces around the equals sign, the last duplicate winning, escaped
  // quotes, then three rejected lines: a relative path, a longer variable name starting with
  // `$HOME`, and a longer key.
  struct Case {
    std::string file;
    std::optional<std::filesystem::path> music;
  } cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       home / "Musik"},
      {"  XDG_MUSIC_DIR = \"/srv/audio\"\n", std::filesystem::path("/srv/audio")},
      {"XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"$HOME/B\"\n", home / "B"},
      {"XDG_MUSIC_DIR=\"$HOME/My \\\"Tunes\\\"\"\n", home / "My \"Tunes\""},
      {"XDG_MUSIC_DIR=\"relative/path\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOMEWORK\"\n", std::nullopt},
      {"XDG_MUSIC_DIRS=\"/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    h.dirs(c.file);
    EXPECT_EQ(user_music_dir(), c.music) << c.file;
    EXPECT_EQ(default_save_folder("/data"), (c.music ? *c.music : home / "Music") / "Larkostra")
        << c.file;
  }

  larkostra::testing::TempDir config;
  fixtures::spit(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"/elsewhere\"\n");
  setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  EXPECT_EQ(user_music_dir(), std::filesystem::path("/elsewhere"));
  unsetenv("XDG_CONFIG_HOME");

  // Without a home, the save folder goes straight under the directory passed in, with no `Music`
  // level.
  unsetenv("HOME");
  EXPECT_EQ(default_save_folder("/data"), std::filesystem::path("/data/Larkostra"));
}
