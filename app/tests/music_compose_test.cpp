// The compose job through the bridge, against a scripted stand-in for the
// music engine that replays event lines and writes raw files.
#include "music/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "bridge/areas.h"
#include "library/store.h"
#include "models/manifest.h"
#include "runtime/child.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/model_manager.h"

using namespace larkostra;
using namespace larkostra::music;
using namespace std::chrono_literals;
using bridge::Reply;

namespace {

// The stand-in: logs its request line, then plays the step of plan.json for
// its run number (the last step repeats). Step items: ["say", line],
// ["raw", seconds, quiet_tail] (noise at the request's output path),
// ["bytes", n] (n raw bytes), ["sleep", seconds], ["touch", name] (an empty
// file beside it, once the steps before are done).
constexpr const char* kStandIn = R"PY(#!/usr/bin/env python3
import array, json, os, random, sys, time
d = os.path.dirname(os.path.abspath(__file__))
line = sys.stdin.readline()
log = os.path.join(d, 'requests.log')
with open(log, 'a') as f:
    f.write(line)
n = sum(1 for _ in open(log))
with open(os.path.join(d, 'pid.%d' % n), 'w') as f:
    f.write(str(os.getpid()))
plan = json.load(open(os.path.join(d, 'plan.json')))
req = json.loads(line) if line.strip().startswith('{') else {}
random.seed(n)
block = array.array('f', [random.uniform(-0.3, 0.3) for _ in range(9600)])
quiet = array.array('f', [x * 0.01 for x in block])
for item in plan[min(n, len(plan)) - 1]:
    if item[0] == 'say':
        print(item[1], flush=True)
    elif item[0] == 'raw':
        tenths = int(round(item[1] * 10))
        with open(req['output'], 'wb') as f:
            for i in range(tenths):
                (quiet if item[2] and i >= tenths - 10 else block).tofile(f)
    elif item[0] == 'bytes':
        with open(req['output'], 'wb') as f:
            f.write(b'\x01' * item[1])
    elif item[0] == 'sleep':
        time.sleep(item[1])
    elif item[0] == 'touch':
        open(os.path.join(d, item[1]), 'w').close()
)PY";

// Ends a successful run. The rate must be 48000: the failure table below sends 44100 and 0
// instead, and both end the job with "engine" after a single run.
const char* kDone = R"({"event":"done","rate":48000})";

struct Composer : larkostra::testing::AppFixture {
  std::filesystem::path engine_dir = dir.path / "engine";
  std::filesystem::path models = dir.path / "models";

  // With install false the models directory is never filled, which is how a test reaches the
  // notInstalled answer.
  explicit Composer(bool install = true) {
    std::filesystem::create_directories(engine_dir);
    auto program = engine_dir / "larkostra-music";
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before it is made executable and first run.
    std::ofstream(program) << kStandIn;
    chmod(program.c_str(), 0755);
    app.manage(std::make_shared<MusicEngine>(program));
    app.manage(make_manager(dir.path / "settings.json", models));
    if (install) {
      // Files of the catalog's sizes (sparse): the pack reads as installed.
      const Pack* pack = find_pack("music");
      for (const auto& f : pack->files) {
        auto p = models / "music" / f.path;
        std::filesystem::create_directories(p.parent_path());
        // resize_file works only on an existing file, so an empty one is created first. The resize
        // then sets the length without writing the model's bytes. Each file of this pack needs a
        // size in the catalog, because it is dereferenced here.
        std::ofstream(p).close();
        std::filesystem::resize_file(p, *f.size);
      }
    }
  }

  // Must be called before the command that starts the engine, since the script loads the plan on
  // each start. The outer array holds one step list per run: with two lists, run 3 plays the
  // second again.
  void plan(const std::string& json) { std::ofstream(engine_dir / "plan.json") << json; }

