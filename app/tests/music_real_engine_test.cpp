// `compose` through the bridge running the real music engine program on a small,
// complete models folder written for the test, installed as a catalog pack.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "bridge/areas.h"
#include "library/store.h"
#include "models/manifest.h"
#include "music/engine.h"
#include "support/app_fixture.h"
#include "support/model_manager.h"
#include "support/temp_dir.h"

using namespace larkostra;
using namespace std::chrono_literals;
using bridge::Reply;

namespace {

// The generator tool and the engine program are both found relative to this build directory, so
// moving either build target breaks these tests.
const std::string kBin = LARKOSTRA_BIN_DIR;

// Writes the models once per process into <models>/tiny-music and makes a
// catalog naming exactly those files the one the application reads.
struct TinyPack {
  larkostra::testing::TempDir dir;
  std::filesystem::path models = dir.path / "models";
  bool ready = false;

  // A generator that exits non-zero ends construction early with `ready` still false. A
  // constructor cannot use the ASSERT macros, so each test asserts `ready` before it builds its
  // fixture.
  TinyPack() {
    auto folder = models / "tiny-music";
    std::filesystem::create_directories(folder);
    // The single quotes keep a temporary path containing spaces as one shell argument.
    std::string cmd = kBin + "/../tests/make_music_models '" + folder.string() + "'";
    if (std::system(cmd.c_str()) != 0) return;
    bridge::Json files = bridge::Json::array();
    // Sizes are read from the files just written, so the catalog matches the disk even when the
    // generator's output changes. The null leaves the entry without a digest.
    for (const char* name :
         {"lm.gguf", "dit.gguf", "Qwen3-Embedding-0.6B-Q8_0.gguf", "vae-BF16.gguf"})
      files.push_back({{"path", name},
                       {"size", std::filesystem::file_size(folder / name)},
                       {"sha256", nullptr}});
    // The id doubles as the folder name under `models` and as the `model` string in the requests,
    // while `lm` and `dit` repeat names from `files`. Change them together.
    bridge::Json pack = {{"id", "tiny-music"},
                         {"kind", "music"},
                         {"name", "Tiny music"},
                         {"author", "Tests"},
                         {"released", "2026-01-01"},
                         {"licence", "MIT"},
                         {"restricted", false},
                         {"pageUrl", ""},
                         {"parameters", "1M"},
                         {"precision", "32-bit"},
                         {"languages", bridge::Json::array()},
                         {"recommendedMemory", 0},
                         {"music",
                          {{"lm", "lm.gguf"},
                           {"dit", "dit.gguf"},
                           {"steps", 2},
                           {"guidance", false},
                           {"graphicsMemory", 0}}},
                         {"sources", bridge::Json::array()},
                         {"files", files}};
    auto catalog = dir.path / "catalog.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line has it read.
    std::ofstream(catalog) << bridge::Json{{"packs", {pack}}}.dump();
    auto used = use_catalog_file(catalog.string());
    EXPECT_TRUE(used) << used.error();
    ready = used.ok();
  }
};

// Built on the first call and kept until the process exits, so both tests share one set of models
// and the temporary folder outlives every fixture that points into it.
TinyPack& tiny_pack() {
  static TinyPack pack;
  return pack;
}

struct RealComposer : larkostra::testing::AppFixture {
  // The models folder is shared between tests, but the settings file sits in the fixture's own
  // directory, so settings do not carry over from one test to the next.
  RealComposer() {
    app.manage(std::make_shared<music::MusicEngine>(kBin + "/larkostra-music"));
    app.manage(make_manager(dir.path / "settings.json", tiny_pack().models));
  }
  // A compose on the CPU takes a while with these models.
  Reply compose(const std::string& args) {
    return call("compose", args, std::chrono::seconds(900));
  }
  // The one stored recording and its samples.
  library::Entry only_entry(audio::WavData& w) const {
    auto all = entries();
    // This check does not stop the helper. With no entries, `at(0)` throws and fails the test
    // instead of reading past the end. If the WAV cannot be read, `w` stays as the caller passed
    // it.
    EXPECT_EQ(all.size(), 1u);
    library::Entry e = all.at(0);
    auto read = audio::read_wav(e.path);
    EXPECT_TRUE(read);
    if (read) w = std::move(*read);
    return e;
  }
};

}  // namespace

TEST(RealEngineCompose, InstrumentalIsStoredAsAMusicRecording) {
  ASSERT_TRUE(tiny_pack().ready);
  RealComposer c;
  Reply r = c.compose(
      R"({"request":{"model":"tiny-music","prompt":"warm synth pads","seconds":10,"bpm":0,"key":"",)"
      R"("options":{"seed":7,"steps":0,"guidance":0,"creativity":0,"cpuOnly":false}}})");
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto j = bridge::Json::parse(r.text);
  // Ten seconds asked must give exactly 10,000 ms, and below 2 channels * 48,000 frames * 10 s =
  // 960,000 samples.
  EXPECT_EQ(j["durationMs"], 10000);
  audio::WavData w;
  auto e = c.only_entry(w);
  EXPECT_EQ(e.kind, library::RecordingKind::music);
  EXPECT_EQ(e.id, j["id"].get<uint64_t>());
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.samples.size(), 2u * 48000 * 10);
  EXPECT_EQ(c.sh->events_named("library://changed").size(), 1u);
  auto progress = c.sh->events_named("music://progress");
  // Fatal on purpose: the next line indexes the first event, whose payload is compared as text, so
  // "0" would not match "0.0".
  ASSERT_GT(progress.size(), 2u);
  EXPECT_EQ(progress[0].payload, "0.0");
  EXPECT_EQ(c.files_in_takes(), 0u);
}

TEST(RealEngineCompose, SongIsStoredAsASongRecording) {
  ASSERT_TRUE(tiny_pack().ready);
  RealComposer c;
  Reply r = c.compose(
      R"({"request":{"model":"tiny-music","prompt":"a bright pop song","seconds":20,"bpm":120,"key":"C major",)"
      R"("song":{"lyrics":"[verse]\nhello hello sun\n","language":"en"},)"
      R"("options":{"seed":3,"steps":1,"guidance":0,"creativity":0,"cpuOnly":false}}})");
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  audio::WavData w;
  auto e = c.only_entry(w);
  EXPECT_EQ(e.kind, library::RecordingKind::song);
  // A song may end before the 20 seconds asked, so only one second of stereo, 96,000 samples, is
  // required here.
  EXPECT_GE(w.samples.size(), 2u * 48000);
  EXPECT_EQ(c.sh->events_named("library://changed").size(), 1u);
  EXPECT_EQ(c.files_in_takes(), 0u);
}
