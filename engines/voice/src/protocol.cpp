/*
 * Decodes a JSON request line into a Request and writes speech events out as JSON lines. On the
 * way in, a streaming parser calls RequestSax, which files each value in the slot of its key;
 * decode_request then has the take_ functions check kind and range as they copy slots into the
 * record. On the way out, emit_event formats the event and writes it under a mutex that also
 * guards the choice of stream.
 */
#include "protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace {

// The order is part of the protocol: a request written as an array gives its values in these
// positions. Slot numbers used further down (1 for the family, 10 for the output) depend on it
// too.
constexpr std::array<std::string_view, 11> kKeys = {"text",  "family",  "model", "language",  "speaker", "speed",
                                                    "pause", "threads", "steps", "reference", "output"};
constexpr size_t kReference = 9;

// Must stay in the order of the Family enum, because take_family casts the index found here to a
// Family.
constexpr std::array<std::string_view, 4> kFamilies = {"kokoro", "kitten", "supertonic", "pocket"};

// One decoded value of a known key. Only flat values are kept; the single
// nested form allowed is the family object {"<name>": null}.
struct Slot {
    // `none` means that the key never came, `null` that it came with an explicit null. A boolean
    // has a kind although no field accepts one, so that it is refused later by its kind.
    enum Kind { none, null, boolean, integer, unsigned_integer, floating, string, family_object };
    Kind kind = none;
    int64_t i = 0;
    uint64_t u = 0;
    std::string text;  // string value, raw number text, or the family object's key
    int object_keys = 0;
    bool object_value_null = false;
};

// Streams the parser's events into the eleven slots without building a tree,
// so an unknown key's value of any depth is skipped in constant memory.
class RequestSax {
public:
    using json = nlohmann::json;

    std::array<Slot, 11> slots;
    bool array_form = false;
    size_t elements = 0;

    bool null() {
        return scalar([](Slot& s) { s.kind = Slot::null; });
    }
    bool boolean(bool) {
        return scalar([](Slot& s) { s.kind = Slot::boolean; });
    }
    bool number_integer(json::number_integer_t v) {
        return scalar([v](Slot& s) {
            s.kind = Slot::integer;
            s.i = v;
        });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar([v](Slot& s) {
            s.kind = Slot::unsigned_integer;
            s.u = v;
        });
    }
    // The number's original text is kept instead of the parsed double, so that take_f32 rounds
    // once, straight to float.
    bool number_float(json::number_float_t, const json::string_t& raw) {
        return scalar([&raw](Slot& s) {
            s.kind = Slot::floating;
            s.text = raw;
        });
    }
    bool string(json::string_t& v) {
        return scalar([&v](Slot& s) {
            s.kind = Slot::string;
            s.text = std::move(v);
        });
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return start_container(true); }
    bool end_object() { return end_container(); }
    bool start_array(std::size_t) { return start_container(false); }
    bool end_array() { return end_container(); }
    bool key(json::string_t& k) {
        // This test comes first so that a "text" key nested inside an unknown key's value neither
        // fills a slot nor counts as a duplicate.
        if (skipping()) return true;
        if (in_family_object_) {
            Slot& f = slots[1];
            // A second key in the family object stops the parse, even if it repeats the first.
            if (++f.object_keys > 1) return false;
            f.text = k;
            return true;
        }
        current_ = -1;
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] == k) current_ = static_cast<int>(i);
        }
        // Only known keys are checked for repeats; an unknown key may occur more than once.
        if (current_ >= 0 && seen_[current_]) return false;  // duplicate key
        if (current_ >= 0) seen_[current_] = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr int kNoSkip = 1 << 30;

    // True while the parser is inside the value of an unknown key. kNoSkip is far above any real
    // depth, so the comparison fails when nothing is being skipped.
    bool skipping() const { return depth_ >= skip_depth_; }

    // Picks the slot a value directly inside the top-level container fills;
    // -1 for the value of an unknown key.
    bool select_slot() {
        // In array form the position chooses the slot and a twelfth value fails. In object form
        // key() has already set current_.
        if (array_form) {
            if (elements >= kKeys.size()) return false;
            current_ = static_cast<int>(elements++);
        }
        return true;
    }

    bool start_container(bool object) {
        // The outermost container only decides between the array and object forms; it fills no
        // slot.
        if (depth_ == 0) {
            array_form = !object;
            ++depth_;
            return true;
        }
        if (skipping()) {
            ++depth_;
            return true;
        }
        if (in_family_object_) return false;  // the family object's value must be null
        if (!select_slot()) return false;
        ++depth_;
        if (current_ < 0) {
            // Skipping lasts until this container closes. An unknown key at depth 1 opens its
            // value at depth 2, so skip_depth_ becomes 2; inner containers raise depth_ further,
            // and end_container clears the mark once depth_ is back at 1.
            skip_depth_ = depth_;
            return true;
        }
        // Only the family may hold an object, one level deep.
        if (object && current_ == 1) {
            in_family_object_ = true;
            slots[1].kind = Slot::family_object;
            return true;
        }
        // A known key holding an array, or any known key but the family holding an object, stops
        // the parse here.
        return false;
    }

    bool end_container() {
        --depth_;
        if (depth_ < skip_depth_) skip_depth_ = kNoSkip;
        if (depth_ <= 1) in_family_object_ = false;
        return true;
    }

    template <class Fill>
    bool scalar(Fill fill) {
        if (depth_ == 0) return false;  // a bare top-level value
        if (skipping()) return true;
        if (in_family_object_) {
            // The value goes into a throwaway slot because slots[1].text already holds the family
            // name taken from the key; only whether it was null is kept.
            Slot probe;
            fill(probe);
            slots[1].object_value_null = probe.kind == Slot::null;
            return true;
        }
        if (!select_slot()) return false;
        if (current_ < 0) return true;  // an unknown key's flat value
        fill(slots[current_]);
        return true;
    }

    int depth_ = 0;
    int skip_depth_ = kNoSkip;
    int current_ = -1;
    bool in_family_object_ = false;
    std::array<bool, 11> seen_{};
};

