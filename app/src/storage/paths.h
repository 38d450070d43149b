#pragma once
// Where the application keeps its things.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace larkostra {

// The name of the application data folder.
inline constexpr std::string_view app_identifier = "com.larkostra.app";

using PathResult = Result<std::filesystem::path, std::error_code>;

// "$XDG_DATA_HOME/<identifier>", else "$HOME/.local/share/<identifier>".
PathResult app_data_dir();
// The user's music folder as the desktop's user-dirs.dirs names it; none when unset.
std::optional<std::filesystem::path> user_music_dir();
// "<music folder>/Larkostra", else "$HOME/Music/Larkostra", else
// "<data folder>/Larkostra" without a home folder.
std::filesystem::path default_save_folder(const std::filesystem::path& data_dir);
// The running program's own executable.
PathResult executable_path();
// An engine program beside the executable; not checked for existence.
PathResult sidecar_path(std::string_view name);

}  // namespace larkostra
