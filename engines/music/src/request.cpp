/*
 * Reads, writes and summarises generation requests from one table, kFields, whose rows tie a JSON
 * key to a typed member pointer, a default and a reading rule. Defaults, parsing, writing and the
 * log summary all look up that table, and std::visit picks the code for the member's type. A
 * reader first fills a record with defaults and then lays the JSON object over it, so absent keys
 * keep their defaults. Writing goes the other way, from record to yyjson document to text to file.
 * Negative seeds survive parsing and are replaced only when a resolve function is called.
 */
#include "request.h"

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <variant>

#include "saturate.h"

// With IEEE floats a JSON number too large for a float, such as 1e300, converts to infinity;
// without them that narrowing would be undefined behaviour.
static_assert(std::numeric_limits<float>::is_iec559, "float fields rely on IEEE conversions");

namespace {

// How a field's JSON value is read.
enum class Rule {
    Any,         // texts: any JSON string, zero bytes kept; numbers: any JSON number, truncated and saturated
    NonEmpty,    // only a non-empty JSON string replaces the value
    UpToZero,    // any JSON string, taken up to its first zero byte
    Integer,     // JSON integers only; the low 32 bits as a signed value
    BoolOrText,  // true or false, or a text that is "true" or "1"
};

// The member pointer and its default share the type T, so the alternative held by the variant also
// records the field's type, and no separate type tag can disagree with it.
template <class T>
struct Slot {
    T AceRequest::*member;
    T def;
};
using Member = std::variant<Slot<std::string>, Slot<int32_t>, Slot<int64_t>, Slot<float>, Slot<bool>>;

// One field of the record: its JSON key, where it lives, how it is read and
// its default. Caption and seed are written in every document.
struct Field {
    // Must point to text that lives as long as the program, since both the table and the documents
    // built from it keep the pointer without copying.
    const char* key;
    Member slot;
    Rule rule;
    bool always = false;
};

// T is deduced from the member pointer and from the default, and both must agree exactly. That is
// why the rows spell int64_t{-1} and 0.0f: a plain -1 for a 64-bit seed would not compile.
template <class T>
Field entry(const char* key, T AceRequest::*member, T def, Rule rule = Rule::Any, bool always = false) {
    return {key, Slot<T>{member, std::move(def)}, rule, always};
}

// Lets a row give its default as a literal; passed straight to entry, the literal would deduce a
// pointer type that conflicts with std::string.
Field text(const char* key, std::string AceRequest::*member, const char* def = "", Rule rule = Rule::Any) {
    return entry(key, member, std::string(def), rule);
}

// Every field, in the order the writer emits them.
const Field kFields[] = {
    entry("caption", &AceRequest::caption, std::string(), Rule::Any, true),
    entry("seed", &AceRequest::seed, int64_t{-1}, Rule::Any, true),
    text("lyrics", &AceRequest::lyrics),
    text("audio_codes", &AceRequest::audio_codes),
    entry("bpm", &AceRequest::bpm, 0),
    entry("duration", &AceRequest::duration, 0.0f),
    text("keyscale", &AceRequest::keyscale),
    text("timesignature", &AceRequest::timesignature),
    text("vocal_language", &AceRequest::vocal_language),
    entry("lm_batch_size", &AceRequest::lm_batch_size, 1),
    entry("lm_temperature", &AceRequest::lm_temperature, 0.85f),
    entry("lm_cfg_scale", &AceRequest::lm_cfg_scale, 2.0f),
    entry("lm_top_p", &AceRequest::lm_top_p, 0.9f),
    entry("lm_top_k", &AceRequest::lm_top_k, 0),
    text("lm_negative_prompt", &AceRequest::lm_negative_prompt),
    entry("lm_seed", &AceRequest::lm_seed, int64_t{-1}),
    entry("use_cot_caption", &AceRequest::use_cot_caption, true, Rule::BoolOrText),
    entry("inference_steps", &AceRequest::inference_steps, 0),
    entry("guidance_scale", &AceRequest::guidance_scale, 0.0f),
    entry("shift", &AceRequest::shift, 0.0f),
    entry("dcw_scaler", &AceRequest::dcw_scaler, 0.0f),
    entry("dcw_high_scaler", &AceRequest::dcw_high_scaler, 0.0f),
    text("dcw_mode", &AceRequest::dcw_mode, "low", Rule::UpToZero),
    text("solver", &AceRequest::solver, "euler", Rule::NonEmpty),
    entry("stork_substeps", &AceRequest::stork_substeps, 10, Rule::Integer),
    text("lm_mode", &AceRequest::lm_mode, "generate", Rule::NonEmpty),
    text("output_format", &AceRequest::output_format, "mp3", Rule::NonEmpty),
    entry("synth_batch_size", &AceRequest::synth_batch_size, 1),
    entry("audio_cover_strength", &AceRequest::audio_cover_strength, 1.0f),
    entry("cover_noise_strength", &AceRequest::cover_noise_strength, 0.0f),
    entry("repainting_start", &AceRequest::repainting_start, 0.0f),
    entry("repainting_end", &AceRequest::repainting_end, -1.0f),
    entry("latent_shift", &AceRequest::latent_shift, 0.0f),
    entry("latent_rescale", &AceRequest::latent_rescale, 1.0f),
    text("custom_timesteps", &AceRequest::custom_timesteps),
    text("task_type", &AceRequest::task_type, "text2music", Rule::NonEmpty),
    text("track", &AceRequest::track),
    entry("peak_clip", &AceRequest::peak_clip, 10),
    entry("mp3_bitrate", &AceRequest::mp3_bitrate, 128),
    text("synth_model", &AceRequest::synth_model),
    text("lm_model", &AceRequest::lm_model),
    text("adapter", &AceRequest::adapter),
    entry("adapter_scale", &AceRequest::adapter_scale, 1.0f),
    text("vae", &AceRequest::vae),
};

// Whether the field holds something other than its default (texts by
// bytes; a NaN always differs).
bool differs(const AceRequest* r, const Field& f) {
    // Floats compare by value, so -0.0 equals a default of 0.0 and a sparse document leaves it
    // out.
    return std::visit([r](const auto& s) { return !(r->*s.member == s.def); }, f.slot);
}

}  // namespace