bool take_string(const Slot& s, std::string* out) {
    if (s.kind != Slot::string) return false;
    *out = s.text;
    return true;
}

// Accepts "kokoro" and {"kokoro":null} alike. An empty object fails because object_keys is still
// 0, and names must match exactly, case included.
bool take_family(const Slot& s, Family* out) {
    std::string name;
    if (s.kind == Slot::string) {
        name = s.text;
    } else if (s.kind == Slot::family_object && s.object_keys == 1 && s.object_value_null) {
        name = s.text;
    } else {
        return false;
    }
    for (size_t i = 0; i < kFamilies.size(); ++i) {
        if (kFamilies[i] == name) {
            *out = static_cast<Family>(i);
            return true;
        }
    }
    return false;
}

// The parser reports non-negative integers as unsigned and negative ones as signed, so both kinds
// are handled. A value outside the range, such as 3000000000, is refused rather than wrapped, and
// 1.0 is refused because it is a floating kind.
bool take_i32(const Slot& s, int32_t* out) {
    if (s.kind == Slot::integer) {
        if (s.i < INT32_MIN || s.i > INT32_MAX) return false;
        *out = static_cast<int32_t>(s.i);
        return true;
    }
    if (s.kind == Slot::unsigned_integer) {
        if (s.u > static_cast<uint64_t>(INT32_MAX)) return false;
        *out = static_cast<int32_t>(s.u);
        return true;
    }
    return false;
}

bool take_u64(const Slot& s, uint64_t* out) {
    if (s.kind == Slot::unsigned_integer) {
        *out = s.u;
        return true;
    }
    if (s.kind == Slot::integer && s.i >= 0) {
        *out = static_cast<uint64_t>(s.i);
        return true;
    }
    return false;
}

// Nearest 32-bit float to the JSON number as written.
bool take_f32(const Slot& s, float* out) {
    switch (s.kind) {
        case Slot::integer:
            *out = static_cast<float>(s.i);
            return true;
        case Slot::unsigned_integer:
            *out = static_cast<float>(s.u);
            return true;
        case Slot::floating:
            *out = std::strtof(s.text.c_str(), nullptr);
            return true;
        default:
            return false;
    }
}

