// The takes folder as users meet it after start-up and at the next start: a
// take name that the system cannot look up fails the job that needs it (the
// program answers, it never searches on), and a takes folder that is the save
// folder (bound onto it, or a link to it), or a default save folder linked to
// the takes folder, loses no recording to the clean-up of a later start.
#include "library/commands.h"
#include "library/store.h"
#include "mcp/tools.h"
#include "recordings_fixtures.h"
#include "runtime/child.h"
#include "runtime/runtime.h"
#include "startup.h"
#include "support/bind_mount.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/mcp_session.h"
#include "support/program.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "takes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace larkostra;
namespace fs = std::filesystem;
namespace lt = larkostra::testing;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

// A voice pack and a music pack of one small file each, which the program
// counts as installed once the file is in place with its size.
constexpr const char* kTinyCatalog =
    R"({"packs":[)"
    R"({"id":"tiny-voice","kind":"voice","name":"Tiny voice","author":"Tests",)"
    R"("released":"2026-01-01","licence":"MIT","restricted":false,"pageUrl":"","parameters":"1M",)"
    R"("precision":"fp32","languages":[],"recommendedMemory":1,)"
    R"("voice":{"family":"kokoro","file":"model.onnx"},"sources":[],)"
    R"("files":[{"path":"model.onnx","size":4,"sha256":null}]},)"
    R"({"id":"tiny-music","kind":"music","name":"Tiny music","author":"Tests",)"
    R"("released":"2026-01-01","licence":"MIT","restricted":false,"pageUrl":"","parameters":"1M",)"
    R"("precision":"fp32","languages":[],"recommendedMemory":1,"music":{"lm":"lm.gguf",)"
    R"("dit":"dit.gguf","steps":8,"guidance":false,"graphicsMemory":1},"sources":[],)"
    R"("files":[{"path":"model.onnx","size":4,"sha256":null}]}]})";

// `o` as the user nobody when the test runs as root, whom no permission
// stops; as it is otherwise.
runtime::SpawnOptions unprivileged(runtime::SpawnOptions o) {
  if (::geteuid() != 0) return o;
  const std::string id = std::to_string(kNobody);
  o.args.insert(o.args.begin(),
                {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", o.program.string()});
  o.program = "/usr/bin/setpriv";
  return o;
}

// Everything under `folder` given to the user nobody when the test runs as root.
void give_away(const fs::path& folder) {
  if (::geteuid() != 0) return;
  ::lchown(folder.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(folder))
    ::lchown(e.path().c_str(), kNobody, kNobody);
}

// The reply line to one call; none when the program gives none in time.
std::optional<std::string> reply_to(runtime::Runtime& rt, runtime::Child& program,
                                    const std::string& line) {
  auto exchange = [&program, line]() -> asio::awaitable<std::optional<std::string>> {
    auto written = co_await program.write_all(line + "\n");
    if (!written) co_return std::nullopt;
    co_return co_await program.read_line();
  };
  try {
    return lt::run_task(rt, exchange(), 60s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// After start-up the takes folder is replaced by a file, made unsearchable
// (for a user other than root) or replaced by a loop of links: no take name
// can be looked up there. Speaking, composing and mixing each answer at once
// with the error of a take that cannot be written, and the program goes on
// answering.
TEST(TakesFolder, EveryJobAnswersWhenNoTakeNameCanBeLookedUp) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "running the program as another user than root needs setpriv";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"the takes folder replaced by a file",
       [](const fs::path& takes) {
         fs::remove_all(takes);
         std::ofstream(takes) << "not a folder";
       }},
      {"the takes folder not searchable",
       [](const fs::path& takes) { fs::permissions(takes, fs::perms(0600)); }},
      {"the takes folder a link to itself",
       [](const fs::path& takes) {
         fs::remove_all(takes);
         fs::create_directory_symlink(takes, takes);
       }},
  };
  const std::string failed = mcp::tool_error_text("output");
  const struct {
    const char* tool;
    const char* args;
  } jobs[] = {
      {"generate_speech", R"({"text":"Hello there"})"},
      {"generate_music", R"({"prompt":"calm piano","seconds":20})"},
      {"create_mix", R"({"voice":1,"music":2})"},
  };
  for (const auto& c : cases) {
    lt::TempDir d;
    fs::permissions(d.path, fs::perms(0755));
    const fs::path data = d.path / "xdg" / "com.larkostra.app";
    for (const char* pack : {"tiny-voice", "tiny-music"}) {
      fs::create_directories(data / "models" / pack);
      std::ofstream(data / "models" / pack / "model.onnx") << "onnx";
    }
    fs::create_directories(d.path / "home");
    give_away(d.path / "xdg");
    give_away(d.path / "home");
    std::ofstream(d.path / "catalog.json") << kTinyCatalog;

    runtime::Runtime rt(1);
    auto program = runtime::spawn_child(
        rt.io().get_executor(),
        unprivileged(lt::mcp_program(lt::program_path(), d.path,
                                     {"LARKOSTRA_CATALOG=" + (d.path / "catalog.json").string()})));
    ASSERT_TRUE(program) << c.what;
    ASSERT_TRUE(lt::run_task(rt, lt::answers_ping(*program))) << c.what;
    c.spoil(lt::program_takes(d.path));

    int id = 1;
    bool answering = true;
    for (const auto& job : jobs) {
      auto line = reply_to(rt, *program, lt::call_line(std::to_string(++id), job.tool, job.args));
      if (!line) {
        ADD_FAILURE() << c.what << ": " << job.tool << " got no answer";
        program->kill_and_reap();
        answering = false;
        break;
      }
      lt::CallReply r = lt::parse_reply(*line);
      EXPECT_TRUE(r.is_error) << c.what << ": " << job.tool;
      EXPECT_EQ(r.text, failed) << c.what << ": " << job.tool;
    }
    if (answering) {
      EXPECT_TRUE(lt::run_task(rt, lt::answers_ping(*program))) << c.what;
    }
    // Lets the scratch folder's removal in again (a link keeps its mode).
    std::error_code ignored;
    fs::permissions(lt::program_takes(d.path), fs::perms(0755), fs::perm_options::nofollow,
                    ignored);
  }
}

// A search for a free take name is bounded: with every name after the
// counter taken for far longer than an earlier owner can have left, the draw
// fails with EEXIST; once a name is free again it is found.
TEST(TakesFolder, TheSearchForAFreeTakeNameIsBounded) {
  lt::TempDir d;
  takes::Takes t(d.path.string());
  const std::string prefix = std::to_string(t.owner.prefix());
  for (uint64_t n = 1; n <= takes::kMaxTakeTries; ++n)
    std::ofstream(d.path / (prefix + "-" + std::to_string(n) + (n % 2 ? ".wav" : ".raw")));
  auto drawn = t.next_take();
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error(), std::errc::file_exists);
  t.next = 1;
  fs::remove(d.path / (prefix + "-" + std::to_string(takes::kMaxTakeTries) + ".raw"));
  drawn = t.next_take();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, takes::kMaxTakeTries);
}

