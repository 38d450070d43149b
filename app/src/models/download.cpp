#include "models/download.h"

#include "models/http_client.h"
#include "storage/files.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

namespace larkostra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, std::size_t len) {
  if (ctx_ && len) EVP_DigestUpdate(ctx_, data, len);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

ModelsClock steady_models_clock() {
  auto wait = [](std::chrono::milliseconds delay, const PauseProbe& paused) {
    auto end = std::chrono::steady_clock::now() + delay;
    for (;;) {
      if (paused()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, 10ms));
    }
  };
  return ModelsClock{std::chrono::steady_clock::now, wait};
}

DownloadProgress::DownloadProgress(const Pack& pack, ModelEventCallback on_status,
                                   ModelsClock clock)
    : pack_(&pack),
      on_status_(std::move(on_status)),
      total_(pack_total_bytes(pack)),
      clock_(std::move(clock)),
      last_(clock_.now()) {}

bool DownloadProgress::wait_unless_paused(std::chrono::milliseconds delay,
                                          const PauseProbe& paused) const {
  return clock_.wait(delay, paused);
}

void DownloadProgress::report(std::uint64_t downloaded) {
  std::lock_guard lk(mu_);
  auto now = clock_.now();
  if (now - last_ < 200ms) return;
  last_ = now;
  if (on_status_)
    on_status_(pack_status_json(
        PackStatus{pack_->id, PackState::downloading, downloaded, total_, 0, std::nullopt}));
}

namespace {

using storage::Fd;

// Deleting a file that is already gone is no failure.
std::error_code remove_part(const PartFile& part) {
  if (auto removed = storage::remove_file_at(part.dir, part.name, part.path.string());
      !removed && removed.error() != std::errc::no_such_file_or_directory)
    return removed.error();
  return {};
}

}  // namespace

Result<PartialHash, PackError> hash_partial_file(const PartFile& part, std::uint64_t size,
                                                 const PauseProbe& paused) {
  if (auto allowed = storage::checkpoint("read", part.path.string()); !allowed)
    return err(pack_io_error(allowed.error()));
  auto opened = storage::open_own_file_at(part.dir, part.name, O_RDONLY);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return PartialHash{};
    return err(pack_io_error(opened.error()));
  }
  Fd f = std::move(*opened);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err(pack_io_error(storage::last_error()));
  if (static_cast<std::uint64_t>(st.st_size) > size) {
    f.close();
    if (auto ec = remove_part(part)) return err(pack_io_error(ec));
    return PartialHash{};
  }
  PartialHash out;
  std::vector<char> buf(kHashReadSize);
  if (paused()) return err(PackError::paused);
  for (;;) {
    ssize_t r = ::read(f.fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(pack_io_error(storage::last_error()));
    }
    if (r == 0) break;
    out.state.update(buf.data(), static_cast<std::size_t>(r));
    out.length += static_cast<std::uint64_t>(r);
    if (paused()) return err(PackError::paused);
  }
  return out;
}

namespace {

enum class Outcome { none, ok, network, corrupt, paused, io };

// What one attempt's callbacks share.
struct Attempt {
  CURL* h = nullptr;
  const ModelFile* file = nullptr;
  const PartFile* part = nullptr;
  const PauseProbe* paused = nullptr;
  DownloadProgress* progress = nullptr;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  Sha256* sha = nullptr;
  Sha256 fresh;  // replaces the resumed digest when the server restarts the file
  bool decided = false;
  Fd out;
  Outcome outcome = Outcome::none;
  std::error_code io;
  std::optional<std::string> content_range;  // of the latest response head

