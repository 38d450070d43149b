/*
 * Works out the application's folders and program paths from the environment, the desktop's
 * user-dirs.dirs and /proc/self/exe. Nothing is created or cached here: each call reads its
 * sources again, so a changed HOME shows in the next answer. The save folder falls back from the
 * music folder to the home folder to the caller's data folder, while the other lookups can answer
 * none or an error.
 */
#include "storage/paths.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "storage/files.h"

namespace larkostra {

namespace {
// An empty HOME counts as unset, so no path relative to the working directory is built from it.
std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::filesystem::path(h);
}
}  // namespace

PathResult app_data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / app_identifier;
  auto home = home_dir();
  if (!home) return err(std::make_error_code(std::errc::no_such_file_or_directory));
  return *home / ".local" / "share" / app_identifier;
}

std::optional<std::filesystem::path> user_music_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path config =
      xdg && *xdg == '/' ? std::filesystem::path(xdg) : *home / ".config";
  // Read like every other settings file: only a regular file, and not much of it.
  auto text = storage::read_file(config / "user-dirs.dirs", storage::kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::optional<std::filesystem::path> found;
  std::string line;
  // Lines read XDG_MUSIC_DIR="$HOME/Music" or an absolute path in quotes; the last one counts.
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    const std::string key = "XDG_MUSIC_DIR";
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    i = line.find_first_not_of(" \t", i + key.size());
    if (i == std::string::npos || line[i] != '=') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line[i] != '"') continue;
    std::string value;
    // A backslash is dropped and the character after it kept, so an escaped quote does not end the
    // value.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // A NUL would end the path where the system reads it: that is no folder.
    if (!storage::valid_path(value)) continue;
    // "$HOME" must end the value or meet a slash: "$HOMES/x" fits neither branch and leaves an
    // earlier line's folder in place.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      // Leading slashes must go, since joining an absolute path would discard the home folder:
      // "$HOME/Music" leaves "/Music", then "Music".
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      found = rest.empty() ? *home : *home / rest;
    } else if (!value.empty() && value[0] == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

std::filesystem::path default_save_folder(const std::filesystem::path& data_dir) {
  if (auto music = user_music_dir()) return *music / "Larkostra";
  if (auto home = home_dir()) return *home / "Music" / "Larkostra";
  return data_dir / "Larkostra";
}

PathResult executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec);
  return p;
}

PathResult sidecar_path(std::string_view name) {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->parent_path() / name;
}

}  // namespace larkostra
