// The program itself, `larkostra mcp`, run by a test as a child process with its
// data in a scratch folder.
#pragma once

#include "runtime/child.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkostra::testing {

inline std::filesystem::path program_path() {
  return std::filesystem::path(LARKOSTRA_BIN_DIR) / "larkostra";
}

// `exe mcp` with its data folder and home under `root` ("xdg", "home") and the
// further environment settings `extra` ("NAME=value").
inline runtime::SpawnOptions mcp_program(const std::filesystem::path& exe,
                                         const std::filesystem::path& root,
                                         const std::vector<std::string>& extra = {}) {
  runtime::SpawnOptions o{
      "/usr/bin/env",
      {"XDG_DATA_HOME=" + (root / "xdg").string(), "HOME=" + (root / "home").string()},
      {}};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back(exe.string());
  o.args.push_back("mcp");
  return o;
}

// The takes folder of a program started with `mcp_program(…, root)`.
inline std::filesystem::path program_takes(const std::filesystem::path& root) {
  return root / "xdg" / "com.larkostra.app" / "cache" / "takes";
}

// Whether the program answers a ping: its start-up is over once it does.
inline asio::awaitable<bool> answers_ping(runtime::Child& program) {
  auto written = co_await program.write_all("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  if (!written) co_return false;
  auto reply = co_await program.read_line();
  co_return reply == std::optional<std::string>("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}");
}

}  // namespace larkostra::testing
