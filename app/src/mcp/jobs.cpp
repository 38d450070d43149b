#include "mcp/jobs.h"

#include "mix/commands.h"
#include "music/commands.h"
#include "states.h"

#include <string>

namespace larkostra::mcp {

namespace {

// A job this build does not have: it ends as the engine failure, or cancelled
// when the call was cancelled first.
runtime::Task<JobOutcome> job_not_built(App&, nlohmann::json, runtime::CancelReceiver call_cancel) {
  if (call_cancel.has_changed()) co_return JobFailed{"cancelled"};
  co_return JobFailed{"engine"};
}

runtime::Task<JobOutcome> compose(App& app, nlohmann::json request, runtime::CancelReceiver call_cancel) {
  music::MusicRequest r;
  std::string detail;
  if (!music::read_value(request, r, detail)) co_return ArgumentsRefused{std::move(detail)};
  auto engine = app.state<MusicEngineState>();
  auto models = app.state<ModelManagerState>();
  auto takes = app.state<TakesState>();
  auto job = music::compose_job(*engine, *models, *takes, std::move(r), app, &call_cancel);
  auto result = co_await std::move(job);
  if (!result) co_return JobFailed{std::string(music::music_error_name(result.error()))};
  co_return std::move(*result);
}

runtime::Task<JobOutcome> mix(App& app, nlohmann::json request, runtime::CancelReceiver) {
  mix::MixRequest r;
  std::string detail;
  if (!mix::read_value(request, r, detail)) co_return ArgumentsRefused{std::move(detail)};
  auto library = app.state<LibraryState>();
  auto takes = app.state<TakesState>();
  auto job = mix::mix_job(app, *library, *takes, r);
  auto result = co_await std::move(job);
  if (!result) co_return JobFailed{mix::mix_error_name(result.error())};
  co_return std::move(*result);
}

}  // namespace

Jobs default_jobs() {
  Jobs jobs;
  jobs.is_cloning_pack = [](const Pack& pack) { return pack.voice && pack.voice->family == "pocket"; };
  jobs.voices_of_pack = [](const Pack&) { return std::vector<ToolVoice>{}; };
  jobs.speak = job_not_built;
  jobs.compose = compose;
  jobs.mix = mix;
  return jobs;
}

}  // namespace larkostra::mcp
