// The model manager: the models folder, the running downloads, and pack
// states worked out from the files on disk.
#pragma once

#include "models/download_handle.h"
#include "models/location.h"
#include "models/manifest.h"
#include "runtime/mutex.h"
#include "storage/files.h"
#include "util/code_names.h"

#include <asio/awaitable.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace larkostra {

namespace runtime {
class Runtime;
}
namespace voice {
class VoiceEngine;
}
namespace music {
class MusicEngine;
}

enum class PackState : std::uint8_t { available = 0, downloading = 1, paused = 2, installed = 3 };

enum class PackError : std::uint8_t {
  unknownPack = 0,
  network = 1,
  corrupt = 2,
  diskFull = 3,
  storage = 4,
  locationMissing = 5,
  paused = 6,
};

std::string_view pack_state_name(PackState state);
// The bare code a failing command of this area rejects with.
inline constexpr auto kPackErrors =
    code_names(PackError::storage, "unknownPack", "network", "corrupt", "diskFull", "storage",
               "locationMissing", "paused");
constexpr std::string_view error_name(PackError error) {
  return kPackErrors.name(error);
}
// A full device is diskFull; every other file-system error is storage.
PackError pack_io_error(std::error_code ec);

struct PackStatus {
  std::string id;
  PackState state = PackState::available;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t download_bytes = 0;  // still to fetch; 0 while downloading
  std::optional<PackError> error;

  bool operator==(const PackStatus&) const = default;
};

// {"id","state","downloadedBytes","totalBytes","downloadBytes","error"}, compact, in this order.
std::string pack_status_json(const PackStatus& status);

// "<folder>/<pack id>"
std::filesystem::path pack_folder(const std::filesystem::path& folder, const Pack& pack);
// "<folder>/<pack id>/<file path>"
std::filesystem::path pack_file_path(const std::filesystem::path& folder, const Pack& pack,
                                     const ModelFile& file);
// The same path with ".part" appended to its last component.
std::filesystem::path part_path(const std::filesystem::path& path);

// Calls `visit` for the pack's folder in `folder` and for every folder on the
// paths of its files, as far as each exists, parents first and each once,
// with what stands at the name itself (`lstat`): a folder, or a link, which
// is never followed. Nothing below a link or a file is looked at. Answers the
// first error of `visit`, or of looking at a name (a missing name is none).
using PackFolderVisit =
    std::function<std::error_code(const std::filesystem::path& path, const struct stat& st)>;
std::error_code walk_pack_folders(const std::filesystem::path& folder, const Pack& pack,
                                  const PackFolderVisit& visit);

// Whether the folders of the pack's files are its own, as far as they exist:
// none of them is the models folder or another pack's folder, compared by
// device and inode (a bind mount is seen as well as a link), nor a folder
// inside the pack the pack's folder itself. A link in place of one of them
// is refused too (ELOOP) when `refuse_links`; otherwise nothing behind it
// is looked at. EEXIST for a folder that is another's.
std::error_code check_pack_folders(const std::filesystem::path& folder, const Pack& pack,
                                   bool refuse_links);
// Whether the opened folder `held` is the pack's folder in `folder` now: the
// folder at the pack folder's own name (not through a link there), and
// neither the models folder nor another pack's folder, by device and inode.
// ESTALE once that name holds anything else (the folder was moved or
// replaced), EEXIST for a folder that is another's.
std::error_code check_held_pack_folder(const std::filesystem::path& folder, const Pack& pack,
                                       int held);

// The folder of a pack file, opened below the pack's folder held open as
// `pack_dir` and made when missing (never through a link), and the file's
// name in it.
struct PackFilePlace {
  storage::Fd dir;
  std::string name;
};
storage::IoResult<PackFilePlace> open_pack_file_folder(int pack_dir, const ModelFile& file);

// The file exists (links followed) at exactly its catalog size. A file whose
// size the catalog does not know is never complete.
bool pack_file_complete(const std::filesystem::path& folder, const Pack& pack,
                        const ModelFile& file);
std::uint64_t file_size_or_zero(const std::filesystem::path& path);
// The catalog size when complete, else the partial file's length capped at it.
std::uint64_t file_bytes_present(const std::filesystem::path& folder, const Pack& pack,
                                 const ModelFile& file);
std::uint64_t bytes_present(const std::filesystem::path& folder, const Pack& pack);
bool pack_complete(const std::filesystem::path& folder, const Pack& pack);
// A complete file of another pack of `packs` with the same known digest,
// first in catalog order.
std::optional<std::filesystem::path> find_linkable_copy(const std::filesystem::path& folder,
                                                        const Pack& pack, const ModelFile& file,
                                                        const std::vector<Pack>& packs = catalog());

// The pack's state from the files in `folder`, with the given error.
PackStatus disk_status(const std::filesystem::path& folder, const Pack& pack,
                       std::optional<PackError> error, const std::vector<Pack>& packs = catalog());
// The state shown while a download task of the pack runs.
PackStatus downloading_status(const std::filesystem::path& folder, const Pack& pack);

