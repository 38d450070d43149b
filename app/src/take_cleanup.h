#pragma once
#include <chrono>
#include <filesystem>

namespace larkostra {

// Removes the take files ("wav" and "raw", by exact extension) in `folder` that are
// more than a day older than `now`. Entries that cannot be examined or removed, and
// folders, are left alone.
void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now);

}  // namespace larkostra
