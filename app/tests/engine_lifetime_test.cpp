// The program killed in the middle of a compose: its music engine ends with it
// at once, and the next start removes the raw take the engine left.
#include "runtime/child.h"
#include "runtime/runtime.h"
#include "support/process.h"
#include "support/program.h"
#include "support/run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace larkostra;
namespace fs = std::filesystem;
namespace lt = larkostra::testing;

namespace {

// The raw take in `takes` and the process id written into it, once there is one.
std::optional<std::pair<fs::path, pid_t>> raw_take(const fs::path& takes) {
  // With the error code, a folder that does not exist yet gives an empty range instead of an
  // exception, so the caller can keep polling.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(takes, ec)) {
    if (e.path().extension() != ".raw") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The newline marks a complete process id. Without this check a half-written "12" of "1234\n"
    // would be taken as process 12, and the test might later signal a stranger.
    if (text.empty() || text.back() != '\n') continue;
    return std::pair{e.path(), static_cast<pid_t>(std::stoi(text))};
  }
  return std::nullopt;
}

}  // namespace

TEST(KilledProgram, TakesItsMusicEngineAlongAndItsTakeGoesAtTheNextStart) {
  lt::TempDir d;
  const auto exe = lt::program_beside(d.path / "bin", lt::kLingeringMusicEngine);
  const auto data = d.path / "xdg" / "com.larkostra.app";
  fs::create_directories(data / "models" / "tiny-music");
  std::ofstream(data / "models" / "tiny-music" / "model.onnx") << "onnx";
  std::ofstream(d.path / "catalog.json") << lt::kTinyMusicCatalog;
  // Both starts use these same options, so the second program looks at the data the first one left
  // behind.
  const auto options =
      lt::mcp_program(exe, d.path, {"LARKOSTRA_CATALOG=" + (d.path / "catalog.json").string()});

  runtime::Runtime rt(1);
  auto program = runtime::spawn_child(rt.io().get_executor(), options);
  ASSERT_TRUE(program);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_music",)"
      R"("arguments":{"prompt":"calm piano","seconds":20}}})"
      "\n";
  auto sent = lt::run_task(rt, program->write_all(call));
  ASSERT_TRUE(sent);
  std::optional<std::pair<fs::path, pid_t>> take;
  ASSERT_TRUE(lt::eventually([&] {
    // The predicate also stores its find in `take`: the path and process id are needed after the
    // program is dead.
    return (take = raw_take(lt::program_takes(d.path))).has_value();
  })) << "the engine never started its work";

  program->kill_and_reap();
  const pid_t engine = take->second;
  // The result is kept before the cleanup kill below, which stops a surviving engine from running
  // on after a failed test.
  const bool ended = lt::process_gone(engine);
  EXPECT_TRUE(ended) << "the music engine outlived the killed program";
  if (!ended) ::kill(engine, SIGKILL);

  auto next = runtime::spawn_child(rt.io().get_executor(), options);
  ASSERT_TRUE(next);
  // The ping's answer is the sign that the new program is up; looking for the file any earlier
  // would race with its start.
  ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*next)));
  EXPECT_FALSE(fs::exists(take->first)) << take->first;
}
