// The real window under a virtual display: the program runs a test script in its
// page and prints what the script found.
#include "audio/wav.h"
#include "library/store.h"
#include "models/manager.h"
#include "models/pack_lock.h"
#include "support/bind_mount.h"
#include "support/failure.h"
#include "support/model_manager.h"
#include "support/pack_events.h"
#include "support/process.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/test_packs.h"
#include "support/x_display.h"

#include <gtest/gtest.h>
#include "json/read.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

using larkostra::Pack;
using larkostra::PackError;
using larkostra::PackState;
using larkostra::testing::TempDir;
using larkostra::testing::XDisplay;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A script of the window tests, kept beside this file in window/. Each is the
// body of an async function the page runs once it starts.
std::string script(const std::string& name) {
  std::ifstream in(std::string(LARKOSTRA_SOURCE_DIR) + "/app/tests/window/" + name + ".js");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) return "throw new Error('no test script " + name + "');\n";
  return text;
}

// Lets the page go on after a mark it waits for (see the shell's test_mark).
void answer_mark(const json& mark) {
  if (mark.contains("wait")) std::ofstream(mark["wait"].get<std::string>()) << "done";
}

struct Run {
  json value;
  std::string output;
};

Run run_script(const std::string& body,
               std::function<void(const XDisplay&, const json& mark)> on_mark = {},
               std::function<void(const fs::path& home)> prepare = {},
               std::chrono::seconds limit = std::chrono::seconds(60),
               std::function<std::vector<std::string>(const fs::path& home)> environment = {}) {
  XDisplay display;
  if (!display.ok()) return {json{{"error", "no virtual display (is xvfb installed?)"}}, ""};
  TempDir home;
  if (prepare) prepare(home.path);
  auto file = home.path / "script.js";
  std::ofstream(file) << "const WM = " << (display.has_window_manager() ? "true" : "false")
                      << ";\nconst HOME = " << json(home.path.string()).dump() << ";\n"
                      << script("prelude") << body;
  auto run = larkostra::testing::run_window(
      std::string(LARKOSTRA_BIN_DIR) + "/larkostra", display, home.path, file,
      [&](const std::string& text) {
        if (on_mark) on_mark(display, json::parse(text, nullptr, false));
      },
      limit, environment ? environment(home.path) : std::vector<std::string>{});
  json result = json::parse(run.result, nullptr, false);
  if (run.status != 0 || result.is_discarded() || !result.value("ok", false))
    return {json{{"error", "status " + std::to_string(run.status) + ": " + run.result}},
            run.output};
  return {result["value"], run.output};
}

// One pixel of an xwd screen dump (24/32-bit TrueColor), as 0xRRGGBB.
struct Shot {
  std::uint32_t width = 0, height = 0, bytes_per_line = 0, bytes_per_pixel = 0, byte_order = 0;
  std::string pixels;
  bool load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (data.size() < 100) return false;
    auto field = [&](int i) {
      auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 4 * i;
      return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
             p[3];
    };
    std::uint32_t header = field(0), ncolors = field(19);
    width = field(4);
    height = field(5);
    byte_order = field(7);
    bytes_per_line = field(12);
    std::size_t start = header + 12u * ncolors;
    bytes_per_pixel = field(11) / 8;
    if ((bytes_per_pixel != 3 && bytes_per_pixel != 4) ||
        data.size() < start + std::size_t(bytes_per_line) * height)
      return false;
    pixels = data.substr(start);
    return true;
  }
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) + y * bytes_per_line +
              bytes_per_pixel * x;
    if (byte_order == 0) return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    const unsigned char* q = p + bytes_per_pixel - 3;
    return std::uint32_t(q[0]) << 16 | std::uint32_t(q[1]) << 8 | q[2];
  }
  // How many colours a rectangle holds: a drawn page has text and edges.
  std::size_t colours(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                      std::uint32_t y1) const {
    std::set<std::uint32_t> seen;
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) seen.insert(at(x, y));
    return seen.size();
  }
};

}  // namespace

TEST(Window, OpensAtItsSizeKeepsItsMinimumAndObeysItsControls) {
  bool shot = false;
  Shot screen;
  fs::path dump = fs::path(LARKOSTRA_BIN_DIR).parent_path() / "tests" / "window-screenshot.xwd";
  auto run = run_script(script("opens-at-its-size"), [&](const XDisplay& d, const json& mark) {
    if (mark.value("drag", false)) {
      // Into the middle of the page's title bar, then 50, 80 away; the
      // button stays down a while, as the page asks for the drag late
      // on a busy machine.
      std::string x = "DISPLAY=" + d.name() + " xdotool ";
      std::system((x + "mousemove 960 200 mousedown 1 sleep 0.2 mousemove 970 210 "
                       "sleep 0.2 mousemove 1000 260 sleep 0.3 mousemove 1010 280 "
                       "sleep 2 mouseup 1")
                      .c_str());
    } else if (fs::exists("/usr/bin/xwd")) {
      // The window draws a little after the page: shoot until the
      // screen shows a drawn page in the window's place.
      std::string cmd = "xwd -root -silent -display " + d.name() + " -out '" + dump.string() + "'";
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      do {
        shot = std::system(cmd.c_str()) == 0 && screen.load(dump);
      } while (!(shot && screen.at(960, 540) != 0 && screen.colours(400, 180, 1520, 900) > 16) &&
               std::chrono::steady_clock::now() < until);
    }
    answer_mark(mark);
  });
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["size"], json::parse("[1120, 720]"));
  EXPECT_EQ(r["shellGlobal"], json::parse(R"({"platform": "linux"})"));
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_EQ(r["window"]["icon"], json::parse("[32, 32]")) << "the page's icon on the window";
  EXPECT_EQ(r["window"]["active"], true);
  EXPECT_EQ(r["shrunk"], json::parse("[1020, 640]")) << "the minimum size";
  EXPECT_EQ(r["dragged"], json::parse("[50, 80]")) << "a drag from the title bar (needs xdotool)";
  if (r.contains("maximized")) {
    EXPECT_EQ(r["maximized"][2], true);
    EXPECT_GT(r["maximized"][0].get<int>(), 1500);
    EXPECT_EQ(r["restored"], json::parse("[1120, 720, false]"));
    EXPECT_EQ(r["iconified"], true);
    EXPECT_EQ(r["visibility"], json::parse(R"(["hidden", "visible"])"));
    EXPECT_EQ(r["focusedAtStart"], true);
    EXPECT_EQ(r["focus"], json::parse(R"(["blur", "focus"])"));
  } else {
    ADD_FAILURE()
        << "no window manager: install openbox (deps/setup) to test maximize and minimize";
  }
  if (fs::exists("/usr/bin/xwd")) {
    ASSERT_TRUE(shot) << "screenshot";
    // The window is centred on the 1920x1080 screen: the page fills its middle and
    // its title-bar strip differs from the plain black screen around it.
    EXPECT_EQ(screen.width, 1920u);
    EXPECT_EQ(screen.at(5, 5), 0u) << "the bare screen";
    EXPECT_NE(screen.at(960, 540), 0u) << "the page";
    EXPECT_NE(screen.at(960, 180 + 20), 0u) << "the page's own title bar";
    EXPECT_EQ(screen.at(960, 180 - 30), 0u) << "no system title bar above it";
    EXPECT_GT(screen.colours(400, 180, 1520, 900), 16u) << "a drawn page, not a blank window";
  }
}

