// The voice-sample and voice-clone commands.
#include "bridge/areas.h"
#include "states.h"

namespace larkostra::bridge {

namespace {
// The results are dropped; the calls are made for their throws. A missing state is reported before
// a bad `id`, and either one rejects the call before not_built answers.
asio::awaitable<Reply> clone_command(Call c) {
  c.state<ClonesState>("clones");
  c.arg<std::string>("id");
  co_return not_built(c.command());
}
asio::awaitable<Reply> pending_command(Call c) {
  c.state<PendingSampleState>("pending");
  co_return not_built(c.command());
}
}  // namespace

// Defines the same function as clones/commands.cpp, so a program can link only one of the two.
void register_clones_commands(CommandTable& t) {
  t.add_task("list_clones", [](Call c) -> asio::awaitable<Reply> {
    c.state<ClonesState>("clones");
    co_return not_built(c.command());
  });
  t.add_task("check_sample", pending_command);
  t.add_task("read_sample", pending_command);
  t.add_task("create_clone", [](Call c) -> asio::awaitable<Reply> {
    c.state<ClonesState>("clones");
    c.state<PendingSampleState>("pending");
    c.arg<std::string>("name");
    // Reads `consent` as a string or nothing, without comparing it to the accepted words.
    c.optional_arg<std::string>("consent");
    co_return not_built(c.command());
  });
  t.add_task("read_clone", clone_command);
  t.add_task("rename_clone", [](Call c) -> asio::awaitable<Reply> {
    c.state<ClonesState>("clones");
    c.arg<std::string>("id");
    c.arg<std::string>("name");
    co_return not_built(c.command());
  });
  t.add_task("delete_clone", clone_command);
}

}  // namespace larkostra::bridge
