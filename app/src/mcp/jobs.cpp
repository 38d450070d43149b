/*
 * Adapts JSON tool requests to the speech, music and mix jobs. Each adapter reads the request into
 * its area's own type and ends with ArgumentsRefused if that fails, before touching an engine.
 * Otherwise it takes what the job needs from the app, awaits the job and turns an error into a
 * JobFailed code. The table built at the end is how callers reach these adapters and the voice
 * lookups.
 */
#include "mcp/jobs.h"

#include "clones/store.h"
#include "library/store.h"
#include "mix/commands.h"
#include "models/manager.h"
#include "music/commands.h"
#include "music/engine.h"
#include "takes.h"
#include "voice/commands.h"
#include "voice/engine.h"

#include <string>

namespace larkostra::mcp {

namespace {

runtime::Task<JobOutcome> speak(App& app, nlohmann::json request,
                                runtime::CancelReceiver call_cancel, JobProgress progress) {
  voice::SpeechRequest r;
  if (auto read = voice::read_value(request, r); !read)
    co_return ArgumentsRefused{std::move(read).error()};
  auto engine = app.state<voice::VoiceEngine>();
  auto models = app.state<ModelManager>();
  auto takes = app.state<takes::Takes>();
  auto clones = app.state<clones::Clones>();
  // The job is given the address of call_cancel. That parameter is held by value in this
  // coroutine's frame, which stays in place while the co_await below is suspended, so the job must
  // be awaited here and not handed on.
  auto job = voice::speak_job(*engine, *models, *takes, *clones, std::move(r), app, &call_cancel,
                              std::move(progress));
  auto result = co_await std::move(job);
  if (!result) co_return JobFailed{std::string(voice::error_name(result.error()))};
  co_return std::move(*result);
}

runtime::Task<JobOutcome> compose(App& app, nlohmann::json request,
                                  runtime::CancelReceiver call_cancel, JobProgress progress) {
  music::MusicRequest r;
  if (auto read = music::read_value(request, r); !read)
    co_return ArgumentsRefused{std::move(read).error()};
  auto engine = app.state<music::MusicEngine>();
  auto models = app.state<ModelManager>();
  auto takes = app.state<takes::Takes>();
  auto job = music::compose_job(*engine, *models, *takes, std::move(r), app, &call_cancel,
                                std::move(progress));
  auto result = co_await std::move(job);
  if (!result) co_return JobFailed{std::string(music::error_name(result.error()))};
  co_return std::move(*result);
}

// The cancel receiver and the progress callback stay unnamed because mix_job takes neither: a mix
// reports no fractions, and a caller with a progress token gets only heartbeats.
runtime::Task<JobOutcome> mix(App& app, nlohmann::json request, runtime::CancelReceiver,
                              JobProgress) {
  mix::MixRequest r;
  if (auto read = mix::read_value(request, r); !read)
    co_return ArgumentsRefused{std::move(read).error()};
  auto library = app.state<library::Library>();
  auto takes = app.state<takes::Takes>();
  auto job = mix::mix_job(app, *library, *takes, r);
  auto result = co_await std::move(job);
  if (!result) co_return JobFailed{std::string(mix::error_name(result.error()))};
  co_return std::move(*result);
}

}  // namespace

Jobs default_jobs() {
  Jobs jobs;
  jobs.is_cloning_pack = voice::is_cloning_pack;
  jobs.voices_of_pack = [](const Pack& pack) {
    std::vector<ToolVoice> voices;
    // The fields are copied into strings that ToolVoice owns, so the list does not depend on the
    // voice table.
    for (auto& v : voice::voices_of_pack(pack))
      voices.push_back({v.id, v.model, v.name, v.language});
    return voices;
  };
  jobs.speak = speak;
  jobs.compose = compose;
  jobs.mix = mix;
  return jobs;
}

}  // namespace larkostra::mcp
