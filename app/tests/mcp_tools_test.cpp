// The assistant tools through the server: model choice, defaults laid over the
// arguments, outcome texts, the two listing tools, cancelling and the end of
// input during a call. The jobs are stand-ins that record what they are given.
#include "json/write.h"
#include "library/store.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"
#include "mix/commands.h"
#include "models/manager.h"
#include "models/manifest.h"
#include "music/commands.h"
#include "music/engine.h"
#include "recordings_fixtures.h"
#include "runtime/child.h"
#include "runtime/timer.h"
#include "support/mcp_session.h"
#include "support/test_clock.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace larkostra;
using namespace std::chrono_literals;
using namespace larkostra::testing;
using mcp::Json;

namespace {

// Two speech packs with voices, the cloning pack, and two music packs, each
// with one four-byte file.
std::string pack_json(const std::string& id, const std::string& kind, const std::string& section) {
  // All three arguments are pasted in unescaped, so they must hold no quotes or backslashes of
  // their own, except `section`, which has to be one whole JSON member without a comma on either
  // side. The size of 4 matches the four bytes that `install` writes, and `sha256` is null, so the
  // file needs no particular digest.
  return R"({"id":")" + id + R"(","kind":")" + kind +
         R"(","name":"N","author":"A","released":"2026-01-01","licence":"MIT","restricted":false,)"
         R"("pageUrl":"","parameters":"1M","precision":"fp32","languages":["en-us"],"recommendedMemory":1,)" +
         section + R"(,"sources":[],"files":[{"path":"model.onnx","size":4,"sha256":null}]})";
}
std::string voice_section(const std::string& family) {
  // The file named here has to be the one `pack_json` lists and `install` writes.
  return R"("voice":{"family":")" + family + R"(","file":"model.onnx"})";
}
const std::string kMusicSection =
    R"("music":{"lm":"lm.gguf","dit":"dit.gguf","steps":8,"guidance":false,"graphicsMemory":1})";

// Puts a small catalog in place of the usual one, for the whole process. The order of the packs is
// part of what the tests check: with no preference set, tiny-kokoro is chosen before tiny-kitten
// and tiny-music-a before tiny-music-b, whatever order they were installed in.
void use_test_catalog() {
  // A local static is initialised once even if several tests ask for it. If the lambda throws, the
  // static stays uninitialised and the next caller tries again.
  static const bool done = [] {
    std::string text = R"({"packs":[)" +
                       pack_json("tiny-kokoro", "voice", voice_section("kokoro")) + "," +
                       pack_json("tiny-pocket", "voice", voice_section("pocket")) + "," +
                       pack_json("tiny-kitten", "voice", voice_section("kitten")) + "," +
                       pack_json("tiny-music-a", "music", kMusicSection) + "," +
                       pack_json("tiny-music-b", "music", kMusicSection) + "]}";
    // The process id keeps test processes that run at the same time from writing over each other's
    // catalog.
    auto path = std::filesystem::temp_directory_path() /
                ("larkostra-mcp-catalog-" + std::to_string(getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read on the next line.
    std::ofstream(path) << text;
    auto e = use_catalog_file(path.string());
    // Removed before the result is looked at, so a refused catalog leaves no file behind either.
    std::filesystem::remove(path);
    if (!e) throw std::runtime_error(e.error());
    return true;
  }();
  (void)done;
}

// Puts a pack on disk under the session's data directory without telling the app. It needs a live
// session for the path, so tests call it after building the session and before sending the call
// that should find the pack.
void install(McpSession& s, const std::string& id) {
  auto dir = s.data_dir() / "models" / id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "model.onnx") << "onnx";
}

// Names the preferred packs. A test that cares about only one of the two passes an empty string
// for the other, and the names are pasted in unescaped.
void write_prefs(McpSession& s, const std::string& voice, const std::string& music) {
  std::ofstream(s.data_dir() / "preferences.json") << R"({"advanced":false,"voiceModel":")" +
                                                          voice + R"(","musicModel":")" + music +
                                                          R"(","favourites":[]})";
}

// What the stand-in jobs saw and answer.
struct Recorder {
  // Guards `requests` and `progress`, which are written on the server's side and read by the test.
  // `answer` is not guarded: it has to be set before the call that uses it is sent.
  std::mutex mu;
  std::vector<std::string> requests;  // compact request texts, in call order
  // Raised after `requests` and `progress` have been filled, so a test that sees it change can
  // rely on both being there. Being atomic, it can be polled without the lock.
  std::atomic<int> started{0};
  // Left empty, the job fails with the code "engine", which many tests use as the sign that the
  // job did run.
  std::function<runtime::Task<mcp::JobOutcome>(App&, Json, runtime::CancelReceiver)> answer;
  mcp::JobProgress progress;  // the last call's progress sink
};

mcp::Jobs recording_jobs(std::shared_ptr<Recorder> rec) {
  // Starts from the real jobs and replaces just the members set below. Each lambda shares
  // ownership of the recorder, so the recorder lasts as long as the jobs do.
  mcp::Jobs jobs = mcp::default_jobs();
  // The first voice of a pack is the one the speech tool falls back on, hence "af_a" for
  // tiny-kokoro and "k1" for tiny-kitten in the expected requests. Other packs have no voices
  // here, which gives an empty `voice` when a music pack is named.
  jobs.voices_of_pack = [](const Pack& p) {
    std::vector<mcp::ToolVoice> v;
    if (p.id == "tiny-kokoro") {
      v.push_back({"af_a", p.id, "Alpha", "en-us"});
      v.push_back({"bf_b", p.id, "Beta", "en-gb"});
    } else if (p.id == "tiny-kitten") {
      v.push_back({"k1", p.id, "Kit", "en-us"});
    }
    return v;
  };
  // The request, receiver and sink are taken by value, so they live in the coroutine's frame
  // across its suspensions. The captured `rec` does not: it stays in the closure, which must
  // outlive the running call.
  auto entry = [rec](App& app, Json request, runtime::CancelReceiver rx,
                     mcp::JobProgress progress) -> runtime::Task<mcp::JobOutcome> {
    {
      // The inner block drops the lock before the `co_await` below. Held across it, the mutex
      // could be unlocked on another thread, and an answer that calls `progress_sink` would
      // deadlock.
      std::lock_guard lk(rec->mu);
      rec->requests.push_back(json_text::compact(request));
      rec->progress = std::move(progress);
    }
    ++rec->started;
    if (rec->answer) {
      auto t = rec->answer(app, std::move(request), rx);
      co_return co_await std::move(t);
    }
    co_return mcp::JobFailed{"engine"};
  };
  // One entry serves all three tools, so the recorder tells which job ran only through the shape
  // of the request.
  jobs.speak = entry;
  jobs.compose = entry;
  jobs.mix = entry;
  return jobs;
}

