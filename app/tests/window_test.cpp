// The real window under a virtual display: the program runs a test script in its
// page and prints what the script found.
#include "audio/wav.h"
#include "library/store.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>

using larkostra::testing::TempDir;
using larkostra::testing::XDisplay;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Helpers every script gets. It runs at document start, so it sees the page's
// event dispatcher arrive and records every event delivered to it.
const char* const prelude = R"js(
const events = [];
let pageDispatcher;
Object.defineProperty(window, '__larkostra_event', {
  configurable: true,
  get() { return (name, payload) => { events.push([name, payload]); if (pageDispatcher) pageDispatcher(name, payload); }; },
  set(f) { pageDispatcher = f; },
});
const sleep = ms => new Promise(r => setTimeout(r, ms));
const waitFor = async (test, ms) => {
  for (const until = Date.now() + ms; Date.now() < until; await sleep(25)) if (await test()) return true;
  return false;
};
const shell = async (op, args) => {
  const res = await fetch('/__shell/' + op, {method: 'POST', body: JSON.stringify(args ?? {})});
  return res.json();
};
// The page as a user drives it: by the texts it shows.
const shown = (selector, label) =>
  [...document.querySelectorAll(selector)].find(e => e.textContent.trim() === label && e.offsetParent !== null);
const go = async label => {
  const link = await waitFor(() => shown('nav a', label), 10000) && shown('nav a', label);
  if (!link) throw new Error('no link ' + label);
  link.click();
  if (!await waitFor(() => location.pathname === link.getAttribute('href'), 10000)) throw new Error('not at ' + label);
};
const type = (field, value) => {
  field.focus();
  field.value = value;
  field.dispatchEvent(new Event('input', {bubbles: true}));
};
const call = async (name, args) => {
  const res = await fetch('/__ipc/' + name, {method: 'POST', headers: {'content-type': 'application/json'},
                                           body: JSON.stringify(args ?? {})});
  return {status: res.status, type: res.headers.get('content-type'), text: await res.text()};
};
)js";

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
  auto script = home.path / "script.js";
  std::ofstream(script) << "const WM = " << (display.has_window_manager() ? "true" : "false")
                        << ";\nconst HOME = " << json(home.path.string()).dump() << ";\n"
                        << prelude << body;
  auto run = larkostra::testing::run_window(
      std::string(LARKOSTRA_BIN_DIR) + "/larkostra", display, home.path, script,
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
  auto run =
      run_script(R"js(
await loaded;
const r = {};
await waitFor(() => events.length >= 5, 10000);
r.size = [innerWidth, innerHeight];
r.shellGlobal = window.__LARKOSTRA_SHELL__;
r.version = await shell('app_version');
r.window = await shell('test_window');
await document.fonts.ready;
await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
await sleep(1000);  // painted
await shell('test_mark', {screenshot: true});
await sleep(1500);
await shell('test_resize', {width: 600, height: 400});
await waitFor(() => innerWidth < 1120, 3000);
await sleep(300);
r.shrunk = [innerWidth, innerHeight];
await shell('test_resize', {width: 1120, height: 720});
await waitFor(() => innerWidth === 1120, 3000);
if (WM) {
  await shell('toggle_maximize');
  await waitFor(() => innerWidth > 1500, 5000);
  r.maximized = [innerWidth, innerHeight, (await shell('test_window')).maximized];
  await shell('toggle_maximize');
  await waitFor(() => innerWidth === 1120, 5000);
  r.restored = [innerWidth, innerHeight, (await shell('test_window')).maximized];
  const seen = [], focus = [];
  document.addEventListener('visibilitychange', () => seen.push(document.visibilityState));
  addEventListener('blur', () => focus.push('blur'));
  addEventListener('focus', () => focus.push('focus'));
  r.focusedAtStart = document.hasFocus();
  await shell('minimize');
  r.iconified = await waitFor(async () => (await shell('test_window')).iconified, 5000);
  await waitFor(() => document.visibilityState === 'hidden', 3000);
  // Brought back as a task bar would; the window manager may still be busy
  // with the minimize, so ask again until it is back.
  for (let i = 0; i < 10 && document.visibilityState !== 'visible'; ++i) {
    await shell('test_present');
    await waitFor(() => document.visibilityState === 'visible', 1000);
  }
  await waitFor(() => seen.length >= 2 && focus.length >= 2, 3000);
  r.visibility = seen;
  r.focus = [focus[0], focus[focus.length - 1]];  // WebKit may repeat a focus
}
// A press in the title bar and a move with the button held drag the window.
await sleep(500);
const start = [screenX, screenY];
// A press that reaches the view before its first paint settles is lost on a
// busy machine: try the gesture again rather than fail on the first one.
for (let i = 0; i < 3; i++) {
  await shell('test_mark', {drag: true});
  if (await waitFor(() => screenX !== start[0] || screenY !== start[1], 5000)) break;
}
await sleep(300);
r.dragged = [screenX - start[0], screenY - start[1]];
return r;
)js",
                 [&](const XDisplay& d, const json& mark) {
                   const std::string on = " -display " + d.name() + " ";
                   if (mark.value("drag", false)) {
                     // Into the middle of the page's title bar, then 50, 80 away; the
                     // button stays down a while, as the page asks for the drag late
                     // on a busy machine.
                     std::string x = "DISPLAY=" + d.name() + " xdotool ";
                     std::system((x + "mousemove 960 200 mousedown 1 sleep 0.2 mousemove 970 210 "
                                      "sleep 0.2 mousemove 1000 260 sleep 0.3 mousemove 1010 280 "
                                      "sleep 2 mouseup 1")
                                     .c_str());
                     return;
                   }
                   if (!fs::exists("/usr/bin/xwd")) return;
                   std::string cmd = "xwd -root -silent" + on + "-out '" + dump.string() + "'";
                   shot = std::system(cmd.c_str()) == 0 && screen.load(dump);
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
  auto run = run_script(R"js(
await loaded;
const r = {};
// Events emitted while the page was loading wait for its ready call.
r.early = await waitFor(() => events.filter(e => e[0] === 'test://early').length === 5, 10000);

r.prefs = await call('read_preferences');
const models = await call('list_models');
r.models = [models.status, models.type, Array.isArray(JSON.parse(models.text))];
r.unknown = await call('Speak', {});
r.badArg = await call('read_take', {id: 'x'});
// Bodies as written, not as JSON.stringify would write them.
const raw = async (name, body) => {
  const res = await fetch('/__ipc/' + name, {method: 'POST', headers: {'content-type': 'application/json'}, body});
  return [res.status, await res.text()];
};
r.keyTwice = await raw('create_mix', '{"request":{"voice":1,"voice":2,"music":3,"volume":0.5,"intro":2,"outro":3}}');
r.nulBody = await raw('list_recordings', '{}\u0000x');

const n = 24000 * 6, samples = new Float32Array(n);
for (let i = 0; i < n; ++i) samples[i] = 0.3 * Math.sin(2 * Math.PI * 220 * i / 24000);
const checked = await fetch('/__ipc/check_sample', {method: 'POST',
  headers: {'content-type': 'application/octet-stream'}, body: samples.buffer});
const summary = await checked.json();
r.sample = [checked.status, checked.headers.get('content-type'), summary.durationMs > 5000, summary.peaks.length];
const wav = await fetch('/__ipc/read_sample', {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'});
const bytes = await wav.arrayBuffer();
r.wav = [wav.status, wav.headers.get('content-type'), String.fromCharCode(...new Uint8Array(bytes, 0, 4)), bytes.byteLength > 200000];

// A blob made of the WAV bytes plays.
const audio = document.createElement('audio');
audio.src = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
document.body.append(audio);
r.played = await new Promise(done => {
  audio.addEventListener('timeupdate', () => { if (audio.currentTime > 0.3) done('playing'); });
  audio.addEventListener('error', () => done('error ' + (audio.error && audio.error.code)));
  audio.play().catch(e => done('play failed: ' + e));
  setTimeout(() => done('timeout'), 10000);
});
audio.pause();

// Answers come as each command ends, many at once.
const many = await Promise.all(Array.from({length: 16}, (_, i) => call(i % 2 ? 'system_info' : 'list_recordings')));
r.concurrent = many.map(m => m.status);

await shell('test_emit', {name: 'test://tick', count: 400});
await waitFor(() => events.filter(e => e[0] === 'test://tick').length === 400, 10000);
const ticks = events.filter(e => e[0] === 'test://tick').map(e => e[1]);
r.ticks = [ticks.length, ticks.every((v, i) => v === i)];
r.order = events.slice(0, 5).map(e => e[0] + ' ' + e[1]);
// A stream emitted from load start on crosses the ready call: whole and in order.
await waitFor(() => events.filter(e => e[0] === 'test://stream').length >= 400, 10000);
const stream = events.filter(e => e[0] === 'test://stream').map(e => e[1]);
r.stream = [stream.length, stream.every((v, i) => v === i)];
try { await navigator.clipboard.writeText('Larkostra'); r.clipboard = 'written'; } catch (e) { r.clipboard = String(e); }
return r;
)js");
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
  auto run = run_script(R"js(
await loaded;
const r = {}, violations = [];
document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));

// Every route is answered with the interface's document and its policy.
const index = await fetch('/'), route = await fetch('/voice/studio');
const indexText = await index.text();
r.route = [route.status, route.headers.get('content-type'), (await route.text()) === indexText];
r.policy = index.headers.get('content-security-policy');
// The policy's hash is that of the document's inline start-up script.
const inline = [...new DOMParser().parseFromString(indexText, 'text/html').querySelectorAll('script:not([src])')];
const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(inline[0].textContent));
r.hash = "'sha256-" + btoa(String.fromCharCode(...new Uint8Array(digest))) + "'";
r.inlineCount = inline.length;

window.__inlineRan = false;
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true';
document.body.append(s);
await sleep(200);
r.inlineRan = window.__inlineRan;

const d = document.createElement('div');
d.setAttribute('style', 'width: 123px; height: 7px');
document.body.append(d);
r.styleWidth = d.getBoundingClientRect().width;

try { r.remoteFetch = (await fetch('https://example.com/')).status; } catch (e) { r.remoteFetch = 'blocked'; }
const a = new Audio('https://example.com/remote.wav');
r.remoteAudio = await new Promise(done => {
  a.addEventListener('error', () => done('error'));
  a.play().catch(() => {});
  setTimeout(() => done('timeout'), 5000);
});
r.popup = window.open('https://example.com/') === null;
location.href = 'https://example.com/';
await sleep(1000);
r.origin = location.href.slice(0, 'larkostra://localhost'.length);
r.violations = [...new Set(violations)].sort();
return r;
)js");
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
  EXPECT_EQ(r["origin"], "larkostra://localhost");
  EXPECT_EQ(r["violations"], json::parse(R"(["connect-src", "media-src", "script-src-elem"])"))
      << r["violations"];
}

