/*
 * Checks how the preferences record is read from and written to preferences.json, first through
 * the load, parse, write and store functions and then through the read_preferences and
 * save_preferences commands. Reading a file is lenient: text that does not fit gives the default
 * record. A command argument with the same fault is rejected with a precise message instead.
 * Saving goes through preferences.part, which is renamed over preferences.json, so the failure
 * cases look at both names. Tests work in temporary folders; the command tests reach theirs
 * through environment variables.
 */
#include "preferences.h"

#include "app.h"
#include "support/call_command.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace larkostra {
namespace {

// The braces fill the record by position, so the parameters must keep the order in which
// Preferences declares its fields. The same order shows in the written JSON and in the array form.
Preferences prefs(bool advanced, std::string voice, std::string music,
                  std::vector<std::string> favs) {
  return Preferences{advanced, std::move(voice), std::move(music), std::move(favs)};
}

TEST(Preferences, FileContentsAndTheRecordTheyReadAs) {
  const Preferences defaults;
  struct Case {
    const char* name;
    std::string text;
    Preferences expected;
  } cases[] = {
      {"only advanced", R"({"advanced":true})", prefs(true, "", "", {})},
      {"all four",
       R"({"favourites":["b","a","b",""],"musicModel":"m","voiceModel":"v","advanced":false})",
       prefs(false, "v", "m", {"b", "a", "b", ""})},
      {"extra key kept out", R"({"voiceModel":"kitten-mini","theme":"dark"})",
       prefs(false, "kitten-mini", "", {})},
      {"array of one", "[true]", prefs(true, "", "", {})},
      {"full array", R"([false,"v","m",["x"]])", prefs(false, "v", "m", {"x"})},
      {"empty array", "[]", defaults},
      {"surrounding white space", " \n\t{\"advanced\":true}\r\n ", prefs(true, "", "", {})},
      {"non-ASCII", "{\"voiceModel\":\"caf\xC3\xA9 \\u00e9\"}",
       prefs(false, "caf\xC3\xA9 \xC3\xA9", "", {})},
      // Any problem drops every field, the valid ones too.
      {"wrong type beside a valid field", R"({"advanced":"yes","voiceModel":"voice"})", defaults},
      {"null value", R"({"advanced":null})", defaults},
      {"favourite not a string", R"({"favourites":["a",1]})", defaults},
      {"duplicate key", R"({"voiceModel":"a","voiceModel":"b"})", defaults},
      {"duplicate key inside", R"({"voiceModel":"a","x":{"k":1,"k":2}})", defaults},
      {"trailing data", R"({"advanced":true} x)", defaults},
      {"two values", R"({"advanced":true}{})", defaults},
      {"array too long", R"([true,"","",[],1])", defaults},
      {"array wrong order", R"(["voice"])", defaults},
      {"not an object", "\"voice\"", defaults},
      {"cut off", R"({"advanced":tr)", defaults},
      {"not UTF-8", "{\"voiceModel\":\"\xFF\xFE\"}", defaults},
      {"empty file", "", defaults},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file from the case before cannot supply the result.
    testing::TempDir dir;
    write_text(dir / "preferences.json", c.text);
    EXPECT_EQ(load_preferences(dir.path), c.expected) << c.name;
  }
}

TEST(Preferences, MissingOrUnreadableFileReadsAsDefaults) {
  testing::TempDir dir;
  EXPECT_EQ(load_preferences(dir.path), Preferences{});
  // Here the folder itself is missing, not just the file in it; reading must not fail on that
  // either.
  EXPECT_EQ(load_preferences(dir / "no" / "such"), Preferences{});
  std::filesystem::create_directory(dir / "preferences.json");  // a folder cannot be read as text
  EXPECT_EQ(load_preferences(dir.path), Preferences{});
  EXPECT_EQ(write_preferences_json(Preferences{}),
            R"({"advanced":false,"voiceModel":"","musicModel":"","favourites":[]})");
}

TEST(Preferences, WrittenFormIsCompactInFieldOrderAndReadsBack) {
  // The quote, backslash and newline need JSON escapes, while the two UTF-8 bytes of the accented
  // letter must come out unescaped. The favourites hold a duplicate and an empty string because
  // the list is stored as given, without sorting or filtering.
  Preferences p = prefs(true, "say \"hi\"\\\n", "caf\xC3\xA9", {"music", "", "music"});
  std::string text = write_preferences_json(p);
  EXPECT_EQ(
      text,
      "{\"advanced\":true,\"voiceModel\":\"say \\\"hi\\\"\\\\\\n\",\"musicModel\":\"caf\xC3\xA9\","
      "\"favourites\":[\"music\",\"\",\"music\"]}");
  EXPECT_EQ(parse_preferences(text), p);
  // The same record is accepted as a command argument value.
  EXPECT_EQ(preferences_from_json(nlohmann::json::parse(text)), p);
}

TEST(Preferences, SaveReplacesTheFileAndDropsUnknownKeys) {
  testing::TempDir dir;
  auto data = dir / "app" / "data";  // created by the save
  write_text(data / "preferences.json", R"({"advanced":true,"theme":"dark"})");
  Preferences p = load_preferences(data);
  // Shows that the unknown "theme" key did not make the whole file read as defaults; otherwise the
  // save below would prove nothing.
  ASSERT_TRUE(p.advanced);
  ASSERT_TRUE(store_preferences(data, p));
  std::string first = read_text(data / "preferences.json");
  // The save writes the record alone and merges nothing from the old file. "theme" has no field to
  // live in, so it is gone, and the fields that the old file lacked appear with their defaults.
  EXPECT_EQ(first, R"({"advanced":true,"voiceModel":"","musicModel":"","favourites":[]})");
  // A successful save renames the part file, so none is left.
  EXPECT_FALSE(std::filesystem::exists(data / "preferences.part"));
  // Saving over a file that already exists must work as well, and the same record must give the
  // same bytes.
  ASSERT_TRUE(store_preferences(data, p));
  EXPECT_EQ(read_text(data / "preferences.json"), first);

  testing::TempDir fresh;
  // Two folder levels are missing here, so the save has to create the whole path.
  ASSERT_TRUE(store_preferences(fresh / "a" / "b", p));
  EXPECT_EQ(load_preferences(fresh / "a" / "b"), p);
}

TEST(Preferences, FailedSaveKeepsThePreviousFile) {
  const std::string old =
      R"({"advanced":false,"voiceModel":"voice","musicModel":"","favourites":[]})";
  Preferences next = prefs(true, "x", "y", {});
  {
    // The part file cannot be written.
    testing::TempDir dir;
    write_text(dir / "preferences.json", old);
    // A folder under the part file's name makes opening it for writing fail, before
    // preferences.json is touched.
    std::filesystem::create_directory(dir / "preferences.part");
    EXPECT_FALSE(store_preferences(dir.path, next));
    EXPECT_EQ(read_text(dir / "preferences.json"), old);
  }
  {
    // The rename fails: the part file stays behind, the old file is untouched.
    testing::TempDir dir;
    // A regular file cannot be renamed over a folder, so this lets the part file be written and
    // makes only the last step fail.
    std::filesystem::create_directories(dir / "preferences.json" / "occupied");
    EXPECT_FALSE(store_preferences(dir.path, next));
    EXPECT_EQ(read_text(dir / "preferences.part"), write_preferences_json(next));
  }
  {
    // The data folder cannot be created.
    testing::TempDir dir;
    // A regular file stands where a parent folder is needed, so no folder can be created below it.
    write_text(dir / "file", "x");
    EXPECT_FALSE(store_preferences(dir / "file" / "data", next));
  }
}

}  // namespace
}  // namespace larkostra