// A recording stored in the session's library; its id.
std::uint64_t store_recording(McpSession& s, const std::string& title, library::RecordingKind kind,
                              std::uint64_t duration_ms = 1000) {
  // The title becomes part of the file name, so it has to be usable there, and different titles
  // give different files.
  auto take = (s.root() / ("take-" + title + ".wav")).string();
  // Four samples are enough, since the duration is passed to the library as a number of its own
  // and need not fit the audio: one test stores 61234 ms with this same take.
  fixtures::spit(take, fixtures::mono_wav({1, 2, 3, 4}));
  auto r = library::store_take(take, title, kind, false, duration_ms, {0.5f},
                               *s.app().state<library::Library>());
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed store ends the
  // test by an exception.
  if (!r) throw std::runtime_error("store_take failed");
  return r->id;
}

}  // namespace

TEST(McpTools, SpeechPicksItsPackAndLaysArgumentsOverTheDefaults) {
  use_test_catalog();
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::string preferred;
    std::string args;
    std::string request;  // what the speech job receives; empty when it must not run
    std::string text;     // the failure text when the job does not run
  };
  // The defaults are pause 1, preview false, speed 1, steps 0 and threads 0, and the expected text
  // has its keys in ascending order. In the null speed case the call sends pause 4, threads 9,
  // preview true and a colour: all four are dropped, the null counts as absent so speed stays 1,
  // and only `text` and `voice` are laid over. A value of the wrong type is not dropped: "fast"
  // and 5 go through unchanged for the job's own reader to judge.
  const std::vector<Case> cases = {
      {"nothing installed",
       {},
       "",
       R"({"text":"Hi"})",
       "",
       "Download a model in Larkostra first. (notInstalled)"},
      {"only the cloning pack installed",
       {"tiny-pocket"},
       "",
       R"({"text":"Hi"})",
       "",
       "Download a model in Larkostra first. (notInstalled)"},
      {"first installed in catalog order",
       {"tiny-kitten", "tiny-kokoro"},
       "",
       R"({"text":"Hi"})",
       R"({"model":"tiny-kokoro","pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":"af_a"})",
       ""},
      {"preferred pack",
       {"tiny-kitten", "tiny-kokoro"},
       "tiny-kitten",
       R"({"text":"Hi"})",
       R"({"model":"tiny-kitten","pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":"k1"})",
       ""},
      {"preferred cloning pack falls back",
       {"tiny-pocket", "tiny-kitten"},
       "tiny-pocket",
       R"({"text":"Hi"})",
       R"({"model":"tiny-kitten","pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":"k1"})",
       ""},
      {"preferred pack not installed",
       {"tiny-kitten"},
       "tiny-kokoro",
       R"({"text":"Hi"})",
       R"({"model":"tiny-kitten","pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":"k1"})",
       ""},
      {"null speed, unlisted members and preview are dropped",
       {"tiny-kokoro"},
       "",
       R"({"text":"Hi","speed":null,"preview":true,"pause":4,"threads":9,"colour":"red","voice":"bf_b"})",
       R"({"model":"tiny-kokoro","pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":"bf_b"})",
       ""},
      {"wrong types reach the reader as they are",
       {"tiny-kokoro"},
       "",
       R"({"text":5,"speed":"fast"})",
       R"({"model":"tiny-kokoro","pause":1,"preview":false,"speed":"fast","steps":0,"text":5,"threads":0,"voice":"af_a"})",
       ""},
      {"named model, even a music pack, is used as it is",
       {},
       "",
       R"({"text":"Hi","model":"tiny-music-a"})",
       R"({"model":"tiny-music-a","pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":""})",
       ""},
      {"named model that is not a string picks the pack, then is laid over",
       {"tiny-kitten"},
       "",
       R"({"text":"Hi","model":7})",
       R"({"model":7,"pause":1,"preview":false,"speed":1,"steps":0,"text":"Hi","threads":0,"voice":"k1"})",
       ""},
      {"named cloning pack",
       {"tiny-pocket"},
       "",
       R"({"text":"Hi","model":"tiny-pocket"})",
       "",
       "Check the arguments: one of them is not supported. (request)"},
      {"named unknown pack",
       {"tiny-kokoro"},
       "",
       R"({"text":"Hi","model":"Tiny-Kokoro"})",
       "",
       "Check the arguments: one of them is not supported. (request)"},
  };
  // Each case gets its own recorder and session, so packs and preferences of one case cannot
  // change the choice made in the next.
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    McpSession s(recording_jobs(rec));
    for (const auto& id : c.installed) install(s, id);
    // With no preferred pack the file is not written at all, so those cases also cover a session
    // without preferences.
    if (!c.preferred.empty()) write_prefs(s, c.preferred, "");
    CallReply r = call(s, "generate_speech", c.args);
    // True for every case, because a job that runs also fails, with "engine". The text and the
    // recorded requests are what tell a refusal from a run.
    EXPECT_TRUE(r.is_error) << c.name;
    std::lock_guard lk(rec->mu);
    if (c.request.empty()) {
      EXPECT_TRUE(rec->requests.empty()) << c.name;
      EXPECT_EQ(r.text, c.text) << c.name;
    } else {
      // Comparing the whole vector checks two things at once: the job ran exactly once, and with
      // exactly this text.
      EXPECT_EQ(rec->requests, std::vector<std::string>{c.request}) << c.name;
      EXPECT_EQ(r.text, "Generation failed. (engine)") << c.name;
    }
  }
}

TEST(McpTools, MusicSongAndMixRequestsAreBuiltFromTheirDefaults) {
  use_test_catalog();
  // Spliced in between `model` and `prompt`, where the ascending key order puts it. It is the same
  // in each music and song case, even the one whose call sends `options` itself.
  const std::string options =
      R"("options":{"cpuOnly":false,"creativity":0,"guidance":0,"seed":null,"steps":0})";
  struct Case {
    std::string name;
    std::string tool;
    std::string preferred_music;
    std::string args;
    std::string request;
  };
  // Music defaults to 30 seconds and a song to 0. Numbers keep the form they were sent in, so 30.0
  // stays 30.0. A song's lyrics and language appear twice, at the top as they came and inside
  // `song` as text: language 3 stays 3 at the top but becomes "" inside, and missing lyrics become
  // null there. For a mix, a null volume falls back to 0.5, while a missing `music` is left out
  // for the reader to refuse.
  const std::vector<Case> cases = {
      {"instrumental", "generate_music", "", R"({"prompt":"calm piano"})",
       R"({"bpm":0,"key":"","model":"tiny-music-a",)" + options +
           R"(,"prompt":"calm piano","seconds":30,"song":null})"},
      {"instrumental with every argument and unlisted ones", "generate_music", "tiny-music-b",
       R"({"prompt":"p","seconds":30.0,"bpm":90,"key":"C major","model":"x","song":{"lyrics":"a"},"options":{}})",
       R"({"bpm":90,"key":"C major","model":"tiny-music-b",)" + options +
           R"(,"prompt":"p","seconds":30.0,"song":null})"},
      {"song fitted to its lyrics", "generate_song", "",
       R"({"prompt":"p","lyrics":"[Verse]\nla","language":"fr"})",
       R"({"bpm":0,"key":"","language":"fr","lyrics":"[Verse]\nla","model":"tiny-music-a",)" +
           options +
           R"(,"prompt":"p","seconds":0,"song":{"language":"fr","lyrics":"[Verse]\nla"}})"},
      {"song language of another type, no lyrics", "generate_song", "",
       R"({"prompt":"p","language":3,"seconds":10})",
       R"({"bpm":0,"key":"","language":3,"model":"tiny-music-a",)" + options +
           R"(,"prompt":"p","seconds":10,"song":{"language":"","lyrics":null}})"},
      {"mix defaults", "create_mix", "", R"({"voice":1,"music":2})",
       R"({"intro":2,"music":2,"outro":3,"voice":1,"volume":0.5})"},
      {"mix null volume and no music", "create_mix", "",
       R"({"voice":1,"volume":null,"outro":1.5,"gain":2})",
       R"({"intro":2,"outro":1.5,"voice":1,"volume":0.5})"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    McpSession s(recording_jobs(rec));
    // With both installed, tiny-music-a wins by catalog order unless the preferences name
    // tiny-music-b. The mix cases need neither pack.
    install(s, "tiny-music-a");
    install(s, "tiny-music-b");
    if (!c.preferred_music.empty()) write_prefs(s, "", c.preferred_music);
    CallReply r = call(s, c.tool, c.args);
    EXPECT_EQ(r.text, "Generation failed. (engine)") << c.name;
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->requests, std::vector<std::string>{c.request}) << c.name;
  }
}

