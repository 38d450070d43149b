/*
 * Works out a model pack's state from the sizes of its files on disk, and starts, pauses and
 * removes pack downloads on top of that. The table of running downloads is the shared state:
 * starting, pausing, removing and reading a state lock it first, so they take turns. A start also
 * takes the pack's lock, links files another pack already holds, checks free space and hands
 * everything to a detached task. That task fetches on its own thread, sends a final status,
 * releases the lock and only then counts as ended. Stopping therefore means asking for a pause and
 * waiting for that end, which must come before the pack's lock can be taken for a removal.
 */
#include "models/manager.h"

#include "json/write.h"
#include "models/download.h"
#include "models/http_client.h"
#include "models/pack_lock.h"
#include "models/pack_removal.h"
#include "music/engine.h"
#include "runtime/blocking.h"
#include "runtime/own_thread.h"
#include "runtime/runtime.h"
#include "storage/files.h"
#include "voice/engine.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <unistd.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>

namespace larkostra {

std::string_view pack_state_name(PackState s) {
  switch (s) {
    case PackState::available:
      return "available";
    case PackState::downloading:
      return "downloading";
    case PackState::paused:
      return "paused";
    case PackState::installed:
      return "installed";
  }
  // Reached only by a value outside the enumerators, so the JSON still gets a valid state name.
  return "available";
}

PackError pack_io_error(std::error_code ec) {
  return storage::io_failure(ec) == storage::IoFailure::noSpace ? PackError::diskFull
                                                                : PackError::storage;
}

std::string pack_status_json(const PackStatus& s) {
  std::string out = "{\"id\":" + json_text::quoted(s.id);
  out += ",\"state\":\"" + std::string(pack_state_name(s.state)) + "\"";
  out += ",\"downloadedBytes\":" + std::to_string(s.downloaded_bytes);
  out += ",\"totalBytes\":" + std::to_string(s.total_bytes);
  out += ",\"downloadBytes\":" + std::to_string(s.download_bytes);
  // The state and error names are plain fixed codes and go in unescaped; the id passes through the
  // JSON quoting above. No error is the bare word null, not a string.
  out += ",\"error\":" +
         (s.error ? "\"" + std::string(error_name(*s.error)) + "\"" : std::string("null"));
  out += "}";
  return out;
}

std::filesystem::path pack_folder(const std::filesystem::path& folder, const Pack& pack) {
  return folder / pack.id;
}

std::filesystem::path pack_file_path(const std::filesystem::path& folder, const Pack& pack,
                                     const ModelFile& file) {
  return folder / pack.id / file.path;
}

// `+=` appends to the text, where `/=` would add a component: "a/b.bin" becomes "a/b.bin.part",
// beside the finished file.
std::filesystem::path part_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".part";
  return p;
}

std::error_code walk_pack_folders(const std::filesystem::path& folder, const Pack& pack,
                                  const PackFolderVisit& visit) {
  // Files often share parents. A repeated path is looked at again, to know whether to go on, but
  // not visited again.
  std::set<std::filesystem::path> seen;
  // Each folder on the way down is looked at before anything inside it, so
  // no name below a link is ever resolved through it.
  auto look = [&](const std::filesystem::path& path, bool& go_on) -> std::error_code {
    go_on = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // ENOTDIR counts as missing too: a plain file stands where a parent folder would be. With
      // `go_on` still false, the caller goes no deeper on this path.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return storage::last_error();
    }
    // Something that is neither a folder nor a link is not reported to `visit`; it just ends the
    // descent.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
    if (seen.insert(path).second)
      if (auto ec = visit(path, st)) return ec;
    go_on = S_ISDIR(st.st_mode);
    return {};
  };
  const std::filesystem::path root = pack_folder(folder, pack);
  bool go_on = false;
  // A missing or linked pack folder ends the whole walk here, with no error unless `visit` gave
  // one.
  if (auto ec = look(root, go_on); ec || !go_on) return ec;
  // For a file "a/b/c.bin" this looks at "a", then "a/b", below the pack's folder; the file itself
  // is not looked at.
  for (const ModelFile& f : pack.files) {
    std::filesystem::path dir = root;
    const std::filesystem::path parents = std::filesystem::path(f.path).parent_path();
    for (const std::filesystem::path& part : parents) {
      // Appending "/" would replace `dir` with the root of the file system, since an absolute
      // right-hand side wins in a path join.
      if (part.empty() || part == "." || part == "/") continue;
      dir /= part;
      if (auto ec = look(dir, go_on)) return ec;
      // Leaves only this file's parents; the next file may lie under folders that do exist.
      if (!go_on) break;
    }
  }
  return {};
}

