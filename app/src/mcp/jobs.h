#pragma once
// What the assistant tools need from the speech, music and mix areas: their voice
// tables and their three jobs, reached through one table set up in one place
// (`default_jobs`), so the tools run exactly the jobs the interface runs.
#include "app.h"
#include "models/manifest.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "takes.h"

#include "json/read.h"

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace larkostra::mcp {

// A voice as the tools list it.
struct ToolVoice {
  std::string id;
  std::string model;
  std::string name;
  std::string language;
};

// The request object could not be read as the job's request type; `message` is
// the reader's text for the first problem.
struct ArgumentsRefused {
  std::string message;
};
// The job failed with its area's code, as the error type writes it ("tooLong").
struct JobFailed {
  std::string code;
};
using JobOutcome = std::variant<takes::GenerationResult, JobFailed, ArgumentsRefused>;

// Reads `request` into the job's request type and runs the job. `call_cancel` is
// the call's own cancel flag, live from the moment the call was dispatched. A
// cancel sets it and then sends the engine's cancel signal, so a job needs one
// check to lose no cancel: right after it has subscribed to its engine's signal,
// end "cancelled" when `call_cancel.has_changed()`; from then on the engine's
// signal reaches it as usual. The tools check the flag themselves before they
// call the entry.
// `progress`, when set, gets the job's progress values (fractions from 0 to 1)
// as the engine reports them.
using JobProgress = std::function<void(float)>;
using JobEntry = std::function<runtime::Task<JobOutcome>(
    App& app, nlohmann::json request, runtime::CancelReceiver call_cancel, JobProgress progress)>;

struct Jobs {
  std::function<bool(const Pack&)> is_cloning_pack;
  // The pack's own voices in table order (none for the cloning pack).
  std::function<std::vector<ToolVoice>(const Pack&)> voices_of_pack;
  JobEntry speak;    // a SpeechRequest through the speech job
  JobEntry compose;  // a MusicRequest through the compose job
  JobEntry mix;      // a MixRequest through the mix job
};

// The jobs of this build.
Jobs default_jobs();

}  // namespace larkostra::mcp
