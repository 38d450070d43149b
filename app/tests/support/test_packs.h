// A catalog of small test packs with real sizes and digests, served by a local
// range server and installed as the process's catalog before any test runs.
//
//   alpha  (voice) LICENSE (shared with beta), data/model.onnx
//   beta   (voice) LICENSE (shared with alpha), voices.bin
//   gamma  (music) big.gguf, large enough to pause in mid-transfer
//   delta  (music) tiny.bin, first source missing (404), second one serving
//   bad    (voice) x.bin, whose catalog digest belongs to other content
//   hollow (voice) empty.txt (no bytes at all), words.txt
#pragma once

#include "files.h"
#include "models/download.h"
#include "models/manifest.h"
#include "range_server.h"
#include "temp_dir.h"

#include "json/read.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkostra::testing {

inline std::string pattern(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

inline std::string sha256_hex(const std::string& data) {
  Sha256 s;
  s.update(data.data(), data.size());
  return s.finish_hex();
}

struct TestPacks {
  RangeServer server;
  TempDir dir;
  // Content by "<pack id>/<file path>".
  std::map<std::string, std::string> content;

  const std::string& file(const std::string& id, const std::string& path) const {
    return content.at(id + "/" + path);
  }

  TestPacks() {
    // The downloads talk to the loopback server directly.
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    ::setenv("no_proxy", "127.0.0.1", 1);
    const std::string licence = pattern(1, 1000);
    struct Def {
      std::string id, kind;
      std::vector<std::pair<std::string, std::string>> files;
      std::vector<std::string> sources;
      std::map<std::string, std::string> digest_override;
    };
    std::string b = server.base();
    std::vector<Def> defs = {
        {"alpha",
         "voice",
         {{"LICENSE", licence}, {"data/model.onnx", pattern(2, 300000)}},
         {b + "/alpha/"},
         {}},
        {"beta",
         "voice",
         {{"LICENSE", licence}, {"voices.bin", pattern(3, 100000)}},
         {b + "/beta/"},
         {}},
        {"gamma", "music", {{"big.gguf", pattern(4, 4 << 20)}}, {b + "/gamma/"}, {}},
        {"delta", "music", {{"tiny.bin", pattern(5, 5000)}}, {b + "/missing/", b + "/delta/"}, {}},
        {"bad",
         "voice",
         {{"x.bin", pattern(6, 20000)}},
         {b + "/bad/"},
         {{"x.bin", sha256_hex(pattern(7, 20000))}}},
        {"hollow", "voice", {{"empty.txt", ""}, {"words.txt", "some words"}}, {b + "/hollow/"}, {}},
    };
    nlohmann::json packs = nlohmann::json::array();
    for (const Def& d : defs) {
      nlohmann::json files = nlohmann::json::array();
      for (const auto& [path, data] : d.files) {
        content[d.id + "/" + path] = data;
        server.serve("/" + d.id + "/" + path, data);
        auto o = d.digest_override.find(path);
        files.push_back({{"path", path},
                         {"size", data.size()},
                         {"sha256", o == d.digest_override.end() ? sha256_hex(data) : o->second}});
      }
      nlohmann::json p = {{"id", d.id},
                          {"kind", d.kind},
                          {"name", d.id},
                          {"author", "Test"},
                          {"released", "2026-01-01"},
                          {"licence", "MIT"},
                          {"restricted", false},
                          {"pageUrl", ""},
                          {"parameters", "1M"},
                          {"precision", "32-bit"},
                          {"languages", nlohmann::json::array()},
                          {"recommendedMemory", 1},
                          {"sources", d.sources},
                          {"files", files}};
      if (d.kind == "voice")
        p["voice"] = {{"family", "kokoro"}, {"file", ""}};
      else
        p["music"] = {{"lm", "lm.gguf"},
                      {"dit", "dit.gguf"},
                      {"steps", 8},
                      {"guidance", false},
                      {"graphicsMemory", 1}};
      packs.push_back(p);
    }
    auto file = dir / "models.json";
    write_text(file, nlohmann::json{{"packs", packs}}.dump(2));
    if (auto used = use_catalog_file(file.string()); !used) throw std::runtime_error(used.error());
  }
};

// The one set of test packs of this process; installs its catalog on first use,
// which must come before anything reads the catalog.
inline TestPacks& test_packs() {
  static auto* packs = new TestPacks();
  return *packs;
}

}  // namespace larkostra::testing
