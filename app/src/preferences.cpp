/*
 * Turns the preferences into JSON text and back, and keeps them in a file. Loading goes through a
 * size-limited read, a strict parse and the record read, and a failure at any of these steps ends
 * in a default record. Storing builds the whole text first and then hands it to the file
 * replacement.
 */
#include "preferences.h"

#include "bridge/command.h"
#include "json/read.h"
#include "json/record.h"
#include "json/write.h"
#include "storage/files.h"

namespace larkostra {
namespace {

using json = nlohmann::json;

// Collects into a local list, so one item of the wrong type, as in ["a", 1], fails the read and
// leaves out unchanged.
record_read::ReadResult read_strings(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return err(record_read::invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return err(record_read::invalid_type(item, "a string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return ok();
}

}  // namespace

record_read::ReadResult read_value(const json& v, Preferences& out) {
  Preferences p;
  // The false marks a key as optional; a key left out keeps the default that p was built with.
  auto field = [](const char* name, auto& member) { return bridge::field(name, member, false); };
  auto read = record_read::read_record(
      v, "Preferences",
      {field("advanced", p.advanced),
       field("voiceModel", p.voice_model),
       field("musicModel", p.music_model),
       {"favourites", false, [&p](const json& j) { return read_strings(j, p.favourites); }}},
      true);
  // Assigned only after the whole record was read, so a failed read leaves the caller's value as
  // it was.
  if (read) out = std::move(p);
  return read;
}

std::optional<Preferences> preferences_from_json(const json& value) {
  Preferences p;
  if (!read_value(value, p)) return std::nullopt;
  return p;
}

std::optional<Preferences> parse_preferences(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::nullopt;
  return preferences_from_json(*value);
}

Preferences load_preferences(const std::filesystem::path& data_dir) {
  auto text =
      storage::read_file_text(data_dir / "preferences.json", storage::kMaxSettingsFileBytes);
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
    // The comma goes before each item but the first, so an empty list gives [].
    if (i) out += ',';
    out += json_text::quoted(p.favourites[i]);
  }
  out += "]}";
  return out;
}

bool store_preferences(const std::filesystem::path& data_dir, const Preferences& prefs) {
  return storage::replace_file(data_dir / "preferences.json", data_dir / "preferences.part",
                               write_preferences_json(prefs))
      .ok();
}

}  // namespace larkostra
