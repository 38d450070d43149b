#include "mcp/jobs.h"

namespace larkostra::mcp {

namespace {

// A job this build does not have: it ends as the engine failure, or cancelled
// when the call was cancelled first.
runtime::Task<JobOutcome> job_not_built(App&, nlohmann::json, runtime::CancelReceiver call_cancel) {
  if (call_cancel.has_changed()) co_return JobFailed{"cancelled"};
  co_return JobFailed{"engine"};
}

}  // namespace

Jobs default_jobs() {
  Jobs jobs;
  jobs.is_cloning_pack = [](const Pack& pack) { return pack.voice && pack.voice->family == "pocket"; };
  jobs.voices_of_pack = [](const Pack&) { return std::vector<ToolVoice>{}; };
  jobs.speak = job_not_built;
  jobs.compose = job_not_built;
  jobs.mix = job_not_built;
  return jobs;
}

}  // namespace larkostra::mcp
