// The assistant tools over the application's own compose and mix jobs, with a
// scripted stand-in for the music engine program: a composed track and a mix
// stored and listed, the request readers' messages, a cancel sent right behind
// its call, and the end of input while the engine runs.
#include "library/store.h"
#include "mcp/protocol.h"
#include "models/manifest.h"
#include "music/engine.h"
#include "recordings_fixtures.h"
#include "runtime/child.h"
#include "support/mcp_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using namespace larkostra;
using namespace std::chrono_literals;
using namespace larkostra::testing;
using mcp::Json;

namespace {

// Logs its pid, waits the seconds in "delay" (if any), writes 12 seconds of
// noise at the request's output path and reports done.
constexpr const char* kStandIn = R"PY(#!/usr/bin/env python3
import array, json, os, random, sys, time
d = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(d, 'pids'), 'a') as f:
    f.write('%d\n' % os.getpid())
req = json.loads(sys.stdin.readline())
delay = os.path.join(d, 'delay')
if os.path.exists(delay):
    time.sleep(float(open(delay).read()))
random.seed(1)
block = array.array('f', [random.uniform(-0.3, 0.3) for _ in range(9600)])
with open(req['output'], 'wb') as f:
    for _ in range(120):
        block.tofile(f)
print('{"event":"progress","value":0.5}', flush=True)
print('{"event":"done","rate":48000}', flush=True)
)PY";

// Passed to the session as its setup step. It keeps engine_dir because the script's side files,
// "pids" and "delay", lie beside the program there and the tests read and write them while the
// engine runs.
struct Composing {
  std::filesystem::path engine_dir;

  // Registers the stand-in as the music engine and installs the built-in music
  // pack as files of its catalog sizes.
  void operator()(App& app, const std::filesystem::path& root) {
    engine_dir = root / "engine";
    std::filesystem::create_directories(engine_dir);
    auto program = engine_dir / "larkostra-music";
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before it is made executable.
    std::ofstream(program) << kStandIn;
    chmod(program.c_str(), 0755);
    app.manage(std::make_shared<music::MusicEngine>(program));
    const Pack* pack = find_pack("music");
    for (const auto& f : pack->files) {
      auto p = root / "com.larkostra.app" / "models" / "music" / f.path;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p).close();
      std::filesystem::resize_file(p, *f.size);
    }
  }
};

// Members are initialised in declaration order, so composing must stay above s, whose setup lambda
// copies the pointer. Both then share one object, and the engine_dir set during setup is the one
// the methods below use.
struct Session {
  std::shared_ptr<Composing> composing = std::make_shared<Composing>();
  McpSession s{mcp::default_jobs(), 4,
               [c = composing](App& app, const std::filesystem::path& root) { (*c)(app, root); }};

  // The script looks for this file once, just after logging its pid, so the delay must be written
  // before the call that starts the engine. A second call replaces the earlier value.
  void slow_engine(double seconds) { std::ofstream(composing->engine_dir / "delay") << seconds; }
  // Each start of the script appends one pid, so the list grows over the session. If the file
  // doesn't exist the first read fails and the list is empty, which means that no engine has
  // started.
  std::vector<pid_t> engine_pids() const {
    std::ifstream in(composing->engine_dir / "pids");
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Take files only: the session's owner lock lies beside them.
  std::size_t files_in_takes() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(s.data_dir() / "cache" / "takes"))
      n += e.path().extension() != ".lock";
    return n;
  }
};

// A one-second 24 kHz voice recording in the library; its id.
std::uint64_t store_voice(McpSession& s) {
  std::vector<int16_t> samples(24000);
  // A sine with a peak of 8000, well inside the int16_t range. A step of 0.05 radians at 24000
  // samples a second makes a tone of about 191 Hz.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
  auto take = (s.root() / "voice-take.wav").string();
  fixtures::spit(take, fixtures::mono_wav(samples));
  auto r = library::store_take(take, "Hello there", library::RecordingKind::voice, false, 1000,
                               {0.25f}, *s.app().state<library::Library>());
  // The fatal gtest assertions work only in functions returning void, so a failure here is thrown
  // and fails the calling test.
  if (!r) throw std::runtime_error("store_take failed");
  return r->id;
}

}  // namespace

TEST(McpJobs, ComposeAndMixAreStoredAndListed) {
  Session t;
  McpSession& s = t.s;
  CallReply music =
      call(s, "generate_music", R"({"prompt":"  calm piano  ","seconds":10,"bpm":90})");
  ASSERT_FALSE(music.is_error) << music.text;
  Json details = Json::parse(music.text);
  auto& lib = *s.app().state<library::Library>();
  auto found = library::find_entry(lib, details["id"].get<std::uint64_t>());
  ASSERT_TRUE(found);
  // The whole text is compared, which also fixes the order of the keys and the lack of spaces. The
  // id is taken from the reply itself, and the path from the library, so the two must agree.
  EXPECT_EQ(music.text, R"({"durationMs":10000,"id":)" + details["id"].dump() + R"(,"path":)" +
                            Json(found->first).dump() + R"(,"title":"calm piano"})");
  EXPECT_TRUE(std::filesystem::exists(found->first));

  // A music recording given as the voice is of the wrong kind.
  CallReply wrong =
      call(s, "create_mix",
           R"({"voice":)" + details["id"].dump() + R"(,"music":)" + details["id"].dump() + "}");
  EXPECT_EQ(wrong.text, "The recording was not found, or is of another kind. (missing)");

  // Stored after the music and before the mix, which gives the order mix, voice, music that the
  // listing below expects.
  const std::uint64_t voice = store_voice(s);
  CallReply mix = call(s, "create_mix",
                       R"({"voice":)" + std::to_string(voice) + R"(,"music":)" +
                           details["id"].dump() + R"(,"intro":1,"outro":1})");
  ASSERT_FALSE(mix.is_error) << mix.text;
  Json mixed = Json::parse(mix.text);
  // The voice alone lasts 1000 ms, so a mix with an intro and an outro must be longer. The exact
  // length is left open.
  EXPECT_GT(mixed["durationMs"].get<std::uint64_t>(), 1000u);

  CallReply listed = call(s, "list_recordings", "{}");
  ASSERT_FALSE(listed.is_error);
  Json list = Json::parse(listed.text);
  // Three entries also show that the refused mix stored nothing. The size is asserted first
  // because the lines below index the list, newest entry first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], mixed["id"]);
  EXPECT_EQ(list[0]["kind"], "mix");
  EXPECT_EQ(list[0]["path"], mixed["path"]);
  EXPECT_EQ(list[1]["kind"], "voice");
  EXPECT_EQ(list[2]["kind"], "music");
  EXPECT_EQ(list[2]["title"], "calm piano");
  EXPECT_EQ(t.files_in_takes(), 0u);
}

