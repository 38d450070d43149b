#include "takes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "app.h"
#include "events.h"
#include "json/fields.h"
#include "storage/files.h"
#include "util/pool_job.h"

namespace larkostra::takes {

namespace {

std::string prefixed_name(uint64_t prefix, uint64_t n, const char* ext) {
  return std::to_string(prefix) + "-" + std::to_string(n) + ext;
}

}  // namespace

TakesOwner::TakesOwner() : prefix_(static_cast<uint64_t>(::getpid())) {}

std::string take_file_name(const Takes& takes, uint64_t n) {
  return storage::join(takes.folder, prefixed_name(takes.owner.prefix(), n, ".wav"));
}

void remove_take_file(const Takes& takes, uint64_t n) {
  ::unlink(take_file_name(takes, n).c_str());
}

storage::IoResult<uint64_t> Takes::next_take() {
  const uint64_t prefix = owner.prefix();
  for (uint64_t tries = 0; tries < kMaxTakeTries; ++tries) {
    const uint64_t n = next.fetch_add(1);
    // Left by an earlier owner of the prefix (a removal that failed), or
    // planted: either way not ours to write over. A name the system cannot
    // look up says nothing about the next one either.
    bool taken = false;
    for (const char* ext : {".wav", ".raw"}) {
      auto there = storage::name_exists(storage::join(folder, prefixed_name(prefix, n, ext)));
      if (!there) return err(there.error());
      if ((taken = *there)) break;
    }
    if (!taken) return n;
  }
  return err(storage::errno_code(EEXIST));
}

namespace {

bool take_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext == "wav" || ext == "raw";
}

// A plain decimal without leading zeros, at least 1.
std::optional<uint64_t> counting_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 20 || digits[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The owner prefix of a take, from its name "{prefix}-{n}.wav" (or the music
// engine's "{prefix}-{n}.raw"); none for any other name.
std::optional<uint64_t> take_owner(std::string_view name) {
  if (!take_extension(name)) return std::nullopt;
  name = name.substr(0, name.size() - 4);
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto prefix = counting_number(name.substr(0, dash));
  if (!prefix || !counting_number(name.substr(dash + 1))) return std::nullopt;
  return prefix;
}

std::string lock_name(uint64_t prefix) {
  return std::to_string(prefix) + ".lock";
}

// The owner prefix that a lock file "{prefix}.lock" names; none for any other name.
std::optional<uint64_t> lock_owner(std::string_view name) {
  constexpr std::string_view ext = ".lock";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext)
    return std::nullopt;
  return counting_number(name.substr(0, name.size() - ext.size()));
}

// The lock of `name` in the opened folder `dir` when it can be taken now;
// none while it is held, or when it is no lock file (absent unless `create`,
// a link, anything but a regular file).
std::optional<storage::FileLock> try_lock_at(int dir, const std::string& name, bool create) {
  auto lock = storage::FileLock::try_lock_file_at(dir, name, create);
  if (!lock || !*lock) return std::nullopt;
  return std::move(**lock);
}

// The folder opened for work relative to it, closed at the end of the scope.
struct OpenedFolder {
  int fd;
  explicit OpenedFolder(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenedFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;
};

}  // namespace

TakesOwner claim_take_names(const std::string& folder) {
  OpenedFolder dir(folder);
  if (dir.fd < 0) return TakesOwner();
  return claim_take_names_at(dir.fd);
}

TakesOwner claim_take_names_at(int dir) {
  // Each spare prefix taken stands for a live process holding the one below:
  // far fewer than this share one data folder.
  constexpr uint64_t kTries = 1024;
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  for (uint64_t i = 0; i <= kTries; ++i) {
    const uint64_t prefix = i == 0 ? pid : kSparePrefix + (i - 1);
    if (auto lock = try_lock_at(dir, lock_name(prefix), true))
      return TakesOwner(std::move(*lock), prefix);
  }
  return TakesOwner();
}

void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now, const TakesOwner& self) {
  OpenedFolder dir(folder.string());
  if (dir.fd >= 0) remove_stale_takes_at(dir.fd, now, self);
}

void remove_stale_takes_at(int folder, std::chrono::system_clock::time_point now,
                           const TakesOwner& self) {
  // Entries are examined and removed relative to the folder as opened, so they
  // stay in that one folder whatever happens to its path meanwhile. The
  // listing reads a copy of the descriptor, which it closes.
  int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  // The copy shares the original's place in the listing.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);

  // Owners that have ended: their lock could be taken. It is held until
  // their takes are gone, so that no new owner of the prefix starts meanwhile.
  struct Ended {
    storage::FileLock lock;
    bool takes_left = false;
  };
  std::map<uint64_t, Ended> ended;
  for (const std::string& name : names) {
    auto prefix = lock_owner(name);
    if (!prefix || (self.held() && *prefix == self.prefix())) continue;
    if (auto lock = try_lock_at(fd, name, false)) ended[*prefix] = Ended{std::move(*lock)};
  }

  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  constexpr __int128 day_ns = __int128(86400) * 1000000000;
  for (const std::string& name : names) {
    if (!take_extension(name)) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // The takes of an ended owner, which it left behind when it was killed;
    // under our own held prefix, an earlier process's (this one has made
    // none yet). Only files of the takes' own naming: links and anything
    // else wait for the age rule.
    if (S_ISREG(st.st_mode))
      if (auto owner = take_owner(name)) {
        auto gone = ended.find(*owner);
        if (gone != ended.end() || (self.held() && *owner == self.prefix())) {
          if (::unlinkat(fd, name.c_str(), 0) != 0 && gone != ended.end())
            gone->second.takes_left = true;
          continue;
        }
      }
    __int128 mtime_ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    __int128 age = __int128(now_ns) - mtime_ns;
    if (age < 0) continue;  // modified in the future
    if (age > day_ns) ::unlinkat(fd, name.c_str(), 0);
  }
  // An ended owner's lock file goes once nothing of its is left, removed
  // while locked: whoever opened it meanwhile sees it gone and locks anew.
  for (auto& [prefix, e] : ended) {
    if (!e.takes_left) ::unlinkat(fd, lock_name(prefix).c_str(), 0);
    e.lock.release();
  }
  ::closedir(dir);
}

TakesOwner start_takes_folder(const std::string& folder, std::chrono::system_clock::time_point now,
                              const library::Library& lib) {
  OpenedFolder dir(folder);
  if (dir.fd < 0) return TakesOwner();
  if (auto kept = library::recordings_folder_met(lib, dir.fd)) {
    std::fprintf(stderr,
                 "larkostra: takes: the takes folder %s is, holds or lies inside %s, where "
                 "recordings are kept: old takes are not removed from it, and no owner lock "
                 "is made there\n",
                 folder.c_str(), kept->c_str());
    return TakesOwner();
  }
  TakesOwner owner = claim_take_names_at(dir.fd);
  remove_stale_takes_at(dir.fd, now, owner);
  return owner;
}

std::optional<std::string> read_take_job(Takes& t, uint64_t id) {
  {
    std::lock_guard<std::mutex> g(t.preview_mutex);
    if (!t.preview || *t.preview != id) return std::nullopt;
  }
  auto bytes = storage::read_file(take_file_name(t, id));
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