namespace {

// Inode numbers repeat between file systems, so only the pair with the device identifies a folder.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// The folders that are never the pack's: the models folder (which may be
// reached through a link) and the other packs' folders, which count only as
// the folders they are themselves.
std::vector<FolderId> others_folders(const std::filesystem::path& folder, const Pack& pack) {
  std::vector<FolderId> others;
  struct stat st;
  // A folder that cannot be read is left out of the list.
  if (::stat(folder.c_str(), &st) == 0) others.push_back({st.st_dev, st.st_ino});
  for (const Pack& p : catalog())
    if (p.id != pack.id && ::lstat(pack_folder(folder, p).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      others.push_back({st.st_dev, st.st_ino});
  return others;
}

}  // namespace

std::error_code check_pack_folders(const std::filesystem::path& folder, const Pack& pack,
                                   bool refuse_links) {
  std::vector<FolderId> others = others_folders(folder, pack);
  const std::filesystem::path root = pack_folder(folder, pack);
  // Relies on the walk going parents first and visiting a path once: the pack's folder is compared
  // with the others, then added to them, so a folder deeper down that is the same one is caught
  // while the pack's folder never matches itself.
  return walk_pack_folders(
      folder, pack,
      [&](const std::filesystem::path& path, const struct stat& at) -> std::error_code {
        // An accepted link returns no error, and the walk does not go below it, so its target is
        // never compared.
        if (S_ISLNK(at.st_mode))
          return refuse_links ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                              : std::error_code();
        const FolderId id{at.st_dev, at.st_ino};
        if (std::find(others.begin(), others.end(), id) != others.end())
          return std::make_error_code(std::errc::file_exists);
        // Below the pack's folder: never the pack's folder again.
        if (path == root) others.push_back(id);
        return {};
      });
}

std::error_code check_held_pack_folder(const std::filesystem::path& folder, const Pack& pack,
                                       int held) {
  struct stat st;
  // The identity comes from the open descriptor, so it stays that of the held folder even if its
  // name is changed meanwhile.
  if (::fstat(held, &st) != 0) return storage::last_error();
  if (!storage::still_named(held, AT_FDCWD, pack_folder(folder, pack).string(),
                            storage::FileLock::Links::refuse))
    return storage::errno_code(ESTALE);  // moved or replaced
  // The name check alone is not enough: the pack's name can lead to a folder that is also another
  // pack's, for instance through a bind mount.
  auto others = others_folders(folder, pack);
  if (std::find(others.begin(), others.end(), FolderId{st.st_dev, st.st_ino}) != others.end())
    return std::make_error_code(std::errc::file_exists);
  return {};
}

storage::IoResult<PackFilePlace> open_pack_file_folder(int pack_dir, const ModelFile& file) {
  std::vector<std::string> below = storage::relative_components(file.path);
  // Also guards the `back()` below, which is undefined on an empty vector.
  if (below.empty()) return err(storage::errno_code(EINVAL));
  PackFilePlace place;
  // The last component is the file's name and the rest are folders: "a", "b", "c.bin" gives the
  // name "c.bin" and the folders "a" and "b".
  place.name = below.back();
  below.pop_back();
  auto dir = storage::open_folder_below(pack_dir, below, true);
  if (!dir) return err(dir.error());
  place.dir = std::move(*dir);
  return place;
}

namespace {
std::optional<std::uint64_t> stat_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}
}  // namespace

// Only the length is compared; the digest is not read, which keeps this cheap enough to call for
// every status.
bool pack_file_complete(const std::filesystem::path& folder, const Pack& pack,
                        const ModelFile& file) {
  if (!file.size) return false;
  auto size = stat_size(pack_file_path(folder, pack, file));
  return size && *size == *file.size;
}

// A missing file and an empty one both give 0.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  return stat_size(path).value_or(0);
}

std::uint64_t file_bytes_present(const std::filesystem::path& folder, const Pack& pack,
                                 const ModelFile& file) {
  std::uint64_t size = catalog_size(file);
  if (pack_file_complete(folder, pack, file)) return size;
  // The cap keeps the result within the catalog size, so callers can subtract it without wrapping:
  // a partial file of 130 bytes for a size of 100 counts as 100.
  return std::min(file_size_or_zero(part_path(pack_file_path(folder, pack, file))), size);
}

