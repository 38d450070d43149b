/*
 * Checks what the interface learns about the machine and the model packs, first from the functions
 * that build the values and the JSON, then through the command bridge. The JSON is often compared
 * as text, so key order and explicit nulls are part of what is fixed here. The bridge test
 * registers a model manager and two engines with an App, because the handlers find them there.
 */
#include "models/commands.h"

#include "app.h"
#include "json/read.h"
#include "music/engine.h"
#include "storage/files.h"
#include "support/call_command.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/model_manager.h"
#include "support/temp_dir.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace larkostra {
namespace {

TEST(SystemInformation, MemoryThreadsAndFreeSpace) {
  testing::TempDir dir;
  auto m = make_manager(dir / "settings.json", dir / "models");
  SystemInfo info = system_info(*m);
  // Two ways of asking the kernel agree.
  auto meminfo = storage::read_file_text("/proc/meminfo", std::size_t(1) << 20);
  ASSERT_TRUE(meminfo);
  // memory_bytes is compared with an optional, so an unreadable meminfo text fails the test
  // instead of passing as zero.
  EXPECT_EQ(info.memory_bytes, meminfo_total_bytes(*meminfo));
  EXPECT_GT(info.memory_bytes, 0u);
  EXPECT_EQ(info.cpu_threads, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // The default folder does not exist yet: its parent's volume is measured.
  ASSERT_TRUE(info.free_disk_bytes);
  EXPECT_GT(*info.free_disk_bytes, 0u);

  // An unknown free space is written as null; the key is neither dropped nor set to 0.
  EXPECT_EQ(system_info_json(SystemInfo{17179869184u, std::nullopt, 8}),
            R"({"memoryBytes":17179869184,"freeDiskBytes":null,"cpuThreads":8})");
}

TEST(SystemInformation, MeminfoText) {
  // A kB here is 1024 bytes: 16777216 * 1024 = 17179869184.
  EXPECT_EQ(meminfo_total_bytes("MemTotal:       16777216 kB\nMemFree: 1 kB\n"), 17179869184u);
  // The line need not come first or end in a newline.
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\nMemTotal: 2 kB"), 2048u);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), std::nullopt);
  // A value that is no number gives no answer, just like a missing line, and not 0.
  EXPECT_EQ(meminfo_total_bytes("MemTotal: lots\n"), std::nullopt);
}

TEST(ModelList, PacksAsTheInterfaceSeesThem) {
  // The ordered type keeps the keys as they were written; the plain json type would sort them and
  // hide a change of order.
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(list_models_json());
  ASSERT_EQ(list.size(), 10u);
  const char* keys[] = {"id",         "kind",      "name",       "author",
                        "released",   "licence",   "restricted", "pageUrl",
                        "parameters", "precision", "languages",  "recommendedMemory",
                        "voice",      "music"};
  for (const auto& item : list) {
    std::vector<std::string> got;
    for (const auto& [k, v] : item.items()) got.push_back(k);
    EXPECT_EQ(got, std::vector<std::string>(std::begin(keys), std::end(keys))) << item["id"];
  }
  EXPECT_EQ(list[0]["id"], "voice");
  // A pack carries both the "voice" and the "music" key, and the one that does not apply is null.
  EXPECT_EQ(list[0]["music"], nullptr);
  EXPECT_EQ(list[0]["voice"].dump(), R"({"family":"kokoro","file":"model.onnx"})");
  EXPECT_EQ(list[6]["voice"], nullptr);
  EXPECT_EQ(
      list[6]["music"].dump(),
      R"({"lm":"acestep-5Hz-lm-0.6B-Q8_0.gguf","dit":"acestep-v15-turbo-Q4_K_M.gguf","steps":8,"guidance":false,"graphicsMemory":3758096384})");
  EXPECT_EQ(list[9]["recommendedMemory"], 12884901888u);
}

}  // namespace
}  // namespace larkostra

namespace larkostra {
namespace {

using bridge::Reply;
using testing::call_command;

TEST(ModelCommands, AnswerThroughTheBridge) {
  testing::TempDir dir;
  // Declared before the App that refers to it, so that it is destroyed after it.
  runtime::Runtime rt{2};
  App app{std::make_shared<shell::FakeShell>(), rt};
  auto m = make_manager(dir / "settings.json", dir / "models");
  app.manage(m);

  Reply r = call_command(app, "system_info");
  ASSERT_EQ(r.kind, Reply::Kind::json);
  auto info = nlohmann::ordered_json::parse(r.text);
  EXPECT_EQ(info["memoryBytes"], total_memory_bytes());
  // Only the type is checked, as the free space can change between two measurements.
  EXPECT_TRUE(info["freeDiskBytes"].is_number_unsigned());
  EXPECT_EQ(info["cpuThreads"], cpu_thread_count());

  // The folder's path is pasted in without escaping, which works while it contains no quote or
  // backslash.
  EXPECT_EQ(call_command(app, "models_location"),
            Reply::json(R"({"path":")" + (dir / "models").string() +
                        R"(","isDefault":true,"available":true,"movePercent":null})"));

  r = call_command(app, "list_packs");
  ASSERT_EQ(r.kind, Reply::Kind::json);
  EXPECT_EQ(nlohmann::json::parse(r.text).size(), 10u);

  // The pack commands reject an id the catalog does not know with the bare code.
  app.manage(std::make_shared<voice::VoiceEngine>("/nonexistent/larkostra-voice"));
  // Neither engine's program exists: the commands below have to answer without starting one.
  app.manage(std::make_shared<music::MusicEngine>("/nonexistent/larkostra-music"));
  for (const char* command : {"download_pack", "pause_pack", "remove_pack"})
    EXPECT_EQ(call_command(app, command, R"({"id":"Voice"})"), Reply::reject("unknownPack"))
        << command;
  // Pausing a known pack that is not downloading succeeds and does nothing, unlike an unknown id.
  EXPECT_EQ(call_command(app, "pause_pack", R"({"id":"voice"})"), Reply::null());
  // A dismissed folder picker changes nothing.
  EXPECT_EQ(call_command(app, "change_models_location"), Reply::null());
  EXPECT_EQ(m->current_folder(), dir / "models");

  r = call_command(app, "list_models");
  EXPECT_EQ(r, Reply::json(list_models_json()));
  // Where a pack is fetched from and which files it has stay out of the interface's list.
  EXPECT_EQ(r.text.find("\"sources\""), std::string::npos);
  EXPECT_EQ(r.text.find("\"files\""), std::string::npos);
}

}  // namespace
}  // namespace larkostra
