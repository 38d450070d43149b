// The program itself, `larkostra mcp`, run by a test as a child process with its
// data in a scratch folder.
#pragma once

#include "runtime/child.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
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

// A music engine that starts on its request, leaves its process id and the
// value of TAKE_MARK in its environment (the program's) as the start of its
// raw output and then works on without another line: nothing it does ends
// it, only the end of the application can.
inline constexpr const char* kLingeringMusicEngine = R"(#!/bin/sh
read -r line
out=${line##*\"output\":\"}
out=${out%\"\}}
echo '{"event":"device","gpu":null}'
echo '{"event":"progress","value":0.5}'
echo "$$ $TAKE_MARK" > "$out"
exec /bin/sleep 1000
)";

// A catalog of one music pack, "tiny-music", whose one file is "model.onnx"
// of 4 bytes.
inline constexpr const char* kTinyMusicCatalog =
    R"({"packs":[{"id":"tiny-music","kind":"music","name":"Tiny music","author":"Tests",)"
    R"("released":"2026-01-01","licence":"MIT","restricted":false,"pageUrl":"","parameters":"1M",)"
    R"("precision":"fp32","languages":[],"recommendedMemory":1,"music":{"lm":"lm.gguf",)"
    R"("dit":"dit.gguf","steps":8,"guidance":false,"graphicsMemory":1},"sources":[],)"
    R"("files":[{"path":"model.onnx","size":4,"sha256":null}]}]})";

// The program in a folder of its own beside `engine` as its music engine; the
// shared libraries it loads are linked in.
inline std::filesystem::path program_beside(const std::filesystem::path& bin,
                                            const std::string& engine) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  const fs::path built = program_path();
  std::error_code ec;
  fs::create_hard_link(built, bin / "larkostra", ec);
  if (ec) fs::copy_file(built, bin / "larkostra");
  for (const auto& e : fs::directory_iterator(built.parent_path()))
    if (e.path().filename().string().find(".so") != std::string::npos)
      fs::create_symlink(e.path(), bin / e.path().filename());
  std::ofstream(bin / "larkostra-music") << engine;
  fs::permissions(bin / "larkostra-music", fs::perms::owner_all, fs::perm_options::add);
  return bin / "larkostra";
}

// Whether the program answers a ping: its start-up is over once it does.
inline asio::awaitable<bool> answers_ping(runtime::Child& program) {
  auto written = co_await program.write_all("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  if (!written) co_return false;
  auto reply = co_await program.read_line();
  co_return reply == std::optional<std::string>("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}");
}

}  // namespace larkostra::testing