  // One entry per engine run that read its input, because the script logs the line before it plays
  // any step. A log that was never created reads as an empty list, which is how tests show that
  // the engine was not used.
  std::vector<std::string> requests() const {
    std::ifstream in(engine_dir / "requests.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Payloads are compared as the text that was sent, so "0.0" and "0" would count as different.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (auto& e : sh->events_named("music://progress")) out.push_back(e.payload);
    return out;
  }
  // Path of a take file: process id, dash, take number, extension. In process 4242, take(1,
  // ".raw") ends in takes/4242-1.raw, the same path the request line carries as "output".
  std::string take(uint64_t n, const char* ext) const {
    return (dir.path / "takes" / (std::to_string(getpid()) + "-" + std::to_string(n) + ext))
        .string();
  }
};

// Arguments for a compose call without a song. extra_options is spliced in behind the cpuOnly
// value, still inside the options object, so it must begin with a comma, as in ,"seed":7. The
// padded prompt and steps 0 are there to be changed on the way: the first test expects them
// trimmed and turned into 8.
std::string instrumental(const std::string& extra_options = "", uint32_t seconds = 10,
                         bool cpu_only = false) {
  return R"({"request":{"model":"music","prompt":"  calm piano  ","seconds":)" +
         std::to_string(seconds) +
         R"(,"bpm":90,"key":"C major","options":{"steps":0,"guidance":7.5,"creativity":0.25,"cpuOnly":)" +
         (cpu_only ? "true" : "false") + extra_options + "}}}";
}

// Goes through dump() so that the quotes inside an event line are escaped. The line is a string
// within the plan, not nested JSON, and that also lets a test say text that is no JSON at all.
std::string say(const std::string& line) {
  return bridge::Json::array({"say", line}).dump();
}

}  // namespace

// One complete run in a single pass: the unreadable line is skipped, the device and progress
// events are taken, 12 s of raw sound are written and the done event closes the run. The caller
// asked for 10 s. The engine is asked for 12, and the stored track is back at 10.
TEST(Compose, InstrumentalThroughTheBridgeSendsTheExactLineAndStoresTheTrack) {
  Composer c;
  c.plan("[[" + say("not json at all") + "," + say(R"({"event":"device","gpu":null})") + "," +
         say(R"({"event":"progress","value":0.5})") + R"(,["raw",12.0,false],)" + say(kDone) +
         "]]");
  Reply r = c.call("compose", instrumental(R"(,"seed":7)"));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto j = bridge::Json::parse(r.text);
  // Looks at the raw text because the parsed object would not show that id comes first.
  EXPECT_EQ(r.text.substr(0, 6), "{\"id\":");
  EXPECT_EQ(j["durationMs"], 10000);
  EXPECT_LE(j["peaks"].size(), 160u);

  auto lines = c.requests();
  ASSERT_EQ(lines.size(), 1u);
  std::string models = (c.models / "music").string();
  // Comparing the whole line also pins the key order and the number forms, such as 7.5 and the
  // unquoted seed. The line has no newline here because getline removed it.
  EXPECT_EQ(
      lines[0],
      R"({"op":"compose","prompt":"calm piano","seconds":12,"bpm":90,"key":"C major","song":false,)"
      R"("lyrics":"","language":"","seed":7,"steps":8,"guidance":7.5,"creativity":0.25,)"
      R"("lm":"acestep-5Hz-lm-0.6B-Q8_0.gguf","dit":"acestep-v15-turbo-Q4_K_M.gguf",)"
      R"("graphicsMemory":3758096384,"cpuOnly":false,"models":")" +
          models + R"(","output":")" + c.take(1, ".raw") + R"("})");
  // The plan reports only 0.5. The leading 0.0 belongs to the start of a run, which is why jobs
  // with two runs show it twice in the tests below.
  EXPECT_EQ(c.progress(), (std::vector<std::string>{"0.0", "0.5"}));
  auto entries = c.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, library::RecordingKind::music);
  EXPECT_EQ(entries[0].id, j["id"].get<uint64_t>());
  EXPECT_EQ(c.sh->events_named("library://changed").size(), 1u);
  EXPECT_EQ(c.files_in_takes(), 0u);  // raw deleted, take moved into the library
  auto read = audio::read_wav(entries[0].path);
  ASSERT_TRUE(read);
  audio::WavData w = std::move(*read);
  EXPECT_EQ(w.samples.size(), 2u * 48000 * 10);
}