TEST(McpTools, MusicWithoutAnInstalledPackIsNotInstalled) {
  use_test_catalog();
  for (std::string tool : {"generate_music", "generate_song"}) {
    auto rec = std::make_shared<Recorder>();
    McpSession s(recording_jobs(rec));
    // A speech pack is installed on purpose: it must not count as a pack for music.
    install(s, "tiny-kokoro");
    CallReply r = call(s, tool, R"({"prompt":"p","lyrics":"l"})");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Download a model in Larkostra first. (notInstalled)") << tool;
    // The refusal has to come from the tool itself, before the job is reached.
    EXPECT_EQ(rec->started, 0);
  }
}

TEST(McpTools, JobOutcomesBecomeRecordingDetailsOrFailureTexts) {
  use_test_catalog();
  struct Case {
    std::string name;
    // Takes the session because the stored recording has to be in the library of the very session
    // that answers the call.
    std::function<mcp::JobOutcome(McpSession&)> outcome;
    std::string text;  // with "$ID" and "$PATH" for the stored recording
    bool is_error;
  };
  // The second case names id 99 in a fresh library, so the job succeeds but its recording cannot
  // be found, and the reply turns into an error. A refusal by the reader keeps its own words after
  // "Check the arguments:", while a job failure goes through the table of failure texts.
  const std::vector<Case> cases = {
      {"stored recording",
       [](McpSession& s) {
         auto id = store_recording(s, "Mixed up", library::RecordingKind::mix, 61234);
         return mcp::JobOutcome{takes::GenerationResult{id, 61234, {0.25f}}};
       },
       R"({"durationMs":61234,"id":$ID,"path":"$PATH","title":"Mixed up"})", false},
      {"recording gone after the job",
       [](McpSession&) {
         return mcp::JobOutcome{takes::GenerationResult{99, 5, {}}};
       },
       "The recording was not found, or is of another kind. (missing)", true},
      {"reader refusal",
       [](McpSession&) { return mcp::JobOutcome{mcp::ArgumentsRefused{"missing field `music`"}}; },
       "Check the arguments: missing field `music`", true},
      {"job failure", [](McpSession&) { return mcp::JobOutcome{mcp::JobFailed{"mismatch"}}; },
       "Generation failed. (mismatch)", true},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    McpSession s(recording_jobs(rec));
    mcp::JobOutcome outcome = c.outcome(s);
    // The outcome is captured by value, and the closure stays in `rec->answer` for as long as the
    // call runs.
    rec->answer = [outcome](App&, Json, runtime::CancelReceiver) -> runtime::Task<mcp::JobOutcome> {
      co_return outcome;
    };
    // A mix is used for every case because it needs no installed pack to reach its job.
    CallReply r = call(s, "create_mix", R"({"voice":1,"music":2})");
    std::string want = c.text;
    // The id and the path are known only once the recording is stored, so they are filled in here.
    // For id 99 nothing is found and the text is compared as written, without placeholders.
    if (auto* g = std::get_if<takes::GenerationResult>(&outcome)) {
      auto found = library::find_entry(*s.app().state<library::Library>(), g->id);
      if (found) {
        want.replace(want.find("$ID"), 3, std::to_string(g->id));
        want.replace(want.find("$PATH"), 5, found->first);
      }
    }
    EXPECT_EQ(r.text, want) << c.name;
    EXPECT_EQ(r.is_error, c.is_error) << c.name;
  }
}

