// The interface's preferences, stored uninterpreted in "preferences.json".
#pragma once

#include "json/record.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkostra {

struct Preferences {
  bool advanced = false;
  std::string voice_model;  // "" means none
  std::string music_model;  // "" means none
  std::vector<std::string> favourites;

  bool operator==(const Preferences&) const = default;
};

// The accepted form of a value already read strictly (an object with any of
// the four keys, or an array of at most four values in field order); false on
// a wrong type, the reader's description of what is wrong.
record_read::ReadResult read_value(const nlohmann::json& v, Preferences& out);
// The same without the description.
std::optional<Preferences> preferences_from_json(const nlohmann::json& value);

// The file form: strict JSON text of the accepted form.
std::optional<Preferences> parse_preferences(std::string_view text);

// Never fails: any problem with the file gives the defaults.
Preferences load_preferences(const std::filesystem::path& data_dir);

// Compact JSON with the keys in field order.
std::string write_preferences_json(const Preferences& prefs);

// Writes the record through "preferences.part"; false when the folder, the
// part file or the rename fails (the previous file then stays intact).
bool store_preferences(const std::filesystem::path& data_dir, const Preferences& prefs);

// The only rejection of both preference commands.
inline constexpr std::string_view kPreferencesStorageError = "storage";

}  // namespace larkostra