// A song with seconds 0 takes its length from the lyrics. The tail of the raw file decides whether
// the attempt counts as finished, so the two runs differ in their quiet_tail flag, which makes the
// last ten blocks a hundred times softer.
TEST(Compose, SongSecondAttemptAsksAQuarterMoreWithTheNextSeed) {
  Composer c;
  // Run 1 ends loud (cut off): again. Run 2 ends quietly: finished.
  c.plan(R"([[["raw",20.0,false],)" + say(kDone) + R"(],[["raw",22.0,true],)" + say(kDone) + "]]");
  Reply r = c.call(
      "compose",
      R"({"request":{"model":"music","prompt":"a song","seconds":0,"bpm":0,"key":"",)"
      R"("song":{"lyrics":"[verse]\nhello there\n\n  la la la  \n","language":"en"},)"
      R"("options":{"seed":4294967295,"steps":3,"guidance":0,"creativity":0,"cpuOnly":false}}})");
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto lines = c.requests();
  ASSERT_EQ(lines.size(), 2u);
  // Two sung lines of 4 s each: 8 + 14 = 22 s; the second attempt 22 + 5.
  auto a = bridge::Json::parse(lines[0]), b = bridge::Json::parse(lines[1]);
  EXPECT_EQ(a["seconds"], 22);
  EXPECT_EQ(b["seconds"], 27);
  EXPECT_EQ(a["seed"], 4294967295u);
  // The seed is a 32-bit number, so one past 4294967295 wraps round to 0 and does not grow into a
  // larger value the request could not hold.
  EXPECT_EQ(b["seed"], 0);
  // Only the end of the text is trimmed. The blank line and the indentation in the middle reach
  // the engine unchanged, although the length estimate ignores them.
  EXPECT_EQ(a["lyrics"], "[verse]\nhello there\n\n  la la la");
  EXPECT_EQ(a["song"], true);
  EXPECT_EQ(a["language"], "en");
  EXPECT_EQ(a["steps"], 3);
  // Searched as text because a parsed 0 and 0.0 compare equal. Whole values of these two fields
  // must still be written with a decimal point.
  EXPECT_EQ(lines[0].find(R"("guidance":0.0,"creativity":0.0,)") != std::string::npos, true);
  EXPECT_EQ(c.progress(), (std::vector<std::string>{"0.0", "0.0"}));
  auto entries = c.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, library::RecordingKind::song);
  EXPECT_EQ(c.files_in_takes(), 0u);
}

// The rerun depends on the first run having named a graphics device before it failed. Both calls
// ask for cpuOnly false, so a true in the logged lines is the job's own choice.
TEST(Compose, GraphicsFailureIsRerunOnTheCpuAndRemembered) {
  Composer c;
  c.plan("[[" + say(R"({"event":"device","gpu":"Fake GPU"})") + "," +
         say(R"({"event":"error","code":"engine"})") + "],[" +
         say(R"({"event":"device","gpu":null})") + R"(,["raw",12.0,false],)" + say(kDone) + "]]");
  Reply r = c.call("compose", instrumental());
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto lines = c.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(bridge::Json::parse(lines[0])["cpuOnly"], false);
  EXPECT_EQ(bridge::Json::parse(lines[1])["cpuOnly"], true);
  EXPECT_EQ(c.progress(), (std::vector<std::string>{"0.0", "0.0"}));
  // The next job for the pack starts on the CPU.
  r = c.call("compose", instrumental());
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  lines = c.requests();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(bridge::Json::parse(lines[2])["cpuOnly"], true);
}