TEST(Window, CommandsAnswerJsonBytesAndErrorsAndEventsArriveInOrder) {
  auto run = run_script(script("commands-and-events"));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["early"], true);
  EXPECT_EQ(r["order"], json::parse(R"(["test://early 0", "test://early 1", "test://early 2",
                                         "test://early 3", "test://early 4"])"));
  EXPECT_EQ(r["prefs"]["status"], 200);
  EXPECT_EQ(r["prefs"]["type"], "application/json");
  EXPECT_TRUE(json::parse(r["prefs"]["text"].get<std::string>()).is_object());
  EXPECT_EQ(r["models"], json::parse(R"([200, "application/json", true])"));
  EXPECT_EQ(r["unknown"]["status"], 400);
  EXPECT_EQ(r["unknown"]["type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r["unknown"]["text"], "Command Speak not found");
  EXPECT_EQ(r["badArg"]["status"], 400);
  EXPECT_EQ(r["badArg"]["text"].get<std::string>().rfind(
                "invalid args `id` for command `read_take`: ", 0),
            0u)
      << r["badArg"];
  EXPECT_EQ(r["keyTwice"],
            json::array(
                {400, "invalid args `request` for command `create_mix`: duplicate field `voice`"}));
  EXPECT_EQ(r["nulBody"], json::array({400, "invalid args: the command body is not JSON"}));
  EXPECT_EQ(r["sample"], json::parse(R"([200, "application/json", true, 160])"));
  EXPECT_EQ(r["wav"], json::parse(R"([200, "application/octet-stream", "RIFF", true])"));
  EXPECT_EQ(r["played"], "playing");
  EXPECT_EQ(r["concurrent"], json(std::vector<int>(16, 200)));
  EXPECT_EQ(r["ticks"], json::parse("[400, true]"));
  EXPECT_EQ(r["stream"], json::parse("[400, true]"));
  EXPECT_EQ(r["clipboard"], "written");
}

TEST(Window, PolicyBlocksInlineScriptsAndRemoteUrlsButNotStylesAndNavigationStaysHome) {
  auto run = run_script(script("policy"));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["route"], json::parse(R"([200, "text/html; charset=utf-8", true])"));
  const std::string policy = r["policy"];
  EXPECT_EQ(r["inlineCount"], 1);
  EXPECT_EQ(policy,
            "default-src 'self' " + r["hash"].get<std::string>() +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' "
                "data:; media-src 'self' blob:; connect-src 'self' ipc: larkostra://localhost");
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["styleWidth"], 123);
  EXPECT_EQ(r["remoteFetch"], "blocked");
  EXPECT_EQ(r["remoteAudio"], "error");
  EXPECT_EQ(r["popup"], true);
  EXPECT_EQ(r["refused"], true) << "the shell refused the navigation away";
  EXPECT_EQ(r["origin"], "larkostra://localhost");
  EXPECT_EQ(r["violations"], json::parse(R"(["connect-src", "media-src", "script-src-elem"])"))
      << r["violations"];
}

TEST(Window, DialogsShowWhatTheyAreAskedAndAnswerThePathOrNothing) {
  fs::path home;
  auto run = run_script(script("native-dialogs"), {}, [&](const fs::path& h) {
    home = h;
    fs::create_directories(h / "music");
    fs::create_directories(h / "picked");
    std::ofstream(h / "music" / "a.wav") << "RIFF";
  });
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["open"], (home / "music" / "a.wav").string());
  EXPECT_EQ(r["save"], (home / "music" / "Take 1.wav").string());
  EXPECT_EQ(r["change"], "true");
  EXPECT_EQ(r["folder"], (home / "picked").string());
  EXPECT_EQ(r["dismissed"], "false");
  ASSERT_EQ(r["dialogs"].size(), 4u) << r["dialogs"];
  const json& open = r["dialogs"][0];
  EXPECT_EQ(open["title"], "Open");
  EXPECT_EQ(open["folder"], (home / "music").string());
  EXPECT_EQ(open["filter"], "WAV");
  EXPECT_EQ(open["modal"], true);
  EXPECT_EQ(open["parentIsMain"], true);
  EXPECT_EQ(r["dialogs"][1]["name"], "Take 1.wav");
  EXPECT_EQ(r["dialogs"][1]["title"], "Save");
  EXPECT_EQ(r["dialogs"][2]["title"], "Choose a folder");
}

TEST(Window, MicrophoneRecordsInTheDefaultFormatAndDecodesAt24kHz) {
  // The test machine has no sound card; test runs give WebKit its own capture devices.
  auto run = run_script(script("microphone"));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["tracks"], 1);
  EXPECT_EQ(r["recorded"], true);
  EXPECT_EQ(r["decoded"], json::parse("[24000, true, true]"));
}

