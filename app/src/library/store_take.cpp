// Turning a finished take into a library recording.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "library/store.h"
#include "util/text.h"

namespace larkostra::library {

namespace {

constexpr char kComment[] = "AI-generated speech in a cloned voice, made with Larkostra";
static_assert(sizeof kComment - 1 == 58);

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_reserved_device_name(const std::string& base) {
  std::string up;
  for (char c : base) up.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : c);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // Only ASCII letters fold onto these names, so a byte test is exact.
  return text::count_chars(base) == 4 && up.size() == 4 &&
         (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) && up[3] >= '0' &&
         up[3] <= '9';
}

void remove_quietly(const std::string& path) {
  (void)storage::remove_file(path);
}

}  // namespace

storage::IoResult<Unit> append_clone_comment(const std::string& take_path) {
  if (auto allowed = storage::checkpoint("tag", take_path); !allowed) return allowed;
  int fd = ::open(take_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return err(storage::last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return err(storage::last_error());
  uint64_t riff = uint64_t(end) + 80 - 8;
  if (riff >= (uint64_t(1) << 32)) return err(storage::errno_code(EFBIG));
  uint8_t chunk[80] = {};
  std::memcpy(chunk, "LIST", 4);
  chunk[4] = 72;
  std::memcpy(chunk + 8, "INFOICMT", 8);
  chunk[16] = 60;
  std::memcpy(chunk + 20, kComment, 58);
  if (auto written = storage::write_all(fd, chunk, sizeof chunk); !written) return written;
  uint8_t size[4] = {uint8_t(riff), uint8_t(riff >> 8), uint8_t(riff >> 16), uint8_t(riff >> 24)};
  if (::lseek(fd, 4, SEEK_SET) != 4) return err(storage::last_error());
  if (auto written = storage::write_all(fd, size, 4); !written) return written;
  if (::close(fd) != 0) {
    closer.fd = -1;
    return err(storage::last_error());
  }
  closer.fd = -1;
  return ok();
}

std::string copy_base_name(const std::string& title) {
  std::string cleaned;
  size_t i = 0;
  while (i < title.size()) {
    size_t start = i;
    char32_t c = text::next_char(title, i);
    if (is_control(c) || (c < 0x80 && std::strchr("<>:\"/\\|?*.", int(c)) && c != 0))
      cleaned.push_back(' ');
    else
      cleaned.append(title, start, i - start);
  }
  std::string base =
      text::trim_whitespace(text::take_chars(text::collapse_whitespace(cleaned), 40));
  if (base.empty() || is_reserved_device_name(base)) return "Larkostra";
  return base;
}

std::string staged_name(const std::string& path) {
  return storage::join(storage::parent_dir(path), "." + storage::file_name(path) + ".part");
}

storage::IoResult<StagedCopy> copy_into_folder(
    const std::string& folder, const std::string& take_path, const std::string& title,
    const std::function<storage::IoResult<Unit>(const StagedCopy&)>& announce) {
  if (auto made = storage::create_dirs(folder); !made) return err(made.error());
  std::string base = copy_base_name(title);
  StagedCopy c;
  // Bounded, so that a folder where every name is taken (or a path the
  // system reads otherwise than we do) cannot keep the library lock forever;
  // running out of names is a storage failure.
  constexpr uint64_t kMaxNames = 10000;
  for (uint64_t n = 1;; ++n) {
    if (n > kMaxNames) return err(storage::errno_code(EEXIST));
    c.path =
        storage::join(folder, n == 1 ? base + ".wav" : base + " " + std::to_string(n) + ".wav");
    c.temp = staged_name(c.path);
    // A name is free when neither it nor its temporary name is taken (a
    // copy still waiting to be settled keeps its name).
    if (storage::name_taken(c.path) || storage::name_taken(c.temp)) continue;
    if (announce)
      if (auto announced = announce(c); !announced) return err(announced.error());
    auto created = storage::create_new_file(c.temp);
    if (created) break;
    if (created.error() != std::errc::file_exists) return err(created.error());
  }
  if (auto copied = storage::copy_file(take_path, c.temp); !copied) {
    remove_quietly(c.temp);
    return err(copied.error());
  }
  return c;
}

LibResult<RecordingSummary> store_take(const std::string& take_path, const std::string& title_text,
                                       RecordingKind kind, bool cloned, uint64_t durationMs,
                                       const std::vector<float>& peaks, const Library& lib) {
  if (cloned)
    if (auto tagged = append_clone_comment(take_path); !tagged)
      return err(library_error_kind(tagged.error()));
  std::string title = title_from_text(title_text).value_or("Larkostra");
  auto lock = lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  // Copies of earlier stores that could not be settled yet stay listed.
  std::vector<StagedCopy> earlier;
  auto loaded = load_index_settling(lib.data_dir, earlier);
  if (!loaded) return err(loaded.error());
  Index& index = loaded.value();
  // No id the page can hold is left: nothing is copied or saved.
  if (index.nextId >= kMaxRecordingId) return err(LibraryError::storage);
  const std::string& data_dir = lib.data_dir;
  const SaveFolderStatus save = current_save_folder(lib);
  // The default folder is known by what it is as well: as another name of a
  // folder the application deletes in (a link to the takes folder), it would
  // lose what is saved there.
  if (save.isDefault && inside_deleting_folder(data_dir, save.path))
    return err(LibraryError::storage);
  // The copy is listed as pending before its file is created.
  auto announce = [&](const StagedCopy& c) {
    std::vector<StagedCopy> list = earlier;
    list.push_back(c);
    return write_pending(data_dir, list);
  };
  const std::string& target = save.path;
  auto copied = copy_into_folder(target, take_path, title, announce);
  if (!copied) {
    copied = copy_into_folder(lib.legacy_dir, take_path, title, announce);
    if (!copied) {
      (void)write_pending(data_dir, earlier);
      return err(library_error_kind(copied.error()));
    }
  }
  const StagedCopy& copy = *copied;
  // Every failure from here on leaves no copy and the pending list as it was.
  auto fail = [&](LibraryError e) -> LibResult<RecordingSummary> {
    remove_quietly(copy.temp);
    (void)write_pending(data_dir, earlier);
    return err(e);
  };
  Entry entry;
  auto fingerprint = fingerprint_file(copy.temp);
  if (!fingerprint) return fail(library_error_kind(fingerprint.error()));
  entry.fingerprint = std::move(*fingerprint);
  // The index must never point at a file that a crash could still lose:
  // the copy, its folder entry and the pending list that names it reach the
  // disk before the index does.
  auto synced = storage::sync_file(copy.temp);
  if (synced) synced = storage::sync_dir(storage::parent_dir(copy.temp));
  if (synced) synced = storage::sync_file(pending_path(data_dir));
  if (!synced) return fail(library_error_kind(synced.error()));
  const uint64_t next_before = index.nextId;
  entry.id = index.nextId == 0 ? 1 : index.nextId;
  index.nextId = entry.id + 1;
  entry.kind = kind;
  entry.title = title;
  entry.path = copy.path;
  entry.durationMs = durationMs;
  entry.peaks = peaks;
  for (float& p : entry.peaks)
    if (!std::isfinite(p)) p = 0.0f;
  entry.createdMs = now_ms();
  entry.cloned = cloned;
  index.entries.push_back(entry);
  if (auto saved = save_index(data_dir, index); !saved) return fail(saved.error());
  if (auto renamed = storage::rename_new(copy.temp, copy.path); !renamed) {
    // The entry names a file that could not be put in place: the index goes
    // back to what it was. Should that fail too, the next load settles the copy.
    index.entries.pop_back();
    index.nextId = next_before;
    if (!save_index(data_dir, index)) return err(library_error_kind(renamed.error()));
    return fail(library_error_kind(renamed.error()));
  }
  // As after the index's own rename: the entry is in place, so a failure to
  // sync the folder cannot be reported as a failed store.
  (void)storage::sync_dir(storage::parent_dir(copy.path));
  (void)write_pending(data_dir, earlier);
  remove_quietly(take_path);
  return summarize_entry(lib, entry);
}

}  // namespace larkostra::library
