// Locks that keep processes sharing one models folder off each other's pack
// files. A process that downloads or removes a pack holds the models folder
// shared and the pack's folder exclusively; a process that moves the models
// folder holds the old and the new folder exclusively. They are flocks on the
// folders themselves, so nothing is added beside the packs, and the kernel
// drops them when their holder dies. They are only ever tried, never waited
// for: they are taken under the download table, and a holder may keep one for
// hours.
#pragma once

#include "models/manifest.h"
#include "storage/files.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace larkostra {

// What a download or a removal holds; either part may be empty where there
// was no folder to lock.
struct PackLock {
  storage::FileLock folder;  // the models folder, shared
  storage::FileLock pack;    // the pack's folder, exclusive
  void release() {
    pack.release();
    folder.release();
  }
};

// Why a pack's lock was not had.
struct PackLockRefused {
  enum Why { moving, in_use, io } why = io;
  std::error_code ec;  // for io
};

// For a download: creates the pack's folder (and the models folder) and locks
// both. Refused with moving while another process moves the models folder,
// with in_use while another process downloads or removes the pack. The pack
// lock's descriptor is the pack's folder, checked as `check_held_pack_folder`
// checks it: the download reaches its files through it.
Result<PackLock, PackLockRefused> lock_pack_for_download(const std::filesystem::path& folder,
                                                         const Pack& pack);
// For a removal: locks what exists of the two folders, creating nothing.
Result<PackLock, PackLockRefused> lock_pack_for_removal(const std::filesystem::path& folder,
                                                        const Pack& pack);
// Whether another process downloads or removes the pack in `folder` now.
bool pack_locked_elsewhere(const std::filesystem::path& folder, const Pack& pack);
// For a move: the models folder locked exclusively; none when another process
// uses it, ENOENT when it does not exist.
storage::IoResult<std::optional<storage::FileLock>> lock_models_folder(
    const std::filesystem::path& folder);

}  // namespace larkostra
