/*
 * Describes six tools to an assistant and runs them: two list voices and recordings, four make
 * audio through jobs. A call enters at mcp_call_tool and is matched by name in kTools; for the
 * four audio tools the matched function lays the caller's arguments over its defaults with
 * tool_request, awaits a job and turns the outcome into a ToolOutcome. The schemas serve twice, as
 * the published description and as the list of arguments that tool_request lets through. The tool
 * functions are coroutines that take arguments and extras by reference, so mcp_call_tool keeps
 * both in its own frame until they end.
 */
#include "mcp/tools.h"

#include "library/store.h"
#include "mix/commands.h"
#include "models/manager.h"
#include "music/commands.h"
#include "preferences.h"
#include "storage/paths.h"
#include "util/pool_job.h"
#include "voice/commands.h"

#include "json/record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace larkostra::mcp {

namespace {

using library::LibraryError;

Json prop(std::string_view type) {
  return Json{{"type", std::string(type)}};
}
Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", std::string(type)}, {"description", std::string(description)}};
}
// Takes the schema by value and hands it back, so calls can be nested to add one key after
// another; a key that is already there is overwritten.
Json with(Json p, std::string_view key, Json value) {
  p[std::string(key)] = std::move(value);
  return p;
}
// A bound or default as the checks have it: a whole number is written as an
// integer, any other as a decimal.
Json number(double v) {
  // 10.0 equals its floor and becomes the integer 10, while 0.5 does not and stays a decimal.
  if (v == std::floor(v)) return std::int64_t(v);
  return v;
}
template <class T>
Json bounded(Json p, T minimum, T maximum) {
  // Both bounds are part of the allowed range, as JSON Schema defines minimum and maximum. They
  // come from the constants of the voice, music and mix code, so the published limits follow when
  // those change.
  return with(with(std::move(p), "minimum", number(double(minimum))), "maximum",
              number(double(maximum)));
}
Json names(std::initializer_list<std::string_view> list) {
  Json a = Json::array();
  for (std::string_view n : list) a.push_back(std::string(n));
  return a;
}

constexpr const char* kKeyText = "Such as C major or F# minor";

ToolSchema list_voices_schema() {
  return {Json{{"language", prop("string", "Only this language, such as en-us or fr")}},
          Json::array()};
}

// The property names must be the field names of the speech request, because tool_request copies
// arguments under the same key. The default speed published here has to agree with the one in
// generate_speech, which is the value really used.
ToolSchema speech_schema() {
  Json p = Json::object();
  p["text"] = with(prop("string"), "maxLength", voice::kMaxSpeechChars);
  p["voice"] = prop("string", "A voice id from list_voices; omit for the default");
  p["model"] = prop("string", "The model of that voice; omit for the default");
  p["speed"] = with(bounded(prop("number"), voice::kMinSpeed, voice::kMaxSpeed), "default", 1);
  return {std::move(p), names({"text"})};
}

// Builds the properties that the instrumental and the song tool share, and adds lyrics and
// language for a song. The length differs too: an instrumental publishes a default of 30 seconds,
// while a song publishes none and says that leaving it out fits the lyrics.
Json music_properties(bool song) {
  Json p = Json::object();
  p["prompt"] = with(prop("string", song ? "Style, mood, instruments and kind of voice"
                                         : "Style, mood and instruments"),
                     "maxLength", music::kMaxPromptChars);
  if (song) {
    p["lyrics"] = with(prop("string",
                            "Short lines, with section names such as [Verse], [Chorus] and "
                            "[Bridge] on their own lines"),
                       "maxLength", music::kMaxLyricsChars);
    Json languages = Json::array();
    for (std::string_view code : music::kSongLanguages) languages.push_back(std::string(code));
    // The codes are copied from the music code's own list, so a language added there shows up here
    // without an edit.
    p["language"] = with(prop("string", "Omit for any other language"), "enum", languages);
    p["seconds"] = bounded(prop("integer", "Omit to fit the lyrics"), music::kMinSongSeconds,
                           music::kMaxSeconds);
  } else {
    p["seconds"] =
        with(bounded(prop("integer"), music::kMinInstrumentalSeconds, music::kMaxSeconds),
             "default", 30);
  }
  p["bpm"] = bounded(prop("integer"), music::kMinBpm, music::kMaxBpm);
  p["key"] = prop("string", kKeyText);
  return p;
}

