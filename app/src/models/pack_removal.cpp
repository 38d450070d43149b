#include "models/pack_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace larkostra {

namespace {

namespace fs = std::filesystem;

using storage::Fd;

// The folder `components` below `dir`, never through a link. An empty
// descriptor when the path does not lead to a folder (something is missing,
// or is a link or a file): nothing of the pack is there. Other failures are
// errors.
storage::IoResult<Fd> open_below(int dir, const std::vector<std::string>& components) {
  auto opened = storage::open_folder_below(dir, components, false);
  if (!opened) {
    const std::error_code ec = opened.error();
    if (ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
      return Fd();
    return err(ec);
  }
  return std::move(*opened);
}

enum class Kind { none, file, link, folder, other };

storage::IoResult<Kind> kind_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::none;
    return err(storage::last_error());
  }
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  return Kind::other;
}

// Deletes the name `name` in `dir` when it is a file or a link (a link loses
// only itself); anything else there is not the pack's file.
storage::IoResult<Unit> remove_file_at(int dir, const std::string& name, const fs::path& shown) {
  auto kind = kind_at(dir, name);
  if (!kind) return err(kind.error());
  if (*kind != Kind::file && *kind != Kind::link) return ok();
  auto removed = storage::remove_file_at(dir, name, shown.string());
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) return removed;
  return ok();
}

// Deletes the folder `name` in `dir` if it is empty (a link in its place
// loses only itself); a folder that still holds something stays.
storage::IoResult<Unit> remove_folder_at(int dir, const std::string& name, const fs::path& shown) {
  auto kind = kind_at(dir, name);
  if (!kind) return err(kind.error());
  if (*kind == Kind::link) return remove_file_at(dir, name, shown);
  if (*kind != Kind::folder) return ok();
  if (auto allowed = storage::checkpoint("rmdir", shown.string()); !allowed) return allowed;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST)
    return err(storage::last_error());
  return ok();
}

}  // namespace

storage::IoResult<Unit> remove_pack_files(const fs::path& models_folder, const Pack& pack) {
  const fs::path folder = models_folder / pack.id;
  // The models folder itself may be reached through a link; below it none is followed.
  Fd models(::open(models_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (models.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return err(storage::last_error());
  }
  auto root = open_below(models.fd, {pack.id});
  if (!root) return err(root.error());
  if (root->fd >= 0) {
    // Folders on the pack's paths, deepest first, to be removed once empty.
    std::set<std::vector<std::string>> folders;
    for (const ModelFile& f : pack.files) {
      std::vector<std::string> parts = storage::relative_components(f.path);
      if (parts.empty()) continue;
      const std::string leaf = parts.back();
      parts.pop_back();
      for (std::size_t n = 1; n <= parts.size(); ++n)
        folders.emplace(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
      auto dir = open_below(root->fd, parts);
      if (!dir) return err(dir.error());
      if (dir->fd < 0) continue;
      const fs::path shown = folder / f.path;
      for (const std::string& name : {leaf, leaf + ".part"}) {
        fs::path named = shown.parent_path() / name;
        if (auto removed = remove_file_at(dir->fd, name, named); !removed) return removed;
      }
    }
    std::vector<std::vector<std::string>> order(folders.begin(), folders.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (std::vector<std::string> parts : order) {
      const std::string name = parts.back();
      parts.pop_back();
      auto dir = open_below(root->fd, parts);
      if (!dir) return err(dir.error());
      if (dir->fd < 0) continue;
      fs::path shown = folder;
      for (const std::string& p : parts) shown /= p;
      if (auto removed = remove_folder_at(dir->fd, name, shown / name); !removed) return removed;
    }
  }
  return remove_folder_at(models.fd, pack.id, folder);
}

}  // namespace larkostra
