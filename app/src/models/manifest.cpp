/*
 * Turns catalog text into Pack records, keeps one catalog for the whole process and answers
 * lookups in it. The text passes through read_manifest, read_pack and read_file_entry, which share
 * a single error string: the first failure fills it, and the remaining reads then do nothing. The
 * names that later become folder and file names are checked while they are read, so a Pack from
 * here has passed those checks. catalog() loads once, from the override or the embedded text, so
 * use_catalog_file has to run before it. The lookups hand out pointers and references into that
 * one vector.
 */
#include "models/manifest.h"

#include "json/read.h"
#include "storage/files.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace larkostra {
namespace {

using json = nlohmann::json;

// Reads one object's fields, remembering where it is for the error text.
class Fields {
 public:
  // Holds references to the object and the error text, so both must outlive the reader. Callers
  // check that the value is an object first.
  Fields(const json& obj, std::string where, std::string& error)
      : obj_(obj), where_(std::move(where)), error_(error) {}

  // An empty error text is the only success flag. Nested readers write to the same string, so a
  // failure inside "voice" or a file entry also stops the reader of the pack around it.
  bool ok() const { return error_.empty(); }

  // Returns null after any earlier failure, which lets callers list their reads in a row without
  // testing each one. The pointer leads into the parsed document and lives no longer than it does.
  const json* get(const char* key, bool required = true) {
    if (!ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      if (required) fail(key, "missing");
      return nullptr;
    }
    return &*it;
  }

  void string(const char* key, std::string& out) {
    if (const json* v = get(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, "expected a string");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = get(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "expected a boolean");
    }
  }
  // Negative numbers and numbers with a fraction are not of the unsigned kind, so they are refused
  // here, not converted.
  void u64(const char* key, std::uint64_t& out) {
    if (const json* v = get(key)) {
      if (v->is_number_unsigned())
        out = v->get<std::uint64_t>();
      else
        fail(key, "expected an unsigned 64-bit integer");
    }
  }
  void u32(const char* key, std::uint32_t& out) {
    // Read at full width before comparing: 4294967296 is refused here, where a direct 32-bit read
    // would turn it into 0.
    std::uint64_t wide = 0;
    if (const json* v = get(key)) {
      if (v->is_number_unsigned() &&
          (wide = v->get<std::uint64_t>()) <= std::numeric_limits<std::uint32_t>::max())
        out = static_cast<std::uint32_t>(wide);
      else
        fail(key, "expected an unsigned 32-bit integer");
    }
  }
  // Appends as it goes, so a bad item leaves the earlier ones in out. That does no harm because
  // the caller drops the whole pack on an error.
  void strings(const char* key, std::vector<std::string>& out) {
    if (const json* v = get(key)) {
      if (!v->is_array()) return fail(key, "expected an array of strings");
      for (const auto& item : *v) {
        if (!item.is_string()) return fail(key, "expected an array of strings");
        out.push_back(item.get<std::string>());
      }
    }
  }
  // An optional object: absent or null is none.
  const json* optional_object(const char* key) {
    const json* v = get(key, false);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      fail(key, "expected an object or null");
      return nullptr;
    }
    return v;
  }

  std::string at(const char* key) const { return where_ + "." + key; }

  // Keeps the first failure only. The place is built up level by level, giving for example
  // "packs[2].files[0].path: missing".
  void fail(const char* key, const char* what) {
    if (ok()) error_ = at(key) + ": " + what;
  }

 private:
  const json& obj_;
  std::string where_;
  std::string& error_;
};