// Sets every member through its row, so a reused record keeps nothing from earlier use. The
// table's defaults count here, not the zeros in the struct: lm_batch_size becomes 1. A member
// added to AceRequest needs a row too, or it is neither reset, read nor written.
void request_init(AceRequest* r) {
    for (const Field& f : kFields) std::visit([r](const auto& s) { r->*s.member = s.def; }, f.slot);
}

// Zero and positive seeds stay as they are. A drawn seed lies between 0 and 4294967295, so it is
// never negative and a second call changes nothing. If the device cannot be opened or read, the
// seed becomes 0.
static void resolve(int64_t* seed) {
    if (*seed >= 0) return;
    uint32_t v = 0;
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f) {
        // A short read may have filled some of the bytes; going back to 0 gives failure one
        // defined result.
        if (std::fread(&v, sizeof v, 1, f) != 1) v = 0;
        std::fclose(f);
    }
    *seed = static_cast<int64_t>(v);
}

// The two seeds are resolved separately, so a caller can fix one and still see the other as
// negative.
void request_resolve_seed(AceRequest* r) {
    resolve(&r->seed);
}
void request_resolve_lm_seed(AceRequest* r) {
    resolve(&r->lm_seed);
}

// ---- reading ----------------------------------------------------------------

namespace {

// The first occurrence of a key, or null.
yyjson_val* field(yyjson_val* obj, const char* key) {
    return yyjson_obj_getn(obj, key, std::strlen(key));
}

// The value must be a JSON string. Comparing lengths first means a string with a zero byte after
// "1" does not pass for "1".
bool bytes_equal(yyjson_val* v, const char* s) {
    size_t n = std::strlen(s);
    return yyjson_get_len(v) == n && std::memcmp(yyjson_get_str(v), s, n) == 0;
}

// Integers and fractions alike go through double precision, then truncate;
// values beyond the target range saturate.
void read_field(yyjson_val* v, const Field& f, AceRequest* r) {
    // The visitor's type picks the branch at compile time; the row's rule then refines it at run
    // time. A branch that does not accept the value writes nothing, so the field keeps what it
    // held.
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(r->*s.member)>;
            T& dst = r->*s.member;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!yyjson_is_str(v)) return;
                // An empty "solver" fails both conditions and leaves "euler" in place, while an
                // empty "dcw_mode" does replace "low", because UpToZero has no test for emptiness.
                if (f.rule == Rule::UpToZero)
                    dst = yyjson_get_str(v);
                else if (f.rule != Rule::NonEmpty || yyjson_get_len(v) > 0)
                    dst.assign(yyjson_get_str(v), yyjson_get_len(v));
            } else if constexpr (std::is_same_v<T, bool>) {
                // A text other than "true" or "1" sets false, including "TRUE". A JSON number
                // matches neither test and leaves the field alone.
                if (yyjson_is_bool(v))
                    dst = yyjson_get_bool(v);
                else if (yyjson_is_str(v))
                    dst = bytes_equal(v, "true") || bytes_equal(v, "1");
            } else if constexpr (std::is_same_v<T, float>) {
                if (yyjson_is_num(v)) dst = static_cast<float>(yyjson_get_num(v));
            } else if (f.rule == Rule::Integer) {
                // yyjson marks non-negative integers as unsigned and negative ones as signed, so
                // both need a case. Going through uint32_t keeps the low 32 bits: 4294967295 is
                // stored as -1. A value written as 10.0 is a real number and is skipped.
                if (yyjson_is_uint(v))
                    dst = static_cast<T>(static_cast<uint32_t>(yyjson_get_uint(v)));
                else if (yyjson_is_sint(v))
                    dst = static_cast<T>(static_cast<uint32_t>(yyjson_get_sint(v)));
            } else if (yyjson_is_num(v)) {
                // For a 32-bit field 2.9 gives 2 and 1e12 gives 2147483647. A 64-bit seed also
                // passes through a double, so integers beyond 2^53 may be rounded:
                // 9007199254740993 arrives as 9007199254740992.
                dst = saturate_from_double<T>(yyjson_get_num(v));
            }
        },
        f.slot);
}

}  // namespace

