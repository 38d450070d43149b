// The mix command.
#include "bridge/areas.h"
#include "states.h"

namespace larkostra::bridge {

void register_mix_commands(CommandTable& t) {
  t.add_task("create_mix", [](Call c) -> asio::awaitable<Reply> {
    c.state<LibraryState>("library");
    c.state<TakesState>("takes");
    c.arg<Json>("request");
    co_return not_built(c.command());
  });
}

}  // namespace larkostra::bridge
