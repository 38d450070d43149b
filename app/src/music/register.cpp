// The music commands.
#include "bridge/areas.h"
#include "json_text.h"
#include "music/commands.h"
#include "states.h"

namespace larkostra::bridge {

void register_music_commands(CommandTable& t) {
  t.add_task("compose", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<MusicEngineState>("engine");
    auto models = c.state<ModelManagerState>("models");
    auto takes = c.state<TakesState>("takes");
    auto request = c.arg<music::MusicRequest>("request");
    // The three state handles are locals of the coroutine, so they stay in its frame for as long
    // as the job is awaited.
    auto job = music::compose_job(*engine, *models, *takes, std::move(request), c.app());
    auto result = co_await std::move(job);
    // A failed job becomes a rejection carrying the code of its error.
    if (!result) co_return Reply::reject(music::music_error_code(result.error()));
    co_return Reply::json(takes::generation_result_json(*result));
  });
  t.add_task("graphics_name", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<MusicEngineState>("engine");
    auto name = co_await music::graphics_name(*engine);
    // Having no name is a normal answer, sent as null instead of a rejection.
    co_return name ? Reply::json(json_text::quoted(*name)) : Reply::null();
  });
}

}  // namespace larkostra::bridge