  // Looks at the final response head and opens the partial file to match.
  bool decide() {
    decided = true;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    int flags = O_WRONLY | O_CREAT;
    if (status == 200) {
      sha = &fresh;
      received = 0;
      flags |= O_TRUNC;
    } else if (status == 206) {
      std::string expected = "bytes " + std::to_string(received) + "-" + std::to_string(size - 1) +
                             "/" + std::to_string(size);
      if (content_range != expected) {
        outcome = Outcome::network;
        return false;
      }
      flags |= O_APPEND;
    } else {
      outcome = Outcome::network;
      return false;
    }
    // A name planted over since it was hashed is never written through: it
    // loses the name to a new file, which an append leaves short of the size
    // (found once the body has ended).
    auto opened = storage::open_own_file_at(part->dir, part->name, flags);
    if (!opened) {
      io = opened.error();
      outcome = Outcome::io;
      return false;
    }
    out = std::move(*opened);
    progress->report(progress->completed + received);
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    a->content_range.reset();  // a new response (after a redirect)
    return size * n;
  }
  constexpr std::string_view key = "content-range:";
  if (line.size() >= key.size()) {
    bool match = true;
    for (std::size_t i = 0; i < key.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == key[i];
    if (match) {
      std::string_view v = line.substr(key.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() &&
             (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      a->content_range = std::string(v);
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::size_t len = size * n;
  if (!a->decided && !a->decide()) return 0;
  if (a->received + len > a->size) {
    a->outcome = Outcome::corrupt;  // this chunk is not written
    return 0;
  }
  auto written = storage::checkpoint("write", a->part->path.string());
  if (written) written = storage::write_all(a->out.fd, data, len);
  if (!written) {
    a->io = written.error();
    a->outcome = Outcome::io;
    return 0;
  }
  a->sha->update(data, len);
  a->received += len;
  a->progress->report(a->progress->completed + a->received);
  return len;
}

int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if ((*a->paused)()) {
    if (a->outcome == Outcome::none) a->outcome = Outcome::paused;
    return 1;
  }
  return 0;
}

// Flush and sync, then close: a resumed download never builds on bytes the
// system had not yet written.
std::error_code settle(Attempt& a) {
  if (a.out.fd < 0) return {};
  std::error_code ec;
  if (auto allowed = storage::checkpoint("sync", a.part->path.string()); !allowed) {
    ec = allowed.error();
  } else {
    while (::fsync(a.out.fd) != 0) {
      if (errno == EINTR) continue;
      ec = storage::last_error();
      break;
    }
  }
  if (auto closed = a.out.close(); closed && !ec) ec = closed;
  return ec;
}

}  // namespace

Transfer::Transfer(const HttpClient& client) : client_(client), handle_(curl_easy_init()) {}
Transfer::~Transfer() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Unit, PackError> Transfer::fetch_file(const std::string& address, const ModelFile& file,
                                             const PartFile& part, const PauseProbe& paused,
                                             DownloadProgress& progress) {
  auto hashed = hash_partial_file(part, catalog_size(file), paused);
  if (!hashed) return err(hashed.error());
  PartialHash& held = *hashed;

  Attempt a;
  a.file = &file;
  a.part = &part;
  a.paused = &paused;
  a.progress = &progress;
  a.size = catalog_size(file);
  a.received = held.length;
  a.sha = &held.state;

  if (a.received < a.size) {
    CURL* h = static_cast<CURL*>(handle_);
    if (!h) return err(PackError::network);
    a.h = h;
    curl_easy_reset(h);
    client_.configure(h);
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    std::string range = std::to_string(a.received) + "-";
    if (a.received > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(h);
    if (a.outcome == Outcome::none) {
      if (rc != CURLE_OK)
        a.outcome = Outcome::network;
      else if (!a.decided && !a.decide())
        ;  // the head alone decided (an empty body)
      else
        a.outcome = Outcome::ok;
    }
    if (a.outcome == Outcome::io) {
      // A failed write or open ends the attempt at once, without the flush.
      a.out.close();
      return err(pack_io_error(a.io));
    }
    if (auto ec = settle(a)) return err(pack_io_error(ec));
    switch (a.outcome) {
      case Outcome::corrupt:
        if (auto ec = remove_part(part)) return err(pack_io_error(ec));
        return err(PackError::corrupt);
      case Outcome::network:
        return err(PackError::network);
      case Outcome::paused:
        return err(PackError::paused);
      default:
        break;
    }
    if (a.received < a.size) return err(PackError::network);  // a short body is resumed later
    // The digest covers the bytes received; a partial file that holds more
    // (another writer appended to it) is not what was verified.
    if (auto held = storage::file_size_at(part.dir, part.name); !held || *held != a.size) {
      if (auto ec = remove_part(part)) return err(pack_io_error(ec));
      return err(PackError::corrupt);
    }
  }

  if (a.size == 0) {
    // An empty file has no body to write: its partial file is made here.
    auto made = storage::open_own_file_at(part.dir, part.name, O_WRONLY | O_CREAT);
    if (!made) return err(pack_io_error(made.error()));
  }
  if (digest_matches(file, a.sha->finish_hex())) return ok();
  if (auto ec = remove_part(part)) return err(pack_io_error(ec));
  return err(PackError::corrupt);
}

namespace {

// Whether the folder the file is written in is still at its place: the
// pack's folder at its name, and the file's folder at its path below it.
std::error_code check_held_folders(const fs::path& folder, int pack_dir, const Pack& pack,
                                   int file_dir, const std::string& below) {
  if (auto ec = check_held_pack_folder(folder, pack, pack_dir)) return ec;
  if (!below.empty() &&
      !storage::still_named(file_dir, pack_dir, below, storage::FileLock::Links::refuse))
    return storage::errno_code(ESTALE);
  return {};
}

}  // namespace

Result<Unit, PackError> download_file(const fs::path& folder, int pack_dir, const Pack& pack,
                                      const ModelFile& file, Transfer& transfer,
                                      const PauseProbe& paused, DownloadProgress& progress) {
  fs::path path = pack_file_path(folder, pack, file);
  // Folders planted since the download started are looked at before one is
  // made or a file opened in them.
  if (auto ec = check_pack_folders(folder, pack, true)) return err(pack_io_error(ec));
  if (auto allowed = storage::checkpoint("mkdir", path.parent_path().string()); !allowed)
    return err(pack_io_error(allowed.error()));
  auto place = open_pack_file_folder(pack_dir, file);
  if (!place) return err(pack_io_error(place.error()));
  const PartFile part{place->dir.fd, place->name + ".part", part_path(path)};
  PackError last = PackError::network;
  bool done = false;
  for (const std::string& source : pack.sources) {
    for (int k = 0; k < kAttemptsPerSource && !done; ++k) {
      if (k > 0 && !progress.wait_unless_paused(k * kRetryStep, paused))
        return err(PackError::paused);
      auto r = transfer.fetch_file(source + file.path, file, part, paused, progress);
      if (r) {
        done = true;
      } else if (r.error() == PackError::network || r.error() == PackError::corrupt) {
        last = r.error();
      } else {
        return r;
      }
    }
    if (done) break;
  }
  if (!done) return err(last);
  // A folder moved away, or replaced by a link, while the file arrived: the
  // file stays with the folder it was written in, and nothing is renamed.
  const std::string below_path = fs::path(file.path).parent_path().string();
  if (auto ec = check_held_folders(folder, pack_dir, pack, part.dir, below_path))
    return err(pack_io_error(ec));
  if (auto renamed = storage::rename_file_at(part.dir, part.name, place->name, path.string());
      !renamed)
    return err(pack_io_error(renamed.error()));
  return ok();
}

Result<Unit, PackError> download_pack_files(const fs::path& folder, int pack_dir, const Pack& pack,
                                            const HttpClient& client, const PauseProbe& paused,
                                            DownloadProgress& progress) {
  Transfer transfer(client);
  for (const ModelFile& f : pack.files) {
    // A complete file is found at its name only while the name leads into
    // the folder held.
    if (auto ec = check_held_pack_folder(folder, pack, pack_dir)) return err(pack_io_error(ec));
    if (!pack_file_complete(folder, pack, f))
      if (auto got = download_file(folder, pack_dir, pack, f, transfer, paused, progress); !got)
        return got;
    progress.completed += catalog_size(f);
    progress.report(progress.completed);
  }
  return ok();
}

}  // namespace larkostra
