// The music commands.
#include "bridge/areas.h"
#include "json_text.h"
#include "states.h"

namespace larkostra::bridge {

void register_music_commands(CommandTable& t) {
  t.add_task("compose", [](Call c) -> asio::awaitable<Reply> {
    c.state<MusicEngineState>("engine");
    c.state<ModelManagerState>("models");
    c.state<TakesState>("takes");
    c.arg<Json>("request");
    co_return not_built(c.command());
  });
  t.add_task("graphics_name", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<MusicEngineState>("engine");
    auto name = co_await music::graphics_name(*engine);
    co_return name ? Reply::json(json_text::quoted(*name)) : Reply::null();
  });
}

}  // namespace larkostra::bridge
