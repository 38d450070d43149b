/*
 * Runs the request loop of the assistant server. serve reads a line, answers malformed ones with a
 * null id and passes objects to Server::handle, which answers the simple methods at once and
 * spawns a task for each accepted tools/call. The loop never waits for a tool, so pings and
 * cancels are still read while calls run. A call's task and a later cancel meet in the InFlight
 * table, keyed by the compact text of the request id. Tasks and loop share one ReplyWriter, which
 * is closed before the application is asked to exit.
 */
#include "mcp/mod.h"

#include "json/write.h"
#include "mcp/progress.h"
#include "mcp/tools.h"
#include "music/engine.h"
#include "util/text.h"
#include "voice/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace larkostra::mcp {

namespace {

// The first entry is also the answer for a client whose version is not listed.
constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

// Echoes the client's version when it is listed, otherwise offers the first: "2024-11-05" gets
// itself back, while an unlisted, missing or non-string version gets "2025-06-18".
Json initialize_result(const Json& params) {
  std::string version(kProtocolVersions[0]);
  if (params.is_object())
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
      for (std::string_view v : kProtocolVersions)
        if (it->get_ref<const std::string&>() == v) version = v;
  Json r = Json::object();
  r["capabilities"] = Json{{"tools", Json::object()}};
  r["instructions"] =
      "Generates speech, instrumental music, songs and mixes on this computer. Results are WAV "
      "files saved to "
      "the Larkostra library.";
  r["protocolVersion"] = version;
  r["serverInfo"] = Json{{"name", "larkostra"}, {"title", "Larkostra"}, {"version", "1.0.0"}};
  return r;
}

// A tool that fails still gets a success response, with isError set and the failure as its text;
// JSON-RPC errors are kept for requests that never reach a tool. A good result is sent as JSON
// text inside a string.
Json call_result(const ToolOutcome& outcome) {
  Json item = Json::object();
  item["text"] = outcome.ok ? json_text::compact(outcome.value) : outcome.failure;
  item["type"] = "text";
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = !outcome.ok;
  return r;
}

// The names given more than once directly in "params"."arguments". A repeat
// of "params" or "arguments" itself replaces what came before it, and with it
// the repeats noted inside.
std::vector<std::string> repeated_arguments(const std::vector<JsonPath>& repeated) {
  // The paths are taken in order: arguments/a, then arguments, then arguments/b (all under params)
  // leaves only b. A repeat deeper inside an argument has four or more parts and is ignored.
  std::vector<std::string> names;
  for (const JsonPath& p : repeated) {
    if (p.empty() || p[0] != "params") continue;
    if (p.size() == 1 || (p.size() == 2 && p[1] == "arguments"))
      names.clear();
    else if (p.size() == 3 && p[1] == "arguments")
      names.push_back(p[2]);
  }
  return names;
}

struct Server {
  App& app;
  std::shared_ptr<ReplyWriter> out;
  std::shared_ptr<const Jobs> jobs;
  ProgressTiming timing;
  // Shared with the call tasks, which may still run and remove their entry after serve has
  // returned and this Server is gone.
  std::shared_ptr<InFlight> table = std::make_shared<InFlight>();

  void cancel(const Json& params) {
    auto rid = params.find("requestId");
    // The compact text keeps the quotes of a string, so ids 1 and "1" are different keys. A
    // missing requestId becomes the key "null", which matches nothing because handle starts no
    // call with a null id.
    const std::string key = json_text::compact(rid != params.end() ? *rid : Json(nullptr));
    // Taking the entry out makes a second cancel, or one that arrives after the call has finished,
    // do nothing.
    auto call = table->remove(key);
    if (!call) return;
    // The host has let go of the call: no more progress for it.
    if (call->progress) call->progress->stop();
    // Other tools run on to their end.
    const Tool* tool = find_tool(call->tool);
    const ToolEngine engine = tool ? tool->engine : ToolEngine::none;
    if (engine == ToolEngine::none) return;
    // The call's own flag first, then the engine's signal (which ends the engine
    // jobs running or waiting, as the interface's cancel does). A job that finds
    // the flag unset just after subscribing to the signal is then sure to see
    // the signal: no cancel falls between the two.
    call->cancel.send();
    if (engine == ToolEngine::voice)
      app.state<voice::VoiceEngine>()->cancel();
    else
      app.state<music::MusicEngine>()->cancel();
  }

  // Checks the tool name, registers the call and spawns its task, then returns without waiting.
  // The reply comes later from the task, so replies may go out in another order than their
  // requests.
  void call_tool(Json id, const Json& params, const std::vector<JsonPath>& repeated) {
    if (!params.is_object())
      return out->write_line(error_response(std::move(id), kUnknownTool, "Unknown tool"));
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string() ||
        !find_tool(name_it->get_ref<const std::string&>()))
      return out->write_line(error_response(std::move(id), kUnknownTool, "Unknown tool"));
    std::string name = name_it->get<std::string>();
    Json arguments = Json::object();
    // Missing arguments, or arguments that are not an object, reach the tool as an empty object.
    if (auto a = params.find("arguments"); a != params.end() && a->is_object()) arguments = *a;

