// The speech commands.
#include "bridge/areas.h"
#include "states.h"
#include "voice/commands.h"

namespace larkostra::bridge {

void register_voice_commands(CommandTable& t) {
  // The Call is taken by value and the states are kept in locals because this coroutine suspends
  // while speak_job still works on references to them. A failed job rejects with the error's name
  // as its text.
  t.add_task("speak", [](Call c) -> asio::awaitable<Reply> {
    auto engine = c.state<VoiceEngineState>("engine");
    auto models = c.state<ModelManagerState>("models");
    auto takes = c.state<TakesState>("takes");
    auto clones = c.state<ClonesState>("clones");
    auto request = c.arg<voice::SpeechRequest>("request");
    auto job = voice::speak_job(*engine, *models, *takes, *clones, std::move(request), c.app());
    auto result = co_await std::move(job);
    if (!result) co_return Reply::reject(std::string(voice::speech_error_name(result.error())));
    co_return Reply::json(takes::generation_result_json(*result));
  });
  // Nothing suspends here, so the Call can be borrowed. The clones are loaded from their folder on
  // each call.
  t.add_sync("list_voices", [](Call& c) {
    auto clones = c.state<ClonesState>("clones");
    // An unreadable clone store lists no cloned voices; the command does not fail.
    auto list = clones::load_clones_locked(clones->folder);
    return Reply::json(voice::list_voices_json(list ? *list : std::vector<clones::ClonedVoice>{}));
  });
}

}  // namespace larkostra::bridge