ToolSchema music_schema() {
  return {music_properties(false), names({"prompt"})};
}
ToolSchema song_schema() {
  return {music_properties(true), names({"prompt", "lyrics"})};
}

// The defaults 0.5, 2 and 3 are repeated in create_mix, which applies them; change both together.
// The two recording ids have no default and are therefore the required names.
ToolSchema mix_schema() {
  Json p = Json::object();
  p["voice"] = prop("integer", "Recording id of kind voice");
  p["music"] = prop("integer", "Recording id of kind music");
  p["volume"] = with(bounded(prop("number"), mix::kMinVolume, mix::kMaxVolume), "default", 0.5);
  p["intro"] = with(bounded(prop("number"), mix::kMinIntro, mix::kMaxIntro), "default", 2);
  p["outro"] = with(bounded(prop("number"), mix::kMinOutro, mix::kMaxOutro), "default", 3);
  return {std::move(p), names({"voice", "music"})};
}

ToolSchema list_recordings_schema() {
  return {Json::object(), Json::array()};
}

// Arguments that choose before the request is built are read leniently: a
// value of another type is left to the request's reader, or dropped.
record_read::Field any_value(const char* name, Json& out) {
  // The value is copied out whatever its type, so a wrong one can still travel on to the request's
  // reader. The field writes through a reference, so the target has to outlive the read.
  return {name, false, [&out](const Json& v) -> record_read::ReadResult {
            out = v;
            return ok();
          }};
}
record_read::Field string_value(const char* name, std::optional<std::string>& out) {
  return {name, false, [&out](const Json& v) -> record_read::ReadResult {
            // A number or null leaves the target unset, and the caller then goes on as if the
            // argument had not been given.
            if (v.is_string()) out = v.get<std::string>();
            return ok();
          }};
}

std::string library_text(LibraryError e) {
  return tool_error_text(library::error_name(e));
}

// The library state as a value the pool job can read without the registry.
library::Library library_of(App& app) {
  // Returns a copy. Callers keep it in their coroutine frame, where it stays valid while the pool
  // job works with a reference to it.
  return *app.state<library::Library>();
}

// Turns the three possible ends of a job into one outcome: a failure code becomes its message,
// refused arguments keep the reader's own message, and a finished recording is looked up in the
// library for its path and title.
runtime::Task<ToolOutcome> job_outcome(App& app, JobOutcome outcome) {
  if (auto* failed = std::get_if<JobFailed>(&outcome))
    co_return ToolOutcome::fail(tool_error_text(failed->code));
  if (auto* refused = std::get_if<ArgumentsRefused>(&outcome))
    co_return ToolOutcome::fail("Check the arguments: " + refused->message);
  auto details = tool_result_json(app, std::get<takes::GenerationResult>(std::move(outcome)));
  co_return co_await std::move(details);
}

ToolOutcome duplicate_field(const std::string& name) {
  return ToolOutcome::fail("Check the arguments: duplicate field `" + name + "`");
}

// Runs a job entry for a call that has not been cancelled yet.
runtime::Task<ToolOutcome> run_job(App& app, const JobEntry& entry, Json request,
                                   runtime::CancelReceiver call_cancel, const CallExtras& extras) {
  // A call cancelled before its job starts ends here without starting it. Later cancellation is up
  // to the job, which gets the same receiver.
  if (call_cancel.has_changed()) co_return ToolOutcome::fail(tool_error_text("cancelled"));
  auto job = entry(app, std::move(request), call_cancel, extras.progress);
  JobOutcome outcome = co_await std::move(job);
  auto finish = job_outcome(app, std::move(outcome));
  co_return co_await std::move(finish);
}