TEST(Window, DialogsShowWhatTheyAreAskedAndAnswerThePathOrNothing) {
  fs::path home;
  auto run = run_script(R"js(
await loaded;
const r = {};
await shell('test_dialog_answer', {path: HOME + '/music/a.wav'});
r.open = await shell('test_dialog', {kind: 'open', folder: HOME + '/music'});
await shell('test_dialog_answer', {path: 'accept'});
r.save = await shell('test_dialog', {kind: 'save', folder: HOME + '/music', name: 'Take 1.wav'});
// The folder dialog of the save-folder command, through the command itself.
await shell('test_dialog_answer', {path: HOME + '/picked'});
r.change = (await call('change_save_folder')).text;
r.folder = JSON.parse((await call('save_folder')).text).path;
await shell('test_dialog_answer', {});
r.dismissed = (await call('change_save_folder')).text;
r.dialogs = await shell('test_dialogs');
return r;
)js",
                        {}, [&](const fs::path& h) {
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
  auto run = run_script(R"js(
await loaded;
const r = {};
const stream = await navigator.mediaDevices.getUserMedia(
    {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
r.tracks = stream.getAudioTracks().length;
const recorder = new MediaRecorder(stream);
const chunks = [];
recorder.ondataavailable = e => chunks.push(e.data);
recorder.start();
await sleep(1500);
await new Promise(done => { recorder.onstop = done; recorder.stop(); });
stream.getTracks().forEach(t => t.stop());
const blob = new Blob(chunks, {type: recorder.mimeType});
r.recorded = blob.size > 1000;
const context = new AudioContext({sampleRate: 24000});
const audio = await context.decodeAudioData(await blob.arrayBuffer());
r.decoded = [audio.sampleRate, audio.numberOfChannels >= 1, audio.duration > 0.5];
return r;
)js");
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  EXPECT_EQ(r["tracks"], 1);
  EXPECT_EQ(r["recorded"], true);
  EXPECT_EQ(r["decoded"], json::parse("[24000, true, true]"));
}

namespace {

// A studio's editor by its label, a run of its Generate button to the end, and
// what the library page lists after it.
const char* const studio = R"js(
const editor = async label => {
  const find = () => document.querySelector(`textarea[aria-label="${label}"]`);
  return await waitFor(find, 15000) && find();
};
const generateThenList = async ms => {
  const generate = () => { const b = shown('button', 'Generate'); return b && !b.disabled && b; };
  if (!await waitFor(generate, 15000)) return {page: document.body.innerText};
  generate().click();
  const r = {};
  r.busy = await waitFor(() => shown('button', 'Cancel'), 10000) !== false;
  r.done = await waitFor(() => shown('button', 'Export'), ms) !== false;
  r.alert = document.querySelector('[role="alert"]')?.textContent ?? null;
  r.rows = await libraryRows();
  return r;
};
const libraryRows = async () => {
  await go('Library');
  await waitFor(() => document.querySelector('[data-recording]'), 10000);
  const listed = JSON.parse((await call('list_recordings')).text);
  return [...document.querySelectorAll('[data-recording]')].map(row => ({
    title: row.querySelector('h2')?.textContent.trim(),
    line: row.querySelector('.names p')?.textContent.trim(),
    playable: !row.querySelector('button[aria-label="Play"]')?.disabled,
    durationMs: listed.find(e => String(e.id) === row.dataset.recording)?.durationMs ?? 0,
  }));
};
)js";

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
      std::string(studio) + R"js(
await loaded;
const r = {};
await go('Voice Studio');
const script = await editor('Script');
if (!script) return {page: document.body.innerText};
type(script, 'Hello from the window.');
return {...r, ...await generateThenList(120000)};
)js",
      {}, [&](const fs::path& home) { installed = install_speech_packs(home); },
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

TEST(Window, AnInstrumentalComposedInTheMusicStudioIsListedInTheLibrary) {
  bool installed = false;
  auto run = run_script(
      std::string(studio) + R"js(
await loaded;
const r = {};
await go('Music Studio');
const description = await editor('Description');
if (!description) return {page: document.body.innerText};
shown('button', 'Instrumental').click();
await sleep(100);
r.instrumental = shown('button', 'Instrumental').getAttribute('aria-checked');
type(description, 'calm piano');
// The shortest length the page offers.
const length = document.querySelector('input[type=range][aria-label="Length"]');
length.value = length.min;
length.dispatchEvent(new Event('input', {bubbles: true}));
await waitFor(() => length.getAttribute('aria-valuetext') !== '0:30', 2000);
r.length = length.getAttribute('aria-valuetext');
return {...r, ...await generateThenList(240000)};
)js",
      {},
      [&](const fs::path& home) {
        auto root = home / "data" / "com.larkostra.app";
        json packs = json::array();
        if (!add_generated_music(root, packs)) return;
        std::ofstream(root / "catalog.json") << json{{"packs", packs}}.dump();
        installed = true;
      },
      std::chrono::seconds(300), catalog_in);
  ASSERT_TRUE(installed) << "the generated music models";
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  EXPECT_EQ(r["instrumental"], "true");
  EXPECT_EQ(r["length"], "0:10") << r.dump();
  EXPECT_EQ(r["done"], true) << r.dump();
  EXPECT_EQ(r["alert"], nullptr);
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
    if (larkostra::audio::save_wav(path, samples.data(), samples.size(), 24000)) return false;
    auto stored =
        lib::store_take(path, t.title, t.kind, false, std::uint64_t(t.seconds) * 1000,
                        larkostra::audio::result_peaks(samples.data(), samples.size()), library);
    if (!stored) return false;
  }
  return true;
}