TEST(Compose, FailuresEndTheJobAndLeaveNoFiles) {
  // code is the rejection the caller must get, and runs is how many times the engine must have
  // been started to get there.
  struct Case {
    const char* name;
    std::string plan;
    bool cpu_only;
    const char* code;
    size_t runs;
  };
  // Reports a null device before the error, so there is no graphics run to replace and cases built
  // on it expect one start.
  const std::string gpu_fail =
      say(R"({"event":"device","gpu":null})") + "," + say(R"({"event":"error","code":"engine"})");
  // Two runs come about in two ways. A failure after a named device is rerun on the CPU, and the
  // second run's code is the one reported, hence "model" in the third case. Sound that is too
  // short leads to a second attempt, and since the last step repeats, that one is short as well. A
  // frame is two 4-byte floats, so 7 bytes do not fill even one. A wrong rate or an "output"
  // failure is not tried again.
  const std::vector<Case> cases{
      {"no device named: no rerun", "[[" + gpu_fail + "]]", false, "engine", 1},
      {"cpuOnly asked", "[[" + gpu_fail + "]]", true, "engine", 1},
      {"the GPU run and the rerun fail",
       "[[" + say(R"({"event":"device","gpu":"G"})") + "," +
           say(R"({"event":"error","code":"engine"})") + "],[" +
           say(R"({"event":"error","code":"model"})") + "]]",
       false, "model", 2},
      {"engine error code", "[[" + say(R"({"event":"error","code":"output"})") + "]]", false,
       "output", 1},
      {"done without a raw file", "[[" + say(kDone) + "]]", false, "output", 1},
      {"output ends after the device", "[[" + say(R"({"event":"device","gpu":"G"})") + "],[]]",
       false, "engine", 2},
      {"a short raw file twice", R"([[["raw",0.5,false],)" + say(kDone) + "]]", false, "engine", 2},
      {"half a frame only", R"([[["bytes",7],)" + say(kDone) + "]]", false, "engine", 2},
      {"another rate", R"([[["raw",12.0,false],)" + say(R"({"event":"done","rate":44100})") + "]]",
       false, "engine", 1},
      {"rate zero", R"([[["raw",12.0,false],)" + say(R"({"event":"done","rate":0})") + "]]", false,
       "engine", 1},
  };
  for (const auto& k : cases) {
    // A new fixture per case resets the run counter, the take numbers and the remembered move to
    // the CPU, any of which would change the next case's count.
    Composer c;
    c.plan(k.plan);
    Reply r = c.call("compose", instrumental("", 10, k.cpu_only));
    EXPECT_EQ(r, Reply::reject(k.code)) << k.name;
    if (k.cpu_only) {
      EXPECT_EQ(bridge::Json::parse(c.requests()[0])["cpuOnly"], true);
    }
    EXPECT_EQ(c.requests().size(), k.runs) << k.name;
    EXPECT_EQ(c.files_in_takes(), 0u) << k.name;
    EXPECT_TRUE(c.entries().empty()) << k.name;
  }
}

TEST(Compose, CancelDuringTheSecondAttemptKillsTheEngineAndLeavesNothing) {
  Composer c;
  // Attempt 1 is too short (again); attempt 2 writes its raw file and hangs.
  c.plan(R"([[["raw",4.0,false],)" + say(kDone) +
         R"(],[["raw",4.0,false],["touch","written.2"],["sleep",60]]])");
  auto answer = c.start("compose", instrumental());
  // Both attempts use the same raw path, so that file alone could be left from attempt 1. The
  // marker is touched only by the second step list and only after its raw file is closed, so
  // together they show attempt 2 hanging with a file to clean up.
  ASSERT_TRUE(larkostra::testing::eventually([&] {
    return std::filesystem::exists(c.engine_dir / "written.2") &&
           std::filesystem::exists(c.take(1, ".raw"));
  }));
  // The cancel command itself answers null. The word "cancelled" arrives as the answer of the
  // compose call that is still waiting.
  EXPECT_EQ(c.call("cancel_music", "{}"), Reply::null());
  // Bounded wait, so a job that ignores the cancel fails the test here and does not block in
  // get().
  ASSERT_EQ(answer.wait_for(larkostra::testing::hang_guard), std::future_status::ready);
  EXPECT_EQ(answer.get(), Reply::reject("cancelled"));
  // The script writes its pid file before it plays any step, so pid.2 is complete once written.2
  // exists.
  pid_t pid = std::stoi([&] {
    std::ifstream in(c.engine_dir / "pid.2");
    std::string s;
    in >> s;
    return s;
  }());
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still answer 0, so -1 proves both halves.
  EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped
  EXPECT_FALSE(std::filesystem::exists(c.take(1, ".raw")));
  EXPECT_FALSE(std::filesystem::exists(c.take(1, ".wav")));
  EXPECT_TRUE(c.entries().empty());
}