namespace {

// The packs a data folder's catalog lists, installed in its models folder.
std::vector<std::string> catalog_in(const fs::path& home) {
  return {"LARKOSTRA_CATALOG=" + (home / "data" / "com.larkostra.app" / "catalog.json").string()};
}

// The generated speech packs in the data folder's models folder, with their catalog.
bool install_speech_packs(const fs::path& home) {
  auto root = home / "data" / "com.larkostra.app";
  fs::create_directories(root);
  std::string cmd = "/usr/bin/python3 '" + std::string(LARKOSTRA_SOURCE_DIR) +
                    "/app/tests/support/speech_packs.py' '" + root.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// Generated music models in `root`'s models folder, and their catalog entry.
bool add_generated_music(const fs::path& root, json& packs) {
  auto folder = root / "models" / "generated-music";
  fs::create_directories(folder);
  std::string cmd =
      std::string(LARKOSTRA_BIN_DIR) + "/../tests/make_music_models '" + folder.string() + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  json files = json::array();
  for (const auto& entry : fs::directory_iterator(folder))
    files.push_back({{"path", entry.path().filename().string()},
                     {"size", fs::file_size(entry.path())},
                     {"sha256", nullptr}});
  packs.push_back({{"id", "generated-music"},
                   {"kind", "music"},
                   {"name", "Generated music"},
                   {"author", "Tests"},
                   {"released", "2026-01-01"},
                   {"licence", "MIT"},
                   {"restricted", false},
                   {"pageUrl", ""},
                   {"parameters", "1M"},
                   {"precision", "32-bit"},
                   {"languages", json::array()},
                   {"recommendedMemory", 0},
                   {"music",
                    {{"lm", "lm.gguf"},
                     {"dit", "dit.gguf"},
                     {"steps", 2},
                     {"guidance", false},
                     {"graphicsMemory", 0}}},
                   {"sources", json::array()},
                   {"files", files}});
  return true;
}

}  // namespace

TEST(Window, SpeechMadeInTheVoiceStudioIsListedInTheLibrary) {
  bool installed = false;
  auto run = run_script(
      script("studio") + script("speech-in-the-library"), {},
      [&](const fs::path& home) { installed = install_speech_packs(home); },
      std::chrono::seconds(180), catalog_in);
  ASSERT_TRUE(installed) << "the generated speech packs";
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  EXPECT_EQ(r["done"], true) << r.dump();
  EXPECT_EQ(r["alert"], nullptr);
  ASSERT_EQ(r["rows"].size(), 1u) << r.dump();
  EXPECT_EQ(r["rows"][0]["title"], "Hello from the window.") << r.dump();
  EXPECT_EQ(r["rows"][0]["line"].get<std::string>().rfind("Voice · 0:0", 0), 0u) << r.dump();
  EXPECT_EQ(r["rows"][0]["playable"], true);
  EXPECT_GT(r["rows"][0]["durationMs"].get<double>(), 100) << "spoken audio, not an empty file";
}

TEST(Window, AnInstrumentalComposedInTheMusicStudioPlaysThereOrSaysWhyAndIsListedInTheLibrary) {
  bool installed = false;
  auto run = run_script(
      script("studio") + script("instrumental-in-the-library"), {},
      [&](const fs::path& home) {
        auto root = home / "data" / "com.larkostra.app";
        json packs = json::array();
        if (!add_generated_music(root, packs)) return;
        std::ofstream(root / "catalog.json") << json{{"packs", packs}}.dump();
        installed = true;
      },
      std::chrono::seconds(1200), catalog_in);
  ASSERT_TRUE(installed) << "the generated music models";
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  EXPECT_EQ(r["instrumental"], "true");
  EXPECT_EQ(r["length"], "0:10") << r.dump();
  EXPECT_EQ(r["done"], true) << r.dump();
  EXPECT_EQ(r["alert"], nullptr);
  // The take's Play, with bytes that cannot play: its error under the take
  // once the loads a Play may take (the page's loadLimit) are spent; pressed
  // again with sound bytes it plays; shown again after a visit elsewhere, it
  // plays on its third load.
  const int loads_per_play = 14;
  json unplayable = json::parse(R"({"moved": false, "alert": "Something went wrong. Try again.",
                                    "button": "Play", "elsewhere": 0})");
  unplayable["errors"] = loads_per_play;
  EXPECT_EQ(r["unplayable"], unplayable) << r.dump();
  // Sound bytes fail a load now and then in this web view: beyond the loads
  // made to fail, a few more may have.
  const json played = json::parse(R"({"moved": true, "alert": null, "button": "Pause",
                                      "elsewhere": 0})");
  for (auto [name, spoiled] : {std::pair<const char*, int>{"again", 0}, {"reloaded", 3}}) {
    json seen = r[name];
    int errors = seen.value("errors", -1);
    seen.erase("errors");
    EXPECT_EQ(seen, played) << name << ": " << r.dump();
    EXPECT_GE(errors, spoiled) << name << ": " << r.dump();
    EXPECT_LT(errors, spoiled + loads_per_play) << name << ": " << r.dump();
  }
  ASSERT_EQ(r["rows"].size(), 1u) << r.dump();
  EXPECT_EQ(r["rows"][0]["title"], "calm piano") << r.dump();
  EXPECT_EQ(r["rows"][0]["line"].get<std::string>().rfind("Music · 0:1", 0), 0u) << r.dump();
  EXPECT_EQ(r["rows"][0]["playable"], true);
  EXPECT_GE(r["rows"][0]["durationMs"].get<double>(), 9500) << "the length asked for";
}

namespace {

// A home as a user who has worked a while has it: three voice models (one with
// 31 languages and a long name, the cloning model), a music model, and a
// library of recordings, some with long titles.
struct World {
  bool ok = false;
};

const char* const long_model = "Tone A, a speech model with a rather long name";
const char* const long_voice_title =
    "A rather long voice recording title that keeps going well past the width of any";
const char* const long_music_title =
    "Warm lo-fi with soft piano and rain on the window, a very long description";

bool prepare_world(const fs::path& home) {
  if (!install_speech_packs(home)) return false;
  auto root = home / "data" / "com.larkostra.app";
  json catalog = json::parse(std::ifstream(root / "catalog.json"), nullptr, false);
  if (catalog.is_discarded()) return false;
  for (auto& pack : catalog["packs"])
    if (pack["id"] == "tone-a") {
      pack["name"] = long_model;
      pack["languages"] = {"en", "ko", "es", "pt", "fr", "ar", "bg", "cs", "da", "de", "el",
                           "et", "fi", "hi", "hr", "hu", "id", "it", "ja", "lt", "lv", "nl",
                           "pl", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};
    }
  if (!add_generated_music(root, catalog["packs"])) return false;
  std::ofstream(root / "catalog.json") << catalog.dump();

  // Stored the way finished takes are, newest last.
  namespace lib = larkostra::library;
  lib::Library library{root.string(), (home / "Music" / "Larkostra").string(),
                       (root / "recordings").string()};
  fs::create_directories(root / "cache");
  struct Take {
    lib::RecordingKind kind;
    std::string title;
    int seconds;
  };
  const Take takes[] = {{lib::RecordingKind::mix, "Mixed result", 40},
                        {lib::RecordingKind::song, "Tune", 20},
                        {lib::RecordingKind::music, "Calm piano", 30},
                        {lib::RecordingKind::voice, "Short hello", 4},
                        {lib::RecordingKind::music, long_music_title, 95},
                        {lib::RecordingKind::voice, long_voice_title, 75}};
  // A file that is no audio at all, the oldest recording.
  auto damaged = (root / "cache" / "damaged.wav").string();
  std::ofstream(damaged) << std::string(48000, 'x');
  if (!lib::store_take(damaged, "Damaged take", lib::RecordingKind::voice, false, 2000, {0.5f},
                       library))
    return false;
  int n = 0;
  for (const auto& t : takes) {
    std::vector<float> samples(std::size_t(t.seconds) * 24000 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] =
          0.3f * std::sin(float(i / 2) * 0.0576f) * (0.6f + 0.4f * std::sin(float(i) / 6000.0f));
    auto path = (root / "cache" / ("take-" + std::to_string(n++) + ".wav")).string();
    if (!larkostra::audio::save_wav(path, samples.data(), samples.size(), 24000)) return false;
    auto stored =
        lib::store_take(path, t.title, t.kind, false, std::uint64_t(t.seconds) * 1000,
                        larkostra::audio::result_peaks(samples.data(), samples.size()), library);
    if (!stored) return false;
  }
  return true;
}

// The page's check that nothing sticks out of its card, shared with the browser flows.
std::string fit_check() {
  std::ifstream in(std::string(LARKOSTRA_SOURCE_DIR) + "/app/web/tests/browser/fit.js");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto at = text.find("export function");
  return at == std::string::npos ? "" : text.erase(at, std::string("export ").size());
}

// Screenshots a script asks for: taken until the listed pixels show their
// colours (the window draws a little after the page changes), kept beside the
// test binary, and what was seen, by name.
struct Screenshots {
  std::map<std::string, json> seen;
  void take(const XDisplay& d, const json& mark) {
    if (!mark.contains("shot")) return;
    const std::string name = mark["shot"];
    fs::path file =
        fs::path(LARKOSTRA_BIN_DIR).parent_path() / "tests" / ("window-" + name + ".xwd");
    std::string cmd = "xwd -root -silent -display " + d.name() + " -out '" + file.string() + "'";
    json found;
    bool matched = false;
    auto start = std::chrono::steady_clock::now();
    while (!matched && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
      Shot shot;
      if (std::system(cmd.c_str()) != 0 || !shot.load(file)) break;
      found = json::array();
      matched = true;
      for (const auto& p : mark.value("expect", json::array())) {
        std::uint32_t x = p[0], y = p[1];
        char hex[8] = "";
        if (x < shot.width && y < shot.height)
          std::snprintf(hex, sizeof hex, "%06x", shot.at(x, y));
        found.push_back(hex);
        matched = matched && p[2] == hex;
      }
    }
    seen[name] = {{"matched", matched}, {"found", found}};
    answer_mark(mark);
  }
};

// Real key presses a script asks for (xdotool key names, e.g. "shift+Tab"),
// sent to the window with the keyboard focus.
void press_keys(const XDisplay& d, const json& mark) {
  std::string cmd = "DISPLAY=" + d.name() + " xdotool key --delay 60";
  for (const auto& key : mark["keys"]) cmd += " '" + key.get<std::string>() + "'";
  std::system(cmd.c_str());
  answer_mark(mark);
}

// A script run in a prepared world (see prepare_world), the screenshots it asks
// for taken into `shots`; `more` adds to the world. A mark with "library":
// "hold" takes the library's lock file and "release" lets it go, so that a job
// that needs the library waits meanwhile.
Run run_in_world(const std::string& body, Screenshots& shots, std::chrono::seconds limit,
                 std::function<bool(const fs::path& home)> more = {}) {
  bool prepared = false;
  fs::path data;
  larkostra::storage::FileLock held;
  auto run = run_script(
      script("pages") + body,
      [&](const XDisplay& d, const json& mark) {
        if (mark.contains("keys")) {
          press_keys(d, mark);
        } else if (mark.contains("library")) {
          if (mark["library"] == "hold") {
            if (auto lock = larkostra::library::lock_library(data.string()))
              held = std::move(*lock);
          } else {
            held.release();
          }
          answer_mark(mark);
        } else {
          shots.take(d, mark);
        }
      },
      [&](const fs::path& home) {
        data = home / "data" / "com.larkostra.app";
        prepared = prepare_world(home) && (!more || more(home));
      },
      limit, catalog_in);
  if (!prepared) run.value = json{{"error", "the packs and the library could not be made"}};
  return run;
}

}  // namespace

