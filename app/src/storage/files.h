// Blocking file operations shared by the on-disk stores, each reporting the
// system error. Every operation first passes a fault seam, so tests can stop
// the process or fail the operation at any step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/result.h"

namespace larkostra::storage {

// A value, or the system error that kept it from being had.
template <class T>
using IoResult = Result<T, std::error_code>;

// Called before every operation below with its name and path. A non-zero
// answer is taken as the operation's errno; the hook may also end the process.
using FaultHook = int (*)(const char* op, const std::string& path);
void set_fault_hook(FaultHook hook);
// The hook's answer for one operation: ok, or the error it asks for.
IoResult<Unit> checkpoint(const char* op, const std::string& path);

std::error_code errno_code(int e);
std::error_code last_error();

// An open descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  // Closes it now, with the system's answer.
  std::error_code close();
};

// What a failed operation means to the user, whatever the area: every area
// turns a system error into its own code through this one reading.
enum class IoFailure : uint8_t {
  notFound,       // the file or folder does not exist
  noSpace,        // the device is full (ENOSPC)
  quotaExceeded,  // the user's quota on the device is used up (EDQUOT)
  other,
};
IoFailure io_failure(const std::error_code& ec);

IoResult<Unit> write_all(int fd, const void* data, size_t len);

// A path holding a NUL names no file: every operation below refuses it with
// EINVAL (the system would read it only up to the NUL).
bool valid_path(const std::string& path);

// What is read of a small settings file (preferences, settings, the save
// folder, the user's folder list): far more than any of them holds.
inline constexpr size_t kMaxSettingsFileBytes = size_t(1) << 20;

// Reads a whole regular file. Anything else at the path (a FIFO, a device, a
// folder) is refused without waiting (EINVAL, or EISDIR for a folder), and so
// is a file of more than `max_bytes` (EFBIG).
IoResult<std::string> read_file(const std::string& path, size_t max_bytes = SIZE_MAX - 1);
// The same, as text; none when the file cannot be read as above.
std::optional<std::string> read_file_text(const std::string& path, size_t max_bytes);
// Replaces `target` with `text`: creates the parent folders, writes a fresh
// `part` (whatever stood there removed first) and renames it over `target`,
// so readers see either the old or the new whole file. No forced flush: these
// files are small settings where the last save wins.
IoResult<Unit> replace_file(const std::filesystem::path& target, const std::filesystem::path& part,
                            std::string_view text);
// Writes a new file in place of whatever the name held (0666 before the
// umask): what stands there is removed first, and the file is created
// exclusively without following a link, so a link planted at the name is
// replaced, never written through.
IoResult<Unit> write_file(const std::string& path, const std::string& data);
// The same creation for a writer of its own: the new file's descriptor, open
// for writing (the caller closes it).
IoResult<int> create_fresh(const std::string& path);
// Forces a file's content to stable storage.
IoResult<Unit> sync_file(const std::string& path);
IoResult<Unit> sync_dir(const std::string& path);
IoResult<Unit> rename_file(const std::string& from, const std::string& to);
// A rename that never replaces: EEXIST when anything (a link too) stands at `to`.
IoResult<Unit> rename_new(const std::string& from, const std::string& to);
IoResult<Unit> remove_file(const std::string& path);
// Creates the folder with its parents (0777 before the umask); ENOTDIR when
// something other than a folder ends up at the path.
IoResult<Unit> create_dirs(const std::string& path);
// Creates a new empty file; EEXIST when the name is taken (by a link too).
IoResult<Unit> create_new_file(const std::string& path);
// Replaces the content of `to` with that of `from`.
IoResult<Unit> copy_file(const std::string& from, const std::string& to);
// Creates a new empty file with a unique hidden name in the folder of
// `target` (0666 before the umask), for building a file that a rename then
// puts in place. Answers its path.
IoResult<std::string> create_temp_beside(const std::string& target);
IoResult<Unit> set_mode(const std::string& path, unsigned mode);

std::string parent_dir(const std::string& path);
std::string join(const std::string& dir, const std::string& name);
// The last path component, empty when there is none ("/", "", "a/..").
std::string file_name(const std::string& path);
bool is_dir(const std::string& path);
// Whether the path names anything, following links; false also when the
// fault seam refuses ("stat").
bool exists(const std::string& path);
// Whether anything stands at the name itself, a dangling link included; the
// error when the system cannot say (the folder is not searchable, something
// on the way is no folder or a loop of links, the device fails).
IoResult<bool> name_exists(const std::string& path);
// The same, with errors other than "no such file" counted as something there.
bool name_taken(const std::string& path);
// Paths compared component by component, so a repeated or trailing separator
// and a "." after the first component make no difference ("/a//b/" is
// "/a/./b"); a leading "." is kept ("./a" is not "a"). No link is followed.
bool same_path(const std::string& a, const std::string& b);
// The components of a relative path, empty ones and "." left out.
std::vector<std::string> relative_components(const std::string& path);

