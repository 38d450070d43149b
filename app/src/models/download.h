// The transfer of a pack's files: the per-pack loop, the retries of one file
// over its sources, one ranged attempt into the partial file, and re-hashing a
// partial file before it is resumed. Everything here blocks: it runs on the
// download task's own thread and looks at the pause flag at every wait.
#pragma once

#include "models/manager.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace larkostra {

struct HttpClient;

// A running SHA-256.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, std::size_t len);
  // The digest as 64 lowercase hexadecimal digits; the state is used up.
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// True once the download is asked to stop. Called from the transfer thread.
using PauseProbe = std::function<bool()>;

// The throttled "downloading" reports of one task: at most one per 200 ms,
// counted from the task's start on the task's clock, which also times the
// pauses between attempts.
class DownloadProgress {
 public:
  DownloadProgress(const Pack& pack, ModelEventCallback on_status,
                   ModelsClock clock = steady_models_clock());

  void report(std::uint64_t downloaded);
  // Waits `delay` on the task's clock; false when paused first.
  bool wait_unless_paused(std::chrono::milliseconds delay, const PauseProbe& paused) const;

  // Catalog sizes of the files finished in this run, in file order.
  std::uint64_t completed = 0;

 private:
  const Pack* pack_;
  ModelEventCallback on_status_;
  std::uint64_t total_;
  ModelsClock clock_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
};

inline constexpr std::uint64_t kHashReadSize = 1 << 20;
inline constexpr int kAttemptsPerSource = 3;
inline constexpr std::chrono::milliseconds kRetryStep{500};

struct PartialHash {
  std::uint64_t length = 0;
  Sha256 state;
};

// A partial file, reached through its opened folder: `name` in `dir`. `path`
// is its full path, for the fault seam.
struct PartFile {
  int dir = -1;
  std::string name;
  std::filesystem::path path;
};

// Reads an existing partial file back into a fresh digest. An absent file is
// (0, fresh); so is anything at its name that is not a regular file of the
// download's own (storage::open_own_file_at), which loses the name, and a file
// longer than `size`, which is deleted.
Result<PartialHash, PackError> hash_partial_file(const PartFile& part, std::uint64_t size,
                                                 const PauseProbe& paused);

// One transfer connection, reused by the attempts of a task.
class Transfer {
 public:
  explicit Transfer(const HttpClient& client);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // One attempt at `file` from `address` into `part`, ending with the digest
  // check.
  Result<Unit, PackError> fetch_file(const std::string& address, const ModelFile& file,
                                     const PartFile& part, const PauseProbe& paused,
                                     DownloadProgress& progress);

 private:
  const HttpClient& client_;
  void* handle_;
};

// One file over every source and attempt, ending with the rename of the
// verified partial file. Everything is done through `pack_dir`, the pack's
// folder held open (`check_held_pack_folder`): a folder moved or replaced by
// a link meanwhile cannot lead a write, a size check or the rename elsewhere,
// and fails the file with storage before its rename.
Result<Unit, PackError> download_file(const std::filesystem::path& folder, int pack_dir,
                                      const Pack& pack, const ModelFile& file, Transfer& transfer,
                                      const PauseProbe& paused, DownloadProgress& progress);

// The pack's missing files in catalog order; the first failure ends it.
Result<Unit, PackError> download_pack_files(const std::filesystem::path& folder, int pack_dir,
                                            const Pack& pack, const HttpClient& client,
                                            const PauseProbe& paused, DownloadProgress& progress);

}  // namespace larkostra
