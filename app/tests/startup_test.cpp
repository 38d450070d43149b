#include "startup.h"

#include "clones/sample.h"
#include "clones/store.h"
#include "library/store.h"
#include "models/manager.h"
#include "music/engine.h"
#include "runtime/child.h"
#include "runtime/runtime.h"
#include "support/fake_shell.h"
#include "support/program.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "takes.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

using namespace larkostra;
using larkostra::testing::TempDir;
namespace fs = std::filesystem;
namespace lt = larkostra::testing;
using namespace std::chrono_literals;

namespace {

void touch(const fs::path& p, std::chrono::system_clock::time_point mtime) {
  std::ofstream(p) << "x";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(Startup, McpModeIsExactlyTheFirstArgument) {
  const struct {
    std::vector<const char*> argv;
    bool mcp;
  } cases[] = {
      {{"larkostra"}, false},
      {{"larkostra", "mcp"}, true},
      {{"larkostra", "mcp", "--verbose", "x"}, true},
      {{"larkostra", "MCP"}, false},
      {{"larkostra", "--mcp"}, false},
      {{"larkostra", "mcp "}, false},
      {{"larkostra", "x", "mcp"}, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(mcp_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.mcp) << c.argv.size();
}

TEST(TakeCleanup, RemovesOnlyTakeFilesOlderThanADay) {
  TempDir d;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto day = std::chrono::seconds(86400);
  const struct {
    const char* name;
    std::chrono::system_clock::duration age;
    bool kept;
  } cases[] = {
      {"1-1.wav", day, true},      {"1-2.wav", day + 1s, false}, {"1-3.wav", day + 1ns, false},
      {"1-4.raw", 2 * day, false}, {"1-5.wav", -1h, true},  // in the future
      {"1-6.WAV", 3 * day, true},  {"1-7.wave", 3 * day, true},  {"1-8.raw.tmp", 3 * day, true},
      {"noext", 3 * day, true},    {".wav", 3 * day, true},      {"1-9.wav", 1h, true},
  };
  for (auto& c : cases) touch(d.path / c.name, now - c.age);
  fs::create_directory(d.path / "2-1.wav");
  touch(d.path / "2-1.wav" / "inner", now - 3 * day);
  fs::last_write_time(d.path / "2-1.wav", fs::file_time_type::clock::now() - 72h);

  takes::remove_stale_takes(d.path, now);
  for (auto& c : cases) EXPECT_EQ(fs::exists(d.path / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(d.path / "2-1.wav"));
}

TEST(TakeCleanup, RemovesTheTakesOfProcessesThatNoLongerRun) {
  TempDir d;
  const auto now = std::chrono::system_clock::now();
  const std::string dead = std::to_string(ended_process());
  const std::string self = std::to_string(::getpid());
  const std::string running = std::to_string(::getppid());
  ASSERT_NE(dead, "-1");
  const struct {
    std::string name;
    std::chrono::system_clock::duration age;
    bool kept;
  } cases[] = {
      {dead + "-1.wav", 1min, false},
      {dead + "-2.raw", 1min, false},
      {dead + "-3.wav", -1h, false},   // in the future
      {self + "-1.wav", 1min, false},  // an earlier process with our id
      {running + "-1.wav", 1min, true},
      {"1-1.raw", 1min, true},
      // Not named as a take.
      {dead + "-01.wav", 1min, true},
      {"0" + dead + "-1.wav", 1min, true},
      {dead + "-1.WAV", 1min, true},
      {dead + "-1.wav.part", 1min, true},
      {dead + "-x.raw", 1min, true},
      {dead + "--1.wav", 1min, true},
      {dead + "-1-2.wav", 1min, true},
      {dead + "-.wav", 1min, true},
      {dead + ".wav", 1min, true},
      {"-" + dead + "-1.wav", 1min, true},
      {"99999999999-1.wav", 1min, true},
  };
  for (auto& c : cases) touch(d.path / c.name, now - c.age);
  // Only regular files: a link and a folder of a dead process's naming stay.
  fs::create_directory(d.path / "elsewhere");
  touch(d.path / "elsewhere" / "target", now);
  fs::create_symlink(d.path / "elsewhere" / "target", d.path / (dead + "-4.wav"));
  fs::create_directory(d.path / (dead + "-5.raw"));

  takes::remove_stale_takes(d.path, now);
  for (auto& c : cases) EXPECT_EQ(fs::exists(d.path / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_symlink(d.path / (dead + "-4.wav")));
  EXPECT_TRUE(fs::exists(d.path / "elsewhere" / "target"));
  EXPECT_TRUE(fs::is_directory(d.path / (dead + "-5.raw")));
}

TEST(TakeCleanup, UnlistableFolderIsSkipped) {
  EXPECT_NO_THROW(
      takes::remove_stale_takes("/nonexistent/takes", std::chrono::system_clock::now()));
}

TEST(Setup, CreatesFoldersAndRegistersTheSevenStates) {
  TempDir d;
  setenv("XDG_DATA_HOME", d.path.c_str(), 1);
  setenv("HOME", (d.path / "home").c_str(), 1);
  runtime::Runtime rt(1);
  App app(std::make_shared<shell::FakeShell>(), rt);
  auto done = setup(false, app);
  ASSERT_TRUE(done) << done.error();
  auto data = d.path / "com.larkostra.app";
  EXPECT_TRUE(fs::is_directory(data / "cache" / "takes"));
  EXPECT_TRUE(fs::is_directory(data / "voices"));
  EXPECT_FALSE(fs::exists(data / "models"));
  EXPECT_FALSE(fs::exists(data / "recordings"));
  EXPECT_FALSE(fs::exists(d.path / "home" / "Music"));
  ASSERT_TRUE(app.state<ModelManager>());
  ASSERT_TRUE(app.state<library::Library>());
  EXPECT_EQ(app.state<library::Library>()->data_dir, data.string());
  EXPECT_EQ(app.state<library::Library>()->default_save_dir,
            (d.path / "home" / "Music" / "Larkostra").string());
  EXPECT_EQ(app.state<library::Library>()->legacy_dir, (data / "recordings").string());
  EXPECT_EQ(app.state<takes::Takes>()->folder, (data / "cache" / "takes").string());
  EXPECT_EQ(app.state<takes::Takes>()->next_take(), 1u);
  EXPECT_EQ(app.state<clones::Clones>()->folder, (data / "voices").string());
  EXPECT_EQ(app.state<ModelManager>()->current_folder(), data / "models");
  EXPECT_TRUE(app.state<ModelManager>()->http_client);
  EXPECT_TRUE(app.state<clones::PendingSample>());
  EXPECT_EQ(app.state<music::MusicEngine>()->program().filename(), "larkostra-music");
  EXPECT_EQ(app.state<voice::VoiceEngine>()->program().filename(), "larkostra-voice");
}

TEST(Setup, SecondRegistrationOfATypeIsIgnored) {
  runtime::Runtime rt(1);
  App app(std::make_shared<shell::FakeShell>(), rt);
  auto first = std::make_shared<takes::Takes>("/a");
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<takes::Takes>("/b")));
  EXPECT_EQ(app.state<takes::Takes>(), first);
}

TEST(Setup, UncreatableDataFolderFailsWithTheSystemText) {
  TempDir d;
  std::ofstream(d.path / "file") << "x";
  setenv("XDG_DATA_HOME", (d.path / "file").c_str(), 1);
  runtime::Runtime rt(1);
  App app(std::make_shared<shell::FakeShell>(), rt);
  auto done = setup(false, app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(app.state<library::Library>());  // later states are not registered
}

namespace {
int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

TEST(Program, McpModeSetsUpWithoutADisplayAndExitsWhenInputEnds) {
  TempDir d;
  auto takes = d.path / "xdg" / "com.larkostra.app" / "cache" / "takes";
  fs::create_directories(takes);
  touch(takes / "1-1.wav", std::chrono::system_clock::now() - 48h);
  touch(takes / "1-2.raw", std::chrono::system_clock::now() - 48h);
  touch(takes / "1-3.wav", std::chrono::system_clock::now());
  std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" +
                    (d.path / "xdg").string() + "' HOME='" + (d.path / "home").string() + "' ";
  std::string exe = std::string(LARKOSTRA_BIN_DIR) + "/larkostra";
  EXPECT_EQ(run(env + exe + " mcp extra </dev/null 2>/dev/null"), 0);
  EXPECT_FALSE(fs::exists(takes / "1-1.wav"));
  EXPECT_FALSE(fs::exists(takes / "1-2.raw"));
  EXPECT_TRUE(fs::exists(takes / "1-3.wav"));
  EXPECT_TRUE(fs::is_directory(d.path / "xdg" / "com.larkostra.app" / "voices"));

  // A deleted data folder is made again.
  fs::remove_all(d.path / "xdg");
  EXPECT_EQ(run(env + exe + " mcp </dev/null 2>/dev/null"), 0);
  EXPECT_TRUE(fs::is_directory(takes));

  // Without the engines beside it the program still starts.
  auto lonely = d.path / "bin";
  fs::create_directories(lonely);
  fs::copy_file(exe, lonely / "larkostra");
  // The shared libraries the program itself loads still lie beside it.
  for (const auto& e : fs::directory_iterator(LARKOSTRA_BIN_DIR))
    if (e.path().filename().string().rfind("libyyjson", 0) == 0)
      fs::copy_file(e.path(), lonely / e.path().filename());
  EXPECT_EQ(run(env + (lonely / "larkostra").string() + " mcp </dev/null 2>/dev/null"), 0);

  // Window mode without a display fails instead of hanging.
  EXPECT_NE(run(env + exe + " MCP </dev/null 2>/dev/null"), 0);
}

TEST(Program, StartRemovesTakesOfEndedProcessesAndKeepsARunningInstancesOnes) {
  TempDir d;
  runtime::Runtime rt(1);
  const auto takes = lt::program_takes(d.path);
  const auto exe = lt::program_path();
  // Another instance sharing the data folder, past its own start.
  auto other = runtime::spawn_child(rt.io().get_executor(), lt::mcp_program(exe, d.path));
  ASSERT_TRUE(other);
  ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*other)));
  const std::string kept = std::to_string(other->pid()) + "-1.wav";
  touch(takes / kept, std::chrono::system_clock::now());
  const std::string dead = std::to_string(ended_process());
  touch(takes / (dead + "-1.raw"), std::chrono::system_clock::now());
  touch(takes / (dead + "-2.wav"), std::chrono::system_clock::now());

  // The starting process finds a take under its own id, left there before the
  // program runs in it.
  auto options = lt::mcp_program(exe, d.path);
  options.args.insert(options.args.begin(), {"-c", ": > \"$1/$$-1.wav\" && shift && exec \"$@\"",
                                             "sh", takes.string(), options.program.string()});
  options.program = "/bin/sh";
  auto starting = runtime::spawn_child(rt.io().get_executor(), options);
  ASSERT_TRUE(starting);
  ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*starting)));
  EXPECT_EQ(names_in(takes), std::set<std::string>{kept});
}