TEST(Window, PlayStartsAtOnceForARecordingAndAClonedVoiceAndTheLastCloneGoneLeavesAVoiceToSpeak) {
  Screenshots shots;
  auto run = run_in_world(script("play-at-once"), shots, std::chrono::seconds(120));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  const json playing = json::parse(R"({"moved": true, "button": "Pause", "alert": null})");
  EXPECT_EQ(r["recording"], playing) << r.dump();
  EXPECT_EQ(r["created"], 200);
  EXPECT_EQ(r["clone"], playing) << r.dump();
  for (const char* name :
       {"library-playing", "library-damaged", "clone-playing", "voice-after-the-last-clone"})
    EXPECT_EQ(shots.seen[name]["matched"], fs::exists("/usr/bin/xwd")) << name;
  EXPECT_EQ(r["damaged"], json::parse(R"({"moved": false, "button": "Play",
                                          "alert": "Something went wrong. Try again."})"))
      << "a recording that does not play says so under its row: " << r.dump();
  EXPECT_EQ(r["inUse"], "Clone");
  EXPECT_EQ(r["afterDelete"], long_model) << "the first installed model that has voices";
  EXPECT_EQ(r["generate"], true);
}

namespace {

// The file at `path` as a recording of the home's library.
bool add_recording(const fs::path& home, const std::string& path, const std::string& title,
                   larkostra::library::RecordingKind kind, std::uint64_t ms,
                   const std::vector<float>& peaks) {
  namespace lib = larkostra::library;
  auto root = home / "data" / "com.larkostra.app";
  lib::Library library{root.string(), (home / "Music" / "Larkostra").string(),
                       (root / "recordings").string()};
  return bool(lib::store_take(path, title, kind, false, ms, peaks, library));
}

// A music recording of `seconds` in the library, 48 kHz stereo as composed
// music is stored: a file of 5.76 MB for 30 seconds.
bool store_music(const fs::path& home, const std::string& title, int seconds) {
  auto cache = home / "data" / "com.larkostra.app" / "cache";
  fs::create_directories(cache);
  std::vector<float> samples(std::size_t(seconds) * 48000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * std::sin(float(i / 2 % 48000) * 0.0576f);
  auto path = (cache / (title + ".wav")).string();
  if (!larkostra::audio::save_wav(path, samples.data(), samples.size(), 48000)) return false;
  return add_recording(home, path, title, larkostra::library::RecordingKind::music,
                       std::uint64_t(seconds) * 1000,
                       larkostra::audio::result_peaks(samples.data(), samples.size()));
}

// A voice recording whose file is the first `keep` bytes of a WAV of `seconds`
// of 48 kHz stereo as the program writes it: its 44 header bytes alone promise them all.
bool store_cut_wav(const fs::path& home, const std::string& title, int seconds, std::size_t keep) {
  auto cache = home / "data" / "com.larkostra.app" / "cache";
  fs::create_directories(cache);
  std::vector<float> samples(std::size_t(seconds) * 48000 * 2);
  larkostra::audio::VectorSink sink;
  if (!larkostra::audio::encode_wav(sink, samples.data(), samples.size(), 48000, 2)) return false;
  sink.bytes.resize(std::min(keep, sink.bytes.size()));
  auto path = (cache / (title + ".wav")).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(sink.bytes.data()), std::streamsize(sink.bytes.size()));
  return add_recording(home, path, title, larkostra::library::RecordingKind::voice,
                       std::uint64_t(seconds) * 1000, {0.5f});
}

}  // namespace

TEST(Window, LibraryPlayOfLongMusicStartsEveryTime) {
  bool stored = false;
  auto run = run_script(
      "const PLAYS = 40;\n" + script("play-every-time"), {},
      [&](const fs::path& home) {
        stored = store_music(home, "Thirty seconds", 30) && store_music(home, "Four minutes", 240);
      },
      std::chrono::seconds(900));
  ASSERT_TRUE(stored) << "the recordings";
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  for (auto [length, name] :
       {std::pair<const char*, const char*>{"short", "30 s"}, {"long", "240 s"}}) {
    const json& seen = r[length];
    EXPECT_EQ(seen["starts"], 40) << length << ": " << seen.dump();
    EXPECT_EQ(seen["played"], 40) << length << ": " << seen.dump();
    EXPECT_EQ(seen["failed"], json::array()) << length << ": " << seen.dump();
    // What the web view made of it: the reloads the players took to play.
    std::printf("%s: %d reloads in %d starts, at most %d in one\n", name, seen.value("reloads", -1),
                seen.value("starts", -1), seen.value("most", -1));
  }
}