// Walks the table rather than the document, so unknown keys are ignored and the order of keys does
// not matter. The record must already be initialised; keys that are absent keep its present
// values, which also allows one object to be laid over a filled record.
void request_parse_obj(yyjson_val* obj, AceRequest* r) {
    for (const Field& f : kFields) {
        if (yyjson_val* v = field(obj, f.key)) read_field(v, f, r);
    }

    // Runs after the loop because it depends on two fields. Only this exact text counts, and it
    // overrides a language given in the same document.
    if (r->lyrics == "[Instrumental]" && r->vocal_language != "unknown") r->vocal_language = "unknown";
}

// Whenever this returns false the record holds plain defaults, because nothing is applied until
// the root is known to be an object. The text must end in a zero byte, and flag 0 asks yyjson for
// strict JSON, without comments or trailing commas.
bool request_parse_json(AceRequest* r, const char* json) {
    request_init(r);
    yyjson_doc* doc = yyjson_read(json, std::strlen(json), 0);
    if (!doc) return false;
    yyjson_val* root = yyjson_doc_get_root(doc);
    bool ok = yyjson_is_obj(root);
    if (ok) request_parse_obj(root, r);
    // Texts were copied into the record's own strings, so nothing in it points into the document
    // once this frees it.
    yyjson_doc_free(doc);
    return ok;
}