TEST(McpTools, FailureTextsNameTheMessageAndTheCode) {
  // Several codes share one message, for instance output, storage and diskFull, so the code in
  // brackets is what keeps them apart for the caller.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notInstalled", "Download a model in Larkostra first. (notInstalled)"},
      {"noSpeech", "The text has nothing to speak. (noSpeech)"},
      {"tooLong", "The text is too long. (tooLong)"},
      {"request", "Check the arguments: one of them is not supported. (request)"},
      {"cancelled", "Cancelled. (cancelled)"},
      {"missing", "The recording was not found, or is of another kind. (missing)"},
      {"output", "The recording could not be saved. (output)"},
      {"storage", "The recording could not be saved. (storage)"},
      {"diskFull", "The recording could not be saved. (diskFull)"},
      {"model", "Generation failed. (model)"},
      {"reference", "Generation failed. (reference)"},
      {"engine", "Generation failed. (engine)"},
      {"audio", "Generation failed. (audio)"},
      {"mismatch", "Generation failed. (mismatch)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(mcp::tool_error_text(code), text);
}

// The schema tells an assistant what the checks accept: every bound, length and
// language it lists is accepted by the request's check, one step past it is not.
TEST(McpTools, SchemaBoundsAreTheEdgesOfTheChecks) {
  use_test_catalog();
  Json list = mcp::mcp_tool_list();
  // Returns a copy of one tool's argument schema. An unknown tool is reported with ADD_FAILURE,
  // since ASSERT cannot leave a lambda that returns a value.
  auto properties = [&](std::string_view tool) {
    for (const Json& t : list)
      if (t["name"] == tool) return t["inputSchema"]["properties"];
    ADD_FAILURE() << tool;
    return Json::object();
  };
  for (const bool song : {false, true}) {
    const Json p = properties(song ? "generate_song" : "generate_music");
    music::MusicRequest base;
    base.model = "tiny-music-a";
    base.prompt = "warm lo-fi";
    base.seconds = 30;
    if (song) base.song = music::SongRequest{"la la la", ""};
    // The unchanged request must pass first. Otherwise the refusals below could come from some
    // other member and prove nothing about the bound being tried.
    ASSERT_TRUE(music::check_music_request(base)) << song;
    // Applies one change to a fresh copy of `base`, so no change carries over into the next check.
    auto accepted = [&](auto change) {
      music::MusicRequest r = base;
      change(r);
      return bool(music::check_music_request(r));
    };
    for (const char* name : {"seconds", "bpm"}) {
      const auto lo = p[name]["minimum"].get<std::uint32_t>();
      const auto hi = p[name]["maximum"].get<std::uint32_t>();
      // Returns a reference, so the same lambda serves both members and the callers can assign
      // through it. The name is wrapped in a `string_view` because comparing two `const char*`
      // would compare addresses.
      auto field = [name](music::MusicRequest& r) -> std::uint32_t& {
        return std::string_view(name) == "bpm" ? r.bpm : r.seconds;
      };
      EXPECT_TRUE(accepted([&](auto& r) { field(r) = lo; })) << name << song;
      EXPECT_TRUE(accepted([&](auto& r) { field(r) = hi; })) << name << song;
      // The fields are unsigned. If a minimum were 0, `lo - 1` would wrap round to 4294967295,
      // which lies past the maximum and so must be refused as well.
      EXPECT_FALSE(accepted([&](auto& r) { field(r) = lo - 1; })) << name << song;
      EXPECT_FALSE(accepted([&](auto& r) { field(r) = hi + 1; })) << name << song;
    }
    const auto prompt_max = p["prompt"]["maxLength"].get<std::size_t>();
    // Code points, not bytes.
    EXPECT_TRUE(accepted([&](auto& r) {
      // Each é takes two bytes in UTF-8, so this prompt is twice `prompt_max` bytes long. A check
      // that counted bytes would refuse it.
      r.prompt.clear();
      for (std::size_t i = 0; i < prompt_max; ++i) r.prompt += "\u00e9";
    }));
    EXPECT_FALSE(accepted([&](auto& r) { r.prompt = std::string(prompt_max + 1, 'a'); }));
    // Plain music has no `song` to change, so the lyrics and language checks are for the second
    // round only.
    if (!song) continue;
    const auto lyrics_max = p["lyrics"]["maxLength"].get<std::size_t>();
    EXPECT_TRUE(accepted([&](auto& r) { r.song->lyrics = std::string(lyrics_max, 'a'); }));
    EXPECT_FALSE(accepted([&](auto& r) { r.song->lyrics = std::string(lyrics_max + 1, 'a'); }));
    for (const Json& code : p["language"]["enum"])
      EXPECT_TRUE(accepted([&](auto& r) { r.song->language = code.get<std::string>(); })) << code;
    EXPECT_FALSE(accepted([&](auto& r) { r.song->language = "xx"; }));
  }

  const Json mix = properties("create_mix");
  for (const char* name : {"volume", "intro", "outro"}) {
    // Read as float, the type of the request's members, so that a bound such as 0.1 rounds the
    // same way here as in the field it is stored in.
    const float lo = mix[name]["minimum"].get<float>();
    const float hi = mix[name]["maximum"].get<float>();
    auto valid = [&](float v) {
      // Starts from levels that are valid together, then one of them is replaced, so a refusal can
      // come only from the member under test.
      mix::MixRequest r{1, 2, 0.5f, 2, 3};
      (std::string_view(name) == "volume"  ? r.volume
       : std::string_view(name) == "intro" ? r.intro
                                           : r.outro) = v;
      return mix::mix_levels_valid(r);
    };
    EXPECT_TRUE(valid(lo)) << name;
    EXPECT_TRUE(valid(hi)) << name;
    EXPECT_FALSE(valid(lo - 0.01f)) << name;
    EXPECT_FALSE(valid(hi + 0.01f)) << name;
  }
}

TEST(McpTools, ListVoicesFiltersInstalledPacksByExactLanguage) {
  use_test_catalog();
  const std::string alpha =
      R"({"id":"af_a","language":"en-us","model":"tiny-kokoro","name":"Alpha"})";
  const std::string beta =
      R"({"id":"bf_b","language":"en-gb","model":"tiny-kokoro","name":"Beta"})";
  const std::string kit = R"({"id":"k1","language":"en-us","model":"tiny-kitten","name":"Kit"})";
  // A string filter has to equal the voice's language exactly: "EN-US" differs in case and "en" is
  // only a prefix, so both give an empty list and not an error. A filter that is not a string,
  // such as 3 or null, is treated as no filter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "[" + alpha + "," + beta + "," + kit + "]"},
      {R"({"language":"en-us"})", "[" + alpha + "," + kit + "]"},
      {R"({"language":"EN-US"})", "[]"},
      {R"({"language":"en"})", "[]"},
      {R"({"language":3})", "[" + alpha + "," + beta + "," + kit + "]"},
      {R"({"language":null})", "[" + alpha + "," + beta + "," + kit + "]"},
  };
  auto rec = std::make_shared<Recorder>();
  McpSession s(recording_jobs(rec));
  // Installed with tiny-kitten first, yet the replies list tiny-kokoro's voices first, which shows
  // that the list follows the catalog.
  for (const char* id : {"tiny-kitten", "tiny-kokoro", "tiny-pocket", "tiny-music-a"})
    install(s, id);
  for (const auto& [args, want] : cases) {
    CallReply r = call(s, "list_voices", args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.text, want) << args;
  }
}