TEST(Program, SetupFailureIsFatalWithItsText) {
  TempDir d;
  std::ofstream(d.path / "file") << "x";
  std::string cmd = "XDG_DATA_HOME='" + (d.path / "file").string() + "' " +
                    std::string(LARKOSTRA_BIN_DIR) + "/larkostra mcp </dev/null 2>'" +
                    (d.path / "err").string() + "'";
  EXPECT_EQ(run(cmd), 1);
  std::ifstream in(d.path / "err");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Failed to setup app: error encountered during setup hook: "),
            std::string::npos)
      << text;
}

TEST(Program, CatalogFileFromTheEnvironmentIsReadUnderTheCatalogRules) {
  TempDir d;
  const std::string bin = std::string(LARKOSTRA_BIN_DIR) + "/larkostra";
  const std::string env = "XDG_DATA_HOME='" + (d.path / "xdg").string() + "' HOME='" +
                          (d.path / "home").string() + "' ";
  auto run_with = [&](const std::string& catalog) {
    std::string cmd = env + "LARKOSTRA_CATALOG='" + catalog + "' " + bin + " mcp </dev/null 2>'" +
                      (d.path / "err").string() + "'";
    int rc = run(cmd);
    std::ifstream in(d.path / "err");
    return std::pair{rc, std::string((std::istreambuf_iterator<char>(in)), {})};
  };

  std::ofstream(d.path / "empty.json") << R"({"packs":[]})";
  EXPECT_EQ(run_with((d.path / "empty.json").string()).first, 0);

  std::ofstream(d.path / "bad.json") << R"({"packs":[], "packs":[]})";
  auto [rc, text] = run_with((d.path / "bad.json").string());
  EXPECT_EQ(rc, 1);
  EXPECT_NE(
      text.find("Failed to setup app: model catalog " + (d.path / "bad.json").string() + ": "),
      std::string::npos)
      << text;

  auto [rc2, text2] = run_with((d.path / "missing.json").string());
  EXPECT_EQ(rc2, 1);
  EXPECT_NE(text2.find("missing.json: "), std::string::npos) << text2;
}