// JSON has no spelling for NaN or infinity, so these become null. Finite values get the shortest
// text that reads back as the same float, so 0.1f is written as 0.1, and 32 bytes hold any such
// text.
void append_float(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::mutex g_output_mutex;
FILE* g_output = nullptr;

}  // namespace

const char* error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::model:
            return "model";
        case ErrorCode::noSpeech:
            return "noSpeech";
        case ErrorCode::output:
            return "output";
        case ErrorCode::reference:
            return "reference";
        case ErrorCode::request:
            return "request";
    }
    // Reached only if the value is none of the enumerators.
    return "request";
}

std::optional<Request> decode_request(std::string_view line) {
    // The parser would skip a byte-order mark, and it takes a NUL for the end
    // of the text, so that whatever follows one would go unread; the protocol
    // allows neither (a NUL is not even allowed inside a string).
    if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
        static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
        return std::nullopt;
    }
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    RequestSax sax;
    // The last two arguments make text after the JSON value an error and forbid comments. The
    // result is also false whenever a RequestSax callback returned false.
    bool ok =
        nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return std::nullopt;
    // An array must give all eleven values; select_slot stops longer ones, and this stops shorter
    // ones.
    if (sax.array_form && sax.elements != kKeys.size()) return std::nullopt;

    auto& s = sax.slots;
    Request r;
    // A key that never came leaves its slot at `none`, which each take_ function refuses, so every
    // key but the reference is required and the defaults in Request never stand in for one.
    if (!take_string(s[0], &r.text) || !take_family(s[1], &r.family) || !take_string(s[2], &r.model) ||
        !take_string(s[3], &r.language) || !take_i32(s[4], &r.speaker) || !take_f32(s[5], &r.speed) ||
        !take_f32(s[6], &r.pause) || !take_u64(s[7], &r.threads) || !take_i32(s[8], &r.steps) ||
        !take_string(s[10], &r.output)) {
        return std::nullopt;
    }
    const Slot& ref = s[kReference];
    // The reference alone may be null or, in object form, left out; both give an empty optional.
    // Any other kind fails the request.
    if (ref.kind == Slot::string) {
        r.reference = ref.text;
    } else if (ref.kind == Slot::null || (ref.kind == Slot::none && !sax.array_form)) {
        r.reference = std::nullopt;
    } else {
        return std::nullopt;
    }
    return r;
}

std::string format_event(const SpeechEvent& event) {
    std::string out;
    if (auto* p = std::get_if<ProgressEvent>(&event)) {
        out = "{\"event\":\"progress\",\"value\":";
        append_float(out, p->value);
        out += "}";
    } else if (auto* d = std::get_if<DoneEvent>(&event)) {
        out = "{\"event\":\"done\",\"durationMs\":";
        out += std::to_string(d->duration_ms);
        out += ",\"peaks\":[";
        for (size_t i = 0; i < d->peaks.size(); ++i) {
            if (i) out += ',';
            append_float(out, d->peaks[i]);
        }
        out += "]}";
    } else {
        out = "{\"event\":\"error\",\"code\":\"";
        out += error_code_name(std::get<ErrorEvent>(event).code);
        out += "\"}";
    }
    out += '\n';
    return out;
}

void set_event_output(FILE* stream) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    g_output = stream;
}

void emit_event(const SpeechEvent& event) {
    // Formatting happens before the lock is taken, so other threads wait only for the write
    // itself.
    std::string line = format_event(event);
    std::lock_guard<std::mutex> lock(g_output_mutex);
    FILE* out = g_output ? g_output : stdout;
    // The mutex orders only callers of this function; the stream's own lock keeps other stdio
    // users of the same stream from writing into the middle of the line.
    flockfile(out);
    (void)fwrite(line.data(), 1, line.size(), out);
    (void)fflush(out);
    clearerr(out);  // a failed write must not stick to the next line
    funlockfile(out);
}

int progress_callback(float progress) {
    emit_event(ProgressEvent{progress});
    return 1;
}
