// Where the model packs live: the "settings.json" setting and the status the
// interface shows for the models folder.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace larkostra {

struct ModelManager;
enum class PackError : std::uint8_t;
namespace voice {
class VoiceEngine;
}
namespace music {
class MusicEngine;
}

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
std::optional<std::string> write_settings_json(
    const std::optional<std::filesystem::path>& models_dir);

ModelsLocation location_status(const std::filesystem::path& folder,
                               const std::filesystem::path& default_folder,
                               std::optional<unsigned> move_percent);
ModelsLocation location_status(const ModelManager& manager, std::optional<unsigned> move_percent);

// How two folders relate on disk: decided on real paths and on device and
// inode numbers, so a symbolic link, a bind mount or another spelling of the
// same folder is seen for what it is.
enum class FolderRelation { distinct, same, first_inside_second, second_inside_first };
FolderRelation folder_relation(const std::filesystem::path& first,
                               const std::filesystem::path& second);
// The same for the opened folder `first`, known by its own device and inode
// and by those of the folders that ".." reaches from it, so the folder
// compared is the one opened, whatever link or mount led to it. One that
// cannot be examined counts as the same.
FolderRelation folder_relation_at(int first, const std::filesystem::path& second);

// The folder a chosen folder stands for: itself when it is named
// "Larkostra Models", else that name inside it.
std::filesystem::path models_target(const std::filesystem::path& chosen);

// Moves every pack file to `target` by hard links, or by copies read back and
// verified, then saves the setting and deletes the old copies. Stops every
// download first and holds the download table throughout. The engines must
// already be stopped by the caller. Fails with storage, moving nothing, while
// another process downloads or removes a pack in either folder.
asio::awaitable<Result<Unit, PackError>> move_models_folder(ModelManager& manager,
                                                            const std::filesystem::path& target);

// The two commands once the user has chosen (none: dismissed): the speech
// engine stopped and held, the music job cancelled and its lock held, then
// the move.
asio::awaitable<Result<Unit, PackError>> change_models_location(
    ModelManager& manager, voice::VoiceEngine& voice, music::MusicEngine& music,
    const std::optional<std::filesystem::path>& chosen);
asio::awaitable<Result<Unit, PackError>> restore_models_location(ModelManager& manager,
                                                                 voice::VoiceEngine& voice,
                                                                 music::MusicEngine& music);

}  // namespace larkostra
