// The model-pack commands.
#include "bridge/areas.h"
#include "states.h"

namespace larkostra::bridge {

namespace {
// Serves both download_pack and pause_pack; c.command() tells which of them was called.
asio::awaitable<Reply> pack_command(Call c) {
  c.state<ModelManagerState>("manager");
  c.arg<std::string>("id");
  co_return not_built(c.command());
}
asio::awaitable<Reply> location_command(Call c) {
  c.state<ModelManagerState>("manager");
  c.state<VoiceEngineState>("voice");
  c.state<MusicEngineState>("music");
  co_return not_built(c.command());
}
asio::awaitable<Reply> manager_query(Call c) {
  c.state<ModelManagerState>("manager");
  co_return not_built(c.command());
}
}  // namespace

// Binds each command name to its handler. Names that need the same states and arguments share one
// handler.
void register_models_commands(CommandTable& t) {
  t.add_task("system_info", manager_query);
  t.add_task("list_packs", manager_query);
  t.add_task("download_pack", pack_command);
  t.add_task("pause_pack", pack_command);
  // Has its own handler because it takes the pack id as well as the states of both engines:
  // pack_command asks for no engine, and location_command reads no id.
  t.add_task("remove_pack", [](Call c) -> asio::awaitable<Reply> {
    c.state<ModelManagerState>("manager");
    c.state<VoiceEngineState>("voice");
    c.state<MusicEngineState>("music");
    c.arg<std::string>("id");
    co_return not_built(c.command());
  });
  t.add_task("models_location", manager_query);
  t.add_task("change_models_location", location_command);
  t.add_task("restore_models_location", location_command);
}

}  // namespace larkostra::bridge
