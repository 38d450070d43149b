// The library's commands and the blocking jobs behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library/store.h"

namespace larkostra::library {

LibResult<std::string> read_recording_job(const Library& lib, uint64_t id);
LibResult<Unit> rename_recording_job(const Library& lib, uint64_t id, const std::string& title);
LibResult<Unit> delete_recording_job(const Library& lib, uint64_t id);
LibResult<Unit> relink_job(const Library& lib, uint64_t id, const std::string& chosen);
LibResult<Unit> set_save_folder(const Library& lib, const std::optional<std::string>& folder);

// The chosen export name with ".wav" added when it has no extension at all.
std::string export_target_path(const std::string& chosen);
// Copies the recording's file over `target`; nothing when both are the same file.
LibResult<Unit> export_copy_job(const std::string& source, const std::string& target);

}  // namespace larkostra::library