std::uint64_t bytes_present(const std::filesystem::path& folder, const Pack& pack) {
  std::uint64_t sum = 0;
  for (const ModelFile& f : pack.files) sum += file_bytes_present(folder, pack, f);
  return sum;
}

bool pack_complete(const std::filesystem::path& folder, const Pack& pack) {
  for (const ModelFile& f : pack.files)
    if (!pack_file_complete(folder, pack, f)) return false;
  return true;
}

// Packs are matched by id, so the pack never offers its own file. An unknown digest in another
// pack cannot equal the known one asked for.
std::optional<std::filesystem::path> find_linkable_copy(const std::filesystem::path& folder,
                                                        const Pack& pack, const ModelFile& file,
                                                        const std::vector<Pack>& packs) {
  // Unknown digests say nothing about content: never link on them.
  if (!file.sha256) return std::nullopt;
  for (const Pack& other : packs) {
    if (other.id == pack.id) continue;
    for (const ModelFile& f : other.files)
      if (f.sha256 == file.sha256 && pack_file_complete(folder, other, f))
        return pack_file_path(folder, other, f);
  }
  return std::nullopt;
}

PackStatus disk_status(const std::filesystem::path& folder, const Pack& pack,
                       std::optional<PackError> error, const std::vector<Pack>& packs) {
  PackStatus s;
  s.id = pack.id;
  s.downloaded_bytes = bytes_present(folder, pack);
  s.total_bytes = pack_total_bytes(pack);
  // Installed is tested first, as a whole pack has bytes present too. A single complete file among
  // several is enough for paused.
  s.state = pack_complete(folder, pack) ? PackState::installed
            : s.downloaded_bytes > 0    ? PackState::paused
                                        : PackState::available;
  for (const ModelFile& f : pack.files) {
    // A file that can be linked costs no download. With files of 100 and 50 bytes, the first
    // complete and 20 bytes of the second present, 120 are downloaded and 30 are left to fetch, or
    // 0 if another pack holds the second.
    if (pack_file_complete(folder, pack, f) || find_linkable_copy(folder, pack, f, packs)) continue;
    s.download_bytes += catalog_size(f) - file_bytes_present(folder, pack, f);
  }
  s.error = error;
  return s;
}

PackStatus downloading_status(const std::filesystem::path& folder, const Pack& pack) {
  PackStatus s;
  s.id = pack.id;
  s.state = PackState::downloading;
  s.downloaded_bytes = bytes_present(folder, pack);
  s.total_bytes = pack_total_bytes(pack);
  return s;
}

// 2^40 times 2^30 does not fit 64 bits and gives the largest value instead of a small wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

storage::IoResult<std::uint64_t> free_space(const std::filesystem::path& path) {
  // The system calls below stop at the first null character, so a path containing one would be
  // measured as a different, shorter path.
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos)
    return err(std::make_error_code(std::errc::invalid_argument));
  // A folder not created yet, or on a drive that is gone, is measured on the
  // nearest ancestor that exists.
  std::filesystem::path probe = path;
  struct stat st;
  // Any failure to look at a name moves one level up: "/mnt/x/models" falls back to "/mnt/x", then
  // "/mnt", then "/".
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      probe = p;
      break;
    }
    // Stops at the root, or when a relative path has no parent left. `probe` is then still the
    // path asked for, and `statvfs` supplies the error to report.
    if (!p.has_relative_path() || p.parent_path() == p || p.parent_path().empty()) break;
  }
  struct statvfs vfs;
  if (::statvfs(probe.c_str(), &vfs) != 0) return err(storage::last_error());
  // `f_bavail` counts the blocks open to ordinary users, without those reserved for root, in units
  // of `f_frsize`.
  return saturating_mul(vfs.f_bavail, vfs.f_frsize);
}

Result<std::uint64_t, PackError> models_free_space(const ModelManager& manager) {
  // Goes through the manager's probe, not `free_space` directly, so a replaced probe takes effect
  // here as well.
  auto bytes = manager.measure_free_space(manager.current_folder());
  if (!bytes) return err(pack_io_error(bytes.error()));
  return *bytes;
}