TEST(McpTools, ListRecordingsGivesTheFiftyNewestWithANullPathForAMissingFile) {
  use_test_catalog();
  McpSession s;
  EXPECT_EQ(call(s, "list_recordings", "{}").text, "[]");
  std::vector<std::uint64_t> ids;
  // The loop index can be read back from each entry: recording i has the title "Take i", lasts 100
  // + i ms, and is a voice when i is even and music when it is odd.
  for (int i = 0; i < 60; ++i)
    ids.push_back(store_recording(
        s, "Take " + std::to_string(i),
        i % 2 ? library::RecordingKind::music : library::RecordingKind::voice, 100 + i));
  auto& lib = *s.app().state<library::Library>();
  // Index 58 is the second newest, so it is sure to be among the fifty that are returned.
  auto gone = library::find_entry(lib, ids[58]);
  ASSERT_TRUE(gone);
  // Only the file goes. The library still has the entry, which must therefore be listed with a
  // null path and not be left out.
  std::filesystem::remove(gone->first);

  CallReply r = call(s, "list_recordings", R"({"ignored":true})");
  ASSERT_FALSE(r.is_error) << r.text;
  Json list = Json::parse(r.text);
  ASSERT_EQ(list.size(), 50u);
  for (std::size_t k = 0; k < 50; ++k) {
    // k = 0 gives recording 59 and k = 49 gives recording 10, so the ten oldest, 0 to 9, must be
    // missing from the reply.
    const std::size_t i = 59 - k;  // newest first
    const Json& item = list[k];
    EXPECT_EQ(item["id"], ids[i]);
    EXPECT_EQ(item["title"], "Take " + std::to_string(i));
    EXPECT_EQ(item["durationMs"], 100 + i);
    EXPECT_EQ(item["kind"], i % 2 ? "music" : "voice");
    if (i == 58) {
      EXPECT_TRUE(item["path"].is_null());
    } else {
      auto found = library::find_entry(lib, ids[i]);
      ASSERT_TRUE(found);
      EXPECT_EQ(item["path"], found->first);
    }
  }
  // Keys of each item in ascending order, nothing else in it.
  EXPECT_EQ(r.text.substr(0, r.text.find(',')), R"([{"durationMs":159)");
  EXPECT_NE(r.text.find(R"(,"kind":"music","path":")"), std::string::npos);
}

// A cancel that arrives while the call is still choosing its pack (here: held
// up on the download table) must end the call before its job runs.
TEST(McpTools, EarlyCancelEndsTheCallBeforeItsJob) {
  use_test_catalog();
  struct Case {
    std::string tool;
    std::string args;
  };
  for (const Case& c : std::vector<Case>{{"generate_speech", R"({"text":"Hi"})"},
                                         {"generate_music", R"({"prompt":"p"})"},
                                         {"generate_song", R"({"prompt":"p","lyrics":"l"})"}}) {
    auto rec = std::make_shared<Recorder>();
    McpSession s(recording_jobs(rec));
    // Both packs are there, so without the cancel each of the three tools would find one and start
    // its job.
    install(s, "tiny-kokoro");
    install(s, "tiny-music-a");
    auto manager = s.app().state<ModelManager>();
    // While the test holds this lock, the call cannot get past choosing its pack.
    auto held = manager->downloads.try_lock();
    ASSERT_TRUE(held);
    s.send(call_line("\"c1\"", c.tool, c.args));
    s.send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"x"}})");
    // Waiting for the sync proves two things before the lock is let go: the server has read the
    // cancel, and the call has not answered yet. Without it the call could win the race and start
    // its job.
    EXPECT_TRUE(s.replies_until_synced().empty());
    held.reset();
    auto line = s.reply();
    ASSERT_TRUE(line) << c.tool;
    CallReply r = parse_reply(*line);
    EXPECT_EQ(r.id, "c1");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Cancelled. (cancelled)") << c.tool;
    EXPECT_EQ(rec->started, 0) << c.tool;
  }
}

// A cancel of a running job reaches it through the call's own flag and through
// its engine's signal; a cancel of a listing call changes nothing.
TEST(McpTools, CancelReachesTheRunningJobAndItsEngine) {
  use_test_catalog();
  struct Case {
    std::string tool;
    std::string args;
    bool voice;
  };
  for (const Case& c :
       std::vector<Case>{{"generate_speech", R"({"text":"Hi"})", true},
                         {"generate_song", R"({"prompt":"p","lyrics":"l"})", false}}) {
    auto rec = std::make_shared<Recorder>();
    rec->answer = [](App&, Json, runtime::CancelReceiver rx) -> runtime::Task<mcp::JobOutcome> {
      // Much longer than the test needs, so a job that ends with "engine" is one the cancel never
      // reached.
      auto wait = runtime::sleep_for(20s);
      bool finished = co_await runtime::unless_cancelled(rx, std::move(wait));
      co_return finished ? mcp::JobOutcome{mcp::JobFailed{"engine"}}
                         : mcp::JobOutcome{mcp::JobFailed{"cancelled"}};
    };
    McpSession s(recording_jobs(rec));
    install(s, "tiny-kokoro");
    install(s, "tiny-music-a");
    // Subscribed before the call is sent, so a signal raised at any time during it shows up as a
    // change.
    auto voice_rx = s.app().state<voice::VoiceEngine>()->subscribe();
    auto music_rx = s.app().state<music::MusicEngine>()->subscribe();
    s.send(call_line("41", c.tool, c.args));
    // The result is not looked at here, because the ASSERT on the next line fails the test if the
    // job never started.
    eventually([&] { return rec->started != 0; });
    ASSERT_EQ(rec->started, 1) << c.tool;
    // A cancel written with the id as a string matches nothing.
    s.send(R"({"method":"notifications/cancelled","params":{"requestId":"41"}})");
    // The empty reply also shows that the cancel line has been read, so the check of the two
    // signals below does not come too early.
    EXPECT_TRUE(s.replies_until_synced().empty());
    EXPECT_FALSE(voice_rx.has_changed() || music_rx.has_changed());
    s.send(R"({"method":"notifications/cancelled","params":{"requestId":41}})");
    auto line = s.reply();
    ASSERT_TRUE(line) << c.tool;
    CallReply r = parse_reply(*line);
    EXPECT_EQ(r.id, 41);
    EXPECT_EQ(r.text, "Cancelled. (cancelled)");
    // The engine's signal follows the call's flag.
    eventually([&] { return voice_rx.has_changed() || music_rx.has_changed(); });
    // Exactly one engine may be signalled: speech must not stop the music engine, nor a song the
    // voice engine.
    EXPECT_EQ(voice_rx.has_changed(), c.voice) << c.tool;
    EXPECT_EQ(music_rx.has_changed(), !c.voice) << c.tool;
  }

  // Listing and mixing calls run on to their end: here, until the test lets
  // the mix end.
  auto rec = std::make_shared<Recorder>();
  // The channel is used the other way round here, as a gate: the job waits on the receiver, and
  // the test opens it with `send`.
  auto [release, released] = runtime::cancel_channel();
  rec->answer = [released = released](
                    App&, Json, runtime::CancelReceiver rx) -> runtime::Task<mcp::JobOutcome> {
    // The captured receiver is const inside the lambda, so the coroutine makes a copy of its own
    // to wait on.
    runtime::CancelReceiver ended = released;
    auto wait = ended.changed();
    bool finished = co_await runtime::unless_cancelled(rx, std::move(wait));
    // The two codes tell which came first: "output" if the test let the job end, "cancelled" if
    // the cancel got through to it.
    co_return mcp::JobFailed{finished ? "output" : "cancelled"};
  };
  McpSession s(recording_jobs(rec));
  auto voice_rx = s.app().state<voice::VoiceEngine>()->subscribe();
  auto music_rx = s.app().state<music::MusicEngine>()->subscribe();
  // Keeps list_voices waiting, so that its cancel is read while the call is still running.
  auto held = s.app().state<ModelManager>()->downloads.try_lock();
  s.send(call_line("5", "list_voices", "{}"));
  s.send(R"({"method":"notifications/cancelled","params":{"requestId":5}})");
  s.send(call_line("6", "create_mix", R"({"voice":1,"music":2})"));
  // Listing voices starts no job, so this count can come only from the mix.
  eventually([&] { return rec->started != 0; });
  s.send(R"({"method":"notifications/cancelled","params":{"requestId":6}})");
  EXPECT_TRUE(s.replies_until_synced().empty());
  held.reset();
  release.send();
  std::map<std::string, std::string> texts;
  // Both calls are let go at nearly the same time and may answer in either order, so the texts are
  // gathered by id.
  for (int k = 0; k < 2; ++k) {
    auto line = s.reply();
    ASSERT_TRUE(line);
    CallReply r = parse_reply(*line);
    texts[json_text::compact(r.id)] = r.text;
  }
  // Empty because no pack is installed in this session. What matters is that it is the normal
  // answer and not "Cancelled."
  EXPECT_EQ(texts["5"], "[]");
  EXPECT_EQ(texts["6"], "The recording could not be saved. (output)");
  EXPECT_FALSE(voice_rx.has_changed() || music_rx.has_changed());
}

