// The mix command.
#include "bridge/areas.h"
#include "mix/commands.h"
#include "states.h"

namespace larkostra::bridge {

void register_mix_commands(CommandTable& t) {
  t.add_task("create_mix", [](Call c) -> asio::awaitable<Reply> {
    auto library = c.state<LibraryState>("library");
    auto takes = c.state<TakesState>("takes");
    auto request = c.arg<mix::MixRequest>("request");
    // The job takes the library and the takes by reference, so both handles must stay in this
    // frame until it has been awaited. Failures reach the page as the error's name.
    auto job = mix::mix_job(c.app(), *library, *takes, request);
    auto result = co_await std::move(job);
    if (!result) co_return Reply::reject(mix::mix_error_name(result.error()));
    co_return Reply::json(takes::generation_result_json(*result));
  });
}

}  // namespace larkostra::bridge