Result<std::shared_ptr<ModelManager>, PackError> load_model_manager(
    const std::filesystem::path& settings_path, const std::filesystem::path& default_folder,
    ModelEventCallback on_status, ModelEventCallback on_location) {
  auto m = std::make_shared<ModelManager>(settings_path, default_folder,
                                          read_models_folder(settings_path, default_folder));
  m->http_client = build_http_client();
  if (!m->http_client) return err(PackError::network);
  m->on_models_status = std::move(on_status);
  m->on_models_location = std::move(on_location);
  return m;
}

void ModelManager::send_status(const PackStatus& status) const {
  if (on_models_status) on_models_status(pack_status_json(status));
}

void ModelManager::send_location(const ModelsLocation& location) const {
  if (on_models_location) on_models_location(models_location_json(location));
}

asio::awaitable<PackStatus> pack_status(ModelManager& manager, const Pack& pack) {
  // Held until the answer is ready, so no start or removal by this manager falls between the table
  // lookup and the look at the disk. A task that ended by itself leaves its entry behind, which is
  // why `running()` is asked as well.
  auto table = co_await manager.downloads.lock();
  auto it = table->find(pack.id);
  std::filesystem::path folder = manager.current_folder();
  // Another process's download shows as one of ours would.
  if ((it != table->end() && it->second.running()) || pack_locked_elsewhere(folder, pack))
    co_return downloading_status(folder, pack);
  co_return disk_status(folder, pack, std::nullopt);
}

asio::awaitable<std::string> list_packs(ModelManager& manager) {
  std::string out = "[";
  for (const Pack& p : catalog()) {
    // A size of 1 means only the opening bracket is there, so the first pack gets no comma.
    if (out.size() > 1) out += ',';
    out += pack_status_json(co_await pack_status(manager, p));
  }
  out += ']';
  co_return out;
}

asio::awaitable<std::optional<InstalledPack>> resolve_installed_pack(ModelManager& manager,
                                                                     std::string_view id,
                                                                     PackKind kind) {
  const Pack* pack = find_pack(id);
  if (!pack || pack->kind != kind) co_return std::nullopt;
  // Waits out a removal or start in progress, since both keep the table locked throughout; without
  // it, a half-deleted pack could be examined.
  auto table = co_await manager.downloads.lock();
  std::filesystem::path folder = manager.current_folder();
  if (!pack_complete(folder, *pack)) co_return std::nullopt;
  co_return InstalledPack{pack_folder(folder, *pack), pack};
}

namespace {

// What a download task owns for its whole life.
struct DownloadJob {
  // A copy taken at the start: changing the models folder later does not redirect a running task.
  std::filesystem::path folder;
  PackLock lock;  // held until the task ends
  std::shared_ptr<HttpClient> client;
  ModelEventCallback on_status;
  ModelsClock clock;
  const Pack* pack = nullptr;
  PauseReceiver pause;
  TaskCompletion done;
};

asio::awaitable<void> download_task(std::shared_ptr<DownloadJob> job) {
  auto progress = std::make_shared<DownloadProgress>(*job->pack, job->on_status, job->clock);
  // The transfer blocks for as long as the file takes: a thread of its own, not
  // one of the shared pool's.
  auto work = [job, progress] {
    // Each copy of `job` shares ownership, so the job outlives both the worker thread's function
    // and the probe.
    PauseProbe paused = [job] { return job->pause.paused(); };
    return download_pack_files(job->folder, job->lock.pack.fd(), *job->pack, *job->client, paused,
                               *progress);
  };
  std::optional<PackError> failure;
  // Nothing may escape from here: the status, the lock's release and the end signal below have to
  // happen however the transfer finishes.
  try {
    auto result = co_await runtime::run_on_own_thread(work);
    if (!result) failure = result.error();
  } catch (...) {
    failure = PackError::storage;
  }
  if (failure == PackError::paused) failure.reset();  // a pause is no failure
  // Sent before the task counts as ended, so whoever waits in `stop_download` resumes after the
  // final status. After a pause the disk decides: paused with bytes present, available with none.
  if (job->on_status)
    job->on_status(pack_status_json(disk_status(job->folder, *job->pack, failure)));
  // The receiver and the lock go first, then the task counts as ended: whoever
  // waited for the end may take the pack's lock.
  job->pause = PauseReceiver();
  job->lock.release();
  job->done = TaskCompletion();
}

// Hard-links files whose content another pack holds complete, in the pack's
// folder held open as `pack_dir`. Every failure is ignored: the file is then
// fetched.
void link_shared_files(const std::filesystem::path& folder, int pack_dir, const Pack& pack) {
  for (const ModelFile& f : pack.files) {
    if (pack_file_complete(folder, pack, f)) continue;
    auto source = find_linkable_copy(folder, pack, f);
    if (!source) continue;
    std::filesystem::path path = pack_file_path(folder, pack, f);
    // The partial file is removed only once the link exists; if the folder or the link fails, it
    // stays for the fetch to continue from.
    auto place = open_pack_file_folder(pack_dir, f);
    if (!place ||
        !storage::link_file_at(source->string(), place->dir.fd, place->name, path.string()))
      continue;
    (void)storage::remove_file_at(place->dir.fd, place->name + ".part", part_path(path).string());
  }
}

}  // namespace

