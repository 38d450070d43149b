#include "storage/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <string_view>
#include <thread>
#include <vector>

namespace larkostra::storage {

namespace {

std::atomic<FaultHook> g_hook{nullptr};

// A path is handed to the system as a C string, which would end at a NUL:
// "a\0b" would name "a". Such a text names no file at all.
std::error_code check_path(const std::string& path) {
  return path.find('\0') == std::string::npos ? std::error_code{} : errno_code(EINVAL);
}

std::error_code open_fd(const std::string& path, int flags, Fd& out, mode_t mode = 0666) {
  if (auto ec = check_path(path)) return ec;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  out.fd = fd;
  return {};
}

std::error_code fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Ok when `ec` holds no error.
IoResult<Unit> io_result(std::error_code ec) {
  if (ec) return err(ec);
  return ok();
}

}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

std::error_code Fd::close() {
  int f = fd;
  fd = -1;
  if (f >= 0 && ::close(f) != 0) return last_error();
  return {};
}

void set_fault_hook(FaultHook hook) {
  g_hook.store(hook);
}

bool valid_path(const std::string& path) {
  return !check_path(path);
}

IoResult<Unit> checkpoint(const char* op, const std::string& path) {
  FaultHook hook = g_hook.load();
  if (!hook) return ok();
  int e = hook(op, path);
  if (e) return err(errno_code(e));
  return ok();
}

std::error_code errno_code(int e) {
  return {e, std::generic_category()};
}
std::error_code last_error() {
  return errno_code(errno);
}

IoFailure io_failure(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return IoFailure::notFound;
  if (ec == std::errc::no_space_on_device) return IoFailure::noSpace;
  // No portable condition names EDQUOT, so the system's own numbering is read.
  const bool os_error =
      ec.category() == std::generic_category() || ec.category() == std::system_category();
  if (os_error && ec.value() == EDQUOT) return IoFailure::quotaExceeded;
  return IoFailure::other;
}

IoResult<Unit> write_all(int fd, const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    p += w;
    len -= size_t(w);
  }
  return ok();
}

namespace {
std::error_code read_into(const std::string& path, std::string& out, size_t max_bytes) {
  if (auto r = checkpoint("read", path); !r) return r.error();
  Fd f;
  // Non-blocking, so that a FIFO at the path cannot hold the open; only a
  // regular file is read (not a FIFO, a device such as /dev/zero, a folder).
  if (auto ec = open_fd(path, O_RDONLY | O_NONBLOCK, f)) return ec;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
  if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
  const size_t size = st.st_size > 0 ? size_t(st.st_size) : 0;
  if (size > max_bytes) return errno_code(EFBIG);
  // Read straight into the string, sized from the open file; a file that
  // grows meanwhile is read to its end all the same, up to the limit.
  // A little room past the end lets a parser pad the text without a copy.
  out.reserve(size + 16);
  out.resize(size + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) {
        out.clear();
        return errno_code(EFBIG);
      }
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t r = ::read(f.fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return last_error();
    }
    if (r == 0) break;
    got += size_t(r);
  }
  if (got > max_bytes) {
    out.clear();
    return errno_code(EFBIG);
  }
  out.resize(got);
  return {};
}
}  // namespace

IoResult<std::string> read_file(const std::string& path, size_t max_bytes) {
  std::string out;
  if (auto ec = read_into(path, out, max_bytes)) return err(ec);
  return out;
}

namespace {

// A file of our own, never one that something planted at the name points
// at: what stands there goes, and the new file is created afresh.
std::error_code open_fresh(const std::string& path, Fd& out) {
  if (auto ec = check_path(path)) return ec;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, out);
}

}  // namespace

IoResult<Unit> write_file(const std::string& path, const std::string& data) {
  if (auto r = checkpoint("write", path); !r) return r;
  Fd f;
  if (auto ec = open_fresh(path, f)) return err(ec);
  if (auto r = write_all(f.fd, data.data(), data.size()); !r) return r;
  return io_result(f.close());
}

IoResult<int> create_fresh(const std::string& path) {
  Fd f;
  if (auto ec = open_fresh(path, f)) return err(ec);
  const int fd = f.fd;
  f.fd = -1;
  return fd;
}

IoResult<Unit> sync_file(const std::string& path) {
  if (auto r = checkpoint("sync", path); !r) return r;
  Fd f;
  if (auto ec = open_fd(path, O_WRONLY | O_NOFOLLOW, f)) return err(ec);
  if (auto ec = fsync_fd(f.fd)) return err(ec);
  return io_result(f.close());
}