TEST(Window, APlayOfAWavWithNoSamplesSaysSoAtOnceWithPlayShownInTheLibraryAndOnATake) {
  bool stored = false;
  auto run = run_script(
      script("studio") + script("no-samples"), {},
      [&](const fs::path& home) {
        // The header of 30 s with no samples after it, and a header of none.
        stored = install_speech_packs(home) && store_cut_wav(home, "Header only", 30, 44) &&
                 store_cut_wav(home, "No data", 0, 44);
      },
      std::chrono::seconds(300), catalog_in);
  ASSERT_TRUE(stored) << "the packs and the recordings";
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  const json told = json::parse(R"({"alert": "Something went wrong. Try again.", "within": true,
                                    "pause": false, "button": "Play"})");
  for (const char* place : {"library", "take"})
    for (const char* title : {"Header only", "No data"})
      EXPECT_EQ(r[place][title], told) << place << " " << title << ": " << r.dump();
}

TEST(Window, DropDownListsInTheStudioPanelsOpenInsideTheWindowWithTheCurrentEntryInView) {
  Screenshots shots;
  auto run = run_in_world(script("drop-down-lists"), shots, std::chrono::seconds(120));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  EXPECT_EQ(r["voiceModel"]["shown"], true) << r.dump();
  EXPECT_EQ(r["voiceModel"]["current"], json::array({long_model, true})) << r.dump();
  EXPECT_EQ(r["language"]["shown"], true) << r.dump();
  EXPECT_EQ(r["language"]["current"], json::parse(R"(["English", true])")) << r.dump();
  EXPECT_EQ(r["key"]["shown"], true) << r.dump();
  EXPECT_EQ(r["key"]["current"], json::parse(R"(["B minor", true])")) << r.dump();
  if (!fs::exists("/usr/bin/xwd")) return;
  for (const char* name : {"voice-model-list", "voice-language-list", "music-key-list"})
    EXPECT_EQ(shots.seen[name]["matched"], true) << name << ": " << shots.seen[name].dump();
}

TEST(Window, EveryPageFitsTheSmallestAndTheFirstWindowWithLongTextsAndSeveralModels) {
  Screenshots shots;
  const std::string checker = fit_check();
  ASSERT_FALSE(checker.empty()) << "app/web/tests/browser/fit.js";
  auto run = run_in_world(checker + script("every-page-fits"), shots, std::chrono::seconds(240));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  EXPECT_EQ(r["clip"], true);
  EXPECT_EQ(r["created"], 200);
  EXPECT_EQ(r["overflow"], json::array()) << r["overflow"].dump(1);
  for (const char* size : {"1020x640", "1120x720"}) {
    const std::string s = size;
    EXPECT_EQ(r["panel-" + s]["clear"], true) << s;
    // Advanced on and a clip shown: the panel shows more than a few controls;
    // at the smallest window the row gives way to the clip under it, and the
    // panel still shows three of them whole.
    EXPECT_GE(r["panel-" + s]["height"].get<int>(), s == "1020x640" ? 200 : 300) << s;
    EXPECT_EQ(r["mixDuration-" + s], json::parse(R"([" · 1:15", true])")) << s;
    EXPECT_EQ(r["rename-" + s][0], r["rename-" + s][1])
        << s << ": a row keeps its height while renamed";
    EXPECT_EQ(r["copy-" + s], json::parse(R"(["Copied", true])")) << s;
    if (!fs::exists("/usr/bin/xwd")) continue;
    for (const char* page : {"home-", "voice-", "music-", "mix-", "library-"})
      EXPECT_EQ(shots.seen[page + s]["matched"], true)
          << page << s << ": " << shots.seen[page + s].dump();
  }
}

TEST(Window, ConfirmationsKeepTheKeyboardInsideThemAndGiveItBackAndPlayKeepsIt) {
  Screenshots shots;
  auto run = run_in_world(script("keys") + script("confirmations-hold-focus"), shots,
                          std::chrono::seconds(180));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  // Opened with Return on its button, Shift+Tab twice and Tab four times go
  // round the dialog's two buttons; Escape or Return on Keep closes it and the
  // focus is back on the button that opened it.
  struct Case {
    const char* name;
    const char* title;
    const char* confirm;
    const char* opener;
  };
  for (const Case& c : {Case{"models", "Remove model?", "Remove", "page Remove"},
                        Case{"library", "Delete recording?", "Delete", "page Delete"},
                        Case{"voices", "Delete voice?", "Delete", "page Delete"}}) {
    const json& seen = r[c.name];
    const std::string keep = "dialog Keep", confirm = std::string("dialog ") + c.confirm;
    EXPECT_EQ(seen["opener"], c.opener) << c.name;
    EXPECT_EQ(seen["open"], c.title) << c.name << ": " << seen.dump();
    EXPECT_EQ(seen["first"], keep) << c.name;
    EXPECT_EQ(seen["backwards"], json::array({confirm, keep})) << c.name << ": " << seen.dump();
    EXPECT_EQ(seen["tabs"], json::array({confirm, keep, confirm, keep}))
        << c.name << ": " << seen.dump();
    EXPECT_EQ(seen["ended"], c.opener) << c.name << ": " << seen.dump();
    EXPECT_EQ(seen["back"], true) << c.name;
  }
  EXPECT_EQ(r["libraryKept"], true) << "Return on Keep deletes nothing";
  EXPECT_EQ(r["created"], 200);
  EXPECT_EQ(r["playing"], json::parse(R"(["page Close", true])")) << r.dump();
  EXPECT_EQ(r["stopped"], json::parse(R"(["page Play", true])")) << r.dump();
  EXPECT_EQ(r["window"]["iconified"], false);
  EXPECT_EQ(r["window"]["active"], true);
}

TEST(Window, AFreshTakeIsInViewAtTheSmallestWindowAndPagesScrollOnlyForALongList) {
  Screenshots shots;
  auto run = run_in_world(script("results-in-view"), shots, std::chrono::seconds(1200),
                          [](const fs::path& home) {
                            // A music pack the catalog gives no sizes for, not installed.
                            auto file = home / "data" / "com.larkostra.app" / "catalog.json";
                            json catalog = json::parse(std::ifstream(file), nullptr, false);
                            if (catalog.is_discarded()) return false;
                            json pack = catalog["packs"].back();
                            pack["id"] = "unsized-music";
                            pack["name"] = "Unsized music";
                            for (auto& f : pack["files"]) f["size"] = nullptr;
                            catalog["packs"].push_back(pack);
                            std::ofstream(file) << catalog.dump();
                            return true;
                          });
  const json& r = run.value;
  // The boxes measured, kept beside the test binary for a look.
  std::ofstream(fs::path(LARKOSTRA_BIN_DIR).parent_path() / "tests" / "window-layout.json")
      << r.dump(1);
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  for (const char* kind : {"speech", "music"})
    for (const char* size : {"1020x640", "1120x720"}) {
      const json& seen = r[kind][size];
      EXPECT_EQ(seen["inView"], true) << kind << " " << size << ": " << seen.dump();
      EXPECT_EQ(seen["scrolls"], false) << kind << " " << size << ": " << seen.dump();
      EXPECT_GE(seen["editor"][3].get<int>(), 160) << kind << " " << size << ": " << seen.dump();
    }
  EXPECT_EQ(r["tempoList"], json::parse("[2, false]"));
  EXPECT_EQ(r["processorList"], json::parse("[2, false]"));
  // Taller than the smallest window whatever gives way: a song's description
  // and lyrics editor at their minimum with a take under them (its side panel
  // then scrolls as well).
  const std::set<std::string> taller = {"Music Studio song 1020x640"};
  ASSERT_EQ(r["pages"].size(), 20u) << r["pages"].dump(1);
  for (const json& page : r["pages"]) {
    const std::string name = page["page"];
    EXPECT_EQ(page["document"], false) << name;
    if (page["scrolls"].get<int>() > 0 && !taller.count(name)) {
      EXPECT_GT(page["list"].get<int>(), page["window"].get<int>())
          << name << " scrolls for no long list: " << page.dump();
    }
    if (!taller.count(name)) {
      EXPECT_EQ(page["inner"], json::array()) << name << " scrolls twice: " << page.dump();
    }
    for (const json& editor : page["editors"])
      EXPECT_GE(editor.get<int>(), 160) << name << ": an editor below its minimum: " << page.dump();
    EXPECT_EQ(page["cut"], json::array()) << name << ": " << page.dump();
  }
  for (const char* size : {"home-1020x640", "home-1120x720"}) {
    ASSERT_EQ(r[size].size(), 2u) << size;
    EXPECT_EQ(r[size][0], r[size][1]) << size << ": fields and buttons on the same lines";
  }
  EXPECT_EQ(r["unsized"]["size"], "");
  EXPECT_EQ(std::count(r["unsized"]["details"].begin(), r["unsized"]["details"].end(), "Size"), 0)
      << r["unsized"].dump();
}