// These requests fail the checks before a take is drawn, so the counter must still stand at 1
// after all of them.
TEST(Compose, RefusedRequestsDrawNoTakeNumber) {
  Composer c;
  // An engine started by mistake would still log its request and exit at once, so the empty step
  // list is enough to catch it.
  c.plan("[[]]");
  // Seconds 0 is refused here although a song may use it: an instrumental has no lyrics to take a
  // length from. The last entry does have a song, but its lyrics hold only bracketed tags and
  // nothing to sing.
  const std::vector<std::string> refused{
      instrumental("", 0),
      instrumental("", 9),
      instrumental("", 241),
      R"({"request":{"model":"music","prompt":"   ","seconds":10,"bpm":0,"key":"","options":{"steps":0,"guidance":1,"creativity":0,"cpuOnly":false}}})",
      R"({"request":{"model":"nope","prompt":"x","seconds":10,"bpm":0,"key":"","options":{"steps":0,"guidance":1,"creativity":0,"cpuOnly":false}}})",
      R"({"request":{"model":"kokoro","prompt":"x","seconds":10,"bpm":0,"key":"","options":{"steps":0,"guidance":1,"creativity":0,"cpuOnly":false}}})",
      R"({"request":{"model":"music","prompt":"x","seconds":10,"bpm":0,"key":"","song":{"lyrics":"[intro]\n[outro]","language":""},"options":{"steps":0,"guidance":1,"creativity":0,"cpuOnly":false}}})",
  };
  for (const auto& args : refused)
    EXPECT_EQ(c.call("compose", args), Reply::reject("request")) << args;
  EXPECT_EQ(c.takes_state->next.load(), 1u);
  EXPECT_TRUE(c.requests().empty());
  // Records the reader refuses are the bridge's argument errors.
  for (
      const char* args :
      {R"({"request":{"model":"music"}})",
       R"({"request":{"model":"music","prompt":"x","seconds":-1,"bpm":0,"key":"","options":{"steps":0,"guidance":1,"creativity":0,"cpuOnly":false}}})",
       R"({"request":{"model":"music","prompt":"x","seconds":10,"bpm":0,"key":"","options":{"steps":0,"guidance":1,"creativity":0,"cpuOnly":0}}})",
       R"({"request":"music"})"}) {
    Reply r = c.call("compose", args);
    EXPECT_EQ(r.kind, Reply::Kind::rejection);
    // rfind with position 0 is a prefix test. The rest of the message gives the reason and differs
    // from case to case.
    EXPECT_EQ(r.text.rfind("invalid args `request` for command `compose`", 0), 0u) << r.text;
  }
}

// A valid request for a missing pack gets further than a refused one: it draws take 1, so the
// counter moves to 2, and is rejected before the engine starts.
TEST(Compose, NotInstalledUsesAndRemovesItsTake) {
  Composer c(false);
  c.plan("[[]]");
  EXPECT_EQ(c.call("compose", instrumental()), Reply::reject("notInstalled"));
  EXPECT_EQ(c.takes_state->next.load(), 2u);
  EXPECT_EQ(c.files_in_takes(), 0u);
  EXPECT_TRUE(c.requests().empty());
}