runtime::Task<ToolOutcome> list_voices(App& app, std::shared_ptr<const Jobs> jobs, const Json& args,
                                       runtime::CancelReceiver, const CallExtras&) {
  // The filter is optional and compared exactly, so a language without voices gives an empty array
  // and not an error. The read result is ignored on purpose of leniency: a language that is not a
  // string leaves the filter unset and every voice is listed.
  std::optional<std::string> filter;
  (void)record_read::read_record(args, "list_voices", {string_value("language", filter)});
  auto packs_task = installed_packs(app, jobs, PackKind::voice);
  std::vector<const Pack*> packs = co_await std::move(packs_task);
  Json out = Json::array();
  for (const Pack* pack : packs)
    for (const ToolVoice& v : jobs->voices_of_pack(*pack)) {
      if (filter && v.language != *filter) continue;
      out.push_back(
          Json{{"id", v.id}, {"language", v.language}, {"model", v.model}, {"name", v.name}});
    }
  co_return ToolOutcome::success(std::move(out));
}

runtime::Task<ToolOutcome> list_recordings(App& app, std::shared_ptr<const Jobs>, const Json&,
                                           runtime::CancelReceiver, const CallExtras&) {
  // The copy lives in this frame and the work below refers to it, so the job has to be awaited
  // before the function returns.
  library::Library lib = library_of(app);
  auto work = [&lib]() -> library::LibResult<Json> {
    auto all = library::list_entries_job(lib);
    if (!all) return err(all.error());
    Json out = Json::array();
    // At most the first 50 entries are returned, in the order the library lists them; with 60
    // entries the last 10 are left out.
    const std::size_t n = std::min<std::size_t>(all->size(), 50);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = (*all)[i];
      auto found = library::find_entry(lib, s.id);
      // An entry whose file lookup fails stays in the list with a null path, so one such recording
      // does not fail the whole call.
      Json path = found ? Json(found->first) : Json(nullptr);
      out.push_back(Json{{"durationMs", s.durationMs},
                         {"id", s.id},
                         {"kind", library::kind_name(s.kind)},
                         {"path", std::move(path)},
                         {"title", s.title}});
    }
    return out;
  };
  auto job = pool_job(work, LibraryError::storage);
  auto r = co_await std::move(job);
  if (!r) co_return ToolOutcome::fail(library_text(r.error()));
  co_return ToolOutcome::success(std::move(r.value()));
}

runtime::Task<ToolOutcome> generate_speech(App& app, std::shared_ptr<const Jobs> jobs,
                                           const Json& args, runtime::CancelReceiver call_cancel,
                                           const CallExtras& extras) {
  // The model is needed before the request exists, because the default voice depends on it. A
  // model that is not a string counts as absent here, yet tool_request still lays it over the
  // default, which leaves the refusal to the request's reader.
  std::optional<std::string> model;
  (void)record_read::read_record(args, "generate_speech", {string_value("model", model)});
  const Pack* pack = nullptr;
  if (model) {
    pack = find_pack(*model);
    // An unknown model name and a cloning pack get the same answer, so a cloning pack cannot be
    // reached by naming it, just as installed_packs leaves it out of the automatic choice.
    if (!pack || jobs->is_cloning_pack(*pack))
      co_return ToolOutcome::fail(tool_error_text("request"));
  } else {
    auto pick = pick_model(app, jobs, PackKind::voice);
    auto picked = co_await std::move(pick);
    if (auto* text = std::get_if<std::string>(&picked))
      co_return ToolOutcome::fail(std::move(*text));
    pack = std::get<const Pack*>(picked);
  }
  // The default voice is the first one of the chosen pack, since a voice has to fit its model. Of
  // the fields below, preview, pause, threads and steps are not in the tool's schema, so
  // tool_request drops such arguments and these values stand.
  auto voices = jobs->voices_of_pack(*pack);
  // Whole numbers are unsigned, as the reader gets them from request text.
  Json defaults = Json{{"text", ""},
                       {"model", pack->id},
                       {"voice", voices.empty() ? std::string() : voices.front().id},
                       {"speed", 1u},
                       {"preview", false},
                       {"pause", 1u},
                       {"threads", 0u},
                       {"steps", 0u}};
  auto request =
      tool_request("generate_speech", std::move(defaults), args, extras.repeated_arguments);
  if (auto* twice = std::get_if<std::string>(&request)) co_return duplicate_field(*twice);
  auto run = run_job(app, jobs->speak, std::get<Json>(std::move(request)), call_cancel, extras);
  co_return co_await std::move(run);
}

