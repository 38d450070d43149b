// Takes: fresh results in the takes folder, named "{pid}-{n}.wav", with the
// one speech preview that can be read back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "library/store.h"

namespace larkostra {
class App;
}

namespace larkostra::takes {

// The managed state.
struct Takes {
  Takes() = default;
  Takes(std::string dir) : folder(std::move(dir)) {}
  Takes(Takes&& o) noexcept
      : folder(std::move(o.folder)), next(o.next.load()), preview(o.preview) {}
  std::string folder;
  std::atomic<uint64_t> next{1};
  std::mutex preview_mutex;
  std::optional<uint64_t> preview;

  uint64_t next_take() { return next.fetch_add(1); }
};

std::string take_file_name(const std::string& folder, uint64_t n);
void remove_take_file(const std::string& folder, uint64_t n);

// Removes the take files ("wav" and "raw", by exact extension) in `folder` that are
// more than a day older than `now`, and, whatever their age, the regular files named
// "{pid}-{n}.wav" or "{pid}-{n}.raw" of a process that no longer runs or has our own
// id. Entries that cannot be examined or removed, and folders, are left alone.
void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now);

// The current preview's bytes; none when `id` is not the preview or it cannot be read.
std::optional<std::string> read_take_job(Takes& t, uint64_t id);

// What a job hands over when its take is finished.
struct HandOver {
  std::string take_path;
  library::RecordingKind kind = library::RecordingKind::voice;
  std::string title_text;
  bool cloned = false;
  uint64_t durationMs = 0;
  std::vector<float> peaks;
};

// The answer of speaking, composing and mixing.
struct GenerationResult {
  uint64_t id = 0;
  uint64_t durationMs = 0;
  std::vector<float> peaks;
};
std::string generation_result_json(const GenerationResult& r);

// Stores the take as a library recording on the blocking pool and tells the
// page ("library://changed"). On failure the take is left for the caller.
asio::awaitable<Result<GenerationResult, library::LibraryError>> add_take_to_library(App& app,
                                                                                     HandOver h);
// The end of speaking, composing and mixing: the finished take handed over,
// and its file removed when it could not be stored.
asio::awaitable<Result<GenerationResult, library::LibraryError>> store_finished_take(App& app,
                                                                                     HandOver h);
// The same for a job whose one code for a take that could not be stored is
// `failure`.
template <class E>
asio::awaitable<Result<GenerationResult, E>> store_finished_take(App& app, HandOver h, E failure) {
  auto storing = store_finished_take(app, std::move(h));
  auto stored = co_await std::move(storing);
  if (!stored) co_return err(failure);
  co_return std::move(*stored);
}

}  // namespace larkostra::takes