asio::awaitable<Result<Unit, PackError>> download_pack(ModelManager& manager, runtime::Runtime& rt,
                                                       std::string_view id) {
  const Pack* pack = find_pack(id);
  if (!pack) co_return err(PackError::unknownPack);
  // Kept to the end, across every wait below, so two starts of one pack cannot both get past the
  // running check.
  auto table = co_await manager.downloads.lock();
  auto it = table->find(id);
  if (it != table->end() && it->second.running()) co_return ok();
  if (!location_status(manager, std::nullopt).available) co_return err(PackError::locationMissing);
  std::filesystem::path folder = manager.current_folder();

  // Held from here, so that no other process writes the pack's files while
  // this one links, measures and fetches them.
  auto take = [folder, pack] { return lock_pack_for_download(folder, *pack); };
  // Taking the lock touches the disk, so it runs off the coroutine's own thread.
  auto locked = co_await runtime::run_blocking(take);
  if (!locked) {
    const PackLockRefused& refused = locked.error();
    // Running in another process: as when it runs here.
    if (refused.why == PackLockRefused::in_use) co_return ok();
    // Moving elsewhere: the folder may be gone once the move ends.
    if (refused.why == PackLockRefused::moving) co_return err(PackError::storage);
    co_return err(pack_io_error(refused.ec));
  }

  // The descriptor belongs to `locked`, which stays in this coroutine until it is moved into the
  // job, after the linking has finished.
  auto link = [folder, pack, dir = locked->pack.fd()] { link_shared_files(folder, dir, *pack); };
  co_await runtime::run_blocking(link);

  const std::uint64_t total = pack_total_bytes(*pack);
  // Measured after the linking, so linked files count as present and ask for no space.
  const std::uint64_t present = bytes_present(folder, *pack);
  // What this process's other running downloads have yet to write. This pack is not among them: a
  // running one has returned above.
  std::uint64_t others = 0;
  for (const Pack& p : catalog()) {
    auto e = table->find(p.id);
    if (e != table->end() && e->second.running())
      others += pack_total_bytes(p) - bytes_present(folder, p);
  }
  // A pack that is already whole skips the space check but still gets a task, which sends its
  // final status.
  if (present != total) {
    auto measure = manager.measure_free_space;
    auto probe = [measure, folder] { return measure(folder); };
    auto space = co_await runtime::run_blocking(probe);
    if (!space) co_return err(pack_io_error(space.error()));
    // Computed without overflow: need = remaining + others + margin.
    std::uint64_t need = total - present;
    bool short_of_space = __builtin_add_overflow(need, others, &need) ||
                          __builtin_add_overflow(need, kFreeSpaceMargin, &need) || *space < need;
    if (short_of_space) co_return err(PackError::diskFull);
  }

  auto [pause_tx, pause_rx] = pause_channel();
  auto [join, completion] = join_channel();
  // Sent before the task is spawned, so it cannot arrive after the task's own progress or final
  // status.
  manager.send_status(downloading_status(folder, *pack));
  auto job = std::make_shared<DownloadJob>();
  job->folder = folder;
  // From here the task owns the pack's lock and releases it when it ends.
  job->lock = std::move(*locked);
  job->client = manager.http_client;
  job->clock = manager.clock;
  job->on_status = manager.on_models_status;
  job->pack = pack;
  job->pause = std::move(pause_rx);
  job->done = std::move(completion);
  asio::co_spawn(rt.task_executor(), download_task(std::move(job)), asio::detached);
  // The entry is stored while the table is still locked, so a pause or removal cannot find the
  // task running without its handle. It replaces the entry of an earlier, ended task.
  DownloadHandle handle;
  handle.pause = std::move(pause_tx);
  handle.task = std::move(join);
  (*table)[std::string(id)] = std::move(handle);
  co_return ok();
}

