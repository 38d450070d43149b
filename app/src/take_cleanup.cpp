/*
 * Sweeps one folder, without descending, for take files last modified more than a day before the
 * given moment. Failures are silent: an unopenable folder ends the sweep, and a failing entry is
 * passed over.
 */
#include "take_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace larkostra {

namespace {
bool take_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext == "wav" || ext == "raw";
}
}  // namespace

void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  constexpr __int128 day_ns = __int128(86400) * 1000000000;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!take_extension(name)) continue;
    auto path = folder / name;
    struct stat st {};
    // A link is judged by its own age, and unlink removes it, not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Widened first, as 64-bit nanoseconds overflow past about 9.2 billion seconds.
    __int128 mtime_ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    __int128 age = __int128(now_ns) - mtime_ns;
    if (age < 0) continue;  // modified in the future
    if (age > day_ns) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace larkostra
