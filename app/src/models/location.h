// Where the model packs live: the "settings.json" setting and the status the
// interface shows for the models folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkostra {

struct ModelManager;

struct ModelsLocation {
  std::filesystem::path path;
  bool is_default = false;
  bool available = false;
  std::optional<unsigned> move_percent;  // 0 to 100 while a move reports
};

// {"path","isDefault","available","movePercent"}, compact, in this order.
std::string models_location_json(const ModelsLocation& location);

// The chosen folder of settings text: "modelsDir" as a string; none for a
// missing or bad file, a null or absent key, or a value that is not a string.
std::optional<std::filesystem::path> parse_settings(std::string_view text);

// The models folder to use at start-up: the setting, or the default folder.
// The chosen folder is not checked.
std::filesystem::path read_models_folder(const std::filesystem::path& settings_path,
                                         const std::filesystem::path& default_folder);

// The setting's text for a chosen folder, or for the default one (none).
// None when the path is not valid UTF-8.
std::optional<std::string> write_settings_json(const std::optional<std::filesystem::path>& models_dir);

// Paths compared as storage::same_path does ("a/b/" equals "a/./b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

ModelsLocation location_status(const std::filesystem::path& folder, const std::filesystem::path& default_folder,
                               std::optional<unsigned> move_percent);
ModelsLocation location_status(const ModelManager& manager, std::optional<unsigned> move_percent);

}  // namespace larkostra
