#include "runtime/child.h"

#include "runtime/blocking.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

extern char** environ;

namespace larkostra::runtime {

namespace {

// Pids of children not yet reaped. A pid leaves only under the lock and just as it
// is reaped, so kill_all_children never signals a recycled pid.
std::mutex live_mu;
std::set<pid_t> live;
// Set on the way out: a child started after the last kill would outlive us.
bool closing = false;

void reap(pid_t pid) {
  siginfo_t info{};
  // Wait without reaping first, then reap under the lock.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(live_mu);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  live.erase(pid);
}

void kill_live(pid_t pid) {
  std::lock_guard lk(live_mu);
  if (live.count(pid)) ::kill(pid, SIGKILL);
}

// A close-on-exec pipe whose ends are above the standard descriptors, so the
// child's dup2 onto 0 and 1 always makes a fresh (inheritable) descriptor.
bool make_pipe(int fds[2], std::error_code& ec) {
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      ec = std::error_code(errno, std::generic_category());
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

}  // namespace

Result<Child, std::error_code> spawn_child(const asio::any_io_executor& ex,
                                           const SpawnOptions& opts) {
  std::error_code ec;
  int in[2], out[2];
  if (!make_pipe(in, ec)) return err(ec);
  if (!make_pipe(out, ec)) {
    close(in[0]);
    close(in[1]);
    return err(ec);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string folder = opts.working_folder.string();
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
  // The application ignores SIGPIPE; its children get the default back.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = opts.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = opts.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    std::lock_guard lk(live_mu);
    rc = closing ? ECANCELED : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    if (rc == 0) live.insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return err(std::error_code(rc, std::generic_category()));
  }
  return Child(pid, asio::posix::stream_descriptor(ex, in[1]),
               asio::posix::stream_descriptor(ex, out[0]));
}

void kill_all_children() {
  std::lock_guard lk(live_mu);
  for (pid_t pid : live) ::kill(pid, SIGKILL);
}

void kill_children_for_exit() {
  std::lock_guard lk(live_mu);
  closing = true;
  for (pid_t pid : live) ::kill(pid, SIGKILL);
}

Child::Child(pid_t pid, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      pending_(std::move(o.pending_)),
      out_ended_(o.out_ended_) {
  o.in_.reset();
  o.out_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    o.in_.reset();
    o.out_.reset();
    pending_ = std::move(o.pending_);
    out_ended_ = o.out_ended_;
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  in_.reset();
  out_.reset();
  kill_and_reap();
}

asio::awaitable<Result<Unit, std::error_code>> Child::write_all(std::string_view data) {
  if (!in_) co_return err(std::make_error_code(std::errc::broken_pipe));
  auto [ec, n] = co_await asio::async_write(*in_, asio::buffer(data.data(), data.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return err(ec);
  co_return ok();
}

void Child::close_input() {
  in_.reset();
}

asio::awaitable<std::optional<std::string>> Child::read_line() {
  if (out_ && !out_ended_) {
    auto [ec, n] =
        co_await asio::async_read_until(*out_, asio::dynamic_buffer(pending_), '\n',
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::string line = pending_.substr(0, n - 1);
      pending_.erase(0, n);
      co_return line;
    }
    if (ec == std::errc::operation_canceled) throw std::system_error(ec);
    out_ended_ = true;
  }
  if (pending_.empty()) co_return std::nullopt;
  co_return std::exchange(pending_, {});
}

bool Child::exited() const {
  if (pid_ < 0) return true;
  siginfo_t info{};
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void Child::kill_and_reap() {
  pid_t pid = std::exchange(pid_, -1);
  if (pid < 0) return;
  kill_live(pid);
  reap(pid);
}

asio::awaitable<void> Child::kill_and_wait() {
  pid_t pid = std::exchange(pid_, -1);
  if (pid < 0) co_return;
  kill_live(pid);
  co_await run_blocking([pid] { reap(pid); });
}

}  // namespace larkostra::runtime