bool request_parse(AceRequest* r, const char* path) {
    std::string data;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        std::fclose(f);
    }
    // A missing file and an empty one end here alike. The record has not been touched yet, whereas
    // malformed JSON further down leaves it at its defaults.
    if (data.empty()) {
        std::fprintf(stderr, "[Request] ERROR: cannot read %s\n", path);
        return false;
    }
    // c_str() ends the text at its first zero byte, if any.
    if (request_parse_json(r, data.c_str())) {
        std::fprintf(stderr, "[Request] Parsed %s\n", path);
        return true;
    }
    std::fprintf(stderr, "[Request] ERROR: malformed JSON in %s\n", path);
    return false;
}

// Accepts an array of objects or a single object, which counts as a list of one. Records are
// appended to *out without clearing it first.
bool request_parse_json_array(const char* json, std::vector<AceRequest>* out) {
    yyjson_doc* doc = yyjson_read(json, std::strlen(json), 0);
    if (!doc) return false;
    yyjson_val* root = yyjson_doc_get_root(doc);
    bool ok = false;
    if (yyjson_is_arr(root)) {
        ok = true;
        size_t idx, max;
        yyjson_val* item;
        yyjson_arr_foreach(root, idx, max, item) {
            // The first item that is not an object ends the loop with a failure, but the records
            // before it stay in *out, so the caller must check the result before using them.
            if (!yyjson_is_obj(item)) {
                ok = false;
                break;
            }
            // Each item starts from fresh defaults, so no setting carries over from the item
            // before it.
            AceRequest r;
            request_init(&r);
            request_parse_obj(item, &r);
            out->push_back(std::move(r));
        }
        ok = ok && !out->empty();
    } else if (yyjson_is_obj(root)) {
        AceRequest r;
        request_init(&r);
        request_parse_obj(root, &r);
        out->push_back(std::move(r));
        ok = true;
    }
    yyjson_doc_free(doc);
    return ok;
}

// ---- writing ----------------------------------------------------------------

namespace {

// yyjson_mut_str keeps only the pointer to the key, which the table's literals allow. Text values
// go through yyjson_mut_strncpy, which copies them, so the finished document may outlive the
// record.
void write_field(yyjson_mut_doc* doc, yyjson_mut_val* root, const Field& f, const AceRequest* r) {
    yyjson_mut_val* key = yyjson_mut_str(doc, f.key);
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(r->*s.member)>;
            const T& v = r->*s.member;
            if constexpr (std::is_same_v<T, std::string>) {
                const char* t = v.c_str();  // written up to the first zero byte
                yyjson_mut_obj_add(root, key, yyjson_mut_strncpy(doc, t, std::strlen(t)));
            } else if constexpr (std::is_same_v<T, bool>) {
                yyjson_mut_obj_add(root, key, yyjson_mut_bool(doc, v));
            } else if constexpr (std::is_same_v<T, float>) {
                yyjson_mut_obj_add(root, key, yyjson_mut_real(doc, v));
            } else {
                yyjson_mut_obj_add(root, key, yyjson_mut_sint(doc, v));
            }
        },
        f.slot);
}

// Floats are stored in the document as doubles, so 0.85f would print with its widened digits;
// FP_TO_FLOAT makes the writer emit the short form 0.85. Code that writes a document from
// request_build_doc itself needs the same flag for the same text.
constexpr yyjson_write_flag kWriteFlags = YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_FP_TO_FLOAT;

}  // namespace

// Keys follow the table's order, so equal records give equal text. A record straight from
// request_init yields just caption and seed when sparse, and parsing that restores the rest from
// the defaults.
yyjson_mut_doc* request_build_doc(const AceRequest* r, bool sparse) {
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    for (const Field& f : kFields) {
        if (f.always || !sparse || differs(r, f)) write_field(doc, root, f, r);
    }
    return doc;
}

std::string request_to_json(const AceRequest* r, bool sparse) {
    yyjson_mut_doc* doc = request_build_doc(r, sparse);
    size_t len = 0;
    char* json = yyjson_mut_write(doc, kWriteFlags, &len);
    // The written text is a separate allocation, so the document can go before the text is copied.
    yyjson_mut_doc_free(doc);
    std::string out;
    if (json) {
        out.assign(json, len);
        // With no allocator passed, yyjson takes the text from malloc, and the caller has to
        // release it with free.
        std::free(json);
    }
    return out;
}