// What the scripts below share: the page's controls by their texts, a cloned
// voice made through the commands, sizes, and screenshots the test checks.
const char* const pages = R"js(
const byText = (selector, text) =>
  [...document.querySelectorAll(selector)].find(e => e.innerText.trim() === text && e.offsetParent !== null);
const trigger = label => document.querySelector(`[data-slot="select-trigger"][aria-label="${label}"]`);
const resize = async (width, height) => {
  await shell('test_resize', {width, height});
  if (!await waitFor(() => innerWidth === width && innerHeight === height, 5000)) throw new Error('no resize');
  await sleep(300);
};
const makeClone = async name => {
  const n = 24000 * 6, samples = new Float32Array(n);
  for (let i = 0; i < n; ++i) samples[i] = 0.3 * Math.sin(2 * Math.PI * 220 * i / 24000) * (0.6 + 0.4 * Math.sin(i / 2000));
  await fetch('/__ipc/check_sample', {method: 'POST', headers: {'content-type': 'application/octet-stream'}, body: samples.buffer});
  return (await call('create_clone', {name, consent: 'own'})).status;
};
// A point of the page on the screen, and its colour as the screenshot must show it.
const onScreen = (x, y, colour) => [Math.round(screenX + x), Math.round(screenY + y), colour];
let marks = 0;
const screenshot = async (name, expect = []) => {
  const nav = document.querySelector('nav a[aria-current="page"]').getBoundingClientRect();
  // The current page's navigation item: the screen shows this state, not an older one.
  expect = [onScreen(nav.left + 6, nav.top + nav.height / 2, '5d20e1'), ...expect];
  return shell('test_mark', {shot: name, expect, wait: HOME + '/mark-' + (++marks)});
};
)js";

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
    if (mark.contains("wait")) std::ofstream(mark["wait"].get<std::string>()) << "done";
  }
};

