// Calls one command through the bridge as the page would, and waits for its answer.
#pragma once

#include "bridge/areas.h"
#include "eventually.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace larkostra::testing {

// The body as the shell reads a page's call.
inline bridge::Payload body_payload(const std::string& body) {
  auto payload = bridge::json_payload(body);
  if (!payload) throw std::runtime_error("not a command body: " + body);
  return std::move(*payload);
}

// The answer, or none when it has not come within `limit` (the call goes on).
inline std::optional<bridge::Reply> call_command_within(App& app, const std::string& name,
                                                        const std::string& args_json,
                                                        std::chrono::milliseconds limit) {
  static const bridge::CommandTable table = bridge::command_table();
  auto done = std::make_shared<std::promise<bridge::Reply>>();
  auto answer = done->get_future();
  bridge::dispatch(table, app, name, body_payload(args_json),
                   [done](bridge::Reply r) { done->set_value(std::move(r)); });
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

inline bridge::Reply call_command(App& app, const std::string& name,
                                  const std::string& args_json = "{}") {
  auto answer = call_command_within(app, name, args_json, hang_guard);
  if (!answer) throw std::runtime_error(name + " did not answer");
  return std::move(*answer);
}

}  // namespace larkostra::testing
