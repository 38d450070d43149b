#include "mcp/tools.h"

#include "library/store.h"
#include "models/manager.h"
#include "storage/paths.h"
#include "preferences.h"
#include "util/pool_job.h"

#include <algorithm>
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
Json with(Json p, std::string_view key, Json value) {
  p[std::string(key)] = std::move(value);
  return p;
}
Json names(std::initializer_list<const char*> list) {
  Json a = Json::array();
  for (const char* n : list) a.push_back(n);
  return a;
}

constexpr const char* kKeyText = "Such as C major or F# minor";

Json music_properties(bool song) {
  Json p = Json::object();
  p["prompt"] = with(prop("string", song ? "Style, mood, instruments and kind of voice"
                                         : "Style, mood and instruments"),
                     "maxLength", 500);
  if (song) {
    p["lyrics"] = with(prop("string",
                            "Short lines, with section names such as [Verse], [Chorus] and "
                            "[Bridge] on their own lines"),
                       "maxLength", 2500);
    p["language"] = with(prop("string", "Omit for any other language"), "enum",
                         names({"en", "de", "es", "fr", "it", "ko", "pl", "pt", "tr"}));
    p["seconds"] =
        with(with(prop("integer", "Omit to fit the lyrics"), "minimum", 20), "maximum", 240);
  } else {
    p["seconds"] = with(with(with(prop("integer"), "minimum", 10), "maximum", 240), "default", 30);
  }
  p["bpm"] = with(with(prop("integer"), "minimum", 30), "maximum", 300);
  p["key"] = prop("string", kKeyText);
  return p;
}

std::string library_text(LibraryError e) {
  return tool_error_text(library::error_name(e));
}

// The library state as a value the pool job can read without the registry.
library::Library library_of(App& app) {
  return *app.state<library::Library>();
}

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
  if (call_cancel.has_changed()) co_return ToolOutcome::fail(tool_error_text("cancelled"));
  auto job = entry(app, std::move(request), call_cancel, extras.progress);
  JobOutcome outcome = co_await std::move(job);
  auto finish = job_outcome(app, std::move(outcome));
  co_return co_await std::move(finish);
}