TEST(McpTools, CallsRunSideBySideAndAnswerInTheOrderTheyEnd) {
  use_test_catalog();
  auto rec = std::make_shared<Recorder>();
  // The slow call ends once the fast one has answered.
  auto [release, released] = runtime::cancel_channel();
  rec->answer = [released = released](App&, Json request,
                                      runtime::CancelReceiver) -> runtime::Task<mcp::JobOutcome> {
    // Voice 1 marks the slow call, which is sent first and waits for the gate. Any other voice is
    // answered at once.
    if (request.contains("voice") && request["voice"] == 1) {
      runtime::CancelReceiver rx = released;
      auto wait = rx.changed();
      co_await std::move(wait);
    }
    co_return mcp::JobFailed{request.contains("voice") && request["voice"] == 1 ? "output"
                                                                                : "audio"};
  };
  McpSession s(recording_jobs(rec));
  s.send(call_line("\"slow\"", "create_mix", R"({"voice":1,"music":2})"));
  s.send(call_line("\"fast\"", "create_mix", R"({"voice":3,"music":2})"));
  // This has to be read before the gate opens. If calls ran one after the other, the slow one
  // would block the fast one and no first reply would come.
  auto first = s.reply();
  release.send();
  auto second = s.reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(parse_reply(*first).id, "fast");
  EXPECT_EQ(parse_reply(*first).text, "Generation failed. (audio)");
  EXPECT_EQ(parse_reply(*second).id, "slow");
  EXPECT_EQ(parse_reply(*second).text, "The recording could not be saved. (output)");
}

// The input ends while a job runs its engine: the server stops at once with
// status 0, the call is never answered, and the way out kills the engine.
TEST(McpTools, EndOfInputDuringACallAbandonsItAndLeavesNoEngine) {
  use_test_catalog();
  auto rec = std::make_shared<Recorder>();
  // Stays at -1 until the child has been started, and for good if starting it fails, which the
  // ASSERT on the pid then reports. It is atomic because the job sets it while the test polls it.
  std::atomic<pid_t> engine_pid{-1};
  // The job ends only when the test lets it, after the input has ended.
  auto [release, released] = runtime::cancel_channel();
  rec->answer = [&engine_pid, released = released](
                    App& app, Json, runtime::CancelReceiver) -> runtime::Task<mcp::JobOutcome> {
    runtime::CancelReceiver rx = released;
    // The child would run for 30 seconds by itself, so finding it gone soon after means it was
    // killed.
    runtime::SpawnOptions opts{"/bin/sleep", {"30"}, {}};
    auto child = runtime::spawn_child(app.runtime().io().get_executor(), opts);
    if (!child) co_return mcp::JobFailed{"engine"};
    engine_pid = child->pid();
    auto wait = rx.changed();
    // The job does not watch its cancel flag, so it is still running when the input ends and the
    // server stops.
    co_await std::move(wait);
    co_return mcp::JobFailed{"cancelled"};
  };
  McpSession s(recording_jobs(rec));
  install(s, "tiny-kokoro");
  s.send(call_line("1", "generate_speech", R"({"text":"Hi"})"));
  eventually([&] { return engine_pid >= 0; });
  ASSERT_GT(engine_pid, 0);
  s.close_input();
  // The gate is still closed at this point, so `join` returning shows that the server did not wait
  // for the job.
  s.join();
  EXPECT_EQ(s.shell().exits(), std::vector<int>{0});
  // The exit status was only recorded and the test process lives on, so this step has to be called
  // by hand.
  runtime::kill_all_children();  // what the way out of the process does
  EXPECT_TRUE(process_gone(engine_pid));
  // The job ends now, and its call with it: once nothing holds the writer
  // any more, whatever the call would have written is there. Nothing is.
  release.send();
  ASSERT_TRUE(eventually([&] { return s.writer_gone(); })) << "the call never ended";
  EXPECT_EQ(s.reply(0ms), std::nullopt);
}

// A job that follows the contract of the entry points (check the call's flag
// right after subscribing to the engine's signal) loses no cancel, whenever the
// cancel comes: during the tool's own steps, during the job's steps before it
// subscribes, or while it waits on the engine.
TEST(McpTools, CallAndCancelBackToBackAlwaysEndCancelled) {
  use_test_catalog();
  auto rec = std::make_shared<Recorder>();
  std::atomic<int> delay_us{0};
  rec->answer = [&delay_us](App& app, Json,
                            runtime::CancelReceiver call_cancel) -> runtime::Task<mcp::JobOutcome> {
    // Takes the place of the job's own work before it subscribes. The length differs from call to
    // call, so the cancel lands at different points.
    auto checks = runtime::sleep_for(std::chrono::microseconds(delay_us.load()));
    co_await std::move(checks);
    // The order of these two steps closes the gap. A cancel before the subscription has already
    // set the call's flag, which the next line sees; a later one raises the engine's signal, which
    // the subscription sees. Checking first would lose a cancel that fell between the two.
    auto engine = app.state<voice::VoiceEngine>()->subscribe();
    if (call_cancel.has_changed()) co_return mcp::JobFailed{"cancelled"};
    auto run = runtime::sleep_for(10s);
    // Waits on the engine's signal alone, so a lost signal would let the full 10 seconds pass and
    // end with "engine".
    bool finished = co_await runtime::unless_cancelled(engine, std::move(run));
    co_return mcp::JobFailed{finished ? "engine" : "cancelled"};
  };
  McpSession s(recording_jobs(rec), 4);
  install(s, "tiny-kokoro");
  for (int i = 0; i < 40; ++i) {
    // Spreads the delays over 0 to 699 microseconds without random numbers, so every run tries the
    // same ones: i = 18 gives 666, and i = 19 gives 703 % 700 = 3.
    delay_us = (i * 37) % 700;
    const std::string id = std::to_string(100 + i);
    s.send(call_line(id, "generate_speech", R"({"text":"Hi"})"));
    // One call in four gets a pause before its cancel, for example 53 microseconds for i = 1 and
    // 265 for i = 5. The others are cancelled right behind the call.
    if (i % 4 == 1) std::this_thread::sleep_for(std::chrono::microseconds((i * 53) % 900));
    s.send(R"({"method":"notifications/cancelled","params":{"requestId":)" + id + "}}");
    // The reply is read before the next call goes out, so calls never overlap and each reply can
    // be matched to its own id.
    auto line = s.reply();
    ASSERT_TRUE(line) << "call " << i;
    CallReply r = parse_reply(*line);
    EXPECT_EQ(r.id, 100 + i);
    EXPECT_EQ(r.text, "Cancelled. (cancelled)") << "call " << i;
  }
}

