// The speech commands.
#include "bridge/areas.h"
#include "states.h"

namespace larkostra::bridge {

void register_voice_commands(CommandTable& t) {
  t.add_task("speak", [](Call c) -> asio::awaitable<Reply> {
    c.state<VoiceEngineState>("engine");
    c.state<ModelManagerState>("models");
    c.state<TakesState>("takes");
    c.state<ClonesState>("clones");
    c.arg<Json>("request");
    co_return not_built(c.command());
  });
  t.add_sync("list_voices", [](Call& c) {
    c.state<ClonesState>("clones");
    return not_built(c.command());
  });
}

}  // namespace larkostra::bridge
