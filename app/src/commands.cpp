// The small commands the dispatcher runs itself.
#include "models/commands.h"
#include "bridge/areas.h"
#include "clones/sample.h"
#include "json/record.h"
#include "json/write.h"
#include "music/engine.h"
#include "preferences.h"
#include "storage/paths.h"
#include "util/text.h"
#include "voice/engine.h"

namespace larkostra::bridge {

// The shell command that registers this program as an assistant server. The path
// is single-quoted for a POSIX shell, so blanks, quotes and `$` in it stay literal.
std::optional<std::string> assistant_command_text(const std::optional<std::filesystem::path>& exe) {
  // Without a path there is no command to show, so the result is none and the assistant_command
  // handler answers null.
  if (!exe) return std::nullopt;
  std::string path = text::lossy_utf8(exe->string());
  std::string quoted = "'";
  for (char c : path) {
    // A single-quoted shell string cannot hold a quote, so each one closes the string, adds an
    // escaped quote and opens the string again: /a'b becomes '/a'\''b'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return "claude mcp add --scope user larkostra " + quoted + " mcp";
}

void register_core_commands(CommandTable& t) {
  t.add_sync("cancel_speech", [](Call& c) {
    c.state<voice::VoiceEngine>("engine")->cancel();
    return Reply::null();
  });
  t.add_sync("cancel_music", [](Call& c) {
    c.state<music::MusicEngine>("engine")->cancel();
    return Reply::null();
  });
  t.add_sync("assistant_command", [](Call&) {
    auto exe = executable_path();
    auto text = assistant_command_text(exe ? std::optional(*exe) : std::nullopt);
    // This is a second layer of quoting: the shell text becomes a JSON string, so its backslashes
    // are doubled here and the page's JSON parser undoes that.
    return text ? Reply::json(json_text::quoted(*text)) : Reply::null();
  });
  t.add_sync("discard_sample", [](Call& c) {
    // Setting none replaces whatever sample was pending, and the answer is null whether or not
    // there was one.
    c.state<clones::PendingSample>("pending")->set(std::nullopt);
    return Reply::null();
  });
  t.add_sync("list_models", [](Call&) { return Reply::json(list_models_json()); });
  t.add_sync("read_preferences", [](Call&) {
    auto data = app_data_dir();
    if (!data) return Reply::reject(std::string(kPreferencesStorageError));
    return Reply::json(write_preferences_json(load_preferences(*data)));
  });
  t.add_sync("save_preferences", [](Call& c) {
    auto prefs = c.arg<Preferences>("preferences");
    auto data = app_data_dir();
    // The order matters: *data may only be read once it is known to exist. A missing folder and a
    // failed store give the page the same rejection.
    if (!data || !store_preferences(*data, prefs))
      return Reply::reject(std::string(kPreferencesStorageError));
    return Reply::null();
  });
}

}  // namespace larkostra::bridge