IoResult<Unit> sync_dir(const std::string& path) {
  if (auto r = checkpoint("syncdir", path); !r) return r;
  Fd f;
  if (auto ec = open_fd(path, O_RDONLY | O_DIRECTORY, f)) return err(ec);
  if (auto ec = fsync_fd(f.fd)) return err(ec);
  return io_result(f.close());
}

IoResult<Unit> rename_file(const std::string& from, const std::string& to) {
  if (auto r = checkpoint("rename", to); !r) return r;
  if (auto ec = check_path(from)) return err(ec);
  if (auto ec = check_path(to)) return err(ec);
  if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
  return ok();
}

IoResult<Unit> rename_new(const std::string& from, const std::string& to) {
  if (auto r = checkpoint("rename", to); !r) return r;
  if (auto ec = check_path(from)) return err(ec);
  if (auto ec = check_path(to)) return err(ec);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  // A file system without the flag: look, then rename (not atomic, but the
  // library's own writers are excluded by its lock).
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return err(last_error());
  if (name_taken(to)) return err(errno_code(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
  return ok();
}

IoResult<Unit> remove_file(const std::string& path) {
  if (auto r = checkpoint("remove", path); !r) return r;
  if (auto ec = check_path(path)) return err(ec);
  if (::unlink(path.c_str()) != 0) return err(last_error());
  return ok();
}

IoResult<Unit> create_dirs(const std::string& path) {
  if (auto r = checkpoint("mkdir", path); !r) return r;
  if (path.empty()) return err(errno_code(ENOENT));
  if (auto ec = check_path(path)) return err(ec);
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return err(last_error());
  }
  if (!is_dir(path)) return err(errno_code(ENOTDIR));
  return ok();
}

IoResult<Unit> create_new_file(const std::string& path) {
  if (auto r = checkpoint("create", path); !r) return r;
  Fd f;
  if (auto ec = open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, f)) return err(ec);
  return io_result(f.close());
}

IoResult<Unit> copy_file(const std::string& from, const std::string& to) {
  if (auto r = checkpoint("copy", to); !r) return r;
  Fd in, out;
  if (auto ec = open_fd(from, O_RDONLY | O_NONBLOCK, in)) return err(ec);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return err(last_error());
  if (!S_ISREG(st.st_mode)) return err(errno_code(EINVAL));
  if (auto ec = open_fd(to, O_WRONLY | O_CREAT | O_TRUNC, out)) return err(ec);
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (r == 0) break;
    if (auto written = write_all(out.fd, buf, size_t(r)); !written) return written;
  }
  return io_result(out.close());
}

IoResult<std::string> create_temp_beside(const std::string& target) {
  const std::string dir = parent_dir(target);
  std::string name = file_name(target);
  if (name.empty()) name = "file";
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, "." + name + "." + std::to_string(::getpid()) + "-" +
                                     std::to_string(counter.fetch_add(1)) + ".part");
    auto created = create_new_file(path);
    if (created) return path;
    if (created.error() != std::errc::file_exists) return err(created.error());
  }
  return err(errno_code(EEXIST));
}

IoResult<Unit> set_mode(const std::string& path, unsigned mode) {
  if (auto r = checkpoint("chmod", path); !r) return r;
  if (auto ec = check_path(path)) return err(ec);
  if (::chmod(path.c_str(), mode_t(mode)) != 0) return err(last_error());
  return ok();
}

namespace {
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view c = p.substr(pos, next - pos);
    // A leading "." is kept, as in "./a"; later ones say nothing.
    if (!c.empty() && (c != "." || (out.empty() && pos == 0))) out.push_back(c);
    pos = next + 1;
  }
  return out;
}
}  // namespace

bool same_path(const std::string& a, const std::string& b) {
  return components(a) == components(b);
}

std::vector<std::string> relative_components(const std::string& path) {
  std::vector<std::string> out;
  for (std::string_view c : components(path))
    if (c != "/" && c != ".") out.emplace_back(c);
  return out;
}

namespace {

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int open_folder_at(int dir, const std::string& name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
}

// A regular file with no other name: one the caller may write without
// reaching anything outside its folder.
bool own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

IoResult<Fd> open_folder_below(int dir, const std::vector<std::string>& components, bool create) {
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return err(last_error());
  for (const std::string& c : components) {
    if (auto ec = check_path(c)) return err(ec);
    Fd next(open_folder_at(cur.fd, c));
    if (next.fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.fd, c.c_str(), 0777) != 0 && errno != EEXIST) return err(last_error());
      next = Fd(open_folder_at(cur.fd, c));
    }
    if (next.fd < 0) return err(last_error());
    cur = std::move(next);
  }
  return cur;
}

