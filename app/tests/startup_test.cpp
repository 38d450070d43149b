#include "startup.h"

#include "clones/sample.h"
#include "clones/store.h"
#include "library/store.h"
#include "models/manager.h"
#include "music/engine.h"
#include "runtime/child.h"
#include "runtime/runtime.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/process.h"
#include "support/program.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "takes.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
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

// An exclusive lock on a file through an open file of its own, as another
// process holds it; none when another holder has it.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string slurp_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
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

  takes::remove_stale_takes(d.path, now, takes::TakesOwner());
  for (auto& c : cases) EXPECT_EQ(fs::exists(d.path / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(d.path / "2-1.wav"));
}

// A take's owner is known by its lock, never by its process id: the takes of
// an owner whose lock file this start can lock have been left by a process
// that ended, and go at once with their lock file, whatever their age. Those
// of a held lock (a live process, here or in another PID namespace) and those
// no lock file names wait for the age rule.
TEST(TakeCleanup, RemovesTheTakesOfOwnersWhoseLockIsFree) {
  TempDir d;
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::seconds(86400);
  takes::TakesOwner self = takes::claim_take_names(d.path.string());
  ASSERT_TRUE(self.held());
  const std::string me = std::to_string(self.prefix());
  touch(d.path / "7.lock", now);   // ended
  touch(d.path / "8.lock", now);   // live
  touch(d.path / "10.lock", now);  // ended, nothing left of it
  HeldLock live(d.path / "8.lock");
  ASSERT_TRUE(live.held());
  const struct {
    std::string name;
    std::chrono::system_clock::duration age;
    bool kept;
  } cases[] = {
      {"7-1.wav", 1min, false},
      {"7-2.raw", 1min, false},
      {"7-3.wav", -1h, false},       // in the future
      {me + "-1.wav", 1min, false},  // an earlier process's under our own prefix
      {"8-1.wav", 1min, true},
      {"8-2.raw", day + 1s, false},  // the age rule still holds for a live owner
      {"9-1.wav", 1min, true},       // no lock file names its owner
      {"11-1.wav", 1min, true},
      // Not named as a take of 7.
      {"7-01.wav", 1min, true},
      {"07-1.wav", 1min, true},
      {"7-1.WAV", 1min, true},
      {"7-1.wav.part", 1min, true},
      {"7-x.raw", 1min, true},
      {"7--1.wav", 1min, true},
      {"7-1-2.wav", 1min, true},
      {"7-.wav", 1min, true},
      {"7.wav", 1min, true},
      {"-7-1.wav", 1min, true},
  };
  for (auto& c : cases) touch(d.path / c.name, now - c.age);
  // Only regular files: a link and a folder of an ended owner's naming stay.
  fs::create_directory(d.path / "elsewhere");
  touch(d.path / "elsewhere" / "target", now);
  fs::create_symlink(d.path / "elsewhere" / "target", d.path / "7-4.wav");
  fs::create_directory(d.path / "7-5.raw");
  // A lock file that is a link is nobody's lock: it is not followed.
  fs::create_symlink(d.path / "elsewhere" / "lock", d.path / "11.lock");

  takes::remove_stale_takes(d.path, now, self);
  for (auto& c : cases) EXPECT_EQ(fs::exists(d.path / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_symlink(d.path / "7-4.wav"));
  EXPECT_TRUE(fs::exists(d.path / "elsewhere" / "target"));
  EXPECT_TRUE(fs::is_directory(d.path / "7-5.raw"));
  EXPECT_FALSE(fs::exists(d.path / "7.lock"));
  EXPECT_FALSE(fs::exists(d.path / "10.lock"));
  EXPECT_TRUE(fs::exists(d.path / "8.lock"));
  EXPECT_TRUE(fs::exists(d.path / (me + ".lock")));
  EXPECT_TRUE(fs::is_symlink(d.path / "11.lock"));
  EXPECT_FALSE(fs::exists(d.path / "elsewhere" / "lock"));
  // The live owner's lock and our own are still held.
  EXPECT_FALSE(HeldLock(d.path / "8.lock").held());
  EXPECT_FALSE(HeldLock(d.path / (me + ".lock")).held());
}

// The owner lock names the process by its id while no live process holds that
// one's lock; with it held (the same id in another PID namespace), by the first
// free spare prefix, which no process id reaches. A take name that exists is
// never used again.
TEST(TakeCleanup, TakeNamesAreThoseOfTheOwnerLock) {
  TempDir d;
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  {
    takes::TakesOwner first = takes::claim_take_names(d.path.string());
    ASSERT_TRUE(first.held());
    EXPECT_EQ(first.prefix(), pid);
    EXPECT_FALSE(HeldLock(d.path / (std::to_string(pid) + ".lock")).held());
    takes::TakesOwner second = takes::claim_take_names(d.path.string());
    takes::TakesOwner third = takes::claim_take_names(d.path.string());
    ASSERT_TRUE(second.held() && third.held());
    EXPECT_EQ(second.prefix(), takes::kSparePrefix);
    EXPECT_EQ(third.prefix(), takes::kSparePrefix + 1);
    // Process ids lie below pid_max.
    EXPECT_GE(takes::kSparePrefix, std::stoull(slurp_line("/proc/sys/kernel/pid_max")));
  }
  // Released, the process id is free again.
  EXPECT_EQ(takes::claim_take_names(d.path.string()).prefix(), pid);

  // A link at the lock's name is not followed: nothing is made where it points.
  TempDir linked;
  fs::create_symlink(linked.path / "target", linked.path / (std::to_string(pid) + ".lock"));
  takes::TakesOwner beside = takes::claim_take_names(linked.path.string());
  EXPECT_TRUE(beside.held());
  EXPECT_EQ(beside.prefix(), takes::kSparePrefix);
  EXPECT_FALSE(fs::exists(linked.path / "target"));

  takes::Takes t(d.path.string(), takes::claim_take_names(d.path.string()));
  const std::string p = std::to_string(t.owner.prefix());
  touch(d.path / (p + "-1.wav"), std::chrono::system_clock::now());
  touch(d.path / (p + "-2.raw"), std::chrono::system_clock::now());
  fs::create_symlink(d.path / "nowhere", d.path / (p + "-3.wav"));
  EXPECT_EQ(t.next_take().value(), 4u);
  EXPECT_EQ(takes::take_file_name(t, 4), (d.path / (p + "-4.wav")).string());
  EXPECT_EQ(t.next_take().value(), 5u);
  // A claim that fails (no folder) names the takes by the process id.
  EXPECT_FALSE(takes::claim_take_names((d.path / "missing").string()).held());
  EXPECT_EQ(takes::claim_take_names((d.path / "missing").string()).prefix(), pid);
}

TEST(TakeCleanup, UnlistableFolderIsSkipped) {
  EXPECT_NO_THROW(
      takes::remove_stale_takes("/nonexistent/takes", std::chrono::system_clock::now(), {}));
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
  EXPECT_EQ(app.state<takes::Takes>()->next_take().value(), 1u);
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
  // An ended process's takes, with the lock file it held.
  const std::string dead = std::to_string(ended_process());
  touch(takes / (dead + ".lock"), std::chrono::system_clock::now());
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
  EXPECT_EQ(names_in(takes), (std::set<std::string>{kept, std::to_string(other->pid()) + ".lock",
                                                    std::to_string(starting->pid()) + ".lock"}));
}

namespace {

// Whether this machine lets a test start a process in a PID namespace of its own.
bool pid_namespaces_allowed() {
  return run("/usr/bin/unshare --pid --fork --kill-child /bin/true </dev/null >/dev/null 2>&1") ==
         0;
}

// `o` run as the first process of a new PID namespace; the child is the
// unshare process, and killing it kills the namespace.
runtime::SpawnOptions in_new_pid_namespace(runtime::SpawnOptions o) {
  o.args.insert(o.args.begin(), {"--pid", "--fork", "--kill-child", "--", o.program.string()});
  o.program = "/usr/bin/unshare";
  return o;
}

// `o` run in the PID namespace of the process `member` (its id here).
runtime::SpawnOptions in_pid_namespace_of(pid_t member, runtime::SpawnOptions o) {
  o.args.insert(o.args.begin(),
                {"--target", std::to_string(member), "--pid", "--", o.program.string()});
  o.program = "/usr/bin/nsenter";
  return o;
}

// The id here of the one child of `parent`, once it has one; -1 when none comes.
pid_t only_child(pid_t parent) {
  const std::string p = std::to_string(parent);
  pid_t child = -1;
  lt::eventually([&] {
    std::ifstream in("/proc/" + p + "/task/" + p + "/children");
    return bool(in >> child);
  });
  return child;
}

// The raw takes in `takes`, by the mark that their engine wrote into them.
std::map<std::string, fs::path> raw_takes_by_mark(const fs::path& takes) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(takes, ec)) {
    if (e.path().extension() != ".raw") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto space = text.find(' ');
    if (text.empty() || text.back() != '\n' || space == std::string::npos) continue;
    out[text.substr(space + 1, text.size() - space - 2)] = e.path();
  }
  return out;
}

}  // namespace