TEST(McpJobs, RequestsTheReadersOrTheJobsRefuse) {
  Session t;
  McpSession& s = t.s;
  struct Case {
    std::string tool;
    std::string args;
    std::string text;
  };
  // A whole number written as 30.0 is still refused as a u32. Ten seconds, accepted for music in
  // the test above, is refused for a song. The last row names recordings that don't exist, yet
  // gets the message about arguments, so the arguments are checked before the library is searched.
  const std::vector<Case> cases = {
      {"generate_music", R"({"prompt":"p","seconds":30.0})",
       "Check the arguments: invalid type: floating point `30.0`, expected u32"},
      {"generate_music", R"({"prompt":"p","bpm":-5})",
       "Check the arguments: invalid value: integer `-5`, expected u32"},
      {"generate_music", R"({"prompt":"p","key":5})",
       "Check the arguments: invalid type: integer `5`, expected a string"},
      {"generate_song", R"({"prompt":"p"})",
       "Check the arguments: invalid type: null, expected a string"},
      {"generate_song", R"({"prompt":"p","lyrics":"la","seconds":10})",
       "Check the arguments: one of them is not supported. (request)"},
      {"generate_music", R"({"prompt":"p","key":"H major"})",
       "Check the arguments: one of them is not supported. (request)"},
      {"create_mix", R"({"voice":1})", "Check the arguments: missing field `music`"},
      {"create_mix", R"({"voice":1,"music":"2"})",
       "Check the arguments: invalid type: string \"2\", expected u64"},
      {"create_mix", R"({"voice":1,"music":2})",
       "The recording was not found, or is of another kind. (missing)"},
      {"create_mix", R"({"voice":1,"music":2,"volume":3})",
       "Check the arguments: one of them is not supported. (request)"},
  };
  for (const auto& c : cases) {
    CallReply r = call(s, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args;
  }
  // The script logs its pid before doing anything else, so an empty list shows that no refused
  // request got as far as starting it.
  EXPECT_TRUE(t.engine_pids().empty());
  EXPECT_EQ(t.files_in_takes(), 0u);
}

TEST(McpJobs, CancelRightBehindItsCallEndsItAndKillsTheEngine) {
  Session t;
  McpSession& s = t.s;
  // Far longer than a cancel should take, so the engine can't finish by itself before the cancel
  // reaches it.
  t.slow_engine(30);
  for (int i = 0; i < 3; ++i) {
    // The ids are 10, 11 and 12, for music, song and music. The first two cancels follow their
    // calls at once, whether or not an engine has started; only the third waits for one.
    const std::string id = std::to_string(10 + i);
    s.send(call_line(id, i % 2 ? "generate_song" : "generate_music",
                     R"({"prompt":"p","lyrics":"la la"})"));
    if (i == 2) {
      // The engine already runs.
      eventually([&] { return !t.engine_pids().empty(); });
      ASSERT_FALSE(t.engine_pids().empty());
    }
    s.send(R"({"method":"notifications/cancelled","params":{"requestId":)" + id + "}}");
    auto line = s.reply();
    ASSERT_TRUE(line) << "call " << i;
    // Each round reads one reply, so a second reply to an earlier call would show up in the next
    // round as a wrong id.
    CallReply r = parse_reply(*line);
    EXPECT_EQ(r.id, 10 + i);
    EXPECT_EQ(r.text, "Cancelled. (cancelled)") << "call " << i;
  }
  for (pid_t pid : t.engine_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_EQ(t.files_in_takes(), 0u);
  EXPECT_EQ(call(s, "list_recordings", "{}").text, "[]");
}

TEST(McpJobs, EndOfInputWhileTheEngineRunsExitsWithNoEngineLeft) {
  Session t;
  McpSession& s = t.s;
  t.slow_engine(30);
  s.send(call_line("1", "generate_music", R"({"prompt":"p"})"));
  // Waiting for the pid makes sure that the input ends during the engine's 30-second sleep and not
  // before it has started.
  eventually([&] { return !t.engine_pids().empty(); });
  ASSERT_EQ(t.engine_pids().size(), 1u);
  s.close_input();
  s.join();
  EXPECT_EQ(s.shell().exits(), std::vector<int>{0});
  runtime::kill_all_children();  // the way out of the process
  EXPECT_TRUE(process_gone(t.engine_pids()[0]));
  // The interrupted call gets no reply at all, not even an error, after its engine has been
  // killed.
  EXPECT_FALSE(s.reply(300ms).has_value());
}