namespace larkostra {
namespace {

using bridge::Reply;
using testing::call_command;

// The commands find the data folder through the environment.
struct PreferenceCommands : ::testing::Test {
  // Member order matters: data is built from home, and app takes rt by reference, so each must be
  // declared after what it uses. Destruction runs in reverse, so app goes before its runtime and
  // the folder is removed last.
  testing::TempDir home;
  runtime::Runtime rt{1};
  App app{std::make_shared<shell::FakeShell>(), rt};
  std::filesystem::path data = home / "data" / "com.larkostra.app";

  // Runs after the members are constructed, so app already exists when the variables are set. The
  // commands must therefore look up the data folder when they are called, not when App is built.
  void SetUp() override {
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("HOME", home.path.c_str(), 1);
  }
};

TEST_F(PreferenceCommands, ReadAndSaveTheStoredRecord) {
  // Nothing has been saved yet, and a missing file is answered with the defaults, not with a
  // rejection.
  EXPECT_EQ(call_command(app, "read_preferences"),
            Reply::json(R"({"advanced":false,"voiceModel":"","musicModel":"","favourites":[]})"));
  // The unknown argument "x" beside the record is ignored, and the two fields left out of the
  // record take their defaults.
  EXPECT_EQ(call_command(app, "save_preferences",
                         R"({"preferences":{"advanced":true,"favourites":["music"]},"x":1})"),
            Reply::null());
  EXPECT_EQ(read_text(data / "preferences.json"),
            R"({"advanced":true,"voiceModel":"","musicModel":"","favourites":["music"]})");
  // The array form may stop early: two elements set advanced and voiceModel, and the rest take
  // defaults. Since a save replaces the whole record, the favourite "music" stored just before is
  // gone in the next read.
  EXPECT_EQ(call_command(app, "save_preferences", R"({"preferences":[false,"kitten-nano"]})"),
            Reply::null());
  EXPECT_EQ(
      call_command(app, "read_preferences"),
      Reply::json(
          R"({"advanced":false,"voiceModel":"kitten-nano","musicModel":"","favourites":[]})"));
}

TEST_F(PreferenceCommands, BadArgumentsWriteNothing) {
  // The detail is only the tail of the expected message; the loop puts the common prefix, naming
  // the argument and the command, in front of it.
  struct Case {
    const char* args;
    const char* detail;
  } cases[] = {
      {R"({})", "command save_preferences missing required key preferences"},
      {R"({"preferences":{"advanced":"yes","voiceModel":"voice"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"preferences":{"favourites":["a",null]}})", "invalid type: null, expected a string"},
      {R"({"preferences":null})", "invalid type: null, expected struct Preferences"},
      {R"({"preferences":[true,"","",[],1]})",
       "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        call_command(app, "save_preferences", c.args),
        Reply::reject(std::string("invalid args `preferences` for command `save_preferences`: ") +
                      c.detail))
        << c.args;
  }
  // Even the data folder is absent, so arguments are rejected before the save starts on the disk.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(PreferenceCommands, StorageWhenTheDataFolderIsUnknownOrUnwritable) {
  // XDG_DATA_HOME now names a regular file, so the application's folder cannot be created below
  // it.
  write_text(home / "data", "a file where the data folder's parent should be");
  EXPECT_EQ(call_command(app, "save_preferences", R"({"preferences":{}})"),
            Reply::reject("storage"));
  // Both variables have to go, because by the XDG convention a missing XDG_DATA_HOME falls back to
  // a folder under HOME. The change affects the whole process; SetUp sets both again for the next
  // test of this fixture.
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(call_command(app, "read_preferences"), Reply::reject("storage"));
  EXPECT_EQ(call_command(app, "save_preferences", R"({"preferences":{}})"),
            Reply::reject("storage"));
}

}  // namespace
}  // namespace larkostra
