// Deleting a pack's files from a models folder.
#pragma once

#include "models/manifest.h"
#include "storage/files.h"

#include <filesystem>

namespace larkostra {

// Deletes what the pack owns in `models_folder`: each catalog file and its
// partial file at their places inside "<models folder>/<pack id>", then the
// folders on those paths that are left empty, then the pack folder itself if
// it is empty. Nothing else is deleted (whatever else someone keeps there
// stays, with the folders that hold it) and no symbolic link is followed: a
// link where a folder of the pack should be loses only itself. Stops at the
// first failure; a pack with nothing on disk is no failure.
storage::IoResult<Unit> remove_pack_files(const std::filesystem::path& models_folder,
                                          const Pack& pack);

}  // namespace larkostra