// Free bytes on the volume of `path` or of its nearest existing ancestor,
// saturating; or the system error.
storage::IoResult<std::uint64_t> free_space(const std::filesystem::path& path);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

struct HttpClient;  // the download client; built by the download module

// How free space is measured; tests put a probe of their own in its place.
using FreeSpaceProbe =
    std::function<storage::IoResult<std::uint64_t>(const std::filesystem::path&)>;

// The time of the models' long tasks: the progress reports of downloads and
// of a folder move read `now`, and the pauses between a download's attempts go
// through `wait`, which gives up, answering false, once `paused` answers true.
// Tests put a clock of their own in its place.
struct ModelsClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(std::chrono::milliseconds delay, const std::function<bool()>& paused)> wait;
};

// The steady clock, and waits that look at the pause flag every few
// milliseconds.
ModelsClock steady_models_clock();

// Kept free beside a download or a copy.
inline constexpr std::uint64_t kFreeSpaceMargin = 268435456;

// Delivers an event's JSON text; callable from any thread.
using ModelEventCallback = std::function<void(std::string payload_json)>;

using DownloadTable = std::map<std::string, DownloadHandle, std::less<>>;

struct ModelManager {
  std::filesystem::path settings_path;   // "<data folder>/settings.json"
  std::filesystem::path default_folder;  // "<data folder>/models"
  std::shared_ptr<HttpClient> http_client;
  // Push "models://status" and "models://location".
  ModelEventCallback on_models_status;
  ModelEventCallback on_models_location;
  // The active-download table, one entry per pack id. Lock order: an engine's
  // lock first, then this one; a download task never takes it. The folder
  // locks shared with other processes (models/pack_lock) come after it and
  // are only ever tried.
  runtime::AsyncLocked<DownloadTable> downloads;
  FreeSpaceProbe measure_free_space = free_space;
  ModelsClock clock = steady_models_clock();

  ModelManager(std::filesystem::path settings, std::filesystem::path default_dir,
               std::filesystem::path folder)
      : settings_path(std::move(settings)),
        default_folder(std::move(default_dir)),
        folder_(std::move(folder)) {}
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // A copy of the current models folder; the lock is released at once.
  std::filesystem::path current_folder() const {
    std::shared_lock lk(folder_mu_);
    return folder_;
  }
  void set_models_folder(std::filesystem::path path) {
    std::unique_lock lk(folder_mu_);
    folder_ = std::move(path);
  }

  void send_status(const PackStatus& status) const;
  void send_location(const ModelsLocation& location) const;

 private:
  mutable std::shared_mutex folder_mu_;
  std::filesystem::path folder_;
};

// The manager the application starts with: the models folder from the
// setting (or the default one), the download client and an empty download
// table; network when the client cannot be built.
Result<std::shared_ptr<ModelManager>, PackError> load_model_manager(
    const std::filesystem::path& settings_path, const std::filesystem::path& default_folder,
    ModelEventCallback on_status, ModelEventCallback on_location);

// Free space of the current models folder; a failure as diskFull or storage.
Result<std::uint64_t, PackError> models_free_space(const ModelManager& manager);

// The pack's state: downloading while the table holds a running task for it
// or another process downloads it, else from the disk. Waits for the table.
asio::awaitable<PackStatus> pack_status(ModelManager& manager, const Pack& pack);

// Every catalog pack's state, in catalog order, as a compact JSON array. The
// table is taken once per pack.
asio::awaitable<std::string> list_packs(ModelManager& manager);

struct InstalledPack {
  std::filesystem::path folder;  // "<models folder>/<pack id>"
  const Pack* pack = nullptr;
};

// The installed pack of that id and kind, checked under the table's lock
// (which is not held afterwards); none for an unknown id, another kind or a
// file that is missing or of the wrong size.
asio::awaitable<std::optional<InstalledPack>> resolve_installed_pack(ModelManager& manager,
                                                                     std::string_view id,
                                                                     PackKind kind);

// Starts a download of the pack (or finds it running, here or in another
// process) and answers without waiting for it; the error when it may not
// start. The task runs on `rt` and holds the pack's lock to its end.
asio::awaitable<Result<Unit, PackError>> download_pack(ModelManager& manager, runtime::Runtime& rt,
                                                       std::string_view id);

// Asks a download task (taken out of the table already) to stop and waits until
// it has ended, which includes its final status; the handle is dropped after.
asio::awaitable<void> stop_download(std::optional<DownloadHandle>& handle);

// Stops the pack's download, keeping its files for a later resume.
asio::awaitable<Result<Unit, PackError>> pause_pack(ModelManager& manager, std::string_view id);

// Deletes the pack's folder once the engine of its kind has stopped and its
// download has ended; the engine stays stopped until the status is sent. A
// pack that another process downloads, or a folder it moves, is left alone
// and the removal fails with storage.
asio::awaitable<Result<Unit, PackError>> remove_pack(ModelManager& manager,
                                                     voice::VoiceEngine& voice,
                                                     music::MusicEngine& music,
                                                     std::string_view id);

}  // namespace larkostra
