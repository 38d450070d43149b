// Speaking through the command bridge: the real speech engine program on tiny
// generated packs, and scripted stand-ins for the engine's slow and broken ways.
#include "support/process.h"
#include "support/speech_world.h"
#include "support/test_clock.h"

#include "clones/store.h"
#include "storage/files.h"
#include "voice/commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

using namespace larkostra;
using namespace larkostra::testing;
using namespace std::chrono_literals;
using bridge::Reply;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Registering from a namespace-scope initializer puts the packs in place before main runs any
// test. GoogleTest takes ownership of the environment, so nothing here deletes it; the variable
// exists only to give the call somewhere to run.
const auto* const packs_env = ::testing::AddGlobalTestEnvironment(new SpeechPacks);

// Reads four bytes, lowest first, as WAV headers store them: C0 5D 00 00 gives 0x5DC0, which is
// 24000. Each char goes through uint8_t first, because a signed char of 0x80 or more would
// otherwise fill the upper bits with ones. The caller must make sure that at + 3 is inside the
// string.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(s[at + i])) << (8 * i);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8));
}

// A 16-bit mono PCM WAV at 24 kHz lasting `durationMs`.
void expect_speech_wav(const std::string& bytes, std::uint64_t durationMs) {
  // Guards the fixed offsets read below, the last of which ends at byte 43. A fatal failure here
  // leaves only this helper; the calling test goes on.
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16_at(bytes, 20), 1);  // PCM
  EXPECT_EQ(u16_at(bytes, 22), 1);  // mono
  EXPECT_EQ(u32_at(bytes, 24), 24000u);
  EXPECT_EQ(u16_at(bytes, 34), 16);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // The data chunk's size in bytes over two bytes per mono sample: 48000 bytes are 24000 frames,
  // or 1000 ms.
  std::uint64_t frames = u32_at(bytes, 40) / 2;
  EXPECT_GT(frames, 0u);
  // The reported duration is a whole number of milliseconds while one frame lasts 1/24 ms, so the
  // two can differ by a fraction.
  EXPECT_NEAR(double(frames) * 1000 / 24000, double(durationMs), 1.0);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that its parent
// has not waited for still exists, so true means ended and reaped. Checking for ESRCH keeps a
// process that merely may not be signalled from counting as gone.
bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  // Adds 1 for a regular file and 0 for anything else. Subfolders are not entered, and a missing
  // folder throws.
  for (auto& e : fs::directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

Reply rejected(const char* code) {
  return Reply::reject(code);
}

// A stand-in engine: answers "done" at once, hangs on a text starting "slow",
// and ends its output midway through a text starting "vanish" (both leave a
// partial file behind); "broken" and "refuse" answer error events. It notes its pid and every
// request line in its folder.
fs::path scripted_engine(const fs::path& folder) {
  // The relative engine.pid and requests.log land in the working folder, which the tests find to
  // be the pack's folder. The log is appended to by every engine started there, so a test that
  // compares it must remove it first. The slow case uses exec so that sleep takes over the shell's
  // pid: killing the noted pid then ends the sleep itself and leaves no child behind.
  return stand_in(folder, "engine.sh", R"sh(echo $$ > engine.pid
while IFS= read -r line; do
  printf '%s\n' "$line" >> requests.log
  out=$(printf '%s\n' "$line" | sed 's/.*"output":"\([^"]*\)".*/\1/')
  case "$line" in
    *'"text":"slow'*) printf 'RIFF' > "$out"; echo '{"event":"progress","value":0.5}'; exec sleep 60;;
    *'"text":"broken'*) echo '{"event":"error","code":"engine"}'; continue;;
    *'"text":"refuse'*) echo '{"event":"error","code":3}'; continue;;
    *'"text":"vanish'*) printf 'RIFF' > "$out"; echo '{"event":"progress","value":0.1}'; exit 0;;
  esac
  echo "loading, not an event"
  printf 'RIFF' > "$out"
  echo '{"event":"done","durationMs":5,"peaks":[0.5]}'
