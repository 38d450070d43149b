#include "models/location.h"

#include "json/read.h"
#include "json/write.h"
#include "library/store.h"
#include "models/download.h"
#include "models/manager.h"
#include "models/pack_lock.h"
#include "models/pack_removal.h"
#include "music/engine.h"
#include "runtime/own_thread.h"
#include "storage/files.h"
#include "storage/paths.h"
#include "voice/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

namespace larkostra {

using json = nlohmann::json;

std::string models_location_json(const ModelsLocation& l) {
  std::string out = "{\"path\":" + json_text::quoted(l.path.string());
  out += ",\"isDefault\":" + std::string(l.is_default ? "true" : "false");
  out += ",\"available\":" + std::string(l.available ? "true" : "false");
  out += ",\"movePercent\":" +
         (l.move_percent ? std::to_string(*l.move_percent) : std::string("null"));
  out += "}";
  return out;
}

std::optional<std::filesystem::path> parse_settings(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("modelsDir");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  const std::string& dir = it->get_ref<const std::string&>();
  // A NUL would end the path where the system reads it: that is no folder.
  if (!storage::valid_path(dir)) return std::nullopt;
  return std::filesystem::path(dir);
}

std::filesystem::path read_models_folder(const std::filesystem::path& settings_path,
                                         const std::filesystem::path& default_folder) {
  if (auto text = storage::read_file_text(settings_path, storage::kMaxSettingsFileBytes))
    if (auto dir = parse_settings(*text)) return *dir;
  return default_folder;
}

std::optional<std::string> write_settings_json(
    const std::optional<std::filesystem::path>& models_dir) {
  std::string value = "null";
  if (models_dir) {
    value.clear();
    if (!json_text::append_string(value, models_dir->string())) return std::nullopt;  // not UTF-8
  }
  return "{\n  \"modelsDir\": " + value + "\n}";
}

ModelsLocation location_status(const std::filesystem::path& folder,
                               const std::filesystem::path& default_folder,
                               std::optional<unsigned> move_percent) {
  ModelsLocation l;
  l.path = folder;
  l.is_default = storage::same_path(folder.string(), default_folder.string());
  // The default folder counts as available before it exists: downloads create it.
  l.available = l.is_default || storage::exists(folder.string());
  l.move_percent = move_percent;
  return l;
}

ModelsLocation location_status(const ModelManager& manager, std::optional<unsigned> move_percent) {
  return location_status(manager.current_folder(), manager.default_folder, move_percent);
}

namespace {

namespace fs = std::filesystem;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path real = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : real;
}

// Whether `path` is the folder `dir` or lies inside it, through whatever links
// or mounts lead there: its real path and every real ancestor are compared
// with the folder's device and inode.
bool reaches(const fs::path& path, const FileId& dir) {
  for (const fs::path& start : {real_path(path), fs::path(path)}) {
    for (fs::path p = start;; p = p.parent_path()) {
      if (auto id = file_id(p); id && *id == dir) return true;
      if (p == p.parent_path() || p.empty()) break;
    }
  }
  return false;
}

bool component_prefix(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

FolderRelation folder_relation(const fs::path& first, const fs::path& second) {
  fs::path a = real_path(first), b = real_path(second);
  if (storage::same_path(first.string(), second.string()) ||
      storage::same_path(a.string(), b.string()))
    return FolderRelation::same;
  auto ia = file_id(a), ib = file_id(b);
  if (ia && ib && *ia == *ib) return FolderRelation::same;
  if (component_prefix(a, b) ||
      component_prefix(first.lexically_normal(), second.lexically_normal()) ||
      (ib && reaches(first, *ib)))
    return FolderRelation::first_inside_second;
  if (component_prefix(b, a) ||
      component_prefix(second.lexically_normal(), first.lexically_normal()) ||
      (ia && reaches(second, *ia)))
    return FolderRelation::second_inside_first;
  return FolderRelation::distinct;
}

FolderRelation folder_relation_at(int first, const fs::path& second) {
  struct stat st;
  if (::fstat(first, &st) != 0) return FolderRelation::same;
  const FileId self{st.st_dev, st.st_ino};
  const std::optional<FileId> other = file_id(second);
  if (other && *other == self) return FolderRelation::same;
  if (other) {
    // Up through "..", as the system walks it (out of a bind mount, its
    // mount point's folder), to the root, which is its own parent.
    constexpr int kMaxDepth = 4096;
    int at = -1;  // the folder last reached on the way up
    FileId here = self;
    bool inside = false;
    for (int depth = 0; depth < kMaxDepth && !inside; ++depth) {
      int up = ::openat(at < 0 ? first : at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (at >= 0) ::close(at);
      at = up;
      if (at < 0 || ::fstat(at, &st) != 0) break;
      const FileId parent{st.st_dev, st.st_ino};
      if (parent == here) break;
      inside = parent == *other;
      here = parent;
    }
    if (at >= 0) ::close(at);
    if (inside) return FolderRelation::first_inside_second;
  }
  if (reaches(second, self)) return FolderRelation::second_inside_first;
  return FolderRelation::distinct;
}

fs::path models_target(const fs::path& chosen) {
  fs::path c = chosen;
  while (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  if (c.filename() == "Larkostra Models") return c;
  return c / "Larkostra Models";
}

namespace {

struct MoveItem {
  fs::path source;
  fs::path target;
  std::optional<std::string> sha256;  // only for a whole file at its catalog size
  std::uint64_t size = 0;
};

// "models://location" at most every 200 ms, counted from the move's start.
class MoveProgress {
 public:
  explicit MoveProgress(const ModelManager& m) : m_(m), last_(m.clock.now()) {}
  void report(std::uint64_t copied, std::uint64_t total) {
    std::lock_guard lk(mu_);
    auto now = m_.clock.now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    unsigned percent = static_cast<unsigned>(copied * 100 / std::max<std::uint64_t>(total, 1));
    m_.send_location(location_status(m_, percent));
  }

 private:
  const ModelManager& m_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
};

struct MoveFailure {
  PackError error;
};

std::error_code sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return storage::last_error();
  return {};
}

// The digest of the file as it reads back from disk.
std::variant<std::string, PackError> file_sha256(const fs::path& path, std::vector<char>& buf) {
  if (auto allowed = storage::checkpoint("read", path.string()); !allowed)
    return pack_io_error(allowed.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pack_io_error(storage::last_error());
  Sha256 sha;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      auto ec = storage::last_error();
      ::close(fd);
      return pack_io_error(ec);
    }
    if (r == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(r));
  }
  ::close(fd);
  return sha.finish_hex();
}

// Copies one item, then reads the copy back and compares digests.
std::optional<PackError> copy_verified(const MoveItem& item, std::vector<char>& buf,
                                       std::uint64_t copied_before, std::uint64_t total,
                                       MoveProgress* progress) {
  int in = ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pack_io_error(storage::last_error());
  struct stat src;
  if (::fstat(in, &src) != 0) {
    auto ec = storage::last_error();
    ::close(in);
    return pack_io_error(ec);
  }
  // Never write a file onto itself: that would truncate the only copy.
  struct stat dst;
  if (::stat(item.target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev &&
      dst.st_ino == src.st_ino) {
    ::close(in);
    return PackError::storage;
  }
  std::error_code ec;
  if (auto allowed = storage::checkpoint("create", item.target.string()); !allowed)
    ec = allowed.error();
  int out = ec ? -1 : ::open(item.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!ec && out < 0) ec = storage::last_error();
  if (ec) {
    ::close(in);
    return pack_io_error(ec);
  }
  Sha256 sha;
  std::uint64_t done = 0;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = storage::last_error();
      break;
    }
    if (r == 0) break;
    auto written = storage::checkpoint("write", item.target.string());
    if (written) written = storage::write_all(out, buf.data(), static_cast<std::size_t>(r));
    if (!written) {
      ec = written.error();
      break;
    }
    sha.update(buf.data(), static_cast<std::size_t>(r));
    done += static_cast<std::uint64_t>(r);
    if (progress) progress->report(copied_before + done, total);
  }
  ::close(in);
  if (!ec)
    if (auto allowed = storage::checkpoint("sync", item.target.string()); !allowed)
      ec = allowed.error();
  if (!ec) ec = sync_fd(out);
  if (::close(out) != 0 && !ec) ec = storage::last_error();
  if (ec) return pack_io_error(ec);
  auto back = file_sha256(item.target, buf);
  if (auto* e = std::get_if<PackError>(&back)) return *e;
  if (std::get<std::string>(back) != sha.finish_hex()) return PackError::corrupt;
  return std::nullopt;
}

std::optional<PackError> check_space(const ModelManager& m, const fs::path& target,
                                     std::uint64_t bytes) {
  auto space = m.measure_free_space(target);
  if (!space) return pack_io_error(space.error());
  std::uint64_t need;
  if (__builtin_add_overflow(bytes, kFreeSpaceMargin, &need) || *space < need)
    return PackError::diskFull;
  return std::nullopt;
}

// Writes the setting durably: the new folder must be on disk before any old
// copy goes.
std::optional<PackError> save_setting(const ModelManager& m, const fs::path& target) {
  std::optional<fs::path> value;
  if (!storage::same_path(target.string(), m.default_folder.string())) value = target;
  auto text = write_settings_json(value);
  if (!text) return PackError::storage;
  std::string settings = m.settings_path.string();
  std::string part = settings + ".part";
  std::string dir = m.settings_path.parent_path().string();
  if (auto made = storage::create_dirs(dir); !made) return pack_io_error(made.error());
  if (auto written = storage::write_file(part, *text); !written)
    return pack_io_error(written.error());
  if (auto synced = storage::sync_file(part); !synced) return pack_io_error(synced.error());
  if (auto renamed = storage::rename_file(part, settings); !renamed)
    return pack_io_error(renamed.error());
  if (auto synced = storage::sync_dir(dir); !synced) return pack_io_error(synced.error());
  return std::nullopt;
}

// Deletes the old pack folders, except one that the new folder reaches into
// in any way (it is the target, holds it, or a file there leads into it).
void delete_old_copies(const fs::path& old, const fs::path& target) {
  for (const Pack& p : catalog()) {
    fs::path folder = pack_folder(old, p);
    auto id = file_id(folder);
    if (!id) continue;
    bool in_use = reaches(target, *id) || reaches(pack_folder(target, p), *id);
    for (std::size_t i = 0; i < p.files.size() && !in_use; ++i) {
      fs::path t = pack_file_path(target, p, p.files[i]);
      if (::access(t.c_str(), F_OK) == 0) in_use = reaches(t, *id);
    }
    if (!in_use) (void)remove_pack_files(old, p);
  }
  if (auto id = file_id(old); id && !reaches(target, *id)) (void)::rmdir(old.c_str());
}

// Another process that downloads or removes a pack in either folder keeps the
// move out: its files are neither copied half-written nor deleted under it.
// Held to the end, the locks keep such work from starting meanwhile.
std::optional<PackError> lock_folder(const fs::path& folder,
                                     std::optional<storage::FileLock>& held) {
  auto locked = lock_models_folder(folder);
  if (!locked) {
    // A folder that is not there holds nothing of anyone's.
    if (locked.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return pack_io_error(locked.error());
  }
  if (!*locked) return PackError::storage;
  held = std::move(*locked);
  return std::nullopt;
}

// Whether the target is, or holds, a folder recordings are saved to (the
// stored save folder and the default one, in the data folder that holds the
// setting): it would become the models folder, where a pack's removal or a
// later move deletes.
bool holds_save_folder(const ModelManager& m, const fs::path& target) {
  const fs::path data = m.settings_path.parent_path();
  std::vector<fs::path> saves{default_save_folder(data)};
  if (auto saved = library::read_saved_folder(data.string())) saves.emplace_back(*saved);
  for (const fs::path& save : saves) {
    FolderRelation r = folder_relation(target, save);
    if (r == FolderRelation::same || r == FolderRelation::second_inside_first) return true;
  }
  return false;
}

std::optional<PackError> move_files(ModelManager& m, const fs::path& old, const fs::path& target) {
  std::optional<storage::FileLock> old_lock, target_lock;
  if (auto e = lock_folder(old, old_lock)) return e;
  MoveProgress progress(m);
  std::optional<FileId> old_id = file_id(old);
  std::vector<MoveItem> items;
  for (const Pack& p : catalog()) {
    for (const ModelFile& f : p.files) {
      if (pack_file_complete(target, p, f)) continue;
      fs::path whole = pack_file_path(old, p, f);
      fs::path to = pack_file_path(target, p, f);
      struct stat st;
      if (::stat(whole.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        MoveItem it{whole, to, std::nullopt, static_cast<std::uint64_t>(st.st_size)};
        // Only a complete file is known by its digest and may be paired with another.
        if (f.sha256 && f.size && *f.size == it.size) it.sha256 = f.sha256;
        items.push_back(std::move(it));
      }
      fs::path part = part_path(whole);
      if (::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        items.push_back(
            {part, part_path(to), std::nullopt, static_cast<std::uint64_t>(st.st_size)});
    }
  }

  std::optional<PackError> failure;
  std::vector<std::size_t> copies;
  std::vector<std::pair<std::size_t, std::size_t>> links;
  std::vector<char> buf(kHashReadSize);
  auto run = [&]() -> std::optional<PackError> {
    if (auto made = storage::create_dirs(target.string()); !made)
      return pack_io_error(made.error());
    if (auto e = lock_folder(target, target_lock)) return e;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const MoveItem& it = items[i];
      // A target reached through a link into the old folder would be written
      // over its own source.
      if (old_id && reaches(it.target, *old_id)) return PackError::storage;
      if (auto made = storage::create_dirs(it.target.parent_path().string()); !made)
        return pack_io_error(made.error());
      if (auto allowed = storage::checkpoint("link", it.target.string());
          allowed && ::link(it.source.c_str(), it.target.c_str()) == 0)
        continue;
      // Already there as another name of the same file (a link left by an
      // earlier move): nothing to copy, and copying would truncate it.
      if (auto a = file_id(it.source), b = file_id(it.target); a && b && *a == *b) continue;
      std::optional<std::size_t> first;
      if (it.sha256)
        for (std::size_t c : copies)
          if (items[c].sha256 == it.sha256) {
            first = c;
            break;
          }
      if (first)
        links.emplace_back(*first, i);
      else
        copies.push_back(i);
    }
    if (!copies.empty()) {
      std::uint64_t total = 0;
      for (std::size_t c : copies) total += items[c].size;
      if (total > 0)
        if (auto e = check_space(m, target, total)) return e;
      std::uint64_t copied = 0;
      for (std::size_t c : copies) {
        if (auto e = copy_verified(items[c], buf, copied, total, &progress)) return e;
        copied += items[c].size;
      }
    }
    for (auto [first, second] : links) {
      const MoveItem& b = items[second];
      (void)::unlink(b.target.c_str());
      if (::link(items[first].target.c_str(), b.target.c_str()) == 0) continue;
      if (auto e = check_space(m, target, b.size)) return e;
      if (auto e = copy_verified(b, buf, 0, 0, nullptr)) return e;
    }
    return std::nullopt;
  };
  failure = run();
  // The save folder can have changed while the files moved. The library's
  // lock orders the two: a save folder is chosen under it against the
  // setting, and the setting is written under it against the save folder.
  storage::FileLock library_lock;
  if (!failure) {
    const std::string data = m.settings_path.parent_path().string();
    auto made = storage::create_dirs(data);
    auto held = made ? storage::FileLock::acquire(library::lock_path(data))
                     : storage::IoResult<storage::FileLock>(err(made.error()));
    if (!held) {
      failure = pack_io_error(held.error());
    } else {
      library_lock = std::move(*held);
      if (holds_save_folder(m, target)) failure = PackError::storage;
    }
  }
  if (failure) {
    for (const MoveItem& it : items)
      if (!(old_id && reaches(it.target, *old_id))) (void)::unlink(it.target.c_str());
    return failure;
  }
  if (auto e = save_setting(m, target)) return e;
  m.set_models_folder(target);
  library_lock.release();
  // Without a lock on the old folder, whatever appeared there since is
  // another process's.
  if (old_lock) delete_old_copies(old, target);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Unit, PackError>> move_models_folder(ModelManager& m,
                                                            const fs::path& target) {
  auto table = co_await m.downloads.lock();
  fs::path old = m.current_folder();
  auto relate = [old, target] { return folder_relation(old, target); };
  FolderRelation rel = co_await runtime::run_blocking(relate);
  if (rel == FolderRelation::same) co_return ok();
  if (rel != FolderRelation::distinct) co_return err(PackError::storage);
  ModelManager* mp = &m;
  auto takes_recordings = [mp, target] { return holds_save_folder(*mp, target); };
  bool blocked = co_await runtime::run_blocking(takes_recordings);
  if (blocked) co_return err(PackError::storage);

  std::vector<std::optional<DownloadHandle>> running;
  for (auto& [id, handle] : *table) running.emplace_back(std::move(handle));
  table->clear();
  for (auto& h : running) co_await stop_download(h);

  m.send_location(location_status(m, 0u));
  auto work = [mp, old, target] { return move_files(*mp, old, target); };
  std::optional<PackError> failure;
  try {
    failure = co_await runtime::run_on_own_thread(work);
  } catch (...) {
    failure = PackError::storage;
  }
  m.send_location(location_status(m, std::nullopt));
  fs::path now = m.current_folder();
  for (const Pack& p : catalog()) m.send_status(disk_status(now, p, std::nullopt));
  if (failure) co_return err(*failure);
  co_return ok();
}

namespace {
asio::awaitable<Result<Unit, PackError>> with_engines_stopped(ModelManager& m,
                                                              voice::VoiceEngine& voice,
                                                              music::MusicEngine& music,
                                                              const fs::path& target) {
  auto voice_held = co_await voice.stop();
  music.cancel();
  auto music_held = co_await music.cpu_only_packs.lock();
  auto result = co_await move_models_folder(m, target);
  music_held = {};
  voice_held = {};
  co_return result;
}
}  // namespace

asio::awaitable<Result<Unit, PackError>> change_models_location(
    ModelManager& m, voice::VoiceEngine& voice, music::MusicEngine& music,
    const std::optional<fs::path>& chosen) {
  if (!chosen) co_return ok();
  if (!chosen->is_absolute()) co_return err(PackError::storage);
  fs::path target = models_target(*chosen);
  co_return co_await with_engines_stopped(m, voice, music, target);
}

asio::awaitable<Result<Unit, PackError>> restore_models_location(ModelManager& m,
                                                                 voice::VoiceEngine& voice,
                                                                 music::MusicEngine& music) {
  co_return co_await with_engines_stopped(m, voice, music, m.default_folder);
}

}  // namespace larkostra