asio::awaitable<void> stop_download(std::optional<DownloadHandle>& handle) {
  if (!handle) co_return;
  // A task near its end has already dropped its receiver; then there is nobody to ask, but its end
  // is still waited for.
  if (handle->pause.receiver_held()) handle->pause.pause();
  try {
    // Callers wait here with the table locked. That cannot deadlock only because a download task
    // never takes the table.
    co_await handle->task.wait();
  } catch (...) {
    // A task that ended abnormally counts as ended.
  }
  handle.reset();
}

namespace {
std::optional<DownloadHandle> take_entry(DownloadTable& table, std::string_view id) {
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  // Moved out before the erase, which destroys the table's own entry.
  std::optional<DownloadHandle> out(std::move(it->second));
  table.erase(it);
  return out;
}
}  // namespace

// Pausing a pack that is not downloading succeeds and changes nothing.
asio::awaitable<Result<Unit, PackError>> pause_pack(ModelManager& manager, std::string_view id) {
  if (!find_pack(id)) co_return err(PackError::unknownPack);
  auto table = co_await manager.downloads.lock();
  auto entry = take_entry(*table, id);
  co_await stop_download(entry);
  co_return ok();
}

asio::awaitable<Result<Unit, PackError>> remove_pack(ModelManager& manager,
                                                     voice::VoiceEngine& voice,
                                                     music::MusicEngine& music,
                                                     std::string_view id) {
  const Pack* pack = find_pack(id);
  if (!pack) co_return err(PackError::unknownPack);
  // Lock order: the engine's lock, then the download table. The engine stays
  // stopped until the deletion and its status are done.
  std::optional<voice::ProcessSlot::Access> voice_held;
  // Declared outside the branches so that the engine's lock, taken in one of them, lasts beyond
  // it.
  std::optional<runtime::AsyncLocked<std::set<std::filesystem::path>>::Access> music_held;
  if (pack->kind == PackKind::voice) {
    auto held = co_await voice.stop();
    voice_held.emplace(std::move(held));
  } else {
    // A pack of any kind but voice takes this way: cancel first, then wait for the lock and keep
    // it.
    music.cancel();
    auto held = co_await music.cpu_only_packs.lock();
    music_held.emplace(std::move(held));
  }
  std::optional<PackError> error;
  {
    auto table = co_await manager.downloads.lock();
    auto entry = take_entry(*table, id);
    // Must come before the erase: this process's own download holds the pack's lock until its task
    // ends.
    co_await stop_download(entry);
    std::filesystem::path folder = manager.current_folder();
    // Files another process is writing, or moving, stay: the removal fails
    // as one the system refused, and the pack shows what that process does.
    bool in_use = false;
    // Capturing `in_use` by reference works because this coroutine waits for the call to finish
    // before reading it.
    auto erase = [folder, pack, &in_use]() -> storage::IoResult<Unit> {
      auto locked = lock_pack_for_removal(folder, *pack);
      if (!locked) {
        // A system error keeps its own code, so a full disk can still be told apart; a pack in use
        // or moving becomes a busy error.
        if (locked.error().why == PackLockRefused::io) return err(locked.error().ec);
        in_use = locked.error().why == PackLockRefused::in_use;
        return err(std::make_error_code(std::errc::device_or_resource_busy));
      }
      // `locked` is still in scope, so the files are deleted under the pack's lock.
      return remove_pack_files(folder, *pack);
    };
    storage::IoResult<Unit> erased;
    try {
      erased = co_await runtime::run_blocking(erase);
    } catch (...) {
      // An exception becomes an ordinary failure, so the status below is still sent.
      erased = err(std::make_error_code(std::errc::io_error));
    }
    if (!erased) error = pack_io_error(erased.error());
    // Read after the attempt, so a deletion that failed halfway shows the files that remain.
    PackStatus status = disk_status(folder, *pack, error);
    if (in_use) {
      status = downloading_status(folder, *pack);
      status.error = error;
    }
    // Sent with the table locked, so a new start's downloading status can only follow it.
    manager.send_status(status);
  }
  // Released after the table, the reverse of the order they were taken in.
  music_held.reset();
  voice_held.reset();
  if (error) co_return err(*error);
  co_return ok();
}

}  // namespace larkostra