done
)sh");
}

// A file that is missing or cannot be read comes back as empty text, which lets callers poll for a
// file that has yet to appear.
std::string read_text(const fs::path& p) {
  auto s = storage::read_file(p.string());
  return s ? *s : std::string();
}

pid_t read_pid(const fs::path& file) {
  std::string text;
  // The final newline shows that echo has written the whole number; without that check a
  // half-written pid could be parsed. If it does not appear in time the result is -1, which
  // callers must test before using it as a pid.
  if (!eventually([&] { return !(text = read_text(file)).empty() && text.back() == '\n'; }))
    return -1;
  return std::stoi(text);
}

}  // namespace

TEST(Speak, RecordsSpeechInTheLibraryWithProgress) {
  SpeechApp s;
  auto r = s.call("speak", speak_args("tone-a", "en-0", "Hello there, this is a test."));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto result = Json::parse(r.text);
  // Checked on the raw text because the parsed object sorts its keys and no longer shows which one
  // was sent first.
  EXPECT_EQ(r.text.rfind("{\"id\":", 0), 0u);
  EXPECT_GT(result["durationMs"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(result["peaks"].empty());
  EXPECT_FALSE(s.shell->events_named("voice://progress").empty());
  // One finished recording announces exactly one library change, however many progress events came
  // before it.
  EXPECT_EQ(s.shell->events_named("library://changed").size(), 1u);

  auto listed = Json::parse(s.call("list_recordings").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], result["id"]);
  EXPECT_EQ(listed[0]["kind"], "voice");
  EXPECT_EQ(listed[0]["cloned"], false);
  auto wav = s.call("read_recording", Json{{"id", result["id"]}}.dump());
  ASSERT_EQ(wav.kind, Reply::Kind::bytes) << wav.text;
  expect_speech_wav(std::string(wav.bytes.begin(), wav.bytes.end()),
                    result["durationMs"].get<std::uint64_t>());
}

TEST(Speak, TheJobRunsOutsideTheBridgeToo) {
  SpeechApp s;
  voice::SpeechRequest request{
      "Spoken for an assistant.", "tone-b", "en-1", 1.0f, false, 1.0f, 0, 0};
  auto models = s.app.state<ModelManager>();
  // Calls the job directly, without the bridge's argument parsing and replies, but with the same
  // engine, takes and clones that the app uses. The recording must therefore show up in the
  // bridge's own list below.
  auto job = voice::speak_job(*s.engine, *models, *s.takes, *s.clones, request, s.app);
  auto result = run_task(s.rt, std::move(job), std::chrono::seconds(20));
  ASSERT_TRUE(result) << voice::error_name(result.error());
  EXPECT_GT(result->durationMs, 0u);
  auto listed = Json::parse(s.call("list_recordings").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"].get<std::uint64_t>(), result->id);
  EXPECT_EQ(listed[0]["title"], "Spoken for an assistant.");
}

TEST(Speak, PreviewStaysATakeAndReplacesThePreviousOne) {
  SpeechApp s;
  auto first = s.call("speak", speak_args("tone-a", "en-1", "First preview.", true));
  ASSERT_EQ(first.kind, Reply::Kind::json) << first.text;
  auto one = Json::parse(first.text);
  auto take = s.call("read_take", Json{{"id", one["id"]}}.dump());
  ASSERT_EQ(take.kind, Reply::Kind::bytes) << take.text;
  expect_speech_wav(std::string(take.bytes.begin(), take.bytes.end()),
                    one["durationMs"].get<std::uint64_t>());

  auto second = Json::parse(s.call("speak", speak_args("tone-a", "en-1", "Second.", true)).text);
  // Take ids go up by one per take, so the replaced preview's id is not used again and reading it
  // is a rejection, not the newer sound.
  EXPECT_EQ(second["id"].get<std::uint64_t>(), one["id"].get<std::uint64_t>() + 1);
  EXPECT_FALSE(fs::exists(takes::take_file_name(*s.takes, one["id"])));
  EXPECT_TRUE(fs::exists(takes::take_file_name(*s.takes, second["id"])));
  EXPECT_EQ(s.call("read_take", Json{{"id", one["id"]}}.dump()).kind, Reply::Kind::rejection);
  // A preview is neither stored in the library nor announced as a change to it.
  EXPECT_EQ(Json::parse(s.call("list_recordings").text).size(), 0u);
  EXPECT_TRUE(s.shell->events_named("library://changed").empty());
}

TEST(Speak, OneEngineServesAPackFolderAndIsReplacedForAnother) {
  SpeechApp s;
  ASSERT_EQ(s.call("speak", speak_args("tone-a", "en-0", "One.", true)).kind, Reply::Kind::json);
  pid_t first = s.engine_pid();
  ASSERT_GT(first, 0);
  // Another voice in another language of the same pack.
  ASSERT_EQ(s.call("speak", speak_args("tone-a", "ar-1", "Two.", true)).kind, Reply::Kind::json);
  // The same pid means the same process served both requests: voice and language travel with each
  // request, and only the pack folder decides which engine is needed.
  EXPECT_EQ(s.engine_pid(), first);
  // The engine's own refusals keep it: nothing to say, a speaker the model lacks.
  EXPECT_EQ(s.call("speak", speak_args("tone-a", "en-0", "")), rejected("noSpeech"));
  EXPECT_EQ(s.call("speak", speak_args("tone-a", "en-2", "Third voice.")), rejected("request"));
  EXPECT_EQ(s.engine_pid(), first);
  EXPECT_EQ(files_in(s.takes->folder), 1u);  // the last preview only

  ASSERT_EQ(s.call("speak", speak_args("tone-b", "en-0", "Other pack.", true)).kind,
            Reply::Kind::json);
  pid_t second = s.engine_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Checked without waiting: the old engine must be ended and reaped by the time the other pack's
  // reply has arrived.
  EXPECT_TRUE(gone(first));
}

TEST(Speak, AnEngineKilledBetweenRequestsIsReplaced) {
  SpeechApp s;
  ASSERT_EQ(s.call("speak", speak_args("tone-a", "en-0", "Before.", true)).kind, Reply::Kind::json);
  pid_t first = s.engine_pid();
  ASSERT_GT(first, 0);
  // Killed from outside, so the app still holds a process it believes to be running and has to
  // find out at the next request.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Dead before the next request, however long a busy machine takes to end it.
  ASSERT_TRUE(larkostra::testing::process_gone(first));
  auto r = s.call("speak", speak_args("tone-a", "en-0", "After.", true));
  EXPECT_EQ(r.kind, Reply::Kind::json) << r.text;
  pid_t second = s.engine_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(gone(first));  // reaped, not left a zombie
}

TEST(Speak, SpeaksWithAClonedVoiceAndMarksTheRecording) {
  SpeechApp s;
  clones::ClonedVoice c;
  c.id = "1700000000001";
  c.name = "My voice";
  c.consent = "own";
  // A cloned voice is an entry in the store plus an audio file beside it. Both are needed to
  // speak, and the two rejections below take away one each: an id with no entry, then an entry
  // whose audio is gone.
  ASSERT_TRUE(clones::save_clones(s.clones->folder, {c}));
  fs::copy_file(SpeechPacks::models() / "clone" / "reference.wav",
                clones::clone_audio_path(s.clones->folder, "1700000000001"));

  auto r = s.call("speak", speak_args("clone", "1700000000001", "Hello there."));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto listed = Json::parse(s.call("list_recordings").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["cloned"], true);
  EXPECT_EQ(s.call("speak", speak_args("clone", "1700000000002", "Hello.")), rejected("reference"));
  fs::remove(clones::clone_audio_path(s.clones->folder, "1700000000001"));
  EXPECT_EQ(s.call("speak", speak_args("clone", "1700000000001", "Hello.")), rejected("reference"));
}

TEST(Speak, RefusesBadRequestsBeforeTheEngine) {
  SpeechApp s;
  std::string three_byte;
  // U+0915 takes three bytes in UTF-8, so this is 10000 characters in 30000 bytes. The case below
  // expects notInstalled; a limit counted in bytes would answer tooLong.
  for (int i = 0; i < 10000; ++i) three_byte += "\u0915";
  // Changes one field of a request that is otherwise valid, so a rejection can only come from that
  // field.
  auto with = [](const char* key, Json value) {
    auto args = Json::parse(speak_args("tone-a", "en-0", "Hi"));
    args["request"][key] = std::move(value);
    return args.dump();
  };
  const struct {
    std::string args;
    const char* code;
  } cases[] = {
      {speak_args("nope", "en-0", "Hi"), "request"},
      {speak_args("tune", "en-0", "Hi"), "request"},  // a music pack has no voices
      {speak_args("tone-a", "EN-0", "Hi"), "request"},
      {speak_args("tone-a", "fr-0", "Hi"), "request"},
      {with("speed", 1.51), "request"},
      {with("speed", 0.49), "request"},
      {with("pause", 0.99), "request"},
      {with("pause", 5.01), "request"},
      {with("threads", 65), "request"},
      {with("steps", 33), "request"},
      {speak_args("tone-a", "en-0", std::string(10001, 'a')), "tooLong"},
      // Characters count, not bytes; an uninstalled pack is refused under the lock.
      {speak_args("kit", "en-us-1", three_byte), "notInstalled"},
      {speak_args("talk", "af_heart", "Hi"), "notInstalled"},
  };
  // The arguments shown on failure are cut to 120 bytes, as some cases carry thousands of
  // characters of text.
  for (const auto& c : cases)
    EXPECT_EQ(s.call("speak", c.args), rejected(c.code)) << c.args.substr(0, 120);
  // Limits themselves are accepted.
  auto edge = Json::parse(speak_args("kit", "en-us-1", std::string(10000, 'a')));
  // Each value sits exactly on its upper limit. The pack is not installed, so getting notInstalled
  // instead of request or tooLong proves that every limit check let the request through.
  edge["request"]["speed"] = 1.5;
  edge["request"]["pause"] = 5;
  edge["request"]["threads"] = 64;
  edge["request"]["steps"] = 32;
  EXPECT_EQ(s.call("speak", edge.dump()), rejected("notInstalled"));
  // A pid of -1 stands for no engine process; together with the empty takes folder it shows that
  // the refusals came before any work was begun.
  EXPECT_EQ(s.engine_pid(), -1);  // never started
  EXPECT_EQ(files_in(s.takes->folder), 0u);

  // A value of the wrong type fails while the arguments are decoded, earlier than the range
  // checks, and is answered with a full message instead of a short code.
  auto bad = s.call("speak", with("threads", 2.5));
  EXPECT_EQ(bad, Reply::reject("invalid args `request` for command `speak`: invalid type: floating "
                               "point `2.5`, expected u32"));
}

TEST(Speak, AnEngineThatEndsItsOutputMidRequestFailsAndLeavesNoFile) {
  TempDir scripts;
  SpeechApp s(scripted_engine(scripts.path));
  auto r = s.call("speak", speak_args("tone-a", "en-0", "vanish now"));
  // The script leaves with status 0 here, so the failure is recognised by the output ending
  // without a done or error event, not by the exit status.
  EXPECT_EQ(r, rejected("engine"));
  // The script had already written four bytes to the output path; the failed job has to remove
  // them.
  EXPECT_EQ(files_in(s.takes->folder), 0u);
  EXPECT_EQ(s.engine_pid(), -1);
  // A plain text line before the events is skipped.
  EXPECT_EQ(s.call("speak", speak_args("tone-a", "en-0", "fine", true)).kind, Reply::Kind::json);
}

TEST(Speak, TheEngineGetsTheVoiceThePreviewCutAndTheTakePath) {
  TempDir scripts;
  SpeechApp s(scripted_engine(scripts.path));
  clones::ClonedVoice c;
  c.id = "1700000000009";
  c.name = "Me";
  c.consent = "own";
  ASSERT_TRUE(clones::save_clones(s.clones->folder, {c}));
  auto ref = clones::clone_audio_path(s.clones->folder, c.id);
  fs::copy_file(SpeechPacks::models() / "clone" / "reference.wav", ref);
  // The generated packs are shared by the tests of this program and the script appends to its log,
  // so lines from an earlier test would break the exact comparison below.
  for (auto pack : {"tone-a", "clone"}) fs::remove(SpeechPacks::models() / pack / "requests.log");

  // The preview must drop the leading spaces and the long run after the first sentence, leaving
  // only "First sentence." for the engine.
  std::string text = "  First sentence. " + std::string(200, 'x');
  auto args = Json::parse(speak_args("tone-a", "ar-1", text, true));
  // 0.75 and 2 have exact binary forms, so they print without rounding digits. The whole number 2
  // reaches the engine as 2.0 because pause is carried as a floating-point value.
  args["request"]["speed"] = 0.75;
  args["request"]["pause"] = 2;
  args["request"]["threads"] = 3;
  args["request"]["steps"] = 7;
  auto r = s.call("speak", args.dump());
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto n = Json::parse(r.text)["id"].get<std::uint64_t>();
  // Compared as text, not as parsed JSON, which also fixes the key order, the number format and
  // the single line per request. The voice ar-1 is split into language ar and speaker 1, and the
  // path is dumped as JSON so that it is quoted and escaped the same way.
  EXPECT_EQ(
      read_text(SpeechPacks::models() / "tone-a" / "requests.log"),
      R"({"family":"supertonic","model":"","text":"First sentence.","language":"ar","speaker":1,"speed":0.75,"pause":2.0,"threads":3,"steps":7,"reference":null,"output":)" +
          Json(takes::take_file_name(*s.takes, n)).dump() + "}\n");

  r = s.call("speak", speak_args("clone", c.id, "Hi", true));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  // Parsing the whole file also proves that there was one request, since a second line after the
  // object would make the parse throw.
  auto line = Json::parse(read_text(SpeechPacks::models() / "clone" / "requests.log"));
  EXPECT_EQ(line["family"], "pocket");
  EXPECT_EQ(line["language"], "en-us");
  EXPECT_EQ(line["speaker"], 0);
  EXPECT_EQ(line["reference"], ref);
}

TEST(Speak, EngineFailuresKillTheEngineWhileItsRefusalsKeepIt) {
  TempDir scripts;
  {
    // A program that cannot be started gives the same engine code as one that breaks, and leaves
    // neither a process nor a take file.
    SpeechApp missing("/nonexistent/larkostra-voice");
    EXPECT_EQ(missing.call("speak", speak_args("tone-a", "en-0", "Hi")), rejected("engine"));
    EXPECT_EQ(missing.engine_pid(), -1);
    EXPECT_EQ(files_in(missing.takes->folder), 0u);
  }
  SpeechApp s(scripted_engine(scripts.path));
  // The script's error event carries the number 3 instead of a text code. That is answered as
  // model and counts as a refusal, so the process must survive it.
  EXPECT_EQ(s.call("speak", speak_args("tone-a", "en-0", "refuse")), rejected("model"));
  pid_t pid = s.engine_pid();
  EXPECT_GT(pid, 0);
  // The script goes on reading after this error, so the missing pid below is the app's doing and
  // not the script ending by itself.
  EXPECT_EQ(s.call("speak", speak_args("tone-a", "en-0", "broken")), rejected("engine"));
  EXPECT_EQ(s.engine_pid(), -1);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(files_in(s.takes->folder), 0u);
}

TEST(Speak, OneCancelEndsTheRunningJobAndEveryJobWaiting) {
  TempDir scripts;
  SpeechApp s(scripted_engine(scripts.path));
  auto pid_file = SpeechPacks::models() / "tone-a" / "engine.pid";
  // The pack folder outlives each test, so a pid file left by an earlier engine could be read in
  // place of this one's.
  fs::remove(pid_file);
  auto running = s.start("speak", speak_args("tone-a", "en-0", "slow one"));
  // Progress shows that the first job has the engine, so the second one can only queue behind it.
  // The script writes its partial file before that event, which gives the cancel something to
  // clean up.
  ASSERT_TRUE(eventually([&] { return !s.shell->events_named("voice://progress").empty(); }));
  auto waiting = s.start("speak", speak_args("tone-a", "en-1", "slow two"));
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);

  // The other engine's cancel leaves speech alone.
  EXPECT_EQ(s.call("cancel_music"), Reply::null());
  // Still unfinished after 200 ms, so the cancel meant for music did not reach this job.
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);

  EXPECT_EQ(s.call("cancel_speech"), Reply::null());
  // Waits with a limit before get, which would otherwise block for good if a cancel were lost.
  ASSERT_EQ(running.wait_for(hang_guard), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(hang_guard), std::future_status::ready);
  EXPECT_EQ(running.get(), rejected("cancelled"));
  EXPECT_EQ(waiting.get(), rejected("cancelled"));
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(s.engine_pid(), -1);
  EXPECT_EQ(files_in(s.takes->folder), 0u);

  // A cancel with no job running is lost: the next job runs normally.
  EXPECT_EQ(s.call("cancel_speech"), Reply::null());
  EXPECT_EQ(s.call("speak", speak_args("tone-a", "en-0", "after", true)).kind, Reply::Kind::json);
}

