/*
 * Checks a request for music, runs the engine for it and hands the finished take to storage.
 * compose_job leads: check_music_request comes first, then a take number is drawn, the engine's
 * lock is awaited, and up to two attempts each run the engine and post-process its raw output. The
 * set of packs that must run on the CPU is reached through that lock, so one job at a time reads
 * or changes it. Once a take number exists, a failure before storing also removes the take's file.
 */
#include "music/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <unicode/uchar.h>

#include "app.h"
#include "bridge/areas.h"
#include "bridge/command.h"
#include "bridge/reply.h"
#include "events.h"
#include "json/record.h"
#include "json/write.h"
#include "models/manager.h"
#include "models/manifest.h"
#include "music/engine.h"
#include "music/master.h"
#include "runtime/timer.h"
#include "takes.h"
#include "util/pool_job.h"
#include "util/text.h"

namespace larkostra::music {

namespace {

// One spelling for each of the twelve semitones, so "Eb major" is a valid key and "D# major" is
// not.
constexpr std::string_view kNotes[] = {"C",  "C#", "D",  "Eb", "E",  "F",
                                       "F#", "G",  "Ab", "A",  "Bb", "B"};

// Letters of any script count, and so do digits and other number characters, which the alphabetic
// property alone would leave out.
bool alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Calls f for the text after the last newline too: "a\n" gives "a" and an empty line, and empty
// text gives one empty line.
template <class F>
void for_each_line(std::string_view s, F f) {
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\n', start);
    f(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

using bridge::field;

record_read::ReadResult read_value(const nlohmann::json& v, SongRequest& out) {
  return record_read::read_record(v, "SongRequest",
                                  {field("lyrics", out.lyrics), field("language", out.language)});
}

record_read::ReadResult read_value(const nlohmann::json& v, Options& out) {
  return record_read::read_record(
      v, "Options",
      {field("seed", out.seed, false), field("steps", out.steps), field("guidance", out.guidance),
       field("creativity", out.creativity), field("cpuOnly", out.cpuOnly)});
}

// Ranges, the key's spelling and whether the model exists are judged later, in
// check_music_request.
record_read::ReadResult read_value(const nlohmann::json& v, MusicRequest& out) {
  return record_read::read_record(
      v, "MusicRequest",
      {field("model", out.model), field("prompt", out.prompt), field("seconds", out.seconds),
       field("bpm", out.bpm), field("key", out.key), field("song", out.song, false),
       field("options", out.options)});
}

// Splits at the first space: "C# minor" gives "C#" and "minor". A second space ends up in the mode
// and fails the comparison.
bool valid_key(std::string_view key) {
  size_t space = key.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view note = key.substr(0, space), mode = key.substr(space + 1);
  return std::find(std::begin(kNotes), std::end(kNotes), note) != std::end(kNotes) &&
         (mode == "major" || mode == "minor");
}

// A line that opens with "[", such as "[chorus]", is a section mark and counts as unsung even if
// words follow it. A line of punctuation alone is not sung either.
bool is_sung_line(std::string_view line) {
  std::string t = text::trim_whitespace(line);
  if (t.empty() || t.front() == '[') return false;
  for (size_t i = 0; i < t.size();)
    if (alphanumeric(text::next_char(t, i))) return true;
  return false;
}

// Estimates a song's length from its sung lines at 0.15 seconds a character, at least 4 seconds a
// line, plus 14 seconds. Lines of 20 and 40 characters give 4 + 6 + 14 = 24 seconds, before the
// result is clamped to the allowed range.
uint32_t lyric_seconds(std::string_view lyrics) {
  float total = 0;
  for_each_line(lyrics, [&](std::string_view line) {
    if (!is_sung_line(line)) return;
    float c = float(text::count_chars(text::trim_whitespace(line)));
    total += std::max(0.15f * c, 4.0f);
  });
  float s = total + 14.0f;
  // Converting a float too large for uint32_t is undefined, so the limit is tested before the
  // cast.
  uint32_t secs = s >= 4294967295.0f ? UINT32_MAX : uint32_t(s);
  return std::clamp<uint32_t>(secs, kMinSongSeconds, kMaxSeconds);
}

// Zero seconds for a song, zero bpm, zero steps and an empty key all pass as "not chosen". An
// instrumental must give its length, as it has no lyrics to estimate one from.
Result<Unit, MusicError> check_music_request(const MusicRequest& r) {
  const auto bad = err(MusicError::request);
  const bool key_ok = valid_key(r.key);
  std::string prompt = text::trim_whitespace(r.prompt);
  if (prompt.empty() || text::count_chars(prompt) > kMaxPromptChars) return bad;
  if (r.song) {
    bool sung = false;
    for_each_line(r.song->lyrics, [&](std::string_view l) { sung = sung || is_sung_line(l); });
    if (!sung) return bad;
    if (text::count_chars(r.song->lyrics) > kMaxLyricsChars) return bad;
    const auto& lang = r.song->language;
    if (!lang.empty() &&
        std::find(kSongLanguages.begin(), kSongLanguages.end(), lang) == kSongLanguages.end())
      return bad;
    if (r.seconds != 0 && (r.seconds < kMinSongSeconds || r.seconds > kMaxSeconds)) return bad;
  } else if (r.seconds < kMinInstrumentalSeconds || r.seconds > kMaxSeconds) {
    return bad;
  }
  if (r.bpm != 0 && (r.bpm < kMinBpm || r.bpm > kMaxBpm)) return bad;
  if (r.options.steps > kMaxSteps) return bad;
  if (!r.key.empty() && !key_ok) return bad;
  // Written so that NaN fails too.
  if (!(r.options.guidance >= 0 && r.options.guidance <= kMaxGuidance)) return bad;
  if (!(r.options.creativity >= 0 && r.options.creativity <= kMaxCreativity)) return bad;
  // compose_job looks the pack up again and uses pack->music without a test, relying on this
  // check.
  const Pack* pack = find_pack(r.model);
  if (!pack || !pack->music) return bad;
  return ok();
}

namespace {

// One attempt's engine run, with the CPU rerun after a failed graphics-device run.
asio::awaitable<Result<uint32_t, MusicError>> run_attempt(
    MusicEngine& engine, std::set<std::filesystem::path>& cpu_only_packs, const ResolvedMusic& m,
    int attempt, bool request_cpu_only, runtime::CancelReceiver& cancel, App& app,
    const std::function<void(float)>& also_progress) {
  MusicRun run;
  run.program = engine.program();
  run.music = &m;
  run.attempt = attempt;
  run.cpu_only = request_cpu_only || cpu_only_packs.count(m.models) > 0;
  run.progress = [&app, &also_progress](float v) {
    emit_progress(app.shell(), music_progress_event, v);
    if (also_progress) also_progress(v);
  };
  RunOutcome first = co_await music_event_loop(run, cancel);
  // Only an engine failure on the graphics device earns a rerun. Success, a cancel or a failure on
  // the CPU is returned as it is.
  if (first.rate || first.rate.error() != MusicError::engine || !first.gpu) co_return first.rate;
  run.cpu_only = true;
  RunOutcome rerun = co_await music_event_loop(run, cancel);
  // Remembered only when the CPU run succeeds: if both runs fail, the device is not shown to be
  // the cause, and later jobs may try it again.
  if (rerun.rate) cpu_only_packs.insert(m.models);
  co_return rerun.rate;
}

}  // namespace

asio::awaitable<ComposeResult> compose_job(MusicEngine& engine, ModelManager& models,
                                           takes::Takes& takes, MusicRequest request, App& app,
                                           const runtime::CancelReceiver* call_cancel,
                                           std::function<void(float)> progress) {
  if (auto checked = check_music_request(request); !checked) co_return err(checked.error());
  const Pack* pack = find_pack(request.model);

  // A take that cannot be named cannot be written either.
  auto drawn = takes.next_take();
  if (!drawn) co_return err(MusicError::output);
  const uint64_t n = *drawn;
  const std::string take_path = takes::take_file_name(takes, n);
  // Used for failures once take n is drawn, so that no file is left under its number. The earlier
  // returns have no take to remove.
  auto fail = [&](MusicError e) -> ComposeResult {
    takes::remove_take_file(takes, n);
    return err(e);
  };

  ResolvedMusic m;
  m.prompt = text::trim_whitespace(request.prompt);
  m.song = request.song.has_value();
  m.seconds =
      (m.song && request.seconds == 0) ? lyric_seconds(request.song->lyrics) : request.seconds;
  m.bpm = request.bpm;
  m.key = request.key;
  if (m.song) {
    m.lyrics = text::trim_whitespace(request.song->lyrics);
    m.language = request.song->language;
  }
  m.seed = request.options.seed;
  m.steps = request.options.steps ? request.options.steps : pack->music->steps;
  m.guidance = request.options.guidance;
  m.creativity = request.options.creativity;
  m.lm = pack->music->lm;
  m.dit = pack->music->dit;
  m.graphics_memory = pack->music->graphics_memory;

  // The caller's own receiver is looked at once, just below. From then on the waits and engine
  // runs watch this subscription.
  auto cancel = engine.subscribe();
  if (call_cancel && call_cancel->has_changed()) co_return fail(MusicError::cancelled);
  auto locking = engine.cpu_only_packs.lock();
  // Another job may hold the lock for its whole run, so the wait must end on a cancel as well.
  auto locked = co_await runtime::unless_cancelled(cancel, std::move(locking));
  if (!locked) co_return fail(MusicError::cancelled);
  auto cpu_only_packs = std::move(*locked);

  auto installed = co_await resolve_installed_pack(models, request.model, PackKind::music);
  if (!installed) co_return fail(MusicError::notInstalled);
  m.models = installed->folder;
  // Both attempts write to this one raw file, named after the take, and it is removed after the
  // loop whatever the outcome.
  m.output = std::filesystem::path(take_path).replace_extension("raw");

  // Stays an engine error if both attempts end in Again, since continue leaves the loop without
  // setting it.
  Result<Finished, MusicError> outcome = err(MusicError::engine);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto rate = co_await run_attempt(engine, *cpu_only_packs, m, attempt, request.options.cpuOnly,
                                     cancel, app, progress);
    if (!rate) {
      outcome = err(rate.error());
      break;
    }
    // Finishing assumes the rate it was asked for; anything else (0 included)
    // is an engine fault, not a reason to divide by zero.
    if (*rate != 48000) {
      outcome = err(MusicError::engine);
      break;
    }
    const std::string raw = m.output.string();
    const uint32_t r = *rate, secs = m.seconds;
    const bool song = m.song, last = attempt == 2;
    // Captures by reference, which holds because this coroutine waits for the pool job before
    // those locals go away. The last argument tells post-processing that no further attempt
    // follows.
    auto finish = [&]() -> Result<FinishResult, MusicError> {
      return post_process_music(raw, take_path, r, secs, song, last);
    };
    auto finishing = pool_job(finish, MusicError::engine);
    auto done = co_await std::move(finishing);
    FinishResult finished = done ? std::move(*done) : FinishResult(done.error());
    if (std::holds_alternative<Again>(finished)) continue;  // after attempt 2: engine
    if (auto* e = std::get_if<MusicError>(&finished)) {
      outcome = err(*e);
      break;
    }
    outcome = std::move(std::get<Finished>(finished));
    break;
  }
  std::error_code ignored;
  std::filesystem::remove(m.output, ignored);
  cpu_only_packs = {};  // releases the engine for the next job

  if (!outcome) co_return fail(outcome.error());
  takes::HandOver h;
  h.take_path = take_path;
  h.kind = m.song ? library::RecordingKind::song : library::RecordingKind::music;
  h.title_text = m.prompt;
  h.cloned = false;
  h.durationMs = outcome->durationMs;
  h.peaks = std::move(outcome->peaks);
  auto storing = takes::store_finished_take(app, std::move(h), MusicError::output);
  co_return co_await std::move(storing);
}

}  // namespace larkostra::music

// The commands the page calls.
namespace larkostra::bridge {

void register_music_commands(CommandTable& t) {
  t.add_task("compose", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<music::MusicEngine>("engine");
    auto models = c.state<ModelManager>("models");
    auto takes = c.state<takes::Takes>("takes");
    auto request = c.arg<music::MusicRequest>("request");
    // The job keeps references to the three states, so it is awaited here while the handles are
    // still alive.
    auto job = music::compose_job(*engine, *models, *takes, std::move(request), c.app());
    co_return generation_reply(co_await std::move(job));
  });
  t.add_task("graphics_name", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<music::MusicEngine>("engine");
    auto name = co_await music::graphics_name(*engine);
    // An engine that reports no graphics name is answered with null, not with an error.
    co_return name ? Reply::json(json_text::quoted(*name)) : Reply::null();
  });
}

}  // namespace larkostra::bridge
