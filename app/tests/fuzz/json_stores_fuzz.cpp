// libFuzzer target: the application's JSON readers on arbitrary bytes, with
// the schemas of every store and settings file (the library index, the clone
// list, the save folder, the preferences, the models-folder setting and the
// catalog). Besides memory errors it checks that
//   - the tree reader (settings, preferences, the catalog) takes exactly the
//     texts that the stores' parser takes, apart from nesting deeper than it
//     allows, and agrees with the stores' check on whether a key is given twice;
//   - no text with a NUL byte or a byte-order mark is taken;
//   - whatever a store reads, it writes back as a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clones/store.h"
#include "json/fields.h"
#include "json/read.h"
#include "library/store.h"
#include "models/location.h"
#include "models/manifest.h"
#include "preferences.h"

using namespace larkostra;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void readers_agree(const std::string& text) {
  json_read::Doc yy = json_read::parse(text);
  auto own = read_json_text(text);
  if (own) {
    check(text.find('\0') == std::string::npos);
    check(text.substr(0, 3) != "\xEF\xBB\xBF");
  }
  if (bool(yy) != bool(own)) {
    // Only nesting deeper than the application's reader allows may part them.
    check(yy && own.error().find("nesting deeper") != std::string::npos);
    return;
  }
  if (yy) check(json_read::keys_unique(yyjson_doc_get_root(yy.get())) == own->repeated.empty());
  check(bool(parse_json_strict(text)) == (own && own->repeated.empty()));
}

// What `read` takes, `write` writes as a text that reads back to the same.
template <class Read, class Write>
void round_trip(const std::string& text, Read read, Write write) {
  auto record = read(text);
  if (!record) return;
  auto written = write(*record);
  check(bool(written));
  auto again = read(*written);
  check(bool(again));
  check(write(*again) == written);
}

void saved_folder(const std::string& text) {
  if (auto folder = library::saved_folder_from_json(text))
    check(folder->find('\0') == std::string::npos);
}

void preferences_round_trip(const std::string& text) {
  auto prefs = parse_preferences(text);
  if (!prefs) return;
  check(parse_preferences(write_preferences_json(*prefs)) == prefs);
}

void settings_round_trip(const std::string& text) {
  auto folder = parse_settings(text);
  if (!folder) return;
  check(folder->string().find('\0') == std::string::npos);
  auto written = write_settings_json(*folder);
  check(bool(written));
  check(parse_settings(*written) == folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  readers_agree(text);
  round_trip(text, library::index_from_json, library::index_to_json);
  round_trip(text, clones::clones_from_json, clones::clones_file_text);
  saved_folder(text);
  preferences_round_trip(text);
  settings_round_trip(text);
  (void)read_manifest(text);
  return 0;
}