// Serves both music tools; the flag decides the tool name, the default length and whether the
// request has a song part. The schema offers no model, so the pack always comes from pick_model.
runtime::Task<ToolOutcome> compose_tool(App& app, std::shared_ptr<const Jobs> jobs, bool song,
                                        const Json& args, runtime::CancelReceiver call_cancel,
                                        const CallExtras& extras) {
  const std::string_view tool = song ? "generate_song" : "generate_music";
  auto pick = pick_model(app, jobs, PackKind::music);
  auto picked = co_await std::move(pick);
  if (auto* text = std::get_if<std::string>(&picked)) co_return ToolOutcome::fail(std::move(*text));
  const Pack* pack = std::get<const Pack*>(picked);

  // Stays null for an instrumental, and the request then carries a null song field.
  Json song_part = nullptr;
  if (song) {
    Json lyrics = nullptr;
    std::optional<std::string> language;
    (void)record_read::read_record(
        args, tool, {any_value("lyrics", lyrics), string_value("language", language)});
    // The request wants lyrics and language nested under song, while the caller gives them at the
    // top level, so they are moved by hand. Lyrics keep their type for the request's reader; a
    // language that is not a string turns into an empty one.
    song_part = Json{{"lyrics", std::move(lyrics)}, {"language", language.value_or("")}};
  }
  // The zero length of a song stands for the omitted argument that the schema describes as fitting
  // the lyrics. The options are not in the schema, so a caller cannot change them.
  Json defaults = Json{{"model", pack->id},
                       {"prompt", ""},
                       {"seconds", song ? 0u : 30u},
                       {"song", std::move(song_part)},
                       {"bpm", 0u},
                       {"key", ""},
                       {"options",
                        {{"seed", nullptr},
                         {"steps", 0u},
                         {"guidance", 0u},
                         {"creativity", 0u},
                         {"cpuOnly", false}}}};
  auto request = tool_request(tool, std::move(defaults), args, extras.repeated_arguments);
  if (auto* twice = std::get_if<std::string>(&request)) co_return duplicate_field(*twice);
  auto run = run_job(app, jobs->compose, std::get<Json>(std::move(request)), call_cancel, extras);
  co_return co_await std::move(run);
}

runtime::Task<ToolOutcome> generate_music(App& app, std::shared_ptr<const Jobs> jobs,
                                          const Json& args, runtime::CancelReceiver call_cancel,
                                          const CallExtras& extras) {
  auto run = compose_tool(app, std::move(jobs), false, args, std::move(call_cancel), extras);
  co_return co_await std::move(run);
}
runtime::Task<ToolOutcome> generate_song(App& app, std::shared_ptr<const Jobs> jobs,
                                         const Json& args, runtime::CancelReceiver call_cancel,
                                         const CallExtras& extras) {
  auto run = compose_tool(app, std::move(jobs), true, args, std::move(call_cancel), extras);
  co_return co_await std::move(run);
}

