// Library timings with 10,000 recordings in the index: listing (a fingerprint
// per entry) and storing one more take (load, copy, save of the whole index).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/store.h"

using namespace larkostra;
using namespace larkostra::library;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void write_file(const std::string &path, size_t bytes, unsigned seed) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) data[i] = char((i * 2654435761u + seed) >> 13);
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t entries = 10000, file_bytes = argc > 1 ? size_t(std::atol(argv[1])) : 48000;
    char tmpl[] = "/tmp/lkbench-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    Library lib{root + "/data", root + "/Music/Larkostra", root + "/data/recordings"};
    std::filesystem::create_directories(lib.data_dir);
    std::filesystem::create_directories(lib.default_save_dir);
    std::string takes = root + "/takes";
    std::filesystem::create_directories(takes);

    auto t = Clock::now();
    Index index;
    index.nextId = entries + 1;
    for (size_t i = 0; i < entries; ++i) {
        Entry e;
        e.id = i + 1;
        e.kind = RecordingKind(i % 4);
        e.title = "Recording number " + std::to_string(i + 1);
        e.path = lib.default_save_dir + "/" + e.title + ".wav";
        write_file(e.path, file_bytes, unsigned(i));
        fingerprint_file(e.path, e.fingerprint);
        e.durationMs = 60000;
        for (int p = 0; p < 160; ++p) e.peaks.push_back(float((p * 37 + i) % 1000) / 1000.0f);
        e.createdMs = 1700000000000ull + i;
        index.entries.push_back(std::move(e));
    }
    if (!save_index(lib.data_dir, index)) return 1;
    std::printf("setup: %zu entries of %zu-byte files, index %ju bytes, %.0f ms\n", entries,
                file_bytes, uintmax_t(std::filesystem::file_size(index_path(lib.data_dir))),
                ms_since(t));

    for (int round = 0; round < 3; ++round) {
        t = Clock::now();
        auto list = list_entries_job(lib);
        if (!list || list->size() != entries) return 1;
        std::printf("list_recordings (files present): %.1f ms\n", ms_since(t));
    }
    t = Clock::now();
    if (!load_index(lib.data_dir)) return 1;
    std::printf("load_index alone: %.1f ms\n", ms_since(t));

    const int stores = 10;
    double total = 0;
    for (int i = 0; i < stores; ++i) {
        std::string take = takes + "/" + std::to_string(i) + ".wav";
        write_file(take, 480044, unsigned(100000 + i));
        t = Clock::now();
        auto r = store_take(take, "Bench take", RecordingKind::voice, false, 5000,
                            std::vector<float>(160, 0.5f), lib);
        total += ms_since(t);
        if (!r) return 1;
    }
    std::printf("store_take (480 KB take): %.1f ms each (mean of %d)\n", total / stores, stores);

    // Every file gone: each entry tries all four places.
    for (auto &e : std::filesystem::directory_iterator(lib.default_save_dir))
        std::filesystem::remove(e.path());
    t = Clock::now();
    auto list = list_entries_job(lib);
    if (!list) return 1;
    std::printf("list_recordings (files missing): %.1f ms\n", ms_since(t));

    std::filesystem::remove_all(root);
    return 0;
}
