// The library's JSON: "library.json" in and out, and the summaries the page
// lists. Reading goes through yyjson's document, checked and copied into an
// Index; writing is by hand, in the key order and number forms the format fixes.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "json/write.h"
#include "library/store.h"

namespace larkostra::library {

namespace {

using json_read::get_bool;
using json_read::get_string;
using json_read::get_u64;

using Names = std::string_view;

bool read_fingerprint(yyjson_val* v, Fingerprint& out) {
  static constexpr std::array<Names, 2> keys = {"bytes", "hash"};
  return json_read::read_fields(v, keys, 0b11, [&](size_t i, yyjson_val* x) {
    return i == 0 ? get_u64(x, out.bytes) : get_string(x, out.hash);
  });
}

bool read_kind(yyjson_val* v, RecordingKind& out) {
  if (!yyjson_is_str(v)) return false;
  return parse_kind(std::string(unsafe_yyjson_get_str(v), unsafe_yyjson_get_len(v)), out);
}

bool read_entry(yyjson_val* v, Entry& e) {
  static constexpr std::array<Names, 9> keys = {
      "id", "kind", "title", "path", "fingerprint", "durationMs", "peaks", "createdMs", "cloned"};
  // Every key but "cloned", which is false when absent.
  constexpr uint32_t required = 0xFF;
  e.cloned = false;
  return json_read::read_fields(v, keys, required, [&](size_t i, yyjson_val* x) {
    switch (i) {
      case 0:
        return get_u64(x, e.id);
      case 1:
        return read_kind(x, e.kind);
      case 2:
        return get_string(x, e.title);
      case 3:
        return get_string(x, e.path);
      case 4:
        return read_fingerprint(x, e.fingerprint);
      case 5:
        return get_u64(x, e.durationMs);
      case 6:
        return json_read::get_f32_array(x, e.peaks);
      case 7:
        return get_u64(x, e.createdMs);
      default:
        return get_bool(x, e.cloned);
    }
  });
}

bool read_entries(yyjson_val* v, size_t text_size, std::vector<Entry>& out) {
  if (!yyjson_is_arr(v)) return false;
  // Sized by the text, not the count: a damaged file may list a million numbers.
  out.reserve(std::min(unsafe_yyjson_get_len(v), text_size / 64));
  yyjson_val* item;
  size_t i, max;
  yyjson_arr_foreach(v, i, max, item) {
    if (!read_entry(item, out.emplace_back())) return false;
  }
  return true;
}

// The keys an entry and a summary end with, from "durationMs" to "cloned".
template <class Record>
void append_tail(std::string& out, const Record& r) {
  out += ",\"durationMs\":";
  json_text::append_u64(out, r.durationMs);
  out += ",\"peaks\":";
  json_read::append_peaks(out, r.peaks);
  out += ",\"createdMs\":";
  json_text::append_u64(out, r.createdMs);
  out += r.cloned ? ",\"cloned\":true" : ",\"cloned\":false";
}

bool append_entry(std::string& out, const Entry& e) {
  out += "{\"id\":";
  json_text::append_u64(out, e.id);
  out += ",\"kind\":\"";
  out += kind_name(e.kind);
  out += "\",\"title\":";
  if (!json_text::append_string(out, e.title)) return false;
  out += ",\"path\":";
  if (!json_text::append_string(out, e.path)) return false;
  out += ",\"fingerprint\":{\"bytes\":";
  json_text::append_u64(out, e.fingerprint.bytes);
  out += ",\"hash\":";
  if (!json_text::append_string(out, e.fingerprint.hash)) return false;
  out.push_back('}');
  append_tail(out, e);
  out.push_back('}');
  return true;
}

}  // namespace

std::string summary_json(const RecordingSummary& s) {
  std::string out = "{\"id\":";
  json_text::append_u64(out, s.id);
  out += ",\"kind\":\"";
  out += kind_name(s.kind);
  out += "\",\"title\":";
  json_text::append_quoted(out, s.title);
  append_tail(out, s);
  out += s.available ? ",\"available\":true}" : ",\"available\":false}";
  return out;
}

namespace {

std::optional<Index> read_index(const json_read::Doc& doc) {
  if (!doc) return std::nullopt;
  static constexpr std::array<Names, 2> keys = {"nextId", "entries"};
  Index index;
  const size_t size = yyjson_doc_get_read_size(doc.get());
  bool ok = json_read::read_fields(
      yyjson_doc_get_root(doc.get()), keys, 0b11, [&](size_t i, yyjson_val* x) {
        return i == 0 ? get_u64(x, index.nextId) : read_entries(x, size, index.entries);
      });
  if (!ok) return std::nullopt;
  return index;
}

}  // namespace

std::optional<Index> index_from_json(const std::string& text) {
  return read_index(json_read::parse(text));
}

std::optional<Index> index_from_json_in_place(std::string& text) {
  return read_index(json_read::parse_in_place(text));
}

std::optional<std::string> index_to_json(const Index& index) {
  std::string out;
  size_t peaks = 0;
  for (const Entry& e : index.entries) peaks += e.peaks.size();
  // Room for the fixed text of each entry, its strings and about 12 bytes a peak.
  size_t room = 64;
  for (const Entry& e : index.entries) room += 240 + e.title.size() + e.path.size();
  out.reserve(room + peaks * 12);
  out += "{\"nextId\":";
  json_text::append_u64(out, index.nextId);
  out += ",\"entries\":[";
  for (size_t i = 0; i < index.entries.size(); ++i) {
    if (i) out.push_back(',');
    if (!append_entry(out, index.entries[i])) return std::nullopt;
  }
  out += "]}";
  return out;
}

}  // namespace larkostra::library