TEST(Speak, StopCancelsAndKeepsTheEngineStoppedUntilReleased) {
  TempDir scripts;
  SpeechApp s(scripted_engine(scripts.path));
  auto running = s.start("speak", speak_args("tone-a", "en-0", "slow"));
  ASSERT_TRUE(eventually([&] { return !s.shell->events_named("voice://progress").empty(); }));
  // The result of stop holds the engine's lock. While it is kept, no job can start a new process,
  // which is why the next request below only waits.
  auto held = run_task(s.rt, s.engine->stop());
  EXPECT_FALSE(held->running);
  EXPECT_EQ(running.get(), rejected("cancelled"));
  auto next = s.start("speak", speak_args("tone-a", "en-0", "quick", true));
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
  // Assigning an empty value releases the lock, and the queued job may start an engine of its own.
  held = {};
  ASSERT_EQ(next.wait_for(hang_guard), std::future_status::ready);
  EXPECT_EQ(next.get().kind, Reply::Kind::json);
}

TEST(Speak, TheEngineStopsAfterItsIdleTimeCountedFromTheLastRequest) {
  TempDir scripts;
  TestClock clock;
  // The idle time is one second on a clock that moves only when the test advances it, so real
  // delays cannot end the engine early.
  SpeechApp s(scripted_engine(scripts.path), 1s, clock.wait());
  ASSERT_EQ(s.call("speak", speak_args("tone-a", "en-0", "one", true)).kind, Reply::Kind::json);
  pid_t pid = s.engine_pid();
  ASSERT_GT(pid, 0);
  // The idle wait begins some time after the reply. Advancing before it is registered would start
  // its second at the later time and shift every step below.
  ASSERT_TRUE(eventually([&] { return clock.waiting() == 1; }));
  clock.advance(500ms);
  ASSERT_EQ(s.call("speak", speak_args("tone-a", "en-0", "two", true)).kind, Reply::Kind::json);
  ASSERT_TRUE(eventually([&] { return clock.waiting() == 2; }));
  // The first request's idle time is over; the second one's is not. The
  // first check queues behind the lock held here, so it has run before the
  // engine is looked at.
  {
    auto held = run_task(s.rt, s.engine->process()->lock());
    // The clock goes from 500 to 1200 ms. The first request's wait was due at 1000 and ends; the
    // second's is due at 1500 and goes on.
    clock.advance(700ms);
    ASSERT_TRUE(eventually([&] { return s.engine->process()->waiting() == 1; }));
  }
  EXPECT_EQ(s.engine_pid(), pid);
  // Reaches 1500 ms, exactly one second after the second request, so now the engine may stop.
  clock.advance(300ms);
  EXPECT_TRUE(eventually([&] { return s.engine_pid() == -1; }));
  EXPECT_TRUE(gone(pid));
}

