#pragma once
// Engine child processes: started with pipes on standard input and output and
// standard error on /dev/null, read and written asynchronously, and killed
// (SIGKILL) and reaped when their handle goes.
// <cstddef> before asio: asio's config reads libstdc++'s macros, and a file that
// saw asio first would pick another aligned_new/aligned_delete pair than the rest.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.h"

namespace larkostra::runtime {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  // Empty: the application's working folder.
  std::filesystem::path working_folder;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that still runs.
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input.
  asio::awaitable<Result<Unit, std::error_code>> write_all(std::string_view data);
  // Closes the child's standard input, so it sees the end of its input.
  void close_input();
  // The next line of standard output without its "\n"; a last line without one
  // counts too. Nothing at the end of output or on a read failure.
  asio::awaitable<std::optional<std::string>> read_line();

  // Whether the child has exited on its own (it is not reaped by this).
  bool exited() const;
  // SIGKILL, then wait for the child to end; failures are ignored.
  void kill_and_reap();
  // The same, with the wait on the blocking pool.
  asio::awaitable<void> kill_and_wait();

 private:
  friend Result<Child, std::error_code> spawn_child(const asio::any_io_executor&,
                                                    const SpawnOptions&);
  Child(pid_t pid, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out);
  void release();

  pid_t pid_ = -1;
  std::optional<asio::posix::stream_descriptor> in_;
  std::optional<asio::posix::stream_descriptor> out_;
  std::string pending_;  // read but not yet handed out
  bool out_ended_ = false;
};

// Starts `opts.program` (no search on PATH) with the application's environment.
// Or the system's error when it cannot be started.
Result<Child, std::error_code> spawn_child(const asio::any_io_executor& ex,
                                           const SpawnOptions& opts);

// Kills every child still alive; run on the way out of the process.
void kill_all_children();
// The same on the way out of the process; no child can be started afterwards
// (a job still running would otherwise leave one behind).
void kill_children_for_exit();

}  // namespace larkostra::runtime
