// The small commands the dispatcher runs itself.
#include "bridge/areas.h"
#include "json_text.h"
#include "paths.h"
#include "states.h"

namespace larkostra::bridge {

// The shell command that registers this program as an assistant server. The path
// is single-quoted for a POSIX shell, so blanks, quotes and `$` in it stay literal.
std::optional<std::string> assistant_command_text(const std::optional<std::filesystem::path>& exe) {
  if (!exe) return std::nullopt;
  std::string path = json_text::lossy_utf8(exe->string());
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  return "claude mcp add --scope user larkostra " + quoted + " mcp";
}

void register_core_commands(CommandTable& t) {
  t.add_sync("cancel_speech", [](Call& c) {
    c.state<VoiceEngineState>("engine")->cancel();
    return Reply::null();
  });
  t.add_sync("cancel_music", [](Call& c) {
    c.state<MusicEngineState>("engine")->cancel();
    return Reply::null();
  });
  t.add_sync("assistant_command", [](Call&) {
    std::error_code ec;
    auto text = assistant_command_text(executable_path(ec));
    return text ? Reply::json(json_text::quoted(*text)) : Reply::null();
  });
  t.add_sync("discard_sample", [](Call& c) {
    c.state<PendingSampleState>("pending");
    return not_built(c.command());
  });
  t.add_sync("list_models", [](Call& c) { return not_built(c.command()); });
  t.add_sync("read_preferences", [](Call& c) { return not_built(c.command()); });
  t.add_sync("save_preferences", [](Call& c) {
    c.arg<Json>("preferences");
    return not_built(c.command());
  });
}

}  // namespace larkostra::bridge
