/*
 * Checks how the chosen models folder is read from the settings file and written back, how a
 * folder's status is worked out and worded as JSON, and that the models_location command answers
 * with that status. The last test holds a stat inside a fault hook and shows that the runtime
 * still runs other work meanwhile. Hook and test share three globals, which must be set before the
 * hook is installed and stay valid until it is removed.
 */
#include "models/location.h"

#include "app.h"
#include "bridge/areas.h"
#include "models/manager.h"
#include "storage/files.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/model_manager.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <fstream>
#include <future>

namespace larkostra {
namespace {

namespace fs = std::filesystem;

// A setting that cannot be read as one whole object with a single text value gives the default
// folder, not a guess: with modelsDir given as /x and then as /y, neither is taken.
TEST(ModelsFolderSetting, WhatTheSettingFileGives) {
  testing::TempDir dir;
  const fs::path def = dir / "models";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    fs::path expected;
  } cases[] = {
      {"no file", std::nullopt, def},
      {"empty array", "[]", def},
      {"empty object", "{}", def},
      {"null", R"({"modelsDir": null})", def},
      {"cut off", "{\n  \"modelsDir\": \"/mnt/dri", def},
      {"not a string", R"({"modelsDir": 3})", def},
      {"trailing data", R"({"modelsDir": "/x"} {})", def},
      {"key given twice", R"({"modelsDir": "/x", "modelsDir": "/y"})", def},
      {"a chosen folder", "{\n  \"modelsDir\": \"/mnt/Drive/Larkostra Models\"\n}",
       "/mnt/Drive/Larkostra Models"},
      {"other keys ignored", R"({"theme": 1, "modelsDir": "/x"})", "/x"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that a case without text really runs with no file.
    fs::remove(dir / "settings.json");
    if (c.text) write_text(dir / "settings.json", *c.text);
    EXPECT_EQ(read_models_folder(dir / "settings.json", def), c.expected) << c.name;
  }
}

// The optional means two things here: nullopt going in is written as null, while nullopt coming
// out says that the path cannot be written as JSON text.
TEST(ModelsFolderSetting, WrittenFormReadsBack) {
  EXPECT_EQ(write_settings_json(std::nullopt), "{\n  \"modelsDir\": null\n}");
  EXPECT_EQ(write_settings_json(fs::path("/mnt/My \"Drive\"\\x/Larkostra Models")),
            "{\n  \"modelsDir\": \"/mnt/My \\\"Drive\\\"\\\\x/Larkostra Models\"\n}");
  const fs::path unicode = "/media/z\xC3\xBC/Larkostra Models";
  EXPECT_EQ(parse_settings(*write_settings_json(unicode)), unicode);
  EXPECT_EQ(parse_settings(*write_settings_json(std::nullopt)), std::nullopt);
  EXPECT_EQ(write_settings_json(fs::path("/mnt/\xFF")), std::nullopt);  // not UTF-8
}

TEST(ModelsLocationStatus, DefaultChosenAndDisconnectedFolders) {
  testing::TempDir dir;
  const fs::path def = dir / "data" / "models";

  // The default folder is available before it exists.
  ModelsLocation l = location_status(def, def, std::nullopt);
  EXPECT_EQ(
      models_location_json(l),
      R"({"path":")" + def.string() + R"(","isDefault":true,"available":true,"movePercent":null})");
  // The default folder is recognised by more than equal text: a trailing slash or a "." component
  // still names the same folder.
  EXPECT_TRUE(location_status(def.string() + "/", def, std::nullopt).is_default);
  EXPECT_TRUE(location_status(dir.path / "data" / "." / "models", def, std::nullopt).is_default);

  const fs::path gone = "/media/nobody/Unplugged/Larkostra Models";
  l = location_status(gone, def, 40);
  EXPECT_FALSE(l.is_default);
  EXPECT_FALSE(l.available);
  EXPECT_EQ(
      models_location_json(l),
      R"({"path":"/media/nobody/Unplugged/Larkostra Models","isDefault":false,"available":false,"movePercent":40})");

  fs::create_directories(dir / "Larkostra Models");
  l = location_status(dir / "Larkostra Models", def, std::nullopt);
  EXPECT_FALSE(l.is_default);
  EXPECT_TRUE(l.available);

  // A path that is not UTF-8 is still shown.
  EXPECT_EQ(models_location_json(location_status("/m/\xFF", def, std::nullopt)),
            "{\"path\":\"/m/"
            "\xEF\xBF\xBD\",\"isDefault\":false,\"available\":false,\"movePercent\":null}");
}

TEST(ModelsLocationStatus, FollowsTheManagersFolder) {
  testing::TempDir dir;
  auto m = make_manager(dir / "settings.json", dir / "models");
  EXPECT_TRUE(location_status(*m, std::nullopt).is_default);
  m->set_models_folder(dir / "Larkostra Models");
  ModelsLocation l = location_status(*m, std::nullopt);
  EXPECT_EQ(l.path, dir / "Larkostra Models");
  EXPECT_FALSE(l.is_default);
  // Setting the folder does not create it, and a chosen folder that is missing counts as
  // unavailable, unlike the default one.
  EXPECT_FALSE(l.available);
}

// Looking at the chosen folder can hang on a vanished mount: the command
// does it on the blocking pool, so the task threads stay free meanwhile.
std::string g_stalled_path;
std::promise<void>* g_stat_entered = nullptr;
std::shared_future<void> g_stat_release;
// Blocks the thread that looks at g_stalled_path until the test lets go; other calls return at
// once. A promise can be fulfilled only once, so a second stat of that path within the test would
// throw.
int stall_stat(const char* op, const std::string& path) {
  if (std::string(op) == "stat" && path == g_stalled_path) {
    g_stat_entered->set_value();
    g_stat_release.wait();
  }
  return 0;
}

TEST(ModelsLocationCommand, LooksAtTheFolderOffTheTaskThreads) {
  testing::TempDir dir;
  const fs::path chosen = dir / "elsewhere";
  std::ofstream(dir / "settings.json") << R"({"modelsDir": ")" << chosen.string() << R"("})";
  // With a single task thread, a stat made on it would leave none to run the handler posted below.
  runtime::Runtime rt{1};
  App app{std::make_shared<shell::FakeShell>(), rt};
  app.manage(make_manager(dir / "settings.json", dir / "models"));

  std::promise<void> entered, release;
  g_stalled_path = chosen.string();
  g_stat_entered = &entered;
  g_stat_release = release.get_future().share();
  storage::set_fault_hook(stall_stat);
  static const bridge::CommandTable table = bridge::command_table();
  // A promise cannot be copied, so the callback shares it and keeps it alive.
  auto done = std::make_shared<std::promise<bridge::Reply>>();
  auto answer = done->get_future();
  bridge::dispatch(table, app, "models_location", bridge::Payload::json(bridge::Json::parse("{}")),
                   [done](bridge::Reply r) { done->set_value(std::move(r)); });
  // The stat must be held before anything is posted, or the handler could run too early to prove
  // anything.
  ASSERT_EQ(entered.get_future().wait_for(larkostra::testing::hang_guard),
            std::future_status::ready);
  std::promise<void> ran;
  asio::post(rt.io(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(larkostra::testing::hang_guard), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(answer.wait_for(larkostra::testing::hang_guard), std::future_status::ready);
  // Removed before the local promise that the hook points to goes out of scope.
  storage::set_fault_hook(nullptr);
  EXPECT_EQ(answer.get(),
            bridge::Reply::json(R"({"path":")" + chosen.string() +
                                R"(","isDefault":false,"available":false,"movePercent":null})"));
}

}  // namespace
}  // namespace larkostra
