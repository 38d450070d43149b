#include "models/location.h"

#include "json_store.h"
#include "json_text.h"
#include "models/manager.h"
#include "storage/files.h"


namespace larkostra {

using json = nlohmann::json;

std::string models_location_json(const ModelsLocation& l) {
  std::string out = "{\"path\":" + json_text::quoted(l.path.string());
  out += ",\"isDefault\":" + std::string(l.is_default ? "true" : "false");
  out += ",\"available\":" + std::string(l.available ? "true" : "false");
  out += ",\"movePercent\":" + (l.move_percent ? std::to_string(*l.move_percent) : std::string("null"));
  out += "}";
  return out;
}

std::optional<std::filesystem::path> parse_settings(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("modelsDir");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return std::filesystem::path(it->get<std::string>());
}

std::filesystem::path read_models_folder(const std::filesystem::path& settings_path,
                                         const std::filesystem::path& default_folder) {
  if (auto text = read_file_text(settings_path))
    if (auto dir = parse_settings(*text)) return *dir;
  return default_folder;
}

std::optional<std::string> write_settings_json(const std::optional<std::filesystem::path>& models_dir) {
  std::string value = "null";
  if (models_dir) {
    try {
      value = json(models_dir->string()).dump();
    } catch (const json::type_error&) {
      return std::nullopt;  // not UTF-8
    }
  }
  return "{\n  \"modelsDir\": " + value + "\n}";
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return storage::same_path(a.string(), b.string());
}

ModelsLocation location_status(const std::filesystem::path& folder, const std::filesystem::path& default_folder,
                               std::optional<unsigned> move_percent) {
  ModelsLocation l;
  l.path = folder;
  l.is_default = same_path(folder, default_folder);
  // The default folder counts as available before it exists: downloads create it.
  l.available = l.is_default || storage::exists(folder.string());
  l.move_percent = move_percent;
  return l;
}

ModelsLocation location_status(const ModelManager& manager, std::optional<unsigned> move_percent) {
  return location_status(manager.current_folder(), manager.default_folder, move_percent);
}

}  // namespace larkostra
