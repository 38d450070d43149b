// The small commands the dispatcher runs itself.
#include "bridge/areas.h"
#include "json_text.h"
#include "models/commands.h"
#include "storage/paths.h"
#include "preferences.h"
#include "clones/sample.h"
#include "music/engine.h"
#include "voice/engine.h"

namespace larkostra {

// The "preferences" argument of save_preferences, with the reader's description
// of what is wrong.
bool read_value(const nlohmann::json& v, Preferences& out, std::string& detail) {
  if (auto p = preferences_from_json(v)) {
    out = std::move(*p);
    return true;
  }
  if (!v.is_object() && !v.is_array()) {
    detail = bridge::invalid_type(v, "struct Preferences");
    return false;
  }
  if (v.is_array() && v.size() > 4) {
    detail = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    return false;
  }
  static const char* const keys[] = {"advanced", "voiceModel", "musicModel", "favourites"};
  for (std::size_t i = 0; i < 4; ++i) {
    const nlohmann::json* f = nullptr;
    if (v.is_object()) {
      auto it = v.find(keys[i]);
      if (it != v.end()) f = &*it;
    } else if (i < v.size()) {
      f = &v[i];
    }
    if (!f) continue;
    if (i == 0 && !f->is_boolean()) detail = bridge::invalid_type(*f, "a boolean");
    if ((i == 1 || i == 2) && !f->is_string()) detail = bridge::invalid_type(*f, "a string");
    if (i == 3 && !f->is_array()) detail = bridge::invalid_type(*f, "a sequence");
    if (i == 3 && f->is_array())
      for (const auto& item : *f)
        if (!item.is_string()) {
          detail = bridge::invalid_type(item, "a string");
          break;
        }
    if (!detail.empty()) return false;
  }
  detail = bridge::invalid_type(v, "struct Preferences");
  return false;
}

}  // namespace larkostra

namespace larkostra::bridge {

// The shell command that registers this program as an assistant server. The path
// is single-quoted for a POSIX shell, so blanks, quotes and `$` in it stay literal.
std::optional<std::string> assistant_command_text(const std::optional<std::filesystem::path>& exe) {
  if (!exe) return std::nullopt;
  std::string path = json_text::lossy_utf8(exe->string());
  std::string quoted = "'";
  for (char c : path) {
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
    std::error_code ec;
    auto text = assistant_command_text(executable_path(ec));
    return text ? Reply::json(json_text::quoted(*text)) : Reply::null();
  });
  t.add_sync("discard_sample", [](Call& c) {
    c.state<clones::PendingSample>("pending")->set(std::nullopt);
    return Reply::null();
  });
  t.add_sync("list_models", [](Call&) { return Reply::json(list_models_json()); });
  t.add_sync("read_preferences", [](Call&) {
    std::error_code ec;
    auto data = app_data_dir(ec);
    if (!data) return Reply::reject(std::string(kPreferencesStorageError));
    return Reply::json(write_preferences_json(load_preferences(*data)));
  });
  t.add_sync("save_preferences", [](Call& c) {
    auto prefs = c.arg<Preferences>("preferences");
    std::error_code ec;
    auto data = app_data_dir(ec);
    if (!data || !store_preferences(*data, prefs))
      return Reply::reject(std::string(kPreferencesStorageError));
    return Reply::null();
  });
}

}  // namespace larkostra::bridge