    CallExtras extras;
    extras.repeated_arguments = repeated_arguments(repeated);
    std::shared_ptr<CallProgress> progress;
    if (auto token = progress_token(params)) {
      progress = std::make_shared<CallProgress>(out, std::move(*token), timing);
      extras.progress = [progress](float v) { progress->report(v); };
      // The beat task holds its own reference and ends only after stop has been called, which both
      // the call's task and cancel do.
      app.runtime().spawn([progress] { return CallProgress::beat(progress); });
    }

    std::string key = json_text::compact(id);
    auto [sender, receiver] = runtime::cancel_channel();
    // Registered before the task is spawned: a quick call could otherwise finish and remove its
    // key first, leaving an entry behind for good. The name and progress are copied here because
    // the task's captures move them away below.
    table->insert(key, InFlight::Call{name, sender, progress});

    App* app_ptr = &app;
    // Captures copies and a pointer to the app, not this: the Server lives on the stack of serve,
    // and a task can outlive it.
    auto task = [app_ptr, out = out, jobs = jobs, table = table, id = std::move(id),
                 key = std::move(key), name = std::move(name), arguments = std::move(arguments),
                 receiver = std::move(receiver), extras = std::move(extras),
                 progress = std::move(progress)]() mutable -> runtime::Task<void> {
      auto run =
          mcp_call_tool(*app_ptr, jobs, name, std::move(arguments), receiver, std::move(extras));
      ToolOutcome outcome = co_await std::move(run);
      // Every notification of the call before its reply.
      if (progress) progress->stop();
      // Removed before the reply is written, so a host that reuses the id once it has the reply
      // cannot lose its new entry here. After a cancel the entry is already gone, and the reply is
      // still sent.
      table->remove(key);
      Json result = call_result(outcome);
      out->write_line(success_response(std::move(id), std::move(result)));
    };
    app.runtime().spawn(std::move(task));
  }

  void handle(Json request, const std::vector<JsonPath>& repeated) {
    Json id = nullptr;
    if (auto it = request.find("id"); it != request.end()) id = std::move(*it);
    Json params = nullptr;
    if (auto it = request.find("params"); it != request.end()) params = std::move(*it);
    auto m = request.find("method");
    if (m == request.end() || !m->is_string()) return;
    const std::string method = m->get<std::string>();

    // Tested before the null id check because a notification carries no id and would be dropped
    // there.
    if (method == "notifications/cancelled" && params.is_object()) return cancel(params);
    // Without an id there is nothing to answer to, so such a request is ignored whatever its
    // method, tools/call included.
    if (id.is_null()) return;
    if (method == "ping") return out->write_line(success_response(std::move(id), Json::object()));
    if (method == "initialize")
      return out->write_line(success_response(std::move(id), initialize_result(params)));
    if (method == "tools/list")
      return out->write_line(success_response(std::move(id), Json{{"tools", mcp_tool_list()}}));
    if (method == "tools/call") return call_tool(std::move(id), params, repeated);
    out->write_line(error_response(std::move(id), kUnknownMethod, "Unknown method"));
  }
};

}  // namespace

void serve(App& app, int in_fd, std::shared_ptr<ReplyWriter> out, std::shared_ptr<const Jobs> jobs,
           ProgressTiming timing) {
  Server server{app, out, std::move(jobs), timing};
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (status == LineReader::Status::end) break;
    if (status == LineReader::Status::too_long) {
      out->write_line(error_response(nullptr, kParseError, "Invalid JSON"));
      continue;
    }
    // Bytes that are not UTF-8 end the session just as the end of input does, while a line that is
    // too long or does not parse costs only an error reply.
    if (!text::valid_utf8(line)) break;
    if (text::trim_whitespace(line).empty()) continue;
    auto parsed = parse_request_line(line);
    if (!parsed) {
      out->write_line(error_response(nullptr, kParseError, "Invalid JSON"));
      continue;
    }
    if (!parsed->value.is_object()) {
      out->write_line(error_response(nullptr, kInvalidRequest, "Invalid request"));
      continue;
    }
    server.handle(std::move(parsed->value), parsed->repeated);
  }
  // Closing comes first so that calls still running cannot write during the exit. It waits for a
  // line being written, so that line is not cut by the close.
  out->close();
  app.shell().request_exit(0);
}

void serve_stdio(App& app) {
  // The duplicate must be taken before descriptor 1 is redirected, or the way to the host would be
  // lost. It is numbered 3 or higher, clear of the standard streams, and close-on-exec keeps it
  // out of programs started later. If it fails, the writer gets -1 and drops its lines.
  int reply_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // This fails when standard error is not open; /dev/null then takes the place of descriptor 1.
  if (::dup2(2, 1) < 0) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::close(null_fd);
    }
  }
  auto out = std::make_shared<ReplyWriter>(reply_fd);
  serve(app, 0, out, std::make_shared<const Jobs>(default_jobs()));
}

void mcp_thread_main(App& app) {
  serve_stdio(app);
}

}  // namespace larkostra::mcp