TEST(SmallCommands, ListVoicesCoversEveryCatalogPackAndSurvivesADamagedCloneStore) {
  SpeechApp s;
  auto count_by_model = [](const Json& list) {
    std::map<std::string, int> n;
    for (auto& v : list) ++n[v["model"].get<std::string>()];
    return n;
  };
  auto plain_text = s.call("list_voices").text;
  EXPECT_EQ(
      plain_text.rfind(R"([{"id":"en-0","model":"tone-a","name":"Female 1","language":"en"},)", 0),
      0u);
  auto plain = Json::parse(plain_text);
  // Counts per pack, 79 voices in all; the clone pack is absent because no cloned voice has been
  // saved yet.
  EXPECT_EQ(count_by_model(plain),
            (std::map<std::string, int>{{"tone-a", 20}, {"tone-b", 10}, {"talk", 41}, {"kit", 8}}));

  clones::ClonedVoice c;
  c.id = "1700000000001";
  c.name = "Me";
  c.consent = "own";
  ASSERT_TRUE(clones::save_clones(s.clones->folder, {c}));
  auto with_clone = Json::parse(s.call("list_voices").text);
  ASSERT_EQ(with_clone.size(), plain.size() + 1);
  // Index 30 follows the 20 and 10 voices of the two tone packs, so a cloned voice takes its place
  // within the list and is not simply added at the end.
  EXPECT_EQ(
      with_clone[30],
      Json::parse(R"({"id":"1700000000001","model":"clone","name":"Me","language":"en-us"})"));

  // The temporary stream is closed at the end of this statement, so the damaged text is on disk
  // before the next command reads it.
  std::ofstream(clones::clones_json_path(s.clones->folder), std::ios::trunc) << "{broken";
  auto r = s.call("list_voices");
  ASSERT_EQ(r.kind, Reply::Kind::json);
  // An unreadable store costs only the cloned voices: the reply is the plain list from before, not
  // an error.
  EXPECT_EQ(Json::parse(r.text), plain);

  auto models = s.call("list_models");
  // Where a pack is fetched from and which files it has are left out of the list that the page
  // receives.
  EXPECT_EQ(models.text.find("\"sources\""), std::string::npos);
  EXPECT_EQ(models.text.find("\"files\""), std::string::npos);
}