TEST(MusicRequests, ChecksTable) {
  // A valid 30 s instrumental. Each row built from it changes one field, so a wrong verdict points
  // at that field's rule.
  auto base = [] {
    MusicRequest r;
    r.model = "music";
    r.prompt = "x";
    r.seconds = 30;
    return r;
  };
  auto song = [&](std::string lyrics, std::string lang, uint32_t secs) {
    MusicRequest r = base();
    r.song = SongRequest{std::move(lyrics), std::move(lang)};
    r.seconds = secs;
    return r;
  };
  struct Case {
    const char* name;
    MusicRequest r;
    bool ok;
  };
  std::vector<Case> cases;
  // Takes the edit as a generic parameter because each lambda has its own type, and applies it to
  // a fresh base so that rows cannot affect each other.
  auto with = [&](const char* name, bool ok, auto edit) {
    MusicRequest r = base();
    edit(r);
    cases.push_back({name, r, ok});
  };
  with("instrumental 10", true, [](auto& r) { r.seconds = 10; });
  with("instrumental 9", false, [](auto& r) { r.seconds = 9; });
  with("instrumental 240", true, [](auto& r) { r.seconds = 240; });
  with("bpm 29", false, [](auto& r) { r.bpm = 29; });
  with("bpm 30", true, [](auto& r) { r.bpm = 30; });
  with("bpm 300", true, [](auto& r) { r.bpm = 300; });
  with("bpm 301", false, [](auto& r) { r.bpm = 301; });
  with("steps 100", true, [](auto& r) { r.options.steps = 100; });
  with("steps 101", false, [](auto& r) { r.options.steps = 101; });
  with("guidance 15", true, [](auto& r) { r.options.guidance = 15; });
  with("guidance 15.01", false, [](auto& r) { r.options.guidance = 15.01f; });
  // Comparisons with NaN are false, so a test written only as "greater than 15" would let it
  // through. This row keeps the range check honest.
  with("guidance NaN", false, [](auto& r) { r.options.guidance = NAN; });
  with("creativity 1.5", true, [](auto& r) { r.options.creativity = 1.5f; });
  with("creativity -0.1", false, [](auto& r) { r.options.creativity = -0.1f; });
  // The key is matched exactly: a capital note letter with an optional # or b, one space, then
  // major or minor in lower case, with nothing after it.
  with("key C# major", true, [](auto& r) { r.key = "C# major"; });
  with("key Bb minor", true, [](auto& r) { r.key = "Bb minor"; });
  with("key c major", false, [](auto& r) { r.key = "c major"; });
  with("key H major", false, [](auto& r) { r.key = "H major"; });
  with("key C Major", false, [](auto& r) { r.key = "C Major"; });
  with("key two spaces", false, [](auto& r) { r.key = "C  major"; });
  with("key trailing space", false, [](auto& r) { r.key = "C major "; });
  // The limit counts characters after trimming, not bytes: 499 letters and one é make 500
  // characters but 501 bytes, and the four outer spaces do not count.
  with("prompt 500 in spaces", true,
       [](auto& r) { r.prompt = "  " + std::string(499, 'a') + "é  "; });
  with("prompt 501", false, [](auto& r) { r.prompt = std::string(501, 'a'); });
  with("prompt of spaces", false, [](auto& r) { r.prompt = " \t\n "; });
  // For a song, 0 means "estimate from the lyrics". Any other length must lie between 20 and 240,
  // the same bounds the estimate is held to.
  cases.push_back({"song 0", song("la la", "", 0), true});
  cases.push_back({"song 19", song("la la", "", 19), false});
  cases.push_back({"song 20", song("la la", "", 20), true});
  cases.push_back({"song 240", song("la la", "", 240), true});
  cases.push_back({"song 241", song("la la", "", 241), false});
  cases.push_back({"song EN", song("la la", "EN", 0), false});
  cases.push_back({"song en", song("la la", "en", 0), true});
  // Lyrics need at least one letter or digit outside the bracketed tags, in whatever script.
  cases.push_back({"only tags", song("[verse]\n  [chorus]\n\n", "", 0), false});
  cases.push_back({"only punctuation", song("...\n!!!", "", 0), false});
  cases.push_back({"digits sing", song("1 2 3", "", 0), true});
  cases.push_back({"letters of any script", song("Привет", "", 0), true});
  // Lyrics, unlike the prompt, are counted with their trailing newline: 2499 letters plus one
  // newline just reach 2500.
  cases.push_back({"2,500 characters", song(std::string(2499, 'a') + "\n", "", 0), true});
  cases.push_back({"2,501 characters", song(std::string(2500, 'a') + "\n", "", 0), false});
  for (const auto& c : cases) EXPECT_EQ(check_music_request(c.r).ok(), c.ok) << c.name;
}

// Each sung line costs some seconds by its length, at least 4 in these cases, then 14 are added
// and the sum is held between 20 and 240. Sixty lines of 40 characters give 60 times 6 plus 14,
// which is 374.
TEST(MusicRequests, LyricEstimate) {
  EXPECT_EQ(lyric_seconds("abcdefghij"), 20u);  // 4 + 14 = 18, raised to 20
  std::string forty(40, 'x');
  std::string sixty_lines;
  for (int i = 0; i < 60; ++i) sixty_lines += forty + "\n";
  EXPECT_EQ(lyric_seconds(sixty_lines), 240u);  // 374, cut to 240
  std::string two;
  for (int i = 0; i < 2; ++i) two += "  " + forty + "  \n[tag line that is long enough]\n";
  // The spaces round each line and the long tag lines add nothing. If they did, the sum would rise
  // above 26.
  EXPECT_EQ(lyric_seconds(two), 26u);  // 6 + 6 + 14
  // A line of 26 characters still costs 4 s, so the result is 4 + 4 + 14.
  EXPECT_EQ(lyric_seconds(std::string(26, 'y') + "\n" + std::string(26, 'y')), 22u);
}