bool request_write(const AceRequest* r, const char* path) {
    // Built before the file is touched, so a record that cannot be written
    // leaves an existing file as it was.
    std::string json = request_to_json(r, true);
    // Opening with "w" empties an existing file, so an empty text skips the open and shares the
    // error path below.
    FILE* f = json.empty() ? nullptr : std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "[Request] ERROR: cannot write %s\n", path);
        return false;
    }
    json.push_back('\n');
    bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    // Buffered bytes may reach the disk only at the close, so a full disk can first show up here.
    // The close stands on the left of && so that it also runs after a failed write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "[Request] ERROR: cannot write %s\n", path);
        return false;
    }
    std::fprintf(stderr, "[Request] Wrote %s\n", path);
    return true;
}

// ---- summary ----------------------------------------------------------------

namespace {

// The summary's lines: each shows some fields, each with its own printf
// fragment, joined by spaces after the line's label.
enum class Show { Always, Changed, Positive, Repaint, Mp3 };

// The format must suit what print_part passes for the field's type: %lld for 64-bit integers, %d
// for other integers and bools, a floating format for floats, %s for texts. It is chosen at run
// time, so the compiler cannot check the match.
struct Part {
    const char* key;
    const char* format;
};

// Needs at least one part, since shown looks at the first one before it tests the mode.
struct SummaryLine {
    const char* label;
    Show show;
    std::vector<Part> parts;
};

// The seed line must stay first: request_dump prints entry 0 ahead of the caption and the others
// after it.
const SummaryLine kSummary[] = {
    {"",
     Show::Always,
     {{"seed", "seed=%lld"}, {"lm_batch_size", "lm_batch=%d"}, {"synth_batch_size", "synth_batch=%d"}}},
    {"",
     Show::Always,
     {{"bpm", "bpm=%d"},
      {"duration", "dur=%.0f"},
      {"keyscale", "key=%s"},
      {"timesignature", "ts=%s"},
      {"vocal_language", "lang=%s"}}},
    {"lm: ",
     Show::Always,
     {{"lm_temperature", "temp=%.2f"},
      {"lm_cfg_scale", "cfg=%.1f"},
      {"lm_top_p", "top_p=%.2f"},
      {"lm_top_k", "top_k=%d"}}},
    {"dit: ",
     Show::Always,
     {{"inference_steps", "steps=%d"}, {"guidance_scale", "guidance=%.1f"}, {"shift", "shift=%.1f"}}},
    {"dit: ",
     Show::Positive,
     {{"dcw_mode", "dcw_mode=%s"}, {"dcw_scaler", "scaler=%.3f"}, {"dcw_high_scaler", "high_scaler=%.3f"}}},
    {"cover: ",
     Show::Changed,
     {{"audio_cover_strength", "strength=%.2f"}, {"cover_noise_strength", "noise_strength=%.2f"}}},
    {"repaint: ", Show::Repaint, {{"repainting_start", "start=%.1f"}, {"repainting_end", "end=%.1f"}}},
    {"latent post: ", Show::Changed, {{"latent_shift", "shift=%.3f"}, {"latent_rescale", "rescale=%.3f"}}},
    {"", Show::Changed, {{"custom_timesteps", "custom_timesteps: %s"}}},
    {"", Show::Always, {{"task_type", "task_type: %s"}}},
    {"", Show::Changed, {{"track", "track: %s"}}},
    {"", Show::Always, {{"solver", "solver: %s"}, {"stork_substeps", "(stork_substeps=%d)"}}},
    {"", Show::Always, {{"lm_mode", "lm_mode: %s"}}},
    {"", Show::Always, {{"output_format", "output_format: %s"}}},
    {"", Show::Changed, {{"peak_clip", "peak_clip: %d"}}},
    {"", Show::Mp3, {{"mp3_bitrate", "mp3_bitrate: %d kbps"}}},
    {"", Show::Changed, {{"synth_model", "synth_model: %s"}}},
    {"", Show::Changed, {{"lm_model", "lm_model: %s"}}},
    {"", Show::Changed, {{"adapter", "adapter: %s"}, {"adapter_scale", "(scale=%.2f)"}}},
    {"", Show::Changed, {{"vae", "vae: %s"}}},
};

// A misspelt key in the summary compiles and stops the program only when a dump looks it up.
const Field& field_named(const char* key) {
    for (const Field& f : kFields)
        if (std::strcmp(f.key, key) == 0) return f;
    std::abort();  // the summary names only fields of the table
}

// std::get throws when the field is not a float, so shown tests the type before calling this.
float float_of(const AceRequest* r, const char* key) {
    return r->*std::get<Slot<float>>(field_named(key).slot).member;
}

bool shown(const SummaryLine& line, const AceRequest* r) {
    const Part& first = line.parts.front();
    switch (line.show) {
        case Show::Always:
            return true;
        // With no adapter set, an adapter_scale of 0.5 alone keeps its line hidden. Lines that
        // start with a number appear whole as soon as one part differs, so a changed
        // latent_rescale also prints the default latent_shift.
        case Show::Changed:
            // The first field decides for a text with its qualifier.
            if (std::holds_alternative<Slot<std::string>>(field_named(first.key).slot))
                return differs(r, field_named(first.key));
            for (const Part& p : line.parts)
                if (differs(r, field_named(p.key))) return true;
            return false;
        // The type test passes over the dcw_mode text, so changing the mode alone shows nothing;
        // one scaler above zero is enough.
        case Show::Positive:
            for (const Part& p : line.parts)
                if (std::holds_alternative<Slot<float>>(field_named(p.key).slot) && float_of(r, p.key) > 0) return true;
            return false;
        // The defaults 0 and -1 hide the line. A start of 0 with an end of 30 shows it, because an
        // end of zero or more counts as set.
        case Show::Repaint:
            return r->repainting_start != 0.0f || r->repainting_end >= 0.0f;
        // A changed bitrate is left out when the output format is anything but exactly "mp3".
        case Show::Mp3:
            return r->output_format == "mp3" && differs(r, field_named(first.key));
    }
    return false;
}

// The casts give the variadic call the exact types the formats expect; int64_t may be long rather
// than long long, which %lld requires.
void print_part(FILE* out, const Part& p, const AceRequest* r) {
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(r->*s.member)>;
            const T& v = r->*s.member;
            if constexpr (std::is_same_v<T, std::string>)
                std::fprintf(out, p.format, v.c_str());
            else if constexpr (std::is_same_v<T, int64_t>)
                std::fprintf(out, p.format, static_cast<long long>(v));
            else if constexpr (std::is_same_v<T, float>)
                std::fprintf(out, p.format, static_cast<double>(v));
            else
                std::fprintf(out, p.format, static_cast<int>(v));
        },
        field_named(p.key).slot);
}

void print_line(FILE* out, const SummaryLine& line, const AceRequest* r) {
    std::fprintf(out, "[Request] %s", line.label);
    for (size_t i = 0; i < line.parts.size(); ++i) {
        if (i) std::fputc(' ', out);
        print_part(out, line.parts[i], r);
    }
    std::fputc('\n', out);
}

}  // namespace

void request_dump(const AceRequest* r, FILE* out) {
    // The caption, the lyrics and the codes are summarised, not shown.
    print_line(out, kSummary[0], r);
    // Both the precision and the size count bytes, not characters: a caption of 61 bytes prints
    // its first 60 followed by the dots.
    std::fprintf(out, "[Request] caption: %.60s%s\n", r->caption.c_str(), r->caption.size() > 60 ? "..." : "");
    std::fprintf(out, "[Request] lyrics: %zu bytes\n", r->lyrics.size());
    for (size_t i = 1; i < std::size(kSummary); ++i)
        if (shown(kSummary[i], r)) print_line(out, kSummary[i], r);
    std::fprintf(out, "[Request] audio_codes: %s\n", r->audio_codes.empty() ? "(none)" : "(present)");
}
