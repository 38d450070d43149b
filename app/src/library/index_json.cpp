// The library's JSON: "library.json" in and out, and the summaries the page
// lists. Reading goes through yyjson's document, checked and copied into an
// Index; writing is by hand, in the key order and number forms the format fixes.
#include <string>
#include <vector>

#include "json_text.h"
#include "library/store.h"
#include "util/json_read.h"

namespace larkostra::library {

namespace {

using json_read::get_bool;
using json_read::get_string;
using json_read::get_u64;

yyjson_val *field(yyjson_val *obj, const char *key) { return yyjson_obj_get(obj, key); }

bool read_fingerprint(yyjson_val *v, Fingerprint &out) {
    return yyjson_is_obj(v) && get_u64(field(v, "bytes"), out.bytes) &&
           get_string(field(v, "hash"), out.hash);
}

bool read_kind(yyjson_val *v, RecordingKind &out) {
    if (!yyjson_is_str(v)) return false;
    return parse_kind(std::string(unsafe_yyjson_get_str(v), unsafe_yyjson_get_len(v)), out);
}

bool read_entry(yyjson_val *v, Entry &e) {
    if (!yyjson_is_obj(v)) return false;
    if (!get_u64(field(v, "id"), e.id) || !read_kind(field(v, "kind"), e.kind) ||
        !get_string(field(v, "title"), e.title) || !get_string(field(v, "path"), e.path) ||
        !read_fingerprint(field(v, "fingerprint"), e.fingerprint) ||
        !get_u64(field(v, "durationMs"), e.durationMs) ||
        !json_read::get_f32_array(field(v, "peaks"), e.peaks) ||
        !get_u64(field(v, "createdMs"), e.createdMs))
        return false;
    yyjson_val *cloned = field(v, "cloned");
    e.cloned = false;
    return !cloned || get_bool(cloned, e.cloned);
}

// The keys an entry and a summary end with, from "durationMs" to "cloned".
template <class Record>
void append_tail(std::string &out, const Record &r) {
    out += ",\"durationMs\":";
    json_text::append_u64(out, r.durationMs);
    out += ",\"peaks\":";
    json_read::append_peaks(out, r.peaks);
    out += ",\"createdMs\":";
    json_text::append_u64(out, r.createdMs);
    out += r.cloned ? ",\"cloned\":true" : ",\"cloned\":false";
}

bool append_entry(std::string &out, const Entry &e) {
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

std::string summary_json(const RecordingSummary &s) {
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

std::optional<Index> read_index(const json_read::Doc &doc) {
    if (!doc) return std::nullopt;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return std::nullopt;
    Index index;
    yyjson_val *entries = field(root, "entries");
    if (!get_u64(field(root, "nextId"), index.nextId) || !yyjson_is_arr(entries))
        return std::nullopt;
    index.entries.resize(unsafe_yyjson_get_len(entries));
    yyjson_val *item;
    size_t i, max;
    yyjson_arr_foreach(entries, i, max, item) {
        if (!read_entry(item, index.entries[i])) return std::nullopt;
    }
    return index;
}

}  // namespace

std::optional<Index> index_from_json(const std::string &text) {
    return read_index(json_read::parse_strict(text));
}

std::optional<Index> index_from_json_in_place(std::string &text) {
    return read_index(json_read::parse_strict_in_place(text));
}

std::optional<std::string> index_to_json(const Index &index) {
    std::string out;
    size_t peaks = 0;
    for (const Entry &e : index.entries) peaks += e.peaks.size();
    // Room for the fixed text of each entry, its strings and about 12 bytes a peak.
    size_t room = 64;
    for (const Entry &e : index.entries) room += 240 + e.title.size() + e.path.size();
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