// Recordings saved in a folder that then becomes the takes folder (bound onto
// it, or the takes folder replaced by a link to it) survive a start dated two
// days later: the clean-up leaves that folder alone, saying so, and makes no
// lock file there. A default save folder that is a link to the takes folder
// takes no recording at all ("storage"), and nothing is lost either.
TEST(TakesFolder, AStartDaysLaterLosesNoRecordingKeptWhereTheTakesFolderIs) {
  // Before any thread: the runtimes' threads then share the namespace.
  const bool may_mount = lt::private_mount_namespace();
  enum class Way { bound, linked, default_linked };
  const struct {
    const char* what;
    Way way;
  } cases[] = {
      {"the save folder bound onto the takes folder", Way::bound},
      {"the takes folder a link to the save folder", Way::linked},
      {"the default save folder a link to the takes folder", Way::default_linked},
  };
  for (const auto& c : cases) {
    if (c.way == Way::bound && !may_mount) {
      std::fprintf(stderr, "skipped: %s (mount namespaces are not permitted here)\n", c.what);
      continue;
    }
    lt::TempDir d;
    setenv("XDG_DATA_HOME", (d.path / "xdg").c_str(), 1);
    setenv("HOME", (d.path / "home").c_str(), 1);
    const fs::path data = d.path / "xdg" / "com.larkostra.app";
    const fs::path takes = data / "cache" / "takes";
    const fs::path saved = d.path / "Saved";
    const fs::path take = d.path / "take.wav";
    fixtures::spit(take.string(), fixtures::mono_wav({1, 2, 3, 4}));
    std::optional<lt::BindMount> mount;
    std::vector<uint64_t> stored;  // the ids of every store that succeeded
    {
      runtime::Runtime rt(1);
      App app(std::make_shared<shell::FakeShell>(), rt);
      ASSERT_TRUE(setup(false, app)) << c.what;
      const library::Library lib = *app.state<library::Library>();
      auto store = [&] {
        auto r = library::store_take(take.string(), "Hello", library::RecordingKind::voice, false,
                                     10, {0.5f}, lib);
        if (r) stored.push_back(r->id);
        return r;
      };
      if (c.way == Way::default_linked) {
        fs::create_directories(fs::path(lib.default_save_dir).parent_path());
        fs::create_directory_symlink(takes, lib.default_save_dir);
        auto r = store();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), library::LibraryError::storage) << c.what;
      } else {
        ASSERT_TRUE(library::set_save_folder(lib, saved.string())) << c.what;
        ASSERT_TRUE(store()) << c.what;
        ASSERT_TRUE(fs::exists(saved / "Hello.wav")) << c.what;
      }
    }
    if (c.way == Way::bound) {
      mount.emplace(saved, takes);
      ASSERT_TRUE(mount->mounted) << c.what;
    } else if (c.way == Way::linked) {
      fs::remove_all(takes);
      fs::create_directory_symlink(saved, takes);
    }
    const std::set<std::string> saved_before =
        fs::exists(saved) ? names_in(saved) : std::set<std::string>{};

    runtime::Runtime rt(1);
    App app(std::make_shared<shell::FakeShell>(), rt);
    SetupOptions later;
    later.clock = [] { return std::chrono::system_clock::now() + 48h; };
    ::testing::internal::CaptureStderr();
    auto done = setup(false, app, later);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << c.what << ": " << done.error();
    EXPECT_NE(log.find("larkostra: takes: the takes folder " + takes.string()), std::string::npos)
        << c.what << ": " << log;
    auto listed = library::list_entries_job(*app.state<library::Library>());
    ASSERT_TRUE(listed) << c.what;
    ASSERT_EQ(listed->size(), stored.size()) << c.what;
    for (const auto& s : *listed) EXPECT_TRUE(s.available) << c.what << ": " << s.id;
    if (fs::exists(saved)) {
      EXPECT_EQ(names_in(saved), saved_before) << c.what;
    }
  }
}
