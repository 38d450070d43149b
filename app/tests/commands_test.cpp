#include "models/commands.h"

#include "json_store.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace larkostra {
namespace {

TEST(SystemInformation, MemoryThreadsAndFreeSpace) {
  ScratchDir dir;
  auto m = load_model_manager(dir / "settings.json", dir / "models", nullptr, nullptr);
  SystemInfo info = system_info(*m);
  // Two ways of asking the kernel agree.
  auto meminfo = read_file_text("/proc/meminfo");
  ASSERT_TRUE(meminfo);
  EXPECT_EQ(info.memory_bytes, meminfo_total_bytes(*meminfo));
  EXPECT_GT(info.memory_bytes, 0u);
  EXPECT_EQ(info.cpu_threads, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // The default folder does not exist yet: its parent's volume is measured.
  ASSERT_TRUE(info.free_disk_bytes);
  EXPECT_GT(*info.free_disk_bytes, 0u);

  EXPECT_EQ(system_info_json(SystemInfo{17179869184u, std::nullopt, 8}), R"({"memoryBytes":17179869184,"freeDiskBytes":null,"cpuThreads":8})");
}

TEST(SystemInformation, MeminfoText) {
  EXPECT_EQ(meminfo_total_bytes("MemTotal:       16777216 kB\nMemFree: 1 kB\n"), 17179869184u);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\nMemTotal: 2 kB"), 2048u);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_total_bytes("MemTotal: lots\n"), std::nullopt);
}

TEST(ModelList, PacksAsTheInterfaceSeesThem) {
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(list_models_json());
  ASSERT_EQ(list.size(), 10u);
  const char* keys[] = {"id",         "kind",      "name",      "author",            "released", "licence", "restricted",
                        "pageUrl",    "parameters", "precision", "languages", "recommendedMemory", "voice",   "music"};
  for (const auto& item : list) {
    std::vector<std::string> got;
    for (const auto& [k, v] : item.items()) got.push_back(k);
    EXPECT_EQ(got, std::vector<std::string>(std::begin(keys), std::end(keys))) << item["id"];
  }
  EXPECT_EQ(list[0]["id"], "voice");
  EXPECT_EQ(list[0]["music"], nullptr);
  EXPECT_EQ(list[0]["voice"].dump(), R"({"family":"kokoro","file":"model.onnx"})");
  EXPECT_EQ(list[6]["voice"], nullptr);
  EXPECT_EQ(list[6]["music"].dump(),
            R"({"lm":"acestep-5Hz-lm-0.6B-Q8_0.gguf","dit":"acestep-v15-turbo-Q4_K_M.gguf","steps":8,"guidance":false,"graphicsMemory":3758096384})");
  EXPECT_EQ(list[9]["recommendedMemory"], 12884901888u);
}

}  // namespace
}  // namespace larkostra
