#include "takes.h"

#include <unistd.h>

#include "storage/files.h"

namespace larkostra::takes {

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
