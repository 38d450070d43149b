#include "preferences.h"

#include "json_store.h"
#include "json_text.h"
#include "storage/files.h"

namespace larkostra {
namespace {

using json = nlohmann::json;

bool read_strings(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// Field i of the record from a value; false on a wrong type (null included).
bool read_field(Preferences& p, std::size_t i, const json& v) {
  switch (i) {
    case 0:
      if (!v.is_boolean()) return false;
      p.advanced = v.get<bool>();
      return true;
    case 1:
      if (!v.is_string()) return false;
      p.voice_model = v.get<std::string>();
      return true;
    case 2:
      if (!v.is_string()) return false;
      p.music_model = v.get<std::string>();
      return true;
    case 3:
      return read_strings(v, p.favourites);
  }
  return false;
}

constexpr const char* kKeys[] = {"advanced", "voiceModel", "musicModel", "favourites"};

}  // namespace

std::optional<Preferences> preferences_from_json(const json& value) {
  Preferences p;
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end() && !read_field(p, i, *it)) return std::nullopt;
    }
    return p;
  }
  if (value.is_array()) {
    if (value.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!read_field(p, i, value[i])) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::optional<Preferences> parse_preferences(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::nullopt;
  return preferences_from_json(*value);
}

Preferences load_preferences(const std::filesystem::path& data_dir) {
  auto text = read_file_text(data_dir / "preferences.json", storage::kMaxSettingsFileBytes);
  if (!text) return {};
  return parse_preferences(*text).value_or(Preferences{});
}

std::string write_preferences_json(const Preferences& p) {
  std::string out = "{\"advanced\":";
  out += p.advanced ? "true" : "false";
  out += ",\"voiceModel\":" + json_text::quoted(p.voice_model);
  out += ",\"musicModel\":" + json_text::quoted(p.music_model);
  out += ",\"favourites\":[";
  for (std::size_t i = 0; i < p.favourites.size(); ++i) {
    if (i) out += ',';
    out += json_text::quoted(p.favourites[i]);
  }
  out += "]}";
  return out;
}

bool store_preferences(const std::filesystem::path& data_dir, const Preferences& prefs) {
  return !replace_file(data_dir / "preferences.json", data_dir / "preferences.part",
                       write_preferences_json(prefs));
}

}  // namespace larkostra
