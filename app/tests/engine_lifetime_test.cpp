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

// A music engine that starts on its request, leaves its process id as the start
// of its raw output and then works on without another line: nothing it does
// ends it, only the end of the application can.
constexpr const char* kLingeringEngine = R"(#!/bin/sh
read -r line
out=${line##*\"output\":\"}
out=${out%\"\}}
echo '{"event":"device","gpu":null}'
echo '{"event":"progress","value":0.5}'
echo $$ > "$out"
exec /bin/sleep 1000
)";

constexpr const char* kCatalog =
    R"({"packs":[{"id":"tiny-music","kind":"music","name":"Tiny music","author":"Tests",)"
    R"("released":"2026-01-01","licence":"MIT","restricted":false,"pageUrl":"","parameters":"1M",)"
    R"("precision":"fp32","languages":[],"recommendedMemory":1,"music":{"lm":"lm.gguf",)"
    R"("dit":"dit.gguf","steps":8,"guidance":false,"graphicsMemory":1},"sources":[],)"
    R"("files":[{"path":"model.onnx","size":4,"sha256":null}]}]})";

// The program in a folder of its own beside `engine` as its music engine; the
// shared libraries it loads are linked in.
fs::path program_beside(const fs::path& bin, const std::string& engine) {
  fs::create_directories(bin);
  const fs::path built = lt::program_path();
  std::error_code ec;
  fs::create_hard_link(built, bin / "larkostra", ec);
  if (ec) fs::copy_file(built, bin / "larkostra");
  for (const auto& e : fs::directory_iterator(built.parent_path()))
    if (e.path().filename().string().find(".so") != std::string::npos)
      fs::create_symlink(e.path(), bin / e.path().filename());
  std::ofstream(bin / "larkostra-music") << engine;
  fs::permissions(bin / "larkostra-music", fs::perms::owner_all, fs::perm_options::add);
  return bin / "larkostra";
}

// The raw take in `takes` and the process id written into it, once there is one.
std::optional<std::pair<fs::path, pid_t>> raw_take(const fs::path& takes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(takes, ec)) {
    if (e.path().extension() != ".raw") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty() || text.back() != '\n') continue;
    return std::pair{e.path(), static_cast<pid_t>(std::stoi(text))};
  }
  return std::nullopt;
}

}  // namespace

TEST(KilledProgram, TakesItsMusicEngineAlongAndItsTakeGoesAtTheNextStart) {
  lt::TempDir d;
  const auto exe = program_beside(d.path / "bin", kLingeringEngine);
  const auto data = d.path / "xdg" / "com.larkostra.app";
  fs::create_directories(data / "models" / "tiny-music");
  std::ofstream(data / "models" / "tiny-music" / "model.onnx") << "onnx";
  std::ofstream(d.path / "catalog.json") << kCatalog;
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
    return (take = raw_take(lt::program_takes(d.path))).has_value();
  })) << "the engine never started its work";

  program->kill_and_reap();
  const pid_t engine = take->second;
  const bool ended = lt::process_gone(engine);
  EXPECT_TRUE(ended) << "the music engine outlived the killed program";
  if (!ended) ::kill(engine, SIGKILL);

  auto next = runtime::spawn_child(rt.io().get_executor(), options);
  ASSERT_TRUE(next);
  ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*next)));
  EXPECT_FALSE(fs::exists(take->first)) << take->first;
}
