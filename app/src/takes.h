// Takes: fresh results in the takes folder, named "{prefix}-{n}.wav", with the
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
#include "storage/files.h"

namespace larkostra {
class App;
}

namespace larkostra::takes {

// What names this process as the owner of its takes: an exclusive flock on
// "{prefix}.lock" in the takes folder, held for the process's whole life, so
// that a process whose lock can be taken has ended, whatever its process id
// means where the looker runs (another PID namespace, an id used again). The
// prefix starts every take name of the process: its process id, unless a
// live process elsewhere holds that one's lock (the same id in another
// namespace); then the first free spare prefix above every process id. Only
// the holder makes names with its prefix, so no two live processes share one.
class TakesOwner {
 public:
  // Holds nothing; the prefix is the process id.
  TakesOwner();
  TakesOwner(storage::FileLock lock, uint64_t prefix) : lock_(std::move(lock)), prefix_(prefix) {}

  uint64_t prefix() const { return prefix_; }
  bool held() const { return lock_.held(); }

 private:
  storage::FileLock lock_;
  uint64_t prefix_;
};

// The first prefix that is never a process id (the kernel's largest pid_max).
inline constexpr uint64_t kSparePrefix = uint64_t(1) << 22;

// Takes the owner lock for this process in `folder` (close-on-exec, so child
// programs never carry it); an unheld owner when no lock file can be made.
TakesOwner claim_take_names(const std::string& folder);
// The same in the opened folder `dir`.
TakesOwner claim_take_names_at(int dir);

// The managed state.
struct Takes {
  Takes() = default;
  Takes(std::string dir, TakesOwner who = {}) : folder(std::move(dir)), owner(std::move(who)) {}
  Takes(Takes&& o) noexcept
      : folder(std::move(o.folder)),
        owner(std::move(o.owner)),
        next(o.next.load()),
        preview(o.preview) {}
  std::string folder;
  TakesOwner owner;
  std::atomic<uint64_t> next{1};
  std::mutex preview_mutex;
  std::optional<uint64_t> preview;

  // The next take number whose names ("wav" and "raw") are free: a name
  // that exists already is never used again. The error when a name cannot be
  // looked up (the folder is no folder or not searchable), or EEXIST once
  // kMaxTakeTries numbers in a row are taken.
  storage::IoResult<uint64_t> next_take();
};

// Far more taken names in a row than an earlier owner of the prefix can have
// left behind.
inline constexpr uint64_t kMaxTakeTries = 10000;

std::string take_file_name(const Takes& takes, uint64_t n);
void remove_take_file(const Takes& takes, uint64_t n);

// Removes the take files ("wav" and "raw", by exact extension) in `folder` that are
// more than a day older than `now`, and, whatever their age, the regular files named
// "{prefix}-{n}.wav" or "{prefix}-{n}.raw" of an owner that has ended: one whose lock
// file this call can lock (then the lock file goes too), or `self`'s own prefix when
// it is held (an earlier process had it). Takes of a live owner, or of none that a
// lock file names, are left to the age rule; so are entries that cannot be examined
// or removed, links and folders.
void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now, const TakesOwner& self);
// The same in the opened `folder`.
void remove_stale_takes_at(int folder, std::chrono::system_clock::time_point now,
                           const TakesOwner& self);

// The takes folder at start-up: the owner lock claimed in it and its stale
// takes removed, both through one opened folder. A folder that is, holds or
// lies inside a folder where the library keeps recordings (a link or a bind
// mount of the save folder) gets neither, with a log line: its clean-up would
// delete recordings, and the lock file would be left among them.
TakesOwner start_takes_folder(const std::string& folder, std::chrono::system_clock::time_point now,
                              const library::Library& lib);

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
