/*
 * Looks a command up by name, runs its body on this thread or as a runtime task, and turns a
 * reply, an ArgError or another exception into one `respond` call.
 */
#include "bridge/command.h"

#include <exception>

namespace larkostra::bridge {

namespace {
// A body that throws is a bug; answer anyway rather than leave the page waiting.
Reply unexpected(const Command& c, std::exception_ptr e) {
  // Kept as the text when the thrown object does not derive from std::exception.
  std::string what = "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return Reply::reject("Command " + c.name + " failed: " + what);
}
}  // namespace

void dispatch(const CommandTable& table, App& app, std::string name, Payload payload,
              Respond respond) {
  const Command* cmd = table.find(name);
  if (!cmd) {
    respond(Reply::reject("Command " + name + " not found"));
    return;
  }
  Call call(app, cmd->name, std::move(payload));
  if (cmd->mode == Mode::sync) {
    Reply r;
    try {
      r = cmd->sync(call);
    } catch (const ArgError& e) {
      r = Reply::reject(e.text);
    } catch (...) {
      r = unexpected(*cmd, std::current_exception());
    }
    respond(std::move(r));
    return;
  }
  // `cmd` points at the table's entry, so the table must stay alive and unchanged until the task
  // ends.
  app.runtime().spawn([cmd, call = std::move(call),
                       respond = std::move(respond)]() mutable -> asio::awaitable<void> {
    Reply r;
    std::exception_ptr failed;
    try {
      // The body takes the Call by value, so its coroutine owns the payload while it is suspended.
      auto body = cmd->task(std::move(call));
      r = co_await std::move(body);
    } catch (const ArgError& e) {
      r = Reply::reject(e.text);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) r = unexpected(*cmd, failed);
    respond(std::move(r));
  });
}

}  // namespace larkostra::bridge
