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

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkostra::mcp {

using Json = nlohmann::json;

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

// Which engine's cancel signal ends a running call of the tool.
enum class ToolEngine { none, voice, music };

// One call of a tool from its arguments (an object) to its outcome.
using ToolJob = runtime::Task<ToolOutcome> (*)(App& app, std::shared_ptr<const Jobs> jobs,
                                               const Json& arguments,
                                               runtime::CancelReceiver call_cancel,
                                               const CallExtras& extras);

// A tool's input schema: the property schemas by name and the required names.
struct ToolSchema {
  Json properties;
  Json required;
};

// A tool as the server lists, dispatches and cancels it.
struct Tool {
  std::string_view name;
  std::string_view description;
  ToolSchema (*schema)();  // built afresh on every use
  ToolJob job;
  ToolEngine engine;
};

// The six tools, in the order of the list.
std::span<const Tool> tool_table();
// The tool of that exact name (letter case counts), or none.
const Tool* find_tool(std::string_view name);

// Runs one tool to its end. `arguments` is an object; `call_cancel` is the call's
// cancel flag, handed to the engine jobs.
runtime::Task<ToolOutcome> mcp_call_tool(App& app, std::shared_ptr<const Jobs> jobs,
                                         std::string name, Json arguments,
                                         runtime::CancelReceiver call_cancel,
                                         CallExtras extras = {});

}  // namespace larkostra::mcp
