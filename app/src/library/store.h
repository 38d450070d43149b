// The recordings library: the index file in the data folder with its backup,
// part, damaged and lock companions, content fingerprints, finding a
// recording's file, summaries and titles. Everything here blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/files.h"
#include "util/code_names.h"
#include "util/result.h"

namespace larkostra::library {

enum class RecordingKind : uint8_t { voice = 0, music = 1, song = 2, mix = 3 };
const char* kind_name(RecordingKind kind);
bool parse_kind(const std::string& name, RecordingKind& out);

enum class LibraryError : uint8_t { missing = 0, mismatch = 1, diskFull = 2, storage = 3 };
inline constexpr auto kLibraryErrors =
    code_names(LibraryError::storage, "missing", "mismatch", "diskFull", "storage");
constexpr std::string_view error_name(LibraryError e) {
  return kLibraryErrors.name(e);
}
LibraryError library_error_kind(const std::error_code& ec);

template <class T>
using LibResult = Result<T, LibraryError>;

struct Fingerprint {
  uint64_t bytes = 0;
  std::string hash;
  bool operator==(const Fingerprint&) const = default;
};

struct Entry {
  uint64_t id = 0;
  RecordingKind kind = RecordingKind::voice;
  std::string title;
  std::string path;
  Fingerprint fingerprint;
  uint64_t durationMs = 0;
  std::vector<float> peaks;
  uint64_t createdMs = 0;
  bool cloned = false;
};

// The largest recording id: 2^53 - 1, the largest integer that the page's
// numbers hold exactly (above it, neighbouring ids read as one). "nextId"
// never goes past it; at it, no id is left to give and a store fails.
inline constexpr uint64_t kMaxRecordingId = (uint64_t(1) << 53) - 1;
constexpr bool page_holds_id(uint64_t id) {
  return id >= 1 && id <= kMaxRecordingId;
}

struct Index {
  uint64_t nextId = 0;
  std::vector<Entry> entries;
};

// The managed state: where the index lives and where recordings go.
struct Library {
  std::string data_dir;
  std::string default_save_dir;
  std::string legacy_dir;
};

struct RecordingSummary {
  uint64_t id = 0;
  RecordingKind kind = RecordingKind::voice;
  std::string title;
  uint64_t durationMs = 0;
  std::vector<float> peaks;
  uint64_t createdMs = 0;
  bool cloned = false;
  bool available = false;
};

struct SaveFolderStatus {
  std::string path;
  bool isDefault = true;
  bool available = true;
};

// File names inside the data folder.
std::string index_path(const std::string& data_dir);
std::string backup_path(const std::string& data_dir);
std::string part_path(const std::string& data_dir);
std::string damaged_path(const std::string& data_dir);
std::string lock_path(const std::string& data_dir);
std::string pending_path(const std::string& data_dir);
std::string saved_folder_path(const std::string& data_dir);

// The most that is read of "library.json" or "library.bak"; a larger file is
// taken as damaged. An entry takes about 2 KB, its 160 peaks most of it:
// 100,000 recordings make an index of 195 MiB and 1,000,000 one of 1.9 GiB
// (loaded in 9 s with 5.6 GiB at the peak; app_library_size_bench), so this
// holds some 2,000,000 recordings, far more than any library.
inline constexpr size_t kMaxIndexBytes = size_t(4) << 30;

LibResult<storage::FileLock> lock_library(const std::string& data_dir);
// Loading gives fresh ids to entries that repeat an earlier id or hold one
// the page cannot (saved at once), and settles the copies that a store
// stopped part way left behind (see StagedCopy): each one whose entry the
// index holds is put in place, and every other one is removed.
LibResult<Index> load_index(const std::string& data_dir);
LibResult<Unit> save_index(const std::string& data_dir, const Index& index);

// Index text; none when a string is not valid UTF-8. Non-finite peaks are written as 0.
std::optional<std::string> index_to_json(const Index& index);
std::optional<Index> index_from_json(const std::string& text);
// The same, parsing in place: `text` is changed.
std::optional<Index> index_from_json_in_place(std::string& text);

storage::IoResult<Fingerprint> fingerprint_file(const std::string& path);
bool file_matches_fingerprint(const Fingerprint& fp, const std::string& path);

// The last component of the entry's path; empty when the path names no file
// (no last component, or a relative path).
std::string entry_file_name(const Entry& entry);
std::optional<std::string> resolve_entry_file(const Library& lib, const Entry& entry);
std::optional<std::string> read_saved_folder(const std::string& data_dir);
// The folder that the text of "save-folder.json" names; none when it names none.
std::optional<std::string> saved_folder_from_json(std::string_view text);
// The folder in force: the stored one, unless none is stored or it is, or
// lies inside, a folder the application deletes in; then the default one.
SaveFolderStatus current_save_folder(const Library& lib);

// The folders the application deletes in on its own: the cache folder and
// its takes folder, the clone store's folder, the models folder that the data
// folder's "settings.json" names, and the folders of the packs in it that
// exist now (each pack's folder and the folders of its files).
std::vector<std::string> deleting_folders(const std::string& data_dir);
// Whether `folder` is one of them or lies inside one, compared as resolved
// paths and by device and inode, so that a link or a bind mount to one of
// them is seen: a save folder there would lose its recordings. One that holds
// them (the data folder, the home folder) loses nothing.
bool inside_deleting_folder(const std::string& data_dir, const std::string& folder);

// The folder where recordings are kept that the opened folder `dir` is,
// holds or lies inside, compared by device and inode: the stored save folder
// (whether in force or not, it holds what was saved there), the default one
// and the legacy folder. None when it meets none of them.
std::optional<std::string> recordings_folder_met(const Library& lib, int dir);

// The recording's file and title.
LibResult<std::pair<std::string, std::string>> find_entry(const Library& lib, uint64_t id);
RecordingSummary summarize_entry(const Library& lib, const Entry& entry);
LibResult<std::vector<RecordingSummary>> list_entries_job(const Library& lib);

std::optional<std::string> title_from_text(const std::string& text);

std::string summary_json(const RecordingSummary& s);
std::string summaries_json(const std::vector<RecordingSummary>& list);
std::string save_folder_status_json(const SaveFolderStatus& s);

// Storing a take. The copy is built under a temporary name beside the name it
// will have, the index is saved with its entry, and only then is the copy
// renamed into place; "library.pending" names the copy meanwhile, so that the
// next load can finish or remove what a stopped store left.
struct StagedCopy {
  std::string temp;  // the copy as built
  std::string path;  // the free name it takes once its entry is saved
};
// The pending copies as "library.pending" lists them; none when it is absent
// or unreadable. The caller holds the lock.
std::vector<StagedCopy> read_pending(const std::string& data_dir);
// Replaces the list (removes the file when the list is empty).
storage::IoResult<Unit> write_pending(const std::string& data_dir,
                                      const std::vector<StagedCopy>& list);
// Loading as load_index does; `left` gets the pending copies that could not
// be settled yet (their folder is not there, or an operation failed).
LibResult<Index> load_index_settling(const std::string& data_dir, std::vector<StagedCopy>& left);

LibResult<RecordingSummary> store_take(const std::string& take_path, const std::string& title_text,
                                       RecordingKind kind, bool cloned, uint64_t durationMs,
                                       const std::vector<float>& peaks, const Library& lib);
// Copies the take into the folder under the temporary name of the first free
// numbered name for the title. `announce` is told both names before the
// temporary file is created; its error fails the copy. Answers the copy's names.
storage::IoResult<StagedCopy> copy_into_folder(
    const std::string& folder, const std::string& take_path, const std::string& title,
    const std::function<storage::IoResult<Unit>(const StagedCopy&)>& announce);
// The temporary name a copy is built under, beside its final name.
std::string staged_name(const std::string& path);
// The file base name a title gets in the save folder.
std::string copy_base_name(const std::string& title);
// The 80-byte comment chunk marking cloned speech.
storage::IoResult<Unit> append_clone_comment(const std::string& take_path);

uint64_t now_ms();

}  // namespace larkostra::library
