#include "models/location.h"

#include "models/manager.h"
#include "support/model_manager.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

namespace larkostra {
namespace {

namespace fs = std::filesystem;

TEST(ModelsFolderSetting, WhatTheSettingFileGives) {
  ScratchDir dir;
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
      {"a chosen folder", "{\n  \"modelsDir\": \"/mnt/Drive/Larkostra Models\"\n}", "/mnt/Drive/Larkostra Models"},
      {"other keys ignored", R"({"theme": 1, "modelsDir": "/x"})", "/x"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "settings.json");
    if (c.text) write_text(dir / "settings.json", *c.text);
    EXPECT_EQ(read_models_folder(dir / "settings.json", def), c.expected) << c.name;
  }
}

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
  ScratchDir dir;
  const fs::path def = dir / "data" / "models";

  // The default folder is available before it exists.
  ModelsLocation l = location_status(def, def, std::nullopt);
  EXPECT_EQ(models_location_json(l),
            R"({"path":")" + def.string() + R"(","isDefault":true,"available":true,"movePercent":null})");
  EXPECT_TRUE(location_status(def.string() + "/", def, std::nullopt).is_default);
  EXPECT_TRUE(location_status(dir.path() / "data" / "." / "models", def, std::nullopt).is_default);

  const fs::path gone = "/media/nobody/Unplugged/Larkostra Models";
  l = location_status(gone, def, 40);
  EXPECT_FALSE(l.is_default);
  EXPECT_FALSE(l.available);
  EXPECT_EQ(models_location_json(l),
            R"({"path":"/media/nobody/Unplugged/Larkostra Models","isDefault":false,"available":false,"movePercent":40})");

  fs::create_directories(dir / "Larkostra Models");
  l = location_status(dir / "Larkostra Models", def, std::nullopt);
  EXPECT_FALSE(l.is_default);
  EXPECT_TRUE(l.available);

  // A path that is not UTF-8 is still shown.
  EXPECT_EQ(models_location_json(location_status("/m/\xFF", def, std::nullopt)),
            "{\"path\":\"/m/\xEF\xBF\xBD\",\"isDefault\":false,\"available\":false,\"movePercent\":null}");

  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
}

TEST(ModelsLocationStatus, FollowsTheManagersFolder) {
  ScratchDir dir;
  auto m = make_manager(dir / "settings.json", dir / "models");
  EXPECT_TRUE(location_status(*m, std::nullopt).is_default);
  m->set_models_folder(dir / "Larkostra Models");
  ModelsLocation l = location_status(*m, std::nullopt);
  EXPECT_EQ(l.path, dir / "Larkostra Models");
  EXPECT_FALSE(l.is_default);
  EXPECT_FALSE(l.available);
}

}  // namespace
}  // namespace larkostra
