#include "takes.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/files.h"

namespace larkostra::takes {

namespace {

bool take_extension(const std::string &name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    return ext == "wav" || ext == "raw";
}

void clean_old_takes(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (struct dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || !take_extension(name)) continue;
        std::string path = storage::join(folder, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // Age in nanoseconds; a modification time in the future keeps the file.
        __int128 age = (__int128(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000 +
                       (now.tv_nsec - st.st_mtim.tv_nsec);
        if (age > __int128(86400) * 1000000000) ::unlink(path.c_str());
    }
    ::closedir(dir);
}

}  // namespace

std::error_code open_takes(const std::string &folder, std::unique_ptr<Takes> &out) {
    if (auto ec = storage::create_dirs(folder)) return ec;
    clean_old_takes(folder);
    out = std::make_unique<Takes>(folder);
    return {};
}

std::string take_file_name(const std::string &folder, uint64_t n) {
    return storage::join(folder, std::to_string(::getpid()) + "-" + std::to_string(n) + ".wav");
}

void remove_take_file(const std::string &folder, uint64_t n) {
    ::unlink(take_file_name(folder, n).c_str());
}

std::optional<std::string> read_take_job(Takes &t, uint64_t id) {
    {
        std::lock_guard<std::mutex> g(t.preview_mutex);
        if (!t.preview || *t.preview != id) return std::nullopt;
    }
    std::string bytes;
    if (storage::read_file(take_file_name(t.folder, id), bytes)) return std::nullopt;
    return bytes;
}

}  // namespace larkostra::takes