// Two calls under one id share one table entry: the first to end removes it,
// and a cancel after that finds nothing, so the second call runs on.
TEST(McpTools, TwoCallsWithOneIdShareTheirEntry) {
  use_test_catalog();
  auto rec = std::make_shared<Recorder>();
  // The slow call ends once the cancel has been read.
  auto [release, released] = runtime::cancel_channel();
  rec->answer = [released = released](
                    App&, Json request,
                    runtime::CancelReceiver rx) -> runtime::Task<mcp::JobOutcome> {
    if (request["text"] == "quick") co_return mcp::JobFailed{"noSpeech"};
    runtime::CancelReceiver ended = released;
    auto wait = ended.changed();
    // Ends by the gate or by its own cancel, whichever comes first, and the code in the reply
    // shows which.
    bool finished = co_await runtime::unless_cancelled(rx, std::move(wait));
    co_return mcp::JobFailed{finished ? "engine" : "cancelled"};
  };
  McpSession s(recording_jobs(rec));
  install(s, "tiny-kokoro");
  auto voice_rx = s.app().state<voice::VoiceEngine>()->subscribe();
  s.send(call_line("9", "generate_speech", R"({"text":"slow"})"));
  // The slow call has to be running before the second one is sent under the same id, or the two
  // would not share an entry.
  eventually([&] { return rec->started != 0; });
  s.send(call_line("9", "generate_speech", R"({"text":"quick"})"));
  auto first = s.reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(parse_reply(*first).text, "The text has nothing to speak. (noSpeech)");
  // Sent only after the quick call's reply has been read, so its shared entry is already gone.
  s.send(R"({"method":"notifications/cancelled","params":{"requestId":9}})");
  EXPECT_TRUE(s.replies_until_synced().empty());
  // The gate opens only after the sync above has shown that the cancel was read. The slow call
  // then ends with "engine", which it could not do if the cancel had reached it.
  release.send();
  auto second = s.reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(parse_reply(*second).text, "Generation failed. (engine)");
  EXPECT_FALSE(voice_rx.has_changed());
}

TEST(McpTools, ArgumentsGivenTwiceAreRefusedAsTheReaderRefusesThem) {
  use_test_catalog();
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string text;  // the reply's text; empty: the job ran
  };
  // The last case closes the arguments object early, so its second `name` lands beside the
  // arguments and not inside them.
  const std::vector<Case> cases = {
      {"mix voice twice", "create_mix", R"({"voice":1,"voice":2,"music":3})",
       "Check the arguments: duplicate field `voice`"},
      {"speech text twice", "generate_speech", R"({"text":"a","text":"b"})",
       "Check the arguments: duplicate field `text`"},
      {"song lyrics twice", "generate_song", R"({"prompt":"p","lyrics":"a","lyrics":"b"})",
       "Check the arguments: duplicate field `lyrics`"},
      // What the tool does not read may come twice, as it may come at all.
      {"an unlisted argument twice", "create_mix", R"({"voice":1,"music":2,"colour":1,"colour":2})",
       ""},
      // So may members of the request beside the arguments.
      {"the name twice", "create_mix", R"({"voice":1,"music":2},"name":"create_mix")", ""},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    McpSession s(recording_jobs(rec));
    // Packs for both speech and songs are installed, so those calls would reach their job if the
    // repeated argument were let through.
    install(s, "tiny-kitten");
    install(s, "tiny-music-a");
    CallReply r = call(s, c.tool, c.args);
    if (c.text.empty()) {
      EXPECT_EQ(rec->started.load(), 1) << c.name;
      EXPECT_EQ(r.text, "Generation failed. (engine)") << c.name;
    } else {
      EXPECT_EQ(rec->started.load(), 0) << c.name;
      EXPECT_EQ(r.text, c.text) << c.name;
      EXPECT_TRUE(r.is_error) << c.name;
    }
  }
  // The filter of list_voices is no request: its last value counts.
  McpSession s;
  // This session uses the default jobs, so the voices are those of the pack's family and not the
  // fixed ones above. That is why the reply is only checked for not being empty.
  install(s, "tiny-kitten");
  CallReply r = call(s, "list_voices", R"({"language":"fr","language":"en-us"})");
  EXPECT_FALSE(r.is_error);
  EXPECT_NE(r.text, "[]");
}

namespace {

// The id and the token are pasted in as raw JSON. A text token has to bring its own quotes, while
// 7, null and {} are passed bare, which lets the tests send tokens of the wrong type.
std::string progress_call(const std::string& id, const std::string& token) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"create_mix","arguments":{"voice":1,"music":2},"_meta":{"progressToken":)" +
         token + "}}}";
}

// The lines that came for one call: its progress values and whether its
// reply came last.
struct Heard {
  std::vector<double> progress;
  std::vector<Json> tokens;
  bool reply_last = false;
  int replies = 0;
};

// Reads until the first reply, or until no line comes any more. Anything after the reply is left
// unread, so a test that wants to rule that out has to sync again afterwards.
Heard listen(McpSession& s) {
  Heard h;
  while (auto line = s.reply()) {
    Json v = mcp::parse_request_line(*line)->value;
    // A notification has a `method` and a reply has none, which is enough to tell the two apart.
    if (v.contains("method")) {
      EXPECT_EQ(v["method"], "notifications/progress");
      EXPECT_EQ(v["jsonrpc"], "2.0");
      h.progress.push_back(v["params"]["progress"].get<double>());
      h.tokens.push_back(v["params"]["progressToken"]);
      h.reply_last = false;
    } else {
      ++h.replies;
      h.reply_last = true;
      break;
    }
  }
  return h;
}

// Progress paced by a clock the test moves.
mcp::ProgressTiming timing_on(TestClock& clock, runtime::Duration min_gap,
                              runtime::Duration heartbeat) {
  return {min_gap, heartbeat, clock.reading(), clock.wait()};
}

// Moves the clock on by `by` in steps of `step`. After each step the `beats`
// running calls have done what fell due and wait on the clock again.
void run_clock(TestClock& clock, runtime::Duration by, runtime::Duration step,
               std::size_t beats = 1) {
  // Whole steps are taken until `by` is reached, so a `by` that is no multiple of `step` is
  // overshot: 100 ms in steps of 40 would move the clock by 120.
  for (runtime::Duration done{}; done < by; done += step) {
    clock.advance(step);
    // Without this wait, several steps could pass before a call woke up, and heartbeats that were
    // due apart would fall together. The ASSERT leaves only this helper, so the calling test goes
    // on after a failure.
    ASSERT_TRUE(eventually([&] { return clock.waiting() == beats; }));
  }
}

// A job that runs until the test lets it end, with the outcome `code`.
std::function<runtime::Task<mcp::JobOutcome>(App&, Json, runtime::CancelReceiver)> held_job(
    runtime::CancelReceiver released, std::string code) {
  // The code is read after the wait, through the closure and not the coroutine's frame, so
  // `rec->answer` must not be replaced while the job runs. The cancel receiver is ignored on
  // purpose: only the gate ends this job.
  return [released, code](App&, Json, runtime::CancelReceiver) -> runtime::Task<mcp::JobOutcome> {
    runtime::CancelReceiver ended = released;
    co_await ended.changed();
    co_return mcp::JobFailed{code};
  };
}

