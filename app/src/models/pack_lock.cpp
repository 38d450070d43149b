#include "models/pack_lock.h"

#include "models/manager.h"

#include <cerrno>

namespace larkostra {

namespace {

using storage::FileLock;

// The models folder may be reached through a link; a pack's folder is the
// pack's own, never a link to a folder elsewhere.
constexpr FileLock::Links kFollow = FileLock::Links::follow;
constexpr FileLock::Links kOwn = FileLock::Links::refuse;

PackLockRefused io_refusal(std::error_code ec) {
  return PackLockRefused{PackLockRefused::io, ec};
}

bool absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

Result<PackLock, PackLockRefused> lock_pack_for_download(const std::filesystem::path& folder,
                                                         const Pack& pack) {
  const std::string dir = pack_folder(folder, pack).string();
  // Another's folder is never made or locked as the pack's: nothing of this
  // pack would be fetched, and its lock would be the other's.
  if (auto ec = check_pack_folders(folder, pack, true)) return err(io_refusal(ec));
  // A removal in another process may delete the folder between its creation
  // and the lock: it is made again.
  std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto made = storage::create_dirs(dir); !made) return err(io_refusal(made.error()));
    auto shared = FileLock::try_lock_folder(folder.string(), FileLock::Mode::shared, kFollow);
    if (!shared) {
      if (absent(last = shared.error())) continue;
      return err(io_refusal(last));
    }
    if (!*shared) return err(PackLockRefused{PackLockRefused::moving, {}});
    auto own = FileLock::try_lock_folder(dir, FileLock::Mode::probed, kOwn);
    if (!own) {
      if (absent(last = own.error())) continue;
      return err(io_refusal(last));
    }
    if (!*own) return err(PackLockRefused{PackLockRefused::in_use, {}});
    // The download writes through this descriptor: the folder it holds is
    // checked itself, not only what the name led to before it was opened.
    if (auto ec = check_held_pack_folder(folder, pack, (*own)->fd())) return err(io_refusal(ec));
    PackLock out;
    out.folder = std::move(**shared);
    out.pack = std::move(**own);
    return out;
  }
  return err(io_refusal(last));
}

Result<PackLock, PackLockRefused> lock_pack_for_removal(const std::filesystem::path& folder,
                                                        const Pack& pack) {
  PackLock out;
  // Removal never follows a link below the models folder (it deletes only
  // the link), but a folder that is another's would lose that one's files.
  if (auto ec = check_pack_folders(folder, pack, false)) return err(io_refusal(ec));
  auto shared = FileLock::try_lock_folder(folder.string(), FileLock::Mode::shared, kFollow);
  if (!shared) {
    if (absent(shared.error())) return out;  // nothing there to remove
    return err(io_refusal(shared.error()));
  }
  if (!*shared) return err(PackLockRefused{PackLockRefused::moving, {}});
  out.folder = std::move(**shared);
  auto own =
      FileLock::try_lock_folder(pack_folder(folder, pack).string(), FileLock::Mode::probed, kOwn);
  if (!own) {
    // A link in the pack folder's place holds nothing of the pack's.
    if (absent(own.error()) || own.error() == std::errc::too_many_symbolic_link_levels) return out;
    return err(io_refusal(own.error()));
  }
  if (!*own) return err(PackLockRefused{PackLockRefused::in_use, {}});
  out.pack = std::move(**own);
  return out;
}

bool pack_locked_elsewhere(const std::filesystem::path& folder, const Pack& pack) {
  return FileLock::folder_locked(pack_folder(folder, pack).string(), kOwn);
}

storage::IoResult<std::optional<FileLock>> lock_models_folder(const std::filesystem::path& folder) {
  return FileLock::try_lock_folder(folder.string(), FileLock::Mode::exclusive, kFollow);
}

}  // namespace larkostra