IoResult<Fd> open_own_file_at(int dir, const std::string& name, int flags) {
  if (auto ec = check_path(name)) return err(ec);
  const bool create = flags & O_CREAT;
  const bool truncate = flags & O_TRUNC;
  const int open_flags = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK;
  // The bound only keeps a name replaced over and over from holding the caller.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    Fd f(open_at(dir, name, open_flags));
    struct stat st {};
    if (f.fd >= 0) {
      if (::fstat(f.fd, &st) != 0) return err(last_error());
      if (own_file(st)) {
        if (truncate && ::ftruncate(f.fd, 0) != 0) return err(last_error());
        return f;
      }
    } else {
      const std::error_code opened = last_error();
      if (opened == std::errc::no_such_file_or_directory) {
        if (!create) return err(opened);
        Fd made(open_at(dir, name, open_flags | O_CREAT | O_EXCL, 0666));
        if (made.fd >= 0) return made;
        if (errno != EEXIST) return err(last_error());
        continue;  // something came in its place: looked at again
      }
      // A link (ELOOP), a FIFO or socket that cannot be opened so (ENXIO), a
      // folder opened for writing (EISDIR): what is it?
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return err(last_error());
      }
      if (own_file(st)) return err(opened);  // the caller's own, refused by the system
    }
    if (S_ISDIR(st.st_mode)) return err(errno_code(EISDIR));
    f.close();
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return err(last_error());
  }
  return err(errno_code(EEXIST));
}

IoResult<std::uint64_t> file_size_at(int dir, const std::string& name) {
  if (auto ec = check_path(name)) return err(ec);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(last_error());
  if (!S_ISREG(st.st_mode)) return err(errno_code(EINVAL));
  return std::uint64_t(st.st_size);
}

IoResult<Unit> remove_file_at(int dir, const std::string& name, const std::string& shown) {
  if (auto r = checkpoint("remove", shown); !r) return r;
  if (auto ec = check_path(name)) return err(ec);
  if (::unlinkat(dir, name.c_str(), 0) != 0) return err(last_error());
  return ok();
}

IoResult<Unit> rename_file_at(int dir, const std::string& from, const std::string& to,
                              const std::string& shown_to) {
  if (auto r = checkpoint("rename", shown_to); !r) return r;
  if (auto ec = check_path(from)) return err(ec);
  if (auto ec = check_path(to)) return err(ec);
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return err(last_error());
  return ok();
}

IoResult<Unit> link_file_at(const std::string& from, int dir, const std::string& name,
                            const std::string& shown) {
  if (auto r = checkpoint("link", shown); !r) return r;
  if (auto ec = check_path(from)) return err(ec);
  if (auto ec = check_path(name)) return err(ec);
  if (::linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), 0) != 0) return err(last_error());
  return ok();
}

std::string parent_dir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (!name.empty() && name[0] == '/') return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string file_name(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
  start = (start == std::string::npos || end == 0) ? 0 : start + 1;
  if (end == 0) return {};
  std::string name = path.substr(start, end - start);
  if (name == "." || name == "..") return {};
  return name;
}