TEST(Window, TheKeyboardKeepsItsPlaceWhenTheControlItUsedGoesAwayAndTheFiltersMoveWithArrows) {
  Screenshots shots;
  auto run = run_in_world(script("keys") + script("studio") + script("keyboard-keeps-its-place"),
                          shots, std::chrono::seconds(1500), [](const fs::path& home) {
                            // Part of the unreachable music pack on disk: its download is paused.
                            auto part = home / "data" / "com.larkostra.app" / "models" / "tune" /
                                        "model.onnx.part";
                            fs::create_directories(part.parent_path());
                            std::ofstream(part, std::ios::binary) << std::string(1000, 'x');
                            return true;
                          });
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["announced"], json::parse(R"(["Voice Studio", "Music Studio", "Library", "Models",
                                             "My Voices", "Home"])"))
      << "the live region names the page";

  // A studio's job started with Return: Cancel while it runs, then the new
  // take's Play, or the button that started it when there is no new take.
  struct Job {
    const char* name;
    const char* running;  // null: not looked at (the job may be over first)
    const char* ended;
    bool take;
  };
  for (const Job& j : {Job{"voiceGenerate", nullptr, "page Play", true},
                       Job{"voicePreview", nullptr, "page Preview", false},
                       Job{"musicCancel", "page Cancel", "page Generate", false},
                       Job{"musicGenerate", nullptr, "page Play", true}}) {
    const json& seen = r[j.name];
    if (j.running) {
      EXPECT_EQ(seen["running"], j.running) << j.name << ": " << seen.dump();
    }
    EXPECT_EQ(seen["ended"], j.ended) << j.name << ": " << seen.dump();
    EXPECT_EQ(seen["newTake"], j.take) << j.name << ": " << seen.dump();
    EXPECT_EQ(seen["onTake"], j.take) << j.name << ": " << seen.dump();
    EXPECT_EQ(seen["alert"], nullptr) << j.name << ": " << seen.dump();
  }

  // The Library's filters: one radio group, one Tab stop, arrows wrap round.
  const json& f = r["filters"];
  EXPECT_EQ(f["start"], "page All");
  EXPECT_EQ(f["moves"], json::parse(R"(["page Voice", "page Music", "page Mix", "page All",
                                         "page Mix", "page All", "page Mix", "page All",
                                         "page Mix"])"))
      << "Right Right Right Right Left Home End Down Up: " << f.dump();
  EXPECT_EQ(f["checked"], json::parse(R"(["Mix"])"));
  EXPECT_EQ(f["tabStops"], json::parse("[-1, -1, -1, 0]"));
  EXPECT_EQ(f["rows"], json::parse(R"(["Mixed result"])")) << "the filter chosen by the arrows";
  EXPECT_EQ(f["tab"], json::parse(R"(["page Play"])")) << "Tab leaves the group";
  EXPECT_EQ(f["inRow"], true);
  EXPECT_EQ(f["back"], json::parse(R"(["page Mix"])")) << "Shift+Tab comes back to the chosen one";

  // A confirmed delete: the row after, else the one before, else the heading.
  EXPECT_EQ(r["deleteOnly"], "page Library") << "the only row of the filter";
  EXPECT_EQ(r["deleteOnlyRing"], json::parse(R"({"visible": true,
                                                 "ring": "rgba(93, 32, 225, 0.4) 0px 0px 0px 3px"})"))
      << "the heading shows it has the focus";
  EXPECT_EQ(r["nothingLeft"], true);
  for (const char* name : {"deleteMiddle", "deleteLast", "deleteClone"}) {
    EXPECT_EQ(r[name]["seen"], r[name]["expected"]) << name << ": " << r[name].dump();
    EXPECT_NE(r[name]["expected"], "page ") << name;
  }
  EXPECT_EQ(r["deleteLastClone"], "page My Voices") << "the last voice gone";
  EXPECT_EQ(r["renameEnter"]["seen"], "page Renamed from the keyboard") << r["renameEnter"].dump();
  EXPECT_EQ(r["renameEnter"]["onRow"], true);
  EXPECT_EQ(r["renameEscape"], "page Rename");
  EXPECT_EQ(r["newVoice"], json::parse(R"(["INPUT", "Name"])"));
  EXPECT_EQ(r["clonesMade"], json::parse("[200, 200]"));

  // Resume and then Retry on a download that cannot reach its server: the focus
  // stays on the card's button as it turns into Pause and back into Retry.
  const json& m = r["models"];
  EXPECT_EQ(m["before"], "Resume") << m.dump();
  EXPECT_EQ(m["failed"], "page Retry") << m.dump();
  EXPECT_EQ(m["after"], "page Retry") << m.dump();
  EXPECT_EQ(m["card"]["state"], "paused") << m.dump();
  EXPECT_EQ(m["card"]["message"], "Check your connection and try again.") << m.dump();
  EXPECT_EQ(m["card"]["buttons"], json::parse(R"(["Cancel", "Retry"])")) << m.dump();
  // The state badge shows the pack's state whatever its error.
  EXPECT_EQ(m["card"]["badges"], json::parse(R"(["Paused"])")) << m.dump();
}

