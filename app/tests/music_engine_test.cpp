/*
 * Checks how single output lines of the engine are decoded, and how the name of the graphics
 * device is asked for and kept. Shell scripts written to a temporary directory play the engine,
 * and each start leaves a line in a file there. The stored answer belongs to the MusicEngine
 * object, so the tests ask the same object again and count the starts. Failure, timeout and
 * missing output are stored just like a name.
 */
#include "music/engine.h"

#include "runtime/runtime.h"
#include "support/process.h"
#include "support/run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace larkostra;
using namespace larkostra::music;
using larkostra::testing::run_task;
using larkostra::testing::TempDir;
using namespace std::chrono_literals;

TEST(MusicEvents, DecodesTheFourEventsAndSkipsTheRest) {
  // Two levels of optional: the outer one is empty when the line is no device event, the inner one
  // when the event names no device.
  auto gpu = [](std::string_view l) -> std::optional<std::optional<std::string>> {
    auto e = decode_event(l);
    if (!e) return std::nullopt;
    auto* d = std::get_if<DeviceEvent>(&*e);
    if (!d) return std::nullopt;
    return d->gpu;
  };
  EXPECT_EQ(gpu(R"({"event":"device","gpu":"Apple M2"})"), std::optional<std::string>("Apple M2"));
  // Built explicitly, because a plain nullopt would empty the outer level and mean "no device
  // event".
  const std::optional<std::optional<std::string>> no_gpu{std::optional<std::string>()};
  EXPECT_EQ(gpu(R"({"gpu":null,"event":"device"})"), no_gpu);
  EXPECT_EQ(gpu(R"({"event":"device"})"), no_gpu);
  auto p = decode_event(R"({"event":"progress","value":0.25,"x":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<ProgressEvent>(*p).value, 0.25f);
  EXPECT_EQ(std::get<DoneEvent>(*decode_event(R"({"event":"done","rate":48000})")).rate, 48000u);
  EXPECT_EQ(std::get<ErrorEvent>(*decode_event(R"({"event":"error","code":"cancelled"})")).code,
            MusicError::cancelled);
  // Besides broken JSON this covers unknown events and codes, missing or negative values, and text
  // after a complete object.
  for (const char* bad :
       {"not json", R"({"event":"device","gpu":3})", R"({"event":"bogus"})", R"({"event":"done"})",
        R"({"event":"done","rate":-1})", R"({"event":"error","code":"tooLong"})",
        R"({"event":"progress"})", R"({"event":"done","rate":1} x)", "[1]"})
    EXPECT_FALSE(decode_event(bad)) << bad;
}

namespace {
// A stand-in engine: a shell script that counts its starts.
std::filesystem::path fake_engine(const std::filesystem::path& dir, const std::string& body) {
  // The start is recorded before the body runs, so an engine that hangs or is killed still counts.
  auto p = dir / "larkostra-music";
  std::ofstream(p) << "#!/bin/sh\necho start >> '" << (dir / "starts").string() << "'\n" << body;
  chmod(p.c_str(), 0755);
  return p;
}
// A file that was never created gives 0.
int starts(const std::filesystem::path& dir) {
  std::ifstream in(dir / "starts");
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}
}  // namespace

TEST(GraphicsName, AskedOnceEvenUnderContention) {
  TempDir d;
  MusicEngine engine(fake_engine(d.path,
                                 "read line\n"
                                 "echo 'not an event'\n"
                                 "echo '{\"event\":\"device\",\"gpu\":\"Fake GPU\"}'\n"));
  runtime::Runtime rt(4);
  std::atomic<int> done{0};
  std::vector<std::optional<std::string>> got(8);
  for (int i = 0; i < 8; ++i)
    rt.spawn([&, i]() -> asio::awaitable<void> {
      got[i] = co_await graphics_name(engine);
      ++done;
    });
  // Each task fills its own slot before it raises the counter, so at 8 the whole vector may be
  // read.
  ASSERT_TRUE(larkostra::testing::eventually([&] { return done == 8; }));
  for (auto& g : got) EXPECT_EQ(g, std::optional<std::string>("Fake GPU"));
  EXPECT_EQ(run_task(rt, graphics_name(engine)), std::optional<std::string>("Fake GPU"));
  EXPECT_EQ(starts(d.path), 1);
}

TEST(GraphicsName, MissingProgramAnswersNullForGood) {
  TempDir d;
  MusicEngine engine(d.path / "larkostra-music");
  runtime::Runtime rt(2);
  EXPECT_EQ(run_task(rt, graphics_name(engine)), std::nullopt);
  // The program now exists and would answer "late", but the failed first query is already the
  // stored answer.
  fake_engine(d.path, "echo '{\"event\":\"device\",\"gpu\":\"late\"}'\n");
  EXPECT_EQ(run_task(rt, graphics_name(engine)), std::nullopt);
  EXPECT_EQ(starts(d.path), 0);
}

// exec keeps the shell's process id, so the number in the pid file is that of the sleeping process
// itself.
TEST(GraphicsName, HangingEngineIsBoundedAndKilled) {
  TempDir d;
  // The engine never answers and outlives the hang guard: only the bound can
  // end the query, long enough for the script to write its process id.
  MusicEngine engine(
      fake_engine(d.path, "echo $$ > '" + (d.path / "pid").string() + "'\nexec sleep 1000\n"));
  runtime::Runtime rt(2);
  EXPECT_EQ(run_task(rt, graphics_name(engine, 1s)), std::nullopt);
  std::ifstream pid_file(d.path / "pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_TRUE(larkostra::testing::process_gone(pid));
  // A later caller gets the stored answer at once.
  EXPECT_EQ(run_task(rt, graphics_name(engine, 100ms)), std::nullopt);
  // The second call did not start the script again, although the first had ended by timeout.
  EXPECT_EQ(starts(d.path), 1);
}

// The progress event is passed over, and the end of output settles the query without waiting for
// the time limit.
TEST(GraphicsName, OutputEndingWithoutADeviceIsNull) {
  TempDir d;
  MusicEngine engine(fake_engine(d.path, "echo '{\"event\":\"progress\",\"value\":0.5}'\n"));
  runtime::Runtime rt(2);
  EXPECT_EQ(run_task(rt, graphics_name(engine)), std::nullopt);
}
