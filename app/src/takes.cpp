#include "takes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "app.h"
#include "events.h"
#include "json/fields.h"
#include "storage/files.h"
#include "util/pool_job.h"

namespace larkostra::takes {

std::string take_file_name(const std::string& folder, uint64_t n) {
  return storage::join(folder, std::to_string(::getpid()) + "-" + std::to_string(n) + ".wav");
}

void remove_take_file(const std::string& folder, uint64_t n) {
  ::unlink(take_file_name(folder, n).c_str());
}

namespace {

bool take_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext == "wav" || ext == "raw";
}

// A plain decimal without leading zeros, at least 1 and at most `max`.
std::optional<uint64_t> counting_number(std::string_view digits, uint64_t max) {
  if (digits.empty() || digits.size() > 20 || digits[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The process that made a take, from its name "{pid}-{n}.wav" (or the music
// engine's "{pid}-{n}.raw"); none for any other name.
std::optional<pid_t> take_owner(std::string_view name) {
  if (!take_extension(name)) return std::nullopt;
  name = name.substr(0, name.size() - 4);
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = counting_number(name.substr(0, dash),
                             static_cast<uint64_t>(std::numeric_limits<pid_t>::max()));
  if (!pid || !counting_number(name.substr(dash + 1), std::numeric_limits<uint64_t>::max()))
    return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A process we may not signal still runs. A live process may also be an
// unrelated one that reuses the id: its takes wait for the age rule.
bool still_runs(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now) {
  // Entries are examined and removed relative to the folder as opened, so they
  // stay in that one folder whatever happens to its path meanwhile.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  constexpr __int128 day_ns = __int128(86400) * 1000000000;
  // Takes under our own id come from an earlier process that had it: this one
  // has made none yet.
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!take_extension(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // The takes of a process that has ended, which left them behind when it was
    // killed. Only files of its own naming: links and anything else wait for the
    // age rule.
    if (S_ISREG(st.st_mode)) {
      auto owner = take_owner(name);
      if (owner && (*owner == self || !still_runs(*owner))) {
        ::unlinkat(fd, e->d_name, 0);
        continue;
      }
    }
    __int128 mtime_ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    __int128 age = __int128(now_ns) - mtime_ns;
    if (age < 0) continue;  // modified in the future
    if (age > day_ns) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(dir);
}

std::optional<std::string> read_take_job(Takes& t, uint64_t id) {
  {
    std::lock_guard<std::mutex> g(t.preview_mutex);
    if (!t.preview || *t.preview != id) return std::nullopt;
  }
  auto bytes = storage::read_file(take_file_name(t.folder, id));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string generation_result_json(const GenerationResult& r) {
  std::string out = "{\"id\":" + std::to_string(r.id) +
                    ",\"durationMs\":" + std::to_string(r.durationMs) + ",\"peaks\":";
  json_read::append_peaks(out, r.peaks);
  out += "}";
  return out;
}

asio::awaitable<Result<GenerationResult, library::LibraryError>> add_take_to_library(App& app,
                                                                                     HandOver h) {
  using library::LibraryError;
  auto state = app.state<library::Library>();
  if (!state) co_return err(LibraryError::storage);
  library::Library lib = *state;
  auto stored = co_await pool_job(
      [&] {
        return library::store_take(h.take_path, h.title_text, h.kind, h.cloned, h.durationMs,
                                   h.peaks, lib);
      },
      LibraryError::storage);
  if (!stored) co_return err(stored.error());
  emit_library_changed(app.shell());
  co_return GenerationResult{stored->id, h.durationMs, std::move(h.peaks)};
}

asio::awaitable<Result<GenerationResult, library::LibraryError>> store_finished_take(App& app,
                                                                                     HandOver h) {
  const std::string take_path = h.take_path;
  auto storing = add_take_to_library(app, std::move(h));
  auto stored = co_await std::move(storing);
  if (!stored) ::unlink(take_path.c_str());
  co_return stored;
}

}  // namespace larkostra::takes
