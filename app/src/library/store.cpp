#include "library/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <unordered_set>

#include <openssl/evp.h>

#include "json/fields.h"
#include "json/write.h"
#include "models/location.h"
#include "models/manager.h"
#include "util/text.h"

namespace larkostra::library {

namespace {

constexpr size_t kSpan = 65536;

LibraryError from_io(const std::error_code& ec) {
  return library_error_kind(ec);
}

enum class Read { ok, missing, failed, unparseable };

// Ids are unique and "nextId" is above every one of them, whatever the file
// says: a stored "nextId" at or below an id would hand that id out again. It
// never goes past the largest id the page holds (kMaxRecordingId), where no
// id is left to give. One above that no store writes (a hand edit): it would
// stop every store for good, so it comes down to one above the largest id
// in use. Answers whether it did.
bool settle_next_id(Index& index) {
  const bool lowered = index.nextId > kMaxRecordingId;
  if (lowered) index.nextId = 1;
  for (const Entry& e : index.entries)
    if (page_holds_id(e.id))
      index.nextId = std::max(index.nextId, std::min(e.id + 1, kMaxRecordingId));
  return lowered;
}

// Later entries that repeat an earlier entry's id, and entries whose id the
// page cannot hold (0, or above kMaxRecordingId, which the page reads as a
// neighbour's), get fresh ids above every id; the first of an id keeps its
// own, which the interface may hold. Answers how many were renumbered.
// "nextId" is already above every id (settle_next_id).
size_t renumber_ids(Index& index) {
  std::unordered_set<uint64_t> seen;
  seen.reserve(index.entries.size());
  std::vector<Entry*> renumber;
  for (Entry& e : index.entries)
    if (!page_holds_id(e.id) || !seen.insert(e.id).second) renumber.push_back(&e);
  uint64_t low = 1;
  for (Entry* e : renumber) {
    uint64_t id;
    if (index.nextId < kMaxRecordingId) {
      id = index.nextId == 0 ? 1 : index.nextId;
      index.nextId = id + 1;
    } else if (!seen.count(kMaxRecordingId)) {
      id = kMaxRecordingId;
    } else {
      // No id above every id is left: the smallest free one still gives the
      // entry an id of its own.
      while (seen.count(low)) ++low;
      id = low;
    }
    seen.insert(id);
    e->id = id;
  }
  return renumber.size();
}

Read read_index_file(const std::string& path, Index& out, std::error_code& ec) {
  auto bytes = storage::read_file(path, kMaxIndexBytes);
  ec = bytes ? std::error_code() : bytes.error();
  if (ec == std::errc::no_such_file_or_directory) return Read::missing;
  // More than any index the store writes: damaged like any other such file.
  if (ec == std::errc::file_too_large) return Read::unparseable;
  if (ec) return Read::failed;
  auto parsed = index_from_json_in_place(*bytes);
  if (!parsed) return Read::unparseable;
  out = std::move(*parsed);
  return Read::ok;
}

std::optional<std::string> resolve_with(const Library& lib, const std::optional<std::string>& saved,
                                        const Entry& entry) {
  std::string name = entry_file_name(entry);
  if (name.empty()) return std::nullopt;
  if (file_matches_fingerprint(entry.fingerprint, entry.path)) return entry.path;
  if (saved) {
    std::string p = storage::join(*saved, name);
    if (file_matches_fingerprint(entry.fingerprint, p)) return p;
  }
  for (const std::string* dir : {&lib.default_save_dir, &lib.legacy_dir}) {
    std::string p = storage::join(*dir, name);
    if (file_matches_fingerprint(entry.fingerprint, p)) return p;
  }
  return std::nullopt;
}

RecordingSummary summarize_with(const Library& lib, const std::optional<std::string>& saved,
                                const Entry& e) {
  RecordingSummary s;
  s.id = e.id;
  s.kind = e.kind;
  s.title = e.title;
  s.durationMs = e.durationMs;
  s.peaks = e.peaks;
  s.createdMs = e.createdMs;
  s.cloned = e.cloned;
  s.available = resolve_with(lib, saved, e).has_value();
  return s;
}

// Reads up to `len` bytes at `offset`, fewer only at the end of the file.
std::error_code read_at(int fd, unsigned char* buf, size_t len, uint64_t offset, size_t& got) {
  got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, buf + got, len - got, off_t(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return storage::last_error();
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return {};
}

const EVP_MD* sha256() {
  // An explicit fetch once, not an implicit one per digest.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

// The fingerprint of an open file of `size` bytes.
std::error_code fingerprint_fd(int fd, uint64_t size, Fingerprint& out) {
  // Both spans, read in one go while they lie within the first 128 KiB.
  thread_local std::vector<unsigned char> buf(2 * kSpan);
  size_t got = 0, got2 = 0;
  const uint64_t mid = size / 2;
  const unsigned char *first = buf.data(), *second;
  size_t first_len, second_len;
  if (mid <= kSpan) {
    if (auto ec = read_at(fd, buf.data(), size_t(mid) + kSpan, 0, got)) return ec;
    first_len = std::min(got, kSpan);
    second = buf.data() + std::min<uint64_t>(mid, got);
    second_len = got > mid ? std::min(got - size_t(mid), kSpan) : 0;
  } else {
    if (auto ec = read_at(fd, buf.data(), kSpan, 0, got)) return ec;
    if (auto ec = read_at(fd, buf.data() + kSpan, kSpan, mid, got2)) return ec;
    first_len = got;
    second = buf.data() + kSpan;
    second_len = got2;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return storage::errno_code(ENOMEM);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, first, first_len) == 1 &&
            EVP_DigestUpdate(ctx, second, second_len) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return storage::errno_code(EIO);
  static const char* hex = "0123456789abcdef";
  out.bytes = size;
  out.hash.resize(size_t(len) * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.hash[2 * i] = hex[digest[i] >> 4];
    out.hash[2 * i + 1] = hex[digest[i] & 15];
  }
  return {};
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const char* kind_name(RecordingKind kind) {
  switch (kind) {
    case RecordingKind::voice:
      return "voice";
    case RecordingKind::music:
      return "music";
    case RecordingKind::song:
      return "song";
    case RecordingKind::mix:
      return "mix";
  }
  return "voice";
}

bool parse_kind(const std::string& name, RecordingKind& out) {
  static const RecordingKind all[] = {RecordingKind::voice, RecordingKind::music,
                                      RecordingKind::song, RecordingKind::mix};
  for (RecordingKind k : all)
    if (name == kind_name(k)) {
      out = k;
      return true;
    }
  return false;
}

LibraryError library_error_kind(const std::error_code& ec) {
  switch (storage::io_failure(ec)) {
    case storage::IoFailure::notFound:
      return LibraryError::missing;
    case storage::IoFailure::noSpace:
      return LibraryError::diskFull;
    // Only a full device is "diskFull" here: an exceeded quota is a storage
    // failure like any other.
    case storage::IoFailure::quotaExceeded:
    case storage::IoFailure::other:
      return LibraryError::storage;
  }
  return LibraryError::storage;
}

std::string index_path(const std::string& d) {
  return storage::join(d, "library.json");
}
std::string backup_path(const std::string& d) {
  return storage::join(d, "library.bak");
}
std::string part_path(const std::string& d) {
  return storage::join(d, "library.part");
}
std::string damaged_path(const std::string& d) {
  return storage::join(d, "library.damaged");
}
std::string lock_path(const std::string& d) {
  return storage::join(d, "library.lock");
}
std::string pending_path(const std::string& d) {
  return storage::join(d, "library.pending");
}
std::string saved_folder_path(const std::string& d) {
  return storage::join(d, "save-folder.json");
}

LibResult<storage::FileLock> lock_library(const std::string& data_dir) {
  auto lock = storage::FileLock::acquire(lock_path(data_dir));
  if (!lock) return err(from_io(lock.error()));
  return std::move(*lock);
}

namespace {

LibResult<Index> read_index_or_backup(const std::string& data_dir) {
  Index index;
  std::error_code ec;
  switch (read_index_file(index_path(data_dir), index, ec)) {
    case Read::ok:
      return index;
    case Read::failed:
      return err(from_io(ec));
    case Read::missing:
      break;
    case Read::unparseable:
      if (auto renamed = storage::rename_file(index_path(data_dir), damaged_path(data_dir));
          !renamed)
        return err(from_io(renamed.error()));
      break;
  }
  switch (read_index_file(backup_path(data_dir), index, ec)) {
    case Read::ok:
      return index;
    case Read::failed:
      return err(from_io(ec));
    case Read::missing:
    case Read::unparseable:
      break;
  }
  return Index{};
}

bool names_entry(const Index& index, const std::string& path) {
  for (auto it = index.entries.rbegin(); it != index.entries.rend(); ++it)
    if (it->path == path) return true;
  return false;
}

// Whether a pending copy is settled: put in place when the index holds its
// entry, else removed. A copy in a folder that is not there now (a volume not
// mounted) waits for a later load.
bool settle(const Index& index, const StagedCopy& c) {
  // Only ever a copy under the store's own temporary name for its path: the
  // list names no other file, whoever wrote it.
  if (c.path.empty() || c.path[0] != '/' || storage::file_name(c.path).empty() ||
      c.temp != staged_name(c.path))
    return true;
  if (!storage::is_dir(storage::parent_dir(c.temp))) return false;
  if (names_entry(index, c.path)) {
    if (!storage::name_taken(c.temp)) return true;  // already in place
    auto renamed = storage::rename_new(c.temp, c.path);
    // Something else took the name meanwhile: it stays, and so does the copy.
    if (!renamed) return renamed.error() == std::errc::file_exists;
    (void)storage::sync_dir(storage::parent_dir(c.path));
    return true;
  }
  // Never a file that an entry names, whatever its name.
  if (names_entry(index, c.temp)) return true;
  auto removed = storage::remove_file(c.temp);
  return removed || removed.error() == std::errc::no_such_file_or_directory;
}

}  // namespace

std::vector<StagedCopy> read_pending(const std::string& data_dir) {
  std::vector<StagedCopy> out;
  auto read = storage::read_file(pending_path(data_dir), storage::kMaxSettingsFileBytes);
  if (!read) return out;
  const std::string& text = *read;
  // Each copy is its temporary path and its final path, each ending in a NUL
  // (no path holds one); a record cut short by a stop is not a record.
  size_t pos = 0;
  for (;;) {
    size_t a = text.find('\0', pos);
    if (a == std::string::npos) break;
    size_t b = text.find('\0', a + 1);
    if (b == std::string::npos) break;
    out.push_back({text.substr(pos, a - pos), text.substr(a + 1, b - a - 1)});
    pos = b + 1;
  }
  return out;
}

storage::IoResult<Unit> write_pending(const std::string& data_dir,
                                      const std::vector<StagedCopy>& list) {
  const std::string path = pending_path(data_dir);
  if (list.empty()) {
    auto removed = storage::remove_file(path);
    if (!removed && removed.error() == std::errc::no_such_file_or_directory) return ok();
    return removed;
  }
  std::string text;
  for (const StagedCopy& c : list) {
    if (!storage::valid_path(c.temp) || !storage::valid_path(c.path))
      return err(storage::errno_code(EINVAL));
    text += c.temp;
    text.push_back('\0');
    text += c.path;
    text.push_back('\0');
  }
  // Whole or not at all: the list may hold copies of earlier stores.
  const std::string part = path + ".part";
  if (auto written = storage::write_file(part, text); !written) return written;
  return storage::rename_file(part, path);
}

LibResult<Index> load_index_settling(const std::string& data_dir, std::vector<StagedCopy>& left) {
  left.clear();
  auto index = read_index_or_backup(data_dir);
  if (!index) return index;
  const uint64_t next_read = index->nextId;
  const bool lowered = settle_next_id(*index);
  // An id held twice (a restored backup, a hand edit, an older build), or one
  // the page cannot hold apart from its neighbours, would make one
  // recording's commands act on another's entry. The caller holds the lock,
  // so the repair is saved at once, listing included: the ids the page gets
  // stay the ones on disk.
  const size_t renumbered = renumber_ids(*index);
  if (lowered || renumbered) {
    auto saved = save_index(data_dir, *index);
    const char* unsaved = saved ? "" : " (the index could not be saved)";
    if (lowered)
      std::fprintf(stderr,
                   "larkostra: library: lowered the next recording id from %llu, above every "
                   "id the interface can hold, to %llu%s\n",
                   static_cast<unsigned long long>(next_read),
                   static_cast<unsigned long long>(index->nextId), unsaved);
    if (renumbered)
      std::fprintf(stderr,
                   "larkostra: library: gave new ids to %zu recording(s) whose id an earlier "
                   "recording already had or the interface cannot hold%s\n",
                   renumbered, unsaved);
  }
  std::vector<StagedCopy> pending = read_pending(data_dir);
  if (pending.empty()) return index;
  for (const StagedCopy& c : pending)
    if (!settle(*index, c)) left.push_back(c);
  if (left.size() != pending.size()) (void)write_pending(data_dir, left);
  return index;
}

LibResult<Index> load_index(const std::string& data_dir) {
  std::vector<StagedCopy> left;
  return load_index_settling(data_dir, left);
}

LibResult<Unit> save_index(const std::string& data_dir, const Index& index) {
  auto text = index_to_json(index);
  if (!text) return err(LibraryError::storage);
  const std::string part = part_path(data_dir), json = index_path(data_dir);
  if (auto written = storage::write_file(part, *text); !written)
    return err(from_io(written.error()));
  if (auto synced = storage::sync_file(part); !synced) return err(from_io(synced.error()));
  if (auto renamed = storage::rename_file(json, backup_path(data_dir));
      !renamed && renamed.error() != std::errc::no_such_file_or_directory)
    return err(from_io(renamed.error()));
  if (auto renamed = storage::rename_file(part, json); !renamed)
    return err(from_io(renamed.error()));
  // A rename is durable only once its folder is synced. The new index is
  // already in place, so a failure here must not be reported as a failed
  // save (the caller would then delete the file the index points at).
  (void)storage::sync_dir(data_dir);
  return ok();
}

storage::IoResult<Fingerprint> fingerprint_file(const std::string& path) {
  if (auto allowed = storage::checkpoint("fingerprint", path); !allowed)
    return err(allowed.error());
  if (!storage::valid_path(path)) return err(storage::errno_code(EINVAL));
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return err(storage::last_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(storage::last_error());
  Fingerprint out;
  if (auto ec = fingerprint_fd(f.fd, uint64_t(st.st_size), out)) return err(ec);
  return out;
}

bool file_matches_fingerprint(const Fingerprint& fp, const std::string& path) {
  if (!storage::checkpoint("fingerprint", path) || !storage::valid_path(path)) return false;
  // Non-blocking, so that a FIFO at the path cannot hold the open; the
  // status then comes from the open file, one lookup of the path in all.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != fp.bytes)
    return false;
  Fingerprint actual;
  if (fingerprint_fd(f.fd, fp.bytes, actual)) return false;
  return actual == fp;
}

std::optional<std::string> read_saved_folder(const std::string& data_dir) {
  auto bytes = storage::read_file(saved_folder_path(data_dir), storage::kMaxSettingsFileBytes);
  if (!bytes) return std::nullopt;
  return saved_folder_from_json(*bytes);
}

std::optional<std::string> saved_folder_from_json(std::string_view bytes) {
  json_read::Doc doc = json_read::parse(bytes);
  if (!doc) return std::nullopt;
  static constexpr std::array<std::string_view, 1> keys = {"path"};
  std::string path;
  if (!json_read::read_fields(yyjson_doc_get_root(doc.get()), keys, 1, [&](size_t, yyjson_val* x) {
        return json_read::get_string(x, path);
      }))
    return std::nullopt;
  // A NUL would end the path where the system reads it: no folder at all.
  if (!storage::valid_path(path)) return std::nullopt;
  return path;
}

std::string entry_file_name(const Entry& entry) {
  // Recorded paths are absolute; a relative one would be read against
  // whatever the working folder happens to be, so it names nothing.
  if (entry.path.empty() || entry.path[0] != '/') return {};
  return storage::file_name(entry.path);
}

std::optional<std::string> resolve_entry_file(const Library& lib, const Entry& entry) {
  return resolve_with(lib, read_saved_folder(lib.data_dir), entry);
}

SaveFolderStatus current_save_folder(const Library& lib) {
  // A folder stored before such folders were refused stays on disk as it is,
  // but recordings no longer go there.
  if (auto saved = read_saved_folder(lib.data_dir);
      saved && !inside_deleting_folder(lib.data_dir, *saved))
    return SaveFolderStatus{*saved, false, storage::is_dir(*saved)};
  return SaveFolderStatus{lib.default_save_dir, true, true};
}

std::vector<std::string> deleting_folders(const std::string& data_dir) {
  std::filesystem::path models = read_models_folder(storage::join(data_dir, "settings.json"),
                                                    storage::join(data_dir, "models"));
  const std::string cache = storage::join(data_dir, "cache");
  // The folders inside them as well, as they are now: another name for one
  // of those (a bind mount of the takes folder or of a pack's folder) lies
  // inside none of the three.
  std::vector<std::string> out{cache, storage::join(cache, "takes"),
                               storage::join(data_dir, "voices"), models.string()};
  for (const Pack& pack : catalog())
    (void)walk_pack_folders(
        models, pack,
        [&](const std::filesystem::path& path, const struct stat& st) -> std::error_code {
          // A link loses only itself there: what it leads to is not deleted in.
          if (S_ISDIR(st.st_mode)) out.push_back(path.string());
          return {};
        });
  return out;
}

bool inside_deleting_folder(const std::string& data_dir, const std::string& folder) {
  for (const std::string& owned : deleting_folders(data_dir)) {
    FolderRelation r = folder_relation(folder, owned);
    if (r == FolderRelation::same || r == FolderRelation::first_inside_second) return true;
  }
  return false;
}

std::optional<std::string> recordings_folder_met(const Library& lib, int dir) {
  std::vector<std::string> kept{lib.default_save_dir, lib.legacy_dir};
  if (auto saved = read_saved_folder(lib.data_dir)) kept.insert(kept.begin(), *saved);
  for (const std::string& folder : kept)
    if (folder_relation_at(dir, folder) != FolderRelation::distinct) return folder;
  return std::nullopt;
}

LibResult<std::pair<std::string, std::string>> find_entry(const Library& lib, uint64_t id) {
  auto lock = lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  auto index = load_index(lib.data_dir);
  if (!index) return err(index.error());
  for (const Entry& e : index->entries) {
    if (e.id != id) continue;
    auto path = resolve_entry_file(lib, e);
    if (!path) return err(LibraryError::missing);
    return std::make_pair(*path, e.title);
  }
  return err(LibraryError::missing);
}

RecordingSummary summarize_entry(const Library& lib, const Entry& entry) {
  return summarize_with(lib, read_saved_folder(lib.data_dir), entry);
}

LibResult<std::vector<RecordingSummary>> list_entries_job(const Library& lib) {
  auto lock = lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  auto index = load_index(lib.data_dir);
  if (!index) return err(index.error());
  // save-folder.json changes only under the lock we hold: read it once.
  auto saved = read_saved_folder(lib.data_dir);
  std::vector<RecordingSummary> out;
  out.reserve(index->entries.size());
  for (auto it = index->entries.rbegin(); it != index->entries.rend(); ++it)
    out.push_back(summarize_with(lib, saved, *it));
  return out;
}

std::optional<std::string> title_from_text(const std::string& text) {
  std::string t = text::trim_whitespace(text::take_chars(text::collapse_whitespace(text), 80));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string summaries_json(const std::vector<RecordingSummary>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    out += summary_json(list[i]);
  }
  out.push_back(']');
  return out;
}

std::string save_folder_status_json(const SaveFolderStatus& s) {
  std::string out = "{\"path\":";
  // A folder name that is not UTF-8 is shown as best it can be.
  json_text::append_quoted(out, s.path);
  out += ",\"isDefault\":";
  out += s.isDefault ? "true" : "false";
  out += ",\"available\":";
  out += s.available ? "true" : "false";
  out.push_back('}');
  return out;
}

uint64_t now_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace larkostra::library