TEST(MusicRequests, ReaderTakesObjectsAndArrays) {
  MusicRequest r;
  auto j = bridge::Json::parse(
      R"(["music","p",30,0,"",{"lyrics":"la","language":"en","extra":1},[null,0,1,0.5,true]])");
  auto read = read_value(j, r);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(r.song);
  EXPECT_EQ(r.song->language, "en");
  EXPECT_FALSE(r.options.seed);
  EXPECT_EQ(r.options.creativity, 0.5f);
  EXPECT_TRUE(r.options.cpuOnly);
  j = bridge::Json::parse(
      R"({"options":{"cpuOnly":false,"creativity":1,"guidance":2,"steps":3,"seed":9},"key":"","bpm":0,"seconds":10,"prompt":"p","model":"m","song":null,"x":[1]})");
  // Reads into the same r on purpose: the null song has to clear the one left by the array, and
  // the seed has to be filled in. Keys may come in any order, and whole numbers are accepted for
  // the fractional fields.
  read = read_value(j, r);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(r.song);
  EXPECT_EQ(r.options.seed, 9u);
  // Missing fields, an array that stops early and a value that is no record at all must each give
  // an error.
  for (const char* bad :
       {R"({"model":"m"})", R"(["m","p",30])", R"({"options":{"steps":1.5}})", "3"}) {
    MusicRequest x;
    EXPECT_FALSE(read_value(bridge::Json::parse(bad), x)) << bad;
  }
}

TEST(MusicRequests, PerAttemptValuesAndUnwritableLines) {
  ResolvedMusic m;
  m.prompt = "p";
  m.seconds = 30;
  m.models = "/models/music";
  m.output = "/takes/1-1.raw";
  EXPECT_EQ(attempt_seconds(m, 1), 32u);  // instrumental: two more, both attempts
  EXPECT_EQ(attempt_seconds(m, 2), 32u);
  m.song = true;
  EXPECT_EQ(attempt_seconds(m, 1), 30u);
  // The second attempt of a song adds a quarter in whole seconds: 30 / 4 is 7, so 37.
  EXPECT_EQ(attempt_seconds(m, 2), 37u);
  // Without a seed in the request there is nothing to count up from, so the second attempt stays
  // unseeded too.
  EXPECT_EQ(attempt_seed(m, 2), std::nullopt);
  m.seed = 41;
  EXPECT_EQ(attempt_seed(m, 2), 42u);
  m.seed = UINT32_MAX;
  EXPECT_EQ(attempt_seed(m, 2), 0u);
  auto line = compose_request_line(m, 1, true);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->back(), '\n');
  // The engine reads its request as one line, so a newline anywhere but at the end would cut the
  // request short.
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_NE(line->find(R"("seed":4294967295,)"), std::string::npos);
  EXPECT_NE(line->find(R"("cpuOnly":true,"models":"/models/music","output":"/takes/1-1.raw"})"),
            std::string::npos);
  // The byte 0xff never occurs in UTF-8. The function reports this through an empty result, so
  // callers must test it before use.
  m.output = "/takes/\xff.raw";  // not UTF-8: cannot be written as JSON
  EXPECT_FALSE(compose_request_line(m, 1, false));
}

TEST(Compose, TheEngineDoesNotOutliveTheApplication) {
  // The application's way out kills every child still alive; a job still
  // waiting for its engine then sees the output end.
  Composer c;
  c.plan(R"([[["sleep",60]]])");
  auto answer = c.start("compose", instrumental());
  // The stand-in writes its pid once it has read the request line.
  pid_t pid = 0;
  // A file that is missing or still empty leaves pid at 0, so the poll goes on until the number is
  // there.
  ASSERT_TRUE(larkostra::testing::eventually([&] {
    std::ifstream(c.engine_dir / "pid.1") >> pid;
    return pid > 0;
  }));
  // A pid of 0 would make the later kill() ask about the test's own process group.
  ASSERT_GT(pid, 0);
  runtime::kill_all_children();
  ASSERT_EQ(answer.wait_for(larkostra::testing::hang_guard), std::future_status::ready);
  // The killed run had named no graphics device, so the ended output becomes an "engine" rejection
  // and not a rerun on the CPU.
  EXPECT_EQ(answer.get(), Reply::reject("engine"));
  EXPECT_EQ(kill(pid, 0), -1);  // and reaped by the job
  EXPECT_EQ(c.files_in_takes(), 0u);
}