TEST(Window, TheFocusStaysWithTheKeyboardOnPageChangesCreateMixRecordingFilesAndCancel) {
  Screenshots shots;
  auto run =
      run_in_world(script("keys") + script("focus-follows-every-action"), shots,
                   std::chrono::seconds(600), [](const fs::path& home) {
                     // Two seconds of a loud tone: too little speech for a voice.
                     std::vector<float> samples(2 * 24000 * 2);
                     for (std::size_t i = 0; i < samples.size(); ++i)
                       samples[i] = 0.3f * std::sin(float(i / 2) * 0.0576f);
                     return bool(larkostra::audio::save_wav((home / "short.wav").string(),
                                                            samples.data(), samples.size(), 24000));
                   });
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  const std::string ring = "rgba(93, 32, 225, 0.4) 0px 0px 0px 3px";

  // A page change from the keyboard: the page's heading, or the main region
  // where the heading is only read out, with its ring; the next Tab is in the page.
  struct Page {
    const char* label;
    const char* start;
    bool tab;  // whether the page has a control to Tab to
  };
  for (const Page& p :
       {Page{"Voice Studio", "page Voice Studio", true}, Page{"My Voices", "page My Voices", true},
        Page{"Music Studio", "page Music Studio", true}, Page{"Mix", "page Mix", true},
        Page{"Library", "page Library", true}, Page{"Models", "page Models", true},
        Page{"Settings", "page Settings", true}, Page{"About", "main", false},
        Page{"Home", "main", true}}) {
    const json& seen = r["pages"][p.label];
    EXPECT_EQ(seen["start"], p.start) << p.label << ": " << seen.dump();
    EXPECT_EQ(seen["ring"]["visible"], true) << p.label << ": " << seen.dump();
    EXPECT_EQ(seen["ring"]["ring"], std::string(p.start) == "main" ? ring + " inset" : ring)
        << p.label << ": " << seen.dump();
    if (p.tab) {
      EXPECT_EQ(seen["inPage"], true) << p.label << ": " << seen.dump();
    }
  }
  EXPECT_EQ(r["pages"]["Voice Studio"]["tabs"], json::parse(R"(["page Advanced", "page Script"])"))
      << "two Tabs from the page change to the script";
  EXPECT_EQ(r["pages"]["Voice Studio"]["onScript"], true);

  // The Favourite star shows the ring a focused button shows.
  ASSERT_TRUE(r["star"].is_object()) << r.dump();
  EXPECT_EQ(r["star"]["name"], "page Favourite") << r["star"].dump();
  EXPECT_EQ(r["star"]["visible"], true) << r["star"].dump();
  EXPECT_EQ(r["star"]["ring"], ring) << r["star"].dump();
  ASSERT_TRUE(r["button"].is_object()) << r.dump();
  EXPECT_EQ(r["button"]["ring"], r["star"]["ring"]) << r["button"].dump();

  // Create Mix holds the focus while the mix is made, then the new mix's Play.
  const json& mix = r["mix"];
  EXPECT_EQ(mix["during"], json::parse(R"(["page Creating mix…", true, "true"])")) << mix.dump();
  EXPECT_EQ(mix["repeat"], json::parse(R"(["page Creating mix…"])")) << mix.dump();
  EXPECT_EQ(mix["ended"], "page Play") << mix.dump();
  EXPECT_EQ(mix["onTake"], true);
  EXPECT_EQ(mix["alert"], nullptr);

  // My Voices: the one Record/Stop button keeps the focus, a failed check leaves
  // it on the control that started it, the file chooser gives it back, and
  // Cancel goes back to New Voice.
  const json& v = r["voices"];
  const std::string too_short = "Use a recording with at least 5 seconds of speech.";
  EXPECT_EQ(v["recording"], "page Stop") << v.dump();
  EXPECT_EQ(v["stopped"], "page Record") << v.dump();
  EXPECT_EQ(v["stoppedAlert"], too_short) << v.dump();
  EXPECT_EQ(v["file"]["after"], "page Choose File") << v.dump();
  EXPECT_EQ(v["file"]["alert"], too_short) << v.dump();
  EXPECT_EQ(v["file"]["dialog"]["parentIsMain"], true) << v.dump();
  EXPECT_EQ(v["dismissed"]["after"], "page Choose File") << v.dump();
  EXPECT_EQ(v["cancelledEmpty"], "page New Voice") << v.dump();
  EXPECT_EQ(v["cancelled"], "page New Voice") << v.dump();
}

namespace {

using larkostra::testing::Fault;

// One window's test script in a shared home, as run_script writes it.
fs::path script_in(const fs::path& home, const XDisplay& display, const std::string& name) {
  auto file = home / (name + ".js");
  std::ofstream(file) << "const WM = " << (display.has_window_manager() ? "true" : "false")
                      << ";\nconst HOME = " << json(home.string()).dump() << ";\n"
                      << script("prelude") << script(name);
  return file;
}

// Two windows' worth of set-up on one data folder: the test packs' catalog
// and server, and a first request of gamma that stops after 1 MiB.
struct SharedPack {
  larkostra::testing::TestPacks& packs = larkostra::testing::test_packs();
  XDisplay display;
  TempDir home;
  fs::path data = home.path / "data" / "com.larkostra.app";
  fs::path file = data / "models" / "gamma" / "big.gguf";
  fs::path part = fs::path(file.string() + ".part");
  std::vector<std::string> env = {"LARKOSTRA_CATALOG=" + (packs.dir / "models.json").string()};
  std::string program = std::string(LARKOSTRA_BIN_DIR) + "/larkostra";

  SharedPack() {
    packs.server.reset();
    packs.server.queue("/gamma/big.gguf", {Fault::stall_after, 1 << 20});
  }
  ~SharedPack() { packs.server.release(); }

  std::uint64_t part_size() const {
    std::error_code ec;
    auto n = fs::file_size(part, ec);
    return ec ? 0 : n;
  }
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : packs.server.seen("/gamma/big.gguf")) out.push_back(r.header("Range"));
    return out;
  }
};

}  // namespace

// The running window knows folders by device and inode: a bind mount of the
// takes folder or of a pack's folder is refused as the save folder, and one
// stored by an earlier build is not used; a pack folder that is a link to the
// models folder or to another pack's folder is refused before anything is
// fetched, and removing that pack removes the link alone.
TEST(Window, FoldersAreKnownByWhatTheyAreNotByTheirNames) {
  larkostra::testing::TestPacks& packs = larkostra::testing::test_packs();
  packs.server.reset();
  XDisplay display;
  ASSERT_TRUE(display.ok()) << "no virtual display (is xvfb installed?)";
  TempDir home;
  const fs::path data = home.path / "data" / "com.larkostra.app";
  const fs::path models = data / "models";
  fs::create_directories(data / "cache" / "takes");
  fs::create_directories(models / "alpha" / "data");
  std::ofstream(models / "alpha" / "LICENSE") << "alpha's own";
  larkostra::testing::BindMount takes(data / "cache" / "takes", home.path / "bound-takes");
  larkostra::testing::BindMount pack(models / "alpha", home.path / "bound-pack");
  if (!takes.mounted || !pack.mounted) GTEST_SKIP() << "bind mounts are not permitted here";
  // A save folder stored by an earlier build: another name of a pack's folder.
  const std::string stored = json{{"path", (home.path / "bound-pack").string()}}.dump();
  std::ofstream(data / "save-folder.json") << stored;
  fs::create_directory_symlink(".", models / "gamma");
  fs::create_directory_symlink("alpha", models / "delta");

  auto run = larkostra::testing::run_window(
      std::string(LARKOSTRA_BIN_DIR) + "/larkostra", display, home.path,
      script_in(home.path, display, "folders-of-their-own"), {}, std::chrono::seconds(60),
      {"LARKOSTRA_CATALOG=" + (packs.dir / "models.json").string()});
  json result = json::parse(run.result, nullptr, false);
  ASSERT_TRUE(result.value("ok", false)) << run.result << "\n" << run.output;
  const json& r = result["value"];

  const json default_folder = {{"path", (home.path / "Music" / "Larkostra").string()},
                               {"isDefault", true},
                               {"available", true}};
  EXPECT_EQ(r["stored"], default_folder) << "the stored folder is not used";
  ASSERT_EQ(r["change"].size(), 4u) << r.dump();
  for (const json& c : r["change"]) {
    EXPECT_EQ(c[1], 400) << c.dump();
    EXPECT_EQ(c[2], "storage") << c.dump();
  }
  EXPECT_EQ(r["after"], default_folder);
  std::ifstream in(data / "save-folder.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), stored);
  EXPECT_FALSE(fs::exists(data / "cache" / "takes" / "inner"));
  EXPECT_FALSE(fs::exists(models / "alpha" / ".larkostra-probe"));

  // Refused, not answered as a download that runs already: no request, no event.
  EXPECT_EQ(r["download"],
            json::parse(R"([["gamma", 400, "storage", 0], ["delta", 400, "storage", 0]])"));
  EXPECT_TRUE(packs.server.seen().empty());
  EXPECT_EQ(r["remove"][0], 200) << r["remove"].dump();
  EXPECT_EQ(r["remove"][1], "null");
  ASSERT_EQ(r["remove"][2].size(), 1u) << r["remove"].dump();
  EXPECT_EQ(r["remove"][2][0]["state"], "available");
  EXPECT_EQ(r["remove"][2][0]["error"], nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "gamma")));
  EXPECT_TRUE(fs::is_symlink(models / "delta"));
  EXPECT_TRUE(fs::is_directory(models / "alpha" / "data"));
  std::ifstream licence(models / "alpha" / "LICENSE");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(licence)), {}), "alpha's own");
}