// Pack ids name folders and file paths name files inside them; downloads
// write and removals delete at these names, so neither may lead elsewhere.
bool safe_component(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

// Checks each part between slashes. For "a/b" the parts are "a" and "b"; for "a/" the loop still
// runs at pos 2, equal to the size, and the empty last part is refused, as is the one in "a//b".
bool safe_relative_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  for (std::size_t pos = 0; pos <= p.size();) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    if (!safe_component(p.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

bool read_file_entry(const json& v, const std::string& where, ModelFile& f, std::string& error) {
  if (!v.is_object()) {
    error = where + ": expected an object";
    return false;
  }
  // Both "size" and "sha256" must be present even when unknown: null is accepted, a missing key is
  // not.
  Fields r(v, where, error);
  r.string("path", f.path);
  if (r.ok() && !safe_relative_path(f.path))
    r.fail("path", "expected a relative path without \"..\"");
  // Unknown sizes and digests are written as null until they are filled in.
  if (const json* s = r.get("size")) {
    if (s->is_number_unsigned())
      f.size = s->get<std::uint64_t>();
    else if (!s->is_null())
      r.fail("size", "expected an unsigned 64-bit integer or null");
  }
  if (const json* d = r.get("sha256")) {
    if (d->is_string())
      f.sha256 = d->get<std::string>();
    else if (!d->is_null())
      r.fail("sha256", "expected a string or null");
  }
  return r.ok();
}

bool read_pack(const json& v, const std::string& where, Pack& p, std::string& error) {
  if (!v.is_object()) {
    error = where + ": expected an object";
    return false;
  }
  Fields r(v, where, error);
  r.string("id", p.id);
  if (r.ok() && !safe_component(p.id)) r.fail("id", "expected one folder name");
  if (const json* k = r.get("kind")) {
    // Comparing the JSON value itself means a number or null simply equals neither name and ends
    // in the same failure as an unknown word.
    if (*k == "voice")
      p.kind = PackKind::voice;
    else if (*k == "music")
      p.kind = PackKind::music;
    else
      r.fail("kind", "expected \"voice\" or \"music\"");
  }
  r.string("name", p.name);
  r.string("author", p.author);
  r.string("released", p.released);
  r.string("licence", p.licence);
  r.boolean("restricted", p.restricted);
  r.string("pageUrl", p.page_url);
  r.string("parameters", p.parameters);
  r.string("precision", p.precision);
  r.strings("languages", p.languages);
  r.u64("recommendedMemory", p.recommended_memory);
  if (const json* vm = r.optional_object("voice")) {
    VoiceModel m;
    Fields rv(*vm, r.at("voice"), error);
    rv.string("family", m.family);
    rv.string("file", m.file);
    p.voice = std::move(m);
  }
  if (const json* mm = r.optional_object("music")) {
    MusicModel m;
    Fields rm(*mm, r.at("music"), error);
    rm.string("lm", m.lm);
    rm.string("dit", m.dit);
    rm.u32("steps", m.steps);
    rm.boolean("guidance", m.guidance);
    rm.u64("graphicsMemory", m.graphics_memory);
    p.music = std::move(m);
  }
  r.strings("sources", p.sources);
  if (const json* files = r.get("files")) {
    if (!files->is_array()) {
      r.fail("files", "expected an array");
    } else {
      // Stops at the first bad entry, so the error names that one and later entries are not looked
      // at.
      for (std::size_t i = 0; i < files->size() && r.ok(); ++i) {
        ModelFile f;
        if (read_file_entry((*files)[i], r.at("files") + "[" + std::to_string(i) + "]", f, error))
          p.files.push_back(std::move(f));
      }
    }
  }
  return r.ok();
}

}  // namespace

Result<Manifest, std::string> read_manifest(std::string_view text) {
  auto root = parse_json_strict(text);
  std::string error = root ? std::string() : root.error();
  Manifest m;
  if (root) {
    if (!root->is_object()) {
      error = "expected an object";
    } else {
      Fields r(*root, "manifest", error);
      if (const json* packs = r.get("packs")) {
        if (!packs->is_array()) {
          r.fail("packs", "expected an array");
        } else {
          for (std::size_t i = 0; i < packs->size() && r.ok(); ++i) {
            Pack p;
            if (read_pack((*packs)[i], "packs[" + std::to_string(i) + "]", p, error))
              m.packs.push_back(std::move(p));
          }
        }
      }
    }
  }
  // Both tests are needed: the text may fail to parse, or parse well and then break a catalog
  // rule. Packs read before the failure are dropped with m.
  if (!root || !error.empty()) return err(std::move(error));
  return m;
}

namespace {
// Set at start-up, before any task runs, so it is never written while read.
std::optional<std::vector<Pack>>& catalog_override() {
  static std::optional<std::vector<Pack>> packs;
  return packs;
}
}  // namespace

Result<Unit, std::string> use_catalog_file(const std::string& path) {
  // The built-in catalog is some 30 KB; a file in its place may be larger,
  // not unbounded.
  auto text = storage::read_file(path, std::size_t(16) << 20);
  if (!text) {
    const std::error_code& ec = text.error();
    return err(path + ": " +
               (ec == std::errc::invalid_argument ? "not a regular file" : ec.message()));
  }
  auto m = read_manifest(*text);
  if (!m) return err(path + ": " + m.error());
  // Reached only after the whole file was read and accepted, so a failure leaves the previous
  // choice in place.
  catalog_override() = std::move(m->packs);
  return ok();
}

const std::vector<Pack>& catalog() {
  // A function-local static: concurrent first uses wait for the one load.
  static const std::vector<Pack> packs = [] {
    // The packs are moved out, not copied. Once this has run, catalog() does not look at the
    // override again, so a file installed later has no effect.
    if (auto& chosen = catalog_override()) return std::move(*chosen);
    auto m = read_manifest(models_json_text());
    if (!m) {
      std::fprintf(stderr, "valid models.json: %s\n", m.error().c_str());
      std::abort();
    }
    return std::move(m->packs);
  }();
  return packs;
}

const Pack* find_pack(std::string_view id) {
  // The pointer leads into the static vector, which is not changed after loading, so callers may
  // keep it. If two packs share an id, the first one is found.
  for (const Pack& p : catalog())
    if (p.id == id) return &p;
  return nullptr;
}

std::string_view pack_kind_name(PackKind kind) {
  return kind == PackKind::music ? "music" : "voice";
}

std::uint64_t catalog_size(const ModelFile& file) {
  return file.size.value_or(0);
}

std::uint64_t pack_total_bytes(const Pack& pack) {
  // Sizes of 100, unknown and 50 give 150, so the total is a lower bound while any size is
  // unknown.
  std::uint64_t total = 0;
  for (const ModelFile& f : pack.files) total += catalog_size(f);
  return total;
}

bool digest_matches(const ModelFile& file, std::string_view hex) {
  return file.sha256 && *file.sha256 == hex;
}

}  // namespace larkostra