runtime::Task<ToolOutcome> create_mix(App& app, std::shared_ptr<const Jobs> jobs, const Json& args,
                                      runtime::CancelReceiver call_cancel,
                                      const CallExtras& extras) {
  // Voice and music have no default here. When the caller leaves one out the field is simply
  // absent from the request, and it is left to the mix job to deal with that.
  Json defaults = Json{{"volume", 0.5}, {"intro", 2u}, {"outro", 3u}};
  auto request = tool_request("create_mix", std::move(defaults), args, extras.repeated_arguments);
  if (auto* twice = std::get_if<std::string>(&request)) co_return duplicate_field(*twice);
  auto job = jobs->mix(app, std::get<Json>(std::move(request)), call_cancel, extras.progress);
  JobOutcome outcome = co_await std::move(job);
  auto finish = job_outcome(app, std::move(outcome));
  co_return co_await std::move(finish);
}

// The names here must equal the ones the tool functions pass to tool_request. That function finds
// the schema by name, and with a name it cannot find it returns the defaults and ignores every
// argument.
const std::array<Tool, 6> kTools{{
    {"list_voices", "Lists the voices that are ready to use.", list_voices_schema, list_voices,
     ToolEngine::none},
    {"generate_speech", "Turns text into speech and saves it to the library as a WAV file.",
     speech_schema, generate_speech, ToolEngine::voice},
    {"generate_music",
     "Creates an instrumental track and saves it to the library as a WAV file. This can take "
     "minutes.",
     music_schema, generate_music, ToolEngine::music},
    {"generate_song",
     "Creates a song that sings the given lyrics and saves it to the library as a WAV file. This "
     "can take minutes.",
     song_schema, generate_song, ToolEngine::music},
    {"create_mix",
     "Combines a voice recording with a music recording and saves the mix as a WAV file.",
     mix_schema, create_mix, ToolEngine::none},
    {"list_recordings", "Lists the newest recordings in the library.", list_recordings_schema,
     list_recordings, ToolEngine::none},
}};

}  // namespace

std::span<const Tool> tool_table() {
  return kTools;
}

