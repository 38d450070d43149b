#pragma once
// The six assistant tools: their list with descriptions and input schemas, and
// one call of a tool from its arguments to its outcome.
#include "app.h"
#include "mcp/jobs.h"
#include "models/manifest.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "takes.h"

#include "json/read.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkostra::mcp {

using Json = nlohmann::json;

// In the order of the list.
inline constexpr std::array<std::string_view, 6> kToolNames{"list_voices",    "generate_speech",
                                                            "generate_music", "generate_song",
                                                            "create_mix",     "list_recordings"};
// Exact bytes; letter case counts.
bool is_tool(std::string_view name);

// The tools' call is cancellable through an engine: speech, music and songs.
bool uses_voice_engine(std::string_view tool);
bool uses_music_engine(std::string_view tool);

// The array of the six tool objects, built afresh.
Json mcp_tool_list();
Json tool_entry(std::string_view name, std::string_view description, Json properties,
                Json required);

// The tool's request: the defaults with every argument that the tool's schema
// lists and that is not null laid over them (other arguments are dropped); or,
// when one of those arguments was given more than once (`repeated`), its name,
// for which the request is refused.
std::variant<Json, std::string> tool_request(std::string_view tool, Json defaults,
                                             const Json& arguments,
                                             const std::vector<std::string>& repeated);

// "<message for the code> (<code>)".
std::string tool_error_text(std::string_view code);

// A tool's success value or its failure text.
struct ToolOutcome {
  bool ok = false;
  Json value;
  std::string failure;

  static ToolOutcome success(Json v) { return {true, std::move(v), {}}; }
  static ToolOutcome fail(std::string text) { return {false, nullptr, std::move(text)}; }
};

// The installed packs of one kind in catalog order, the cloning pack left out.
runtime::Task<std::vector<const Pack*>> installed_packs(App& app, std::shared_ptr<const Jobs> jobs,
                                                        PackKind kind);
// The preferred installed pack of the kind, else the first installed one; the
// notInstalled text when there is none.
runtime::Task<std::variant<const Pack*, std::string>> pick_model(App& app,
                                                                 std::shared_ptr<const Jobs> jobs,
                                                                 PackKind kind);

// The recording details of a job's result, or the library's failure text.
runtime::Task<ToolOutcome> tool_result_json(App& app, takes::GenerationResult result);

// What a call brings besides its arguments.
struct CallExtras {
  // Argument names given more than once in the call's arguments object.
  std::vector<std::string> repeated_arguments;
  // Where the job's progress goes, when the caller asked for it.
  JobProgress progress;
};

// Runs one tool to its end. `arguments` is an object; `call_cancel` is the call's
// cancel flag, handed to the engine jobs.
runtime::Task<ToolOutcome> mcp_call_tool(App& app, std::shared_ptr<const Jobs> jobs,
                                         std::string name, Json arguments,
                                         runtime::CancelReceiver call_cancel,
                                         CallExtras extras = {});

}  // namespace larkostra::mcp
