// Calls one command through the bridge as the page would, and waits for its answer.
#pragma once

#include "bridge/areas.h"
#include "eventually.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace larkostra::testing {

// The body as the shell reads a page's call.
inline bridge::Payload body_payload(const std::string& body) {
  auto payload = bridge::json_payload(body);
  if (!payload) throw std::runtime_error("not a command body: " + body);
  return std::move(*payload);
}

inline bridge::Reply call_command(App& app, const std::string& name,
                                  const std::string& args_json = "{}") {
  static const bridge::CommandTable table = bridge::command_table();
  auto done = std::make_shared<std::promise<bridge::Reply>>();
  auto answer = done->get_future();
  bridge::dispatch(table, app, name, body_payload(args_json),
                   [done](bridge::Reply r) { done->set_value(std::move(r)); });
  if (answer.wait_for(hang_guard) != std::future_status::ready)
    throw std::runtime_error(name + " did not answer");
  return answer.get();
}

}  // namespace larkostra::testing
