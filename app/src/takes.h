// Takes: fresh results in the takes folder, named "{pid}-{n}.wav", with the
// one speech preview that can be read back.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace larkostra::takes {

// The managed state.
struct Takes {
    explicit Takes(std::string dir) : folder(std::move(dir)) {}
    std::string folder;
    std::atomic<uint64_t> next{1};
    std::mutex preview_mutex;
    std::optional<uint64_t> preview;

    uint64_t next_take() { return next.fetch_add(1); }
};

std::string take_file_name(const std::string &folder, uint64_t n);
void remove_take_file(const std::string &folder, uint64_t n);

// The current preview's bytes; none when `id` is not the preview or it cannot be read.
std::optional<std::string> read_take_job(Takes &t, uint64_t id);

}  // namespace larkostra::takes
