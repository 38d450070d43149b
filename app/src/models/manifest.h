// The built-in catalog of model packs ("models.json", compiled into the
// program). Read once, immutable afterwards, shared by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace larkostra {

enum class PackKind : std::uint8_t { voice = 0, music = 1 };

struct VoiceModel {
  std::string family;  // speech engine family
  std::string file;    // model file the family loads; "" for fixed file names
};

struct MusicModel {
  std::string lm;
  std::string dit;
  std::uint32_t steps = 0;
  bool guidance = false;
  std::uint64_t graphics_memory = 0;
};

// A size or digest the catalog does not know yet is none. A file without both
// can be neither verified nor recognised as complete.
struct ModelFile {
  std::string path;  // relative to the pack folder, "/"-separated
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // lowercase hexadecimal
};

struct Pack {
  std::string id;
  PackKind kind = PackKind::voice;
  std::string name;
  std::string author;
  std::string released;
  std::string licence;
  bool restricted = false;
  std::string page_url;
  std::string parameters;
  std::string precision;
  std::vector<std::string> languages;
  std::uint64_t recommended_memory = 0;
  std::optional<VoiceModel> voice;
  std::optional<MusicModel> music;
  std::vector<std::string>
      sources;                   // base links; a file's address is a source followed by its path
  std::vector<ModelFile> files;  // in download order
};

struct Manifest {
  std::vector<Pack> packs;
};

// Reads catalog text; a description of the rule it breaks otherwise (missing
// or repeated key, wrong type or range, trailing text).
Result<Manifest, std::string> read_manifest(std::string_view text);

// The embedded catalog text.
std::string_view models_json_text();

// Every pack in catalog order. The first call reads the embedded catalog (or the
// one use_catalog_file installed); an invalid embedded one is a build defect and
// ends the process.
const std::vector<Pack>& catalog();

// The environment variable that names a catalog file to use instead of the
// embedded one (for tests, and for filling in the catalog).
inline constexpr const char* kCatalogEnv = "LARKOSTRA_CATALOG";

// Reads `path` under the same rules as the embedded catalog and makes it the one
// catalog() answers. Must run before the first catalog() call. Fails with
// "<path>: <rule>" when the file cannot be read or breaks a rule.
Result<Unit, std::string> use_catalog_file(const std::string& path);

// Exact, case-sensitive lookup by id.
const Pack* find_pack(std::string_view id);

std::string_view pack_kind_name(PackKind kind);

// A file's catalog size, 0 while unknown.
std::uint64_t catalog_size(const ModelFile& file);

// Sum of the known catalog sizes of a pack's files.
std::uint64_t pack_total_bytes(const Pack& pack);

// Whether a computed digest (64 lowercase hex digits) is the file's catalog
// digest, byte for byte. A file whose digest is unknown matches nothing, so
// nothing unverified is ever installed.
bool digest_matches(const ModelFile& file, std::string_view hex);

}  // namespace larkostra