// The result points into the constant table, so it stays valid and must not be freed.
const Tool* find_tool(std::string_view name) {
  for (const Tool& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// Wraps the properties in an object schema that allows no others. Keys come out in alphabetical
// order whatever the order of assignment, because the default nlohmann object is sorted.
Json tool_entry(std::string_view name, std::string_view description, Json properties,
                Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  Json tool = Json::object();
  tool["name"] = std::string(name);
  tool["description"] = std::string(description);
  tool["inputSchema"] = std::move(schema);
  return tool;
}

Json mcp_tool_list() {
  Json list = Json::array();
  for (const Tool& t : kTools) {
    // Each schema is a fresh value, so its parts can be moved into the entry without harm to later
    // calls.
    ToolSchema schema = t.schema();
    list.push_back(tool_entry(t.name, t.description, std::move(schema.properties),
                              std::move(schema.required)));
  }
  return list;
}

// For create_mix with the arguments voice 7, volume 0.8, intro null and an unlisted name, the
// result has volume 0.8, the default intro 2 and outro 3, and the added voice 7; the unlisted name
// is gone. Values are not checked here, neither for type nor for range.
std::variant<Json, std::string> tool_request(std::string_view tool, Json defaults,
                                             const Json& arguments,
                                             const std::vector<std::string>& repeated) {
  const Tool* entry = find_tool(tool);
  if (!entry) return defaults;
  const Json properties = entry->schema().properties;
  // Repeats are looked at first, since the parsed object holds just one value per name and cannot
  // show them. A repeated name that the schema does not list is ignored, like any other unlisted
  // argument.
  for (const std::string& name : repeated)
    if (properties.contains(name)) return name;
  if (!arguments.is_object()) return defaults;
  for (const auto& [key, value] : arguments.items())
    if (!value.is_null() && properties.contains(key)) defaults[key] = value;
  return defaults;
}

// The code is always appended, so one without a message of its own can still be told apart:
// tooLong gives "The text is too long. (tooLong)", and an unlisted code gives "Generation failed."
// followed by that code.
std::string tool_error_text(std::string_view code) {
  std::string_view message = "Generation failed.";
  if (code == "notInstalled")
    message = "Download a model in Larkostra first.";
  else if (code == "noSpeech")
    message = "The text has nothing to speak.";
  else if (code == "tooLong")
    message = "The text is too long.";
  else if (code == "request")
    message = "Check the arguments: one of them is not supported.";
  else if (code == "cancelled")
    message = "Cancelled.";
  else if (code == "missing")
    message = "The recording was not found, or is of another kind.";
  else if (code == "output" || code == "storage" || code == "diskFull")
    message = "The recording could not be saved.";
  std::string text(message);
  text += " (";
  text += code;
  text += ')';
  return text;
}

// Asks for the status of one pack after another, which keeps the catalog's order; pick_model
// relies on that for its fallback. The pointers do not own the packs.
runtime::Task<std::vector<const Pack*>> installed_packs(App& app, std::shared_ptr<const Jobs> jobs,
                                                        PackKind kind) {
  auto manager = app.state<ModelManager>();
  std::vector<const Pack*> out;
  for (const Pack& pack : catalog()) {
    if (pack.kind != kind || jobs->is_cloning_pack(pack)) continue;
    auto ask = pack_status(*manager, pack);
    PackStatus status = co_await std::move(ask);
    if (status.state == PackState::installed) out.push_back(&pack);
  }
  co_return out;
}

runtime::Task<std::variant<const Pack*, std::string>> pick_model(App& app,
                                                                 std::shared_ptr<const Jobs> jobs,
                                                                 PackKind kind) {
  auto list = installed_packs(app, jobs, kind);
  std::vector<const Pack*> packs = co_await std::move(list);
  if (packs.empty()) co_return tool_error_text("notInstalled");
  auto dir = app_data_dir();
  // Preferences are loaded on each call, so a changed choice counts from the next call on. Without
  // a data folder the built-in defaults are used.
  Preferences prefs = dir ? load_preferences(*dir) : Preferences{};
  // The reference points into the local preferences, which therefore have to stay alive through
  // the loop below.
  const std::string& wanted = kind == PackKind::voice ? prefs.voice_model : prefs.music_model;
  // A preferred pack that is not installed is not in the list, so the search falls through to the
  // first installed one.
  for (const Pack* p : packs)
    if (!wanted.empty() && p->id == wanted) co_return p;
  co_return packs.front();
}

// The job's result supplies the id and the duration; path and title come from the library entry
// with that id. The lookup runs as a pool job and refers to the two locals, which live until it
// has been awaited.
runtime::Task<ToolOutcome> tool_result_json(App& app, takes::GenerationResult result) {
  library::Library lib = library_of(app);
  const std::uint64_t id = result.id;
  auto work = [&lib, &id] { return library::find_entry(lib, id); };
  auto job = pool_job(work, LibraryError::storage);
  auto found = co_await std::move(job);
  if (!found) co_return ToolOutcome::fail(library_text(found.error()));
  co_return ToolOutcome::success(Json{{"durationMs", result.durationMs},
                                      {"id", result.id},
                                      {"path", found->first},
                                      {"title", found->second}});
}

runtime::Task<ToolOutcome> mcp_call_tool(App& app, std::shared_ptr<const Jobs> jobs,
                                         std::string name, Json arguments,
                                         runtime::CancelReceiver call_cancel, CallExtras extras) {
  // Null, an array or a plain value counts as a call without arguments, so the tool functions can
  // rely on getting an object.
  if (!arguments.is_object()) arguments = Json::object();
  const Tool* tool = find_tool(name);
  if (!tool) co_return ToolOutcome::fail(tool_error_text("request"));
  // The arguments and extras are passed by reference and belong to this frame. Returning the task
  // without awaiting it here would leave the tool with dangling references.
  auto run = tool->job(app, std::move(jobs), arguments, std::move(call_cancel), extras);
  co_return co_await std::move(run);
}

}  // namespace larkostra::mcp