// A script run in a prepared world (see prepare_world), the screenshots it asks
// for taken into `shots`.
Run run_in_world(const std::string& script, Screenshots& shots, std::chrono::seconds limit) {
  bool prepared = false;
  auto run = run_script(
      std::string(pages) + script,
      [&](const XDisplay& d, const json& mark) { shots.take(d, mark); },
      [&](const fs::path& home) { prepared = prepare_world(home); }, limit, catalog_in);
  if (!prepared) run.value = json{{"error", "the packs and the library could not be made"}};
  return run;
}

}  // namespace

TEST(Window, PlayStartsAtOnceForARecordingAndAClonedVoiceAndTheLastCloneGoneLeavesAVoiceToSpeak) {
  Screenshots shots;
  auto run = run_in_world(R"js(
await loaded;
const r = {};
// Plays a row: its player is there and its time moves within a few seconds, or
// its error shows; a screenshot is taken, then it is closed.
const playRow = async (selector, title, shot) => {
  const find = () => [...document.querySelectorAll(selector)].find(e => e.querySelector('h2')?.textContent === title);
  if (!await waitFor(() => find()?.querySelector('button[aria-label="Play"]'), 15000)) return document.body.innerText;
  const row = find();
  row.querySelector('button[aria-label="Play"]').click();
  if (!await waitFor(() => row.querySelector('audio'), 10000)) return 'no player';
  const audio = row.querySelector('audio');
  const moved = await waitFor(() => audio.currentTime > 0.25, 3000);
  const alert = () => document.querySelector('main [role="alert"]')?.textContent ?? null;
  if (!moved) await waitFor(alert, 5000);
  const seen = {moved, button: row.querySelector('.player button').getAttribute('aria-label'), alert: alert()};
  row.scrollIntoView({block: 'center'});
  await sleep(500);
  await screenshot(shot);
  row.querySelector('button[aria-label="Close"]').click();
  await sleep(200);
  return seen;
};
await go('Library');
r.recording = await playRow('[data-recording]', 'Short hello', 'library-playing');
r.damaged = await playRow('[data-recording]', 'Damaged take', 'library-damaged');
r.created = await makeClone('My own voice');
await go('My Voices');
r.clone = await playRow('[data-clone]', 'My own voice', 'clone-playing');

// Used in the studio, then deleted: the studio speaks with another model.
byText('button', 'Use').click();
await waitFor(() => location.pathname === '/voice', 5000);
await waitFor(() => trigger('Model'), 5000);
r.inUse = trigger('Model').innerText.trim();
await go('My Voices');
await waitFor(() => document.querySelector('[data-clone] button[aria-label="Delete"]'), 10000);
document.querySelector('[data-clone] button[aria-label="Delete"]').click();
await waitFor(() => byText('[role="alertdialog"] button', 'Delete'), 5000);
byText('[role="alertdialog"] button', 'Delete').click();
await waitFor(() => !document.querySelector('[data-clone]'), 10000);
await go('Voice Studio');
await waitFor(() => trigger('Model'), 5000);
r.afterDelete = trigger('Model').innerText.trim();
type(document.querySelector('textarea[aria-label="Script"]'), 'Still speaking.');
r.generate = await waitFor(() => byText('button', 'Generate') && !byText('button', 'Generate').disabled, 5000);
await screenshot('voice-after-the-last-clone');
return r;
)js",
                          shots, std::chrono::seconds(120));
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