runtime::Task<ToolOutcome> list_voices(App& app, std::shared_ptr<const Jobs> jobs,
                                       const Json& args) {
  std::optional<std::string> filter;
  if (auto it = args.find("language"); it != args.end() && it->is_string())
    filter = it->get<std::string>();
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

runtime::Task<ToolOutcome> list_recordings(App& app) {
  library::Library lib = library_of(app);
  auto work = [&lib]() -> library::LibResult<Json> {
    auto all = library::list_entries_job(lib);
    if (!all) return err(all.error());
    Json out = Json::array();
    const std::size_t n = std::min<std::size_t>(all->size(), 50);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = (*all)[i];
      auto found = library::find_entry(lib, s.id);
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
  const Pack* pack = nullptr;
  if (auto it = args.find("model"); it != args.end() && it->is_string()) {
    pack = find_pack(it->get_ref<const std::string&>());
    if (!pack || jobs->is_cloning_pack(*pack))
      co_return ToolOutcome::fail(tool_error_text("request"));
  } else {
    auto pick = pick_model(app, jobs, PackKind::voice);
    auto picked = co_await std::move(pick);
    if (auto* text = std::get_if<std::string>(&picked))
      co_return ToolOutcome::fail(std::move(*text));
    pack = std::get<const Pack*>(picked);
  }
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

runtime::Task<ToolOutcome> generate_music(App& app, std::shared_ptr<const Jobs> jobs,
                                          std::string tool, const Json& args,
                                          runtime::CancelReceiver call_cancel,
                                          const CallExtras& extras) {
  const bool song = tool == "generate_song";
  auto pick = pick_model(app, jobs, PackKind::music);
  auto picked = co_await std::move(pick);
  if (auto* text = std::get_if<std::string>(&picked)) co_return ToolOutcome::fail(std::move(*text));
  const Pack* pack = std::get<const Pack*>(picked);

  Json song_part = nullptr;
  if (song) {
    auto lyrics = args.find("lyrics");
    auto language = args.find("language");
    song_part =
        Json{{"lyrics", lyrics != args.end() ? *lyrics : Json(nullptr)},
             {"language", language != args.end() && language->is_string() ? *language : Json("")}};
  }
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

runtime::Task<ToolOutcome> create_mix(App& app, std::shared_ptr<const Jobs> jobs, const Json& args,
                                      runtime::CancelReceiver call_cancel,
                                      const CallExtras& extras) {
  Json defaults = Json{{"volume", 0.5}, {"intro", 2u}, {"outro", 3u}};
  auto request = tool_request("create_mix", std::move(defaults), args, extras.repeated_arguments);
  if (auto* twice = std::get_if<std::string>(&request)) co_return duplicate_field(*twice);
  auto job = jobs->mix(app, std::get<Json>(std::move(request)), call_cancel, extras.progress);
  JobOutcome outcome = co_await std::move(job);
  auto finish = job_outcome(app, std::move(outcome));
  co_return co_await std::move(finish);
}

}  // namespace

bool is_tool(std::string_view name) {
  return std::find(kToolNames.begin(), kToolNames.end(), name) != kToolNames.end();
}
bool uses_voice_engine(std::string_view tool) {
  return tool == "generate_speech";
}
bool uses_music_engine(std::string_view tool) {
  return tool == "generate_music" || tool == "generate_song";
}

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
  list.push_back(
      tool_entry("list_voices", "Lists the voices that are ready to use.",
                 Json{{"language", prop("string", "Only this language, such as en-us or fr")}},
                 Json::array()));

  Json speech = Json::object();
  speech["text"] = with(prop("string"), "maxLength", 10000);
  speech["voice"] = prop("string", "A voice id from list_voices; omit for the default");
  speech["model"] = prop("string", "The model of that voice; omit for the default");
  speech["speed"] = with(with(with(prop("number"), "minimum", 0.5), "maximum", 1.5), "default", 1);
  list.push_back(tool_entry("generate_speech",
                            "Turns text into speech and saves it to the library as a WAV file.",
                            std::move(speech), names({"text"})));

  list.push_back(tool_entry("generate_music",
                            "Creates an instrumental track and saves it to the library as a WAV "
                            "file. This can take minutes.",
                            music_properties(false), names({"prompt"})));
  list.push_back(
      tool_entry("generate_song",
                 "Creates a song that sings the given lyrics and saves it to the library as a WAV "
                 "file. This can take minutes.",
                 music_properties(true), names({"prompt", "lyrics"})));

  Json mix = Json::object();
  mix["voice"] = prop("integer", "Recording id of kind voice");
  mix["music"] = prop("integer", "Recording id of kind music");
  mix["volume"] = with(with(with(prop("number"), "minimum", 0), "maximum", 1), "default", 0.5);
  mix["intro"] = with(with(with(prop("number"), "minimum", 0), "maximum", 10), "default", 2);
  mix["outro"] = with(with(with(prop("number"), "minimum", 1), "maximum", 10), "default", 3);
  list.push_back(tool_entry(
      "create_mix",
      "Combines a voice recording with a music recording and saves the mix as a WAV file.",
      std::move(mix), names({"voice", "music"})));

  list.push_back(tool_entry("list_recordings", "Lists the newest recordings in the library.",
                            Json::object(), Json::array()));
  return list;
}

std::variant<Json, std::string> tool_request(std::string_view tool, Json defaults,
                                             const Json& arguments,
                                             const std::vector<std::string>& repeated) {
  Json list = mcp_tool_list();
  const Json* properties = nullptr;
  for (const Json& t : list)
    if (t["name"] == tool) properties = &t["inputSchema"]["properties"];
  if (!properties) return defaults;
  for (const std::string& name : repeated)
    if (properties->contains(name)) return name;
  if (!arguments.is_object()) return defaults;
  for (const auto& [key, value] : arguments.items())
    if (!value.is_null() && properties->contains(key)) defaults[key] = value;
  return defaults;
}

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
  Preferences prefs = dir ? load_preferences(*dir) : Preferences{};
  const std::string& wanted = kind == PackKind::voice ? prefs.voice_model : prefs.music_model;
  for (const Pack* p : packs)
    if (!wanted.empty() && p->id == wanted) co_return p;
  co_return packs.front();
}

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
  if (!arguments.is_object()) arguments = Json::object();
  if (name == "list_voices") {
    auto t = list_voices(app, jobs, arguments);
    co_return co_await std::move(t);
  }
  if (name == "generate_speech") {
    auto t = generate_speech(app, jobs, arguments, call_cancel, extras);
    co_return co_await std::move(t);
  }
  if (name == "generate_music" || name == "generate_song") {
    auto t = generate_music(app, jobs, name, arguments, call_cancel, extras);
    co_return co_await std::move(t);
  }
  if (name == "create_mix") {
    auto t = create_mix(app, jobs, arguments, call_cancel, extras);
    co_return co_await std::move(t);
  }
  if (name == "list_recordings") {
    auto t = list_recordings(app);
    co_return co_await std::move(t);
  }
  co_return ToolOutcome::fail(tool_error_text("request"));
}

}  // namespace larkostra::mcp