bool is_dir(const std::string& path) {
  if (check_path(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  if (!checkpoint("stat", path) || check_path(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

IoResult<bool> name_exists(const std::string& path) {
  if (auto ec = check_path(path)) return err(ec);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return err(last_error());
}

bool name_taken(const std::string& path) {
  auto there = name_exists(path);
  return !there || *there;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// What a lock is held on.
enum class LockTarget {
  file,        // a lock file, created when absent
  file_found,  // a lock file that must exist already
  folder,      // a folder, reached through a link at its name too
  own_folder,  // a folder, never through a link at its name
};

// Every lock opens what it is held on here. A lock file is never opened or
// created through a link at its name (ELOOP, as for a link in the place of a
// folder of the application's own), and only a regular file is one:
// a FIFO, a device or a folder there is refused without waiting for it
// (ENXIO or EINVAL for a FIFO, EISDIR for a folder). The descriptor is
// close-on-exec, so child programs never carry the lock.
// `dir` is the folder a relative `path` is found in (AT_FDCWD: the working one).
std::error_code open_lock_target(int dir, const std::string& path, LockTarget target, Fd& out) {
  int flags = O_NONBLOCK | O_CLOEXEC;
  switch (target) {
    case LockTarget::file:
      flags |= O_WRONLY | O_CREAT | O_NOFOLLOW;
      break;
    case LockTarget::file_found:
      flags |= O_WRONLY | O_NOFOLLOW;
      break;
    case LockTarget::folder:
      flags |= O_RDONLY | O_DIRECTORY;
      break;
    case LockTarget::own_folder:
      flags |= O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
      break;
  }
  if (auto ec = check_path(path)) return ec;
  int fd;
  do {
    fd = ::openat(dir, path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code ec = last_error();
    // A link refused in a folder's place reads as "not a folder" (ENOTDIR):
    // it is told apart from a file there.
    struct stat st {};
    if (target == LockTarget::own_folder && ec == std::errc::not_a_directory &&
        ::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return errno_code(ELOOP);
    return ec;
  }
  out.fd = fd;
  if (target != LockTarget::file && target != LockTarget::file_found) return {};
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
  if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
  return {};
}

LockTarget folder_target(FileLock::Links links) {
  return links == FileLock::Links::follow ? LockTarget::folder : LockTarget::own_folder;
}

}  // namespace

IoResult<FileLock> FileLock::acquire(const std::string& path) {
  if (auto r = checkpoint("lock", path); !r) return err(r.error());
  Fd f;
  if (auto ec = open_lock_target(AT_FDCWD, path, LockTarget::file, f)) return err(ec);
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return err(last_error());
  }
  FileLock out;
  out.fd_ = f.fd;
  f.fd = -1;
  return out;
}

bool still_named(int fd, int dir, const std::string& path, FileLock::Links links) {
  if (check_path(path)) return false;
  struct stat held {};
  struct stat named {};
  const int flags = links == FileLock::Links::follow ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, path.c_str(), &named, flags) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

namespace {

// flock without waiting: true when taken, false when another holder conflicts.
IoResult<bool> flock_now(int fd, int op) {
  while (::flock(fd, op | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return err(last_error());
  }
  return true;
}

}  // namespace

IoResult<std::optional<FileLock>> FileLock::try_lock_folder(const std::string& path, Mode mode,
                                                            Links links) {
  // Probes hold their shared lock for two system calls; a few rounds always
  // see past them. The bound only keeps a folder replaced over and over from
  // holding the caller: what is left counts as busy.
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    if (auto r = checkpoint("lock", path); !r) return err(r.error());
    Fd f;
    if (auto ec = open_lock_target(AT_FDCWD, path, folder_target(links), f)) return err(ec);
    auto taken = flock_now(f.fd, mode == Mode::shared ? LOCK_SH : LOCK_EX);
    if (!taken) return err(taken.error());
    if (!*taken) {
      if (mode != Mode::probed) return std::optional<FileLock>();
      auto shared = flock_now(f.fd, LOCK_SH);
      if (!shared) return err(shared.error());
      if (!*shared) return std::optional<FileLock>();  // an exclusive holder
      ::flock(f.fd, LOCK_UN);
      std::this_thread::yield();
      continue;
    }
    if (!still_named(f.fd, AT_FDCWD, path, links)) continue;
    FileLock out;
    out.fd_ = f.fd;
    f.fd = -1;
    return std::optional<FileLock>(std::move(out));
  }
  return std::optional<FileLock>();
}

IoResult<std::optional<FileLock>> FileLock::try_lock_file_at(int dir, const std::string& name,
                                                             bool create) {
  // The bound only keeps a name replaced over and over from holding the caller.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    if (auto r = checkpoint("lock", name); !r) return err(r.error());
    Fd f;
    if (auto ec =
            open_lock_target(dir, name, create ? LockTarget::file : LockTarget::file_found, f))
      return err(ec);
    auto taken = flock_now(f.fd, LOCK_EX);
    if (!taken) return err(taken.error());
    if (!*taken) return std::optional<FileLock>();
    // A lock file removed or replaced while it was being locked (its ended
    // holder's clean-up) is locked again under its name.
    if (!still_named(f.fd, dir, name, FileLock::Links::refuse)) continue;
    FileLock out;
    out.fd_ = f.fd;
    f.fd = -1;
    return std::optional<FileLock>(std::move(out));
  }
  return std::optional<FileLock>();
}

bool FileLock::folder_locked(const std::string& path, Links links) {
  Fd f;
  if (open_lock_target(AT_FDCWD, path, folder_target(links), f)) return false;
  auto shared = flock_now(f.fd, LOCK_SH);
  return shared && !*shared;
}

std::optional<std::string> read_file_text(const std::string& path, size_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

IoResult<Unit> replace_file(const std::filesystem::path& target, const std::filesystem::path& part,
                            std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return err(ec);
  }
  if (auto r = write_file(part.string(), std::string(text)); !r) return r;
  return rename_file(part.string(), target.string());
}

}  // namespace larkostra::storage