TEST(Window, DropDownListsInTheStudioPanelsOpenInsideTheWindowWithTheCurrentEntryInView) {
  Screenshots shots;
  auto run = run_in_world(R"js(
await loaded;
await document.fonts.ready;
await resize(1020, 640);
const r = {};
// Opens a list and tells what is seen of it: the entries it shows, each inside
// the window and not covered by anything, and the current one among them; a
// screenshot must show the current entry highlighted and the top shown entry
// on the list's own colour.
const open = async (label, name) => {
  trigger(label).click();
  if (!await waitFor(() => document.querySelector('[data-slot="select-content"]'), 3000)) return 'not open';
  await sleep(300);
  const list = document.querySelector('[data-slot="select-content"]').getBoundingClientRect();
  const items = [...document.querySelectorAll('[data-slot="select-item"]')];
  const inView = e => {
    const b = e.getBoundingClientRect();
    return b.top >= 0 && b.bottom <= innerHeight && b.left >= 0 && b.right <= innerWidth &&
           document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)?.closest('li') === e;
  };
  const shown = items.filter(e => { const b = e.getBoundingClientRect(); return b.top >= list.top && b.bottom <= list.bottom; });
  const current = items.find(e => e.getAttribute('aria-selected') === 'true');
  const top = shown.find(e => e !== current), mark = current.getBoundingClientRect();
  const expect = [onScreen(mark.right - 6, mark.top + mark.height / 2, 'efe9fd')];
  if (top) {
    const b = top.getBoundingClientRect();
    expect.push(onScreen(b.right - 6, b.top + b.height / 2, 'ffffff'));
  }
  await screenshot(name, expect);
  const seen = {
    shown: shown.length >= Math.min(items.length, 5) && shown.every(inView),
    current: [current.innerText.trim(), shown.includes(current) && inView(current)],
  };
  trigger(label).dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await waitFor(() => !document.querySelector('[data-slot="select-content"]'), 2000);
  return seen;
};
const pick = async (label, option) => {
  trigger(label).click();
  await waitFor(() => byText('[data-slot="select-item"]', option), 3000);
  byText('[data-slot="select-item"]', option).click();
  await waitFor(() => trigger(label).innerText.trim() === option, 3000);
};
await go('Voice Studio');
if (!await waitFor(() => trigger('Language'), 15000)) return {page: document.body.innerText};
// Advanced on: the panel holds more and scrolls.
const advanced = document.querySelector('[role="switch"]');
if (advanced.getAttribute('aria-checked') !== 'true') advanced.click();
await sleep(500);
r.voiceModel = await open('Model', 'voice-model-list');
r.language = await open('Language', 'voice-language-list');
await go('Music Studio');
if (!await waitFor(() => trigger('Key'), 15000)) return {page: document.body.innerText};
await pick('Key', 'B minor');
r.key = await open('Key', 'music-key-list');
return r;
)js",
                          shots, std::chrono::seconds(120));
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
  auto run = run_in_world(checker + R"js(
await loaded;
await document.fonts.ready;
const r = {overflow: [], shots: []};
const long = 'A script long enough to fill its field. '.repeat(40);
// A clip in the voice studio, Advanced on.
await go('Voice Studio');
if (!await waitFor(() => document.querySelector('textarea[aria-label="Script"]'), 15000)) return {page: document.body.innerText};
type(document.querySelector('textarea[aria-label="Script"]'), 'A clip with a title long enough to be cut somewhere along the card.');
await waitFor(() => byText('button', 'Generate') && !byText('button', 'Generate').disabled, 5000);
byText('button', 'Generate').click();
r.clip = await waitFor(() => byText('button', 'Export'), 90000);
type(document.querySelector('textarea[aria-label="Script"]'), long);
document.querySelector('[role="switch"]').click();
r.created = await makeClone('A cloned voice with a name of forty ch');
const visit = async (label, size, ready) => {
  await go(label);
  await waitFor(ready, 10000);
  await sleep(400);
  r.overflow.push(...overflowing());
};
for (const [width, height] of [[1020, 640], [1120, 720]]) {
  await resize(width, height);
  const size = width + 'x' + height;
  await visit('Home', size, () => byText('button', 'Generate'));
  const card = byText('button', 'Generate').closest('[data-slot="card"]').getBoundingClientRect();
  const generate = byText('button', 'Generate').getBoundingClientRect();
  // Nothing of the button in the card's right padding, where it stuck out before.
  await screenshot('home-' + size, [onScreen(card.right - 6, generate.top + generate.height / 2, 'ffffff')]);
  await visit('Voice Studio', size, () => trigger('Language'));
  const controls = document.querySelector('aside [data-slot="card"] > div > div');
  const inner = controls.getBoundingClientRect();
  r['panel-' + size] = {
    // The controls keep clear of the strip where the scroll bar runs.
    clear: [...controls.querySelectorAll('[data-slot="select-trigger"], [data-slot="slider"]')]
             .every(e => e.getBoundingClientRect().right <= inner.right - 12),
    height: controls.clientHeight,
  };
  await screenshot('voice-' + size);
  await visit('Music Studio', size, () => trigger('Key'));
  byText('[role="radio"]', 'Song').click();
  await sleep(300);
  r.overflow.push(...overflowing());
  await screenshot('music-' + size);
  await visit('Mix', size, () => trigger('Voice'));
  trigger('Voice').click();
  await waitFor(() => document.querySelector('[data-slot="select-item"]'), 3000);
  [...document.querySelectorAll('[data-slot="select-item"]')].find(e => e.innerText.startsWith('A rather long'))?.click();
  await sleep(300);
  const detail = trigger('Voice').querySelector('.detail'), box = trigger('Voice').getBoundingClientRect();
  const d = detail?.getBoundingClientRect();
  r['mixDuration-' + size] = detail ? [detail.textContent, d.left >= box.left && d.right <= box.right - 16] : null;
  await screenshot('mix-' + size);
  await visit('Library', size, () => document.querySelector('[data-recording]'));
  const row = document.querySelector('[data-recording]');
  const before = row.getBoundingClientRect().height;
  row.querySelector('button[aria-label="Rename"]').click();
  await waitFor(() => row.querySelector('input'), 2000);
  r.overflow.push(...overflowing());
  await screenshot('library-' + size);
  r['rename-' + size] = [before, row.getBoundingClientRect().height];
  row.querySelector('input').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  await visit('My Voices', size, () => document.querySelector('[data-clone]'));
  // Advanced is on: every model's card with its details, and the filters.
  await visit('Models', size, () => document.querySelector('[data-model]'));
  await visit('About', size, () => document.querySelector('main h1'));
  await visit('Settings', size, () => byText('button', 'Copy Command'));
  const copy = byText('button', 'Copy Command');
  const width0 = copy.getBoundingClientRect().width;
  copy.click();
  await waitFor(() => copy.innerText.trim() === 'Copied', 3000);
  r['copy-' + size] = [copy.innerText.trim(), copy.getBoundingClientRect().width === width0];
}
return r;
)js",
                          shots, std::chrono::seconds(240));
  const json& r = run.value;
  ASSERT_FALSE(r.contains("error")) << r.dump() << "\n" << run.output;
  ASSERT_FALSE(r.contains("page")) << r.dump();
  EXPECT_EQ(r["clip"], true);
  EXPECT_EQ(r["created"], 200);
  EXPECT_EQ(r["overflow"], json::array()) << r["overflow"].dump(1);
  for (const char* size : {"1020x640", "1120x720"}) {
    const std::string s = size;
    EXPECT_EQ(r["panel-" + s]["clear"], true) << s;
    // Advanced on and a clip shown: the panel shows more than a few controls.
    EXPECT_GE(r["panel-" + s]["height"].get<int>(), 300) << s;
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