mcp::JobProgress progress_sink(Recorder& rec) {
  // Copies the sink under the lock, so the caller can report progress without holding it.
  std::lock_guard lk(rec.mu);
  return rec.progress;
}

}  // namespace

TEST(McpProgress, ACallWithATokenHearsItsJobAtMostOnceAGapAndOnlyBeforeItsReply) {
  use_test_catalog();
  auto rec = std::make_shared<Recorder>();
  auto [release, released] = runtime::cancel_channel();
  rec->answer = held_job(released, "engine");
  // Declared before the session and so destroyed after it, because the session's timing reads this
  // clock and waits on it.
  TestClock clock;
  McpSession s(recording_jobs(rec), 2, nullptr, timing_on(clock, 200ms, 300ms));
  s.send(progress_call("1", R"("tok-1")"));
  // The job must have started, so that its sink is recorded, and the call must be waiting on the
  // clock, so that the first step is not missed.
  ASSERT_TRUE(eventually([&] { return rec->started == 1 && clock.waiting() == 1; }));
  mcp::JobProgress progress = progress_sink(*rec);
  ASSERT_TRUE(progress);
  // The job reports 20 values, one every 40 ms, then says nothing for 700 ms.
  const auto start = clock.now();
  // The values run from 0 to 0.95 over 20 × 40 = 800 ms, five of them to each gap of 200 ms, so
  // most must be held back.
  for (int i = 0; i < 20; ++i) {
    progress(0.05f * float(i));
    run_clock(clock, 40ms, 40ms);
  }
  run_clock(clock, 700ms, 50ms);
  const auto took = clock.now() - start;
  release.send();
  Heard h = listen(s);
  EXPECT_EQ(h.replies, 1);
  EXPECT_TRUE(h.reply_last) << "nothing after the reply";
  // 800 ms of values at most one per 200 ms, then 700 ms of silence with a
  // heartbeat at least every 300 ms.
  const double gaps = std::chrono::duration<double>(took).count() / 0.2;
  // The clock moved 1500 ms in all: 1.5 / 0.2 = 7.5, cut to 7, plus one for the value sent at the
  // very start, so at most 8 lines.
  EXPECT_LE(h.progress.size(), size_t(gaps) + 1);
  // Even at just one line every 300 ms, 1500 ms give 5.
  EXPECT_GE(h.progress.size(), 5u);
  for (const Json& t : h.tokens) EXPECT_EQ(t, "tok-1");
  // The values must rise strictly, as MCP asks of progress, and that includes heartbeats sent
  // while the job reports nothing new.
  for (size_t i = 1; i < h.progress.size(); ++i) EXPECT_GT(h.progress[i], h.progress[i - 1]) << i;
  ASSERT_FALSE(h.progress.empty());
  EXPECT_EQ(h.progress.front(), 0.0) << "the job's first value goes out at once";
  // Heartbeats push the value up from the job's last 0.95, but it must not pass the end of the
  // scale.
  EXPECT_LE(h.progress.back(), 1.0);
  // Nothing more comes once the call has answered, however far the clock goes.
  clock.advance(1s);
  EXPECT_TRUE(s.replies_until_synced().empty());
}

TEST(McpProgress, OnlyACallWithATokenHearsProgress) {
  use_test_catalog();
  struct Case {
    std::string name;
    std::string line;
    bool progress;
  };
  const std::vector<Case> cases = {
      {"no _meta", call_line("2", "create_mix", R"({"voice":1,"music":2})"), false},
      {"a number token", progress_call("3", "7"), true},
      {"a token that is neither text nor a number", progress_call("4", "{}"), false},
      {"a null token", progress_call("5", "null"), false},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto [release, released] = runtime::cancel_channel();
    rec->answer = [rec, released = released](
                      App&, Json, runtime::CancelReceiver) -> runtime::Task<mcp::JobOutcome> {
      mcp::JobProgress progress = progress_sink(*rec);
      // The sink may be empty, so it is tested before use.
      if (progress) progress(0.5f);
      runtime::CancelReceiver ended = released;
      co_await ended.changed();
      co_return mcp::JobFailed{"engine"};
    };
    TestClock clock;
    McpSession s(recording_jobs(rec), 2, nullptr, timing_on(clock, 100ms, 150ms));
    s.send(c.line);
    // Only a call with a token has a beat waiting on the clock.
    const std::size_t beats = c.progress ? 1 : 0;
    ASSERT_TRUE(eventually([&] { return rec->started == 1 && clock.waiting() == beats; }))
        << c.name;
    // 400 ms is well past the 150 ms heartbeat, so a call that wrongly had a beat would have been
    // heard by now.
    run_clock(clock, 400ms, 25ms, beats);
    release.send();
    Heard h = listen(s);
    EXPECT_EQ(h.replies, 1) << c.name;
    EXPECT_EQ(!h.progress.empty(), c.progress) << c.name;
    if (c.progress) {
      // The token must come back as the number 7 and not as the text "7".
      EXPECT_EQ(h.tokens.front(), 7) << c.name;
    }
  }
}

TEST(McpProgress, ACancelledCallHearsNoMoreProgress) {
  use_test_catalog();
  auto rec = std::make_shared<Recorder>();
  // The job runs on after the cancel until the test lets it end.
  auto [release, released] = runtime::cancel_channel();
  rec->answer = held_job(released, "cancelled");
  TestClock clock;
  McpSession s(recording_jobs(rec), 2, nullptr, timing_on(clock, 50ms, 100ms));
  s.send(progress_call("1", R"("t")"));
  ASSERT_TRUE(eventually([&] { return rec->started == 1 && clock.waiting() == 1; }));
  // Four steps of 25 ms reach exactly one heartbeat of 100 ms, which the next line reads.
  run_clock(clock, 100ms, 25ms);
  ASSERT_TRUE(s.reply()) << "a heartbeat";
  // More heartbeats fall due here and are left unread, so the loop after the cancel has to allow
  // for them.
  run_clock(clock, 200ms, 25ms);
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // Heartbeats written before the cancel was read come first; once the ping
  // behind the cancel is answered, only the call's reply is left.
  for (const std::string& line : s.replies_until_synced())
    EXPECT_NE(line.find("notifications/progress"), std::string::npos) << line;
  // Ten heartbeats' worth of time. The clock is moved directly because the cancelled call should
  // no longer be waiting on it.
  clock.advance(1s);
  EXPECT_TRUE(s.replies_until_synced().empty()) << "no heartbeat while the job winds down";
  release.send();
  auto last = s.reply();
  ASSERT_TRUE(last);
  // Even a cancelled call is answered with a `result`, which carries the failure text, and not
  // with a protocol error.
  EXPECT_NE(last->find("\"result\""), std::string::npos) << *last;
}