TEST(SmallCommands, AssistantCommandKeepsAnAwkwardPathIntactThroughTheShell) {
  TempDir d;
  auto out = d.path / "args.txt";
  // A stub assistant program that writes each argument on its own line.
  stand_in(d.path / "bin", "claude",
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ARGS_OUT\"\n");
  const std::string paths[] = {
      "/opt/My Apps/it's \"here\" $HOME `id`/larkostra",
      "/plain/larkostra",
      "/a'b''c/$(echo no)/\\n/larkostra",
  };
  for (const auto& path : paths) {
    auto text = bridge::assistant_command_text(fs::path(path));
    ASSERT_TRUE(text);
    // The stub's folder comes first in PATH, so the command finds it before any installed program
    // of that name. The command text is added unquoted, for sh to parse just as it would when
    // pasted into a terminal.
    std::string script = "PATH='" + (d.path / "bin").string() + "':/usr/bin:/bin ARGS_OUT='" +
                         out.string() + "'; export PATH ARGS_OUT; " + *text;
    // Without this, a command that wrote nothing could pass on the output of the path before it.
    fs::remove(out);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the test program's own
      // exit handlers, and 127 makes the status check below fail.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0) << *text;
    // The path has to arrive as one argument on one line. A space that split it, or a $HOME,
    // backquote or $(echo no) that the shell expanded, would change this text.
    EXPECT_EQ(read_text(out), "mcp\nadd\n--scope\nuser\nlarkostra\n" + path + "\nmcp\n") << *text;
  }
}
