/*
 * Works out the application's folders and the paths of programs beside it from environment
 * variables and the /proc link to the running executable. The lookups only build paths; ensure_dir
 * is the one that creates a folder.
 */
#include "paths.h"

#include <cstdlib>

namespace larkostra {

namespace {
std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset, since joining onto it would give a path relative to the working
  // folder.
  if (!h || !*h) return std::nullopt;
  return std::filesystem::path(h);
}
}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::error_code& ec) {
  ec.clear();
  // A relative XDG_DATA_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / app_identifier;
  auto home = home_dir();
  if (!home) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  return *home / ".local" / "share" / app_identifier;
}

std::filesystem::path default_save_folder(const std::filesystem::path& data_dir) {
  if (auto home = home_dir()) return *home / "Music" / "Larkostra";
  return data_dir / "Larkostra";
}

std::error_code ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The bool result is ignored, as it is also false for a folder that already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;
  if (!std::filesystem::is_directory(dir, ec))
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::optional<std::filesystem::path> executable_path(std::error_code& ec) {
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> sidecar_path(std::string_view name, std::error_code& ec) {
  auto exe = executable_path(ec);
  if (!exe) return std::nullopt;
  // Existence is not checked: for /opt/a/app and "tool" this gives /opt/a/tool.
  return exe->parent_path() / name;
}

}  // namespace larkostra