// Two instances in two PID namespaces (containers, a sandboxed build) share one
// data folder: both are process 1 where they run, yet each keeps its takes
// while the other starts, and their take names never meet. One killed in its
// namespace leaves its takes behind, and the next start in the other one
// removes them.
TEST(Program, InstancesInTwoPidNamespacesKeepTheirOwnTakes) {
  if (!pid_namespaces_allowed())
    GTEST_SKIP() << "starting a process in a new PID namespace (unshare --pid --fork) is not "
                    "permitted here: it needs root or user namespaces";
  TempDir d;
  const auto exe = lt::program_beside(d.path / "bin", lt::kLingeringMusicEngine);
  const auto data = d.path / "xdg" / "com.larkostra.app";
  fs::create_directories(data / "models" / "tiny-music");
  std::ofstream(data / "models" / "tiny-music" / "model.onnx") << "onnx";
  std::ofstream(d.path / "catalog.json") << lt::kTinyMusicCatalog;
  auto options = [&](const std::string& mark) {
    return lt::mcp_program(
        exe, d.path,
        {"LARKOSTRA_CATALOG=" + (d.path / "catalog.json").string(), "TAKE_MARK=" + mark});
  };
  const auto takes = lt::program_takes(d.path);
  runtime::Runtime rt(1);
  // Starts a compose and waits for its engine's take, which stays while the
  // engine works on.
  auto compose = [&](runtime::Child& program, const std::string& mark) -> std::optional<fs::path> {
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_music",)"
        R"("arguments":{"prompt":"calm piano","seconds":20}}})"
        "\n";
    if (!lt::run_task(rt, program.write_all(call))) return std::nullopt;
    std::optional<fs::path> take;
    lt::eventually([&] {
      auto all = raw_takes_by_mark(takes);
      if (auto it = all.find(mark); it != all.end()) take = it->second;
      return take.has_value();
    });
    return take;
  };

  auto a = runtime::spawn_child(rt.io().get_executor(), in_new_pid_namespace(options("A")));
  ASSERT_TRUE(a);
  const auto a_take = compose(*a, "A");
  ASSERT_TRUE(a_take) << "the first instance's engine never started its work";
  EXPECT_EQ(a_take->filename(), "1-1.raw");

  auto b = runtime::spawn_child(rt.io().get_executor(), in_new_pid_namespace(options("B")));
  ASSERT_TRUE(b);
  ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*b)));  // its start is over
  const auto b_take = compose(*b, "B");
  ASSERT_TRUE(b_take) << "the second instance's engine never started its work";
  // Process 1 as well, so its takes are named by the first spare prefix.
  EXPECT_EQ(b_take->filename(), std::to_string(takes::kSparePrefix) + "-1.raw");
  EXPECT_EQ(raw_takes_by_mark(takes),
            (std::map<std::string, fs::path>{{"A", *a_take}, {"B", *b_take}}));

  const pid_t a_program = only_child(a->pid());
  ASSERT_GT(a_program, 0);
  ::kill(a_program, SIGKILL);
  ASSERT_TRUE(lt::process_gone(a_program));
  EXPECT_TRUE(fs::exists(*a_take));  // left behind

  const pid_t b_program = only_child(b->pid());
  ASSERT_GT(b_program, 0);
  auto c =
      runtime::spawn_child(rt.io().get_executor(), in_pid_namespace_of(b_program, options("C")));
  ASSERT_TRUE(c);
  ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*c)));
  EXPECT_EQ(raw_takes_by_mark(takes), (std::map<std::string, fs::path>{{"B", *b_take}}));
  EXPECT_FALSE(fs::exists(takes / "1.lock"));
  EXPECT_TRUE(fs::exists(takes / (std::to_string(takes::kSparePrefix) + ".lock")));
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