// Names in a folder opened as `dir`, each reached without following a link at
// the name itself. `shown` is the name's full path, for the fault seam.

// The folder `components` below `dir`, opened one component at a time and
// never through a link: a link or a file where a folder should be is refused
// (ENOTDIR or ELOOP). Missing folders are created (0777 before the umask) when
// `create`, else ENOENT. Close-on-exec.
IoResult<Fd> open_folder_below(int dir, const std::vector<std::string>& components, bool create);
// Opens `name` as a file of the caller's own, with `flags` as for open(2)
// (O_RDONLY or O_WRONLY, with O_APPEND, O_CREAT, O_TRUNC), never through a
// link and never waiting: a FIFO there cannot hold the open. Only a regular
// file with no other name is the caller's: anything else at the name (a link,
// dangling or not, a FIFO, a socket, a device, a file that has a name
// elsewhere too) loses that name, and the file then counts as absent: ENOENT,
// or with O_CREAT a new empty file created exclusively (0666 before the
// umask). Nothing is truncated before it is known to be the caller's. A folder
// at the name is never removed (EISDIR).
IoResult<Fd> open_own_file_at(int dir, const std::string& name, int flags);
// The size of the regular file at `name`: ENOENT when nothing is there,
// EINVAL when something else is.
IoResult<std::uint64_t> file_size_at(int dir, const std::string& name);
// Removes the name (a link loses only itself).
IoResult<Unit> remove_file_at(int dir, const std::string& name, const std::string& shown);
// Renames `from` to `to` within the folder, replacing what `to` names.
IoResult<Unit> rename_file_at(int dir, const std::string& from, const std::string& to,
                              const std::string& shown_to);
// Makes `name` another name of the file at `from` (a link at `from` is
// linked itself, not followed).
IoResult<Unit> link_file_at(const std::string& from, int dir, const std::string& name,
                            const std::string& shown);

// An exclusive flock held until destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Opens (creating, never truncating) and locks, waiting for other holders.
  // Only a regular file at the name is a lock file: a link there (dangling or
  // not), a FIFO, a device or a folder is refused (ELOOP, ENXIO or EINVAL,
  // EISDIR), and nothing is created through a link.
  static IoResult<FileLock> acquire(const std::string& path);
  void release();

  // How a folder is locked. A `probed` exclusive lock outlasts the moment a
  // probe (`folder_locked`) holds its shared lock: only another exclusive
  // holder keeps it out.
  enum class Mode { shared, exclusive, probed };
  // Whether a link at the folder's own name leads to the folder locked
  // (`follow`: a folder the user chose may be reached through one) or is
  // refused with ELOOP (`refuse`: a folder that must be the application's own).
  enum class Links { follow, refuse };
  // Locks an existing folder without ever waiting for another holder: none
  // while a conflicting lock is held through another open file. A folder
  // deleted or replaced under the lock is not the folder at `path`: the lock
  // is taken again there, or ENOENT when nothing is left. The descriptor is
  // close-on-exec, so child programs never carry the lock.
  static IoResult<std::optional<FileLock>> try_lock_folder(const std::string& path, Mode mode,
                                                           Links links);
  // Locks the lock file `name` in the opened folder `dir` without waiting:
  // none while another open file holds it. Created when `create` (else
  // ENOENT when absent), under the rules of `acquire`; a file removed or
  // replaced meanwhile is locked again under its name.
  static IoResult<std::optional<FileLock>> try_lock_file_at(int dir, const std::string& name,
                                                            bool create);
  bool held() const { return fd_ >= 0; }
  // The descriptor the lock is held through (-1 when none): a locked
  // folder's, for reaching the names in it.
  int fd() const { return fd_; }
  // Whether another open file holds an exclusive lock on the folder; false
  // when it cannot be opened. The probe holds a shared lock for a moment.
  static bool folder_locked(const std::string& path, Links links);

 private:
  int fd_ = -1;
};

// Whether `fd` is the file that `path` names now (found in the opened folder
// `dir`, or AT_FDCWD), by device and inode; a link at the name itself leads
// to the file only when `links` follows them.
bool still_named(int fd, int dir, const std::string& path, FileLock::Links links);

}  // namespace larkostra::storage