TEST(Window, TwoWindowsOnOneDataFolderFetchAPackOnceAndTheSecondShowsItDownloading) {
  SharedPack w;
  ASSERT_TRUE(w.display.ok()) << "no virtual display (is xvfb installed?)";
  std::promise<void> started;
  std::atomic<bool> marked{false};
  larkostra::testing::WindowRun first, second;
  std::thread a([&] {
    first = larkostra::testing::run_window(
        w.program, w.display, w.home.path, script_in(w.home.path, w.display, "shared-pack-first"),
        [&](const std::string&) {
          if (!marked.exchange(true)) started.set_value();
        },
        std::chrono::seconds(180), w.env);
  });
  bool holding =
      started.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready &&
      larkostra::testing::eventually([&] { return w.part_size() == (1u << 20); });
  std::size_t requests_when_asked = 0;
  std::uint64_t part_when_asked = 0;
  if (holding) {
    second = larkostra::testing::run_window(
        w.program, w.display, w.home.path, script_in(w.home.path, w.display, "shared-pack-second"),
        [&](const std::string& text) {
          // The second window has asked: nothing of it may have reached the
          // server or the file. Then the first one's transfer goes on.
          requests_when_asked = w.packs.server.seen("/gamma/big.gguf").size();
          part_when_asked = w.part_size();
          w.packs.server.release();
          answer_mark(json::parse(text));
        },
        std::chrono::seconds(180), w.env);
  }
  w.packs.server.release();
  a.join();
  ASSERT_TRUE(holding) << "the first window's download\n" << first.output;
  json r1 = json::parse(first.result, nullptr, false);
  json r2 = json::parse(second.result, nullptr, false);
  ASSERT_TRUE(r1.value("ok", false)) << first.result << "\n" << first.output;
  ASSERT_TRUE(r2.value("ok", false)) << second.result << "\n" << second.output;
  const json& one = r1["value"];
  const json& two = r2["value"];
  EXPECT_EQ(one["download"], json::parse(R"([200, "null"])"));
  EXPECT_EQ(one["final"]["state"], "installed") << one.dump();
  EXPECT_EQ(one["final"]["error"], nullptr);

  // The second window shows the first one's download and answers as for a
  // download already running, without a request or an event of its own.
  EXPECT_EQ(two["before"]["state"], "downloading") << two.dump();
  EXPECT_EQ(two["before"]["downloadedBytes"], 1u << 20);
  EXPECT_EQ(two["download"], json::parse(R"([200, "null"])"));
  EXPECT_EQ(two["during"]["state"], "downloading");
  EXPECT_EQ(two["statuses"], json::array());
  EXPECT_EQ(requests_when_asked, 1u);
  EXPECT_EQ(part_when_asked, 1u << 20);
  EXPECT_EQ(two["after"]["state"], "installed");

  // One writer: the first request, and the first window's own resume.
  EXPECT_EQ(w.ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1048576-"}));
  std::ifstream in(w.file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(content == w.packs.file("gamma", "big.gguf")) << content.size() << " bytes";
  EXPECT_FALSE(fs::exists(w.part));
}

TEST(Window, AWindowKilledInMidDownloadLeavesThePackToTheNextProcess) {
  SharedPack w;
  ASSERT_TRUE(w.display.ok()) << "no virtual display (is xvfb installed?)";
  std::promise<void> started;
  std::atomic<bool> marked{false};
  std::atomic<pid_t> pid{-1};
  larkostra::testing::WindowRun first;
  std::thread a([&] {
    first = larkostra::testing::run_window(
        w.program, w.display, w.home.path, script_in(w.home.path, w.display, "shared-pack-first"),
        [&](const std::string&) {
          if (!marked.exchange(true)) started.set_value();
        },
        std::chrono::seconds(120), w.env, [&](pid_t p) { pid = p; });
  });
  bool holding =
      started.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready &&
      larkostra::testing::eventually([&] { return w.part_size() == (1u << 20); });
  std::optional<PackState> while_held;
  bool gone = false, released = false;
  std::optional<PackError> refused;
  json last;
  if (holding) {
    larkostra::testing::PackEvents events;
    auto m = larkostra::make_manager(w.data / "settings.json", w.data / "models",
                                     events.status_callback());
    larkostra::runtime::Runtime rt{2};
    const Pack& gamma = *larkostra::find_pack("gamma");
    while_held = larkostra::testing::run_task(rt, larkostra::pack_status(*m, gamma)).state;
    ::kill(pid, SIGKILL);
    gone = larkostra::testing::process_gone(pid);
    // The kernel drops the lock once the last of the process's threads has
    // gone, a little after the process shows as ended.
    released = larkostra::testing::eventually(
        [&] { return !larkostra::pack_locked_elsewhere(w.data / "models", gamma); });
    refused = larkostra::testing::failure(
        larkostra::testing::run_task(rt, larkostra::download_pack(*m, rt, "gamma")));
    if (events.wait_finals("gamma")) last = events.finals("gamma").back();
    rt.shutdown();
  }
  // The web view's processes outlive a killed window; the test ends them.
  if (pid > 0) ::kill(-pid, SIGKILL);
  w.packs.server.release();
  a.join();
  ASSERT_TRUE(holding) << "the window's download\n" << first.output;
  EXPECT_EQ(while_held, PackState::downloading);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(released);
  EXPECT_EQ(refused, std::nullopt);
  EXPECT_EQ(last["state"], "installed") << last.dump();
  EXPECT_EQ(w.ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1048576-"}));
}
