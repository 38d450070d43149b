// Reading "library.json" straight into an Index: a typed SAX reader, several
// times faster than building a JSON tree first on an index of thousands of
// recordings, with the same strict rules (repeated keys, types, required keys).
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/store.h"

namespace larkostra::library {

namespace {

using json = nlohmann::json;

enum class Ctx { root, entries, entry, fingerprint, peaks, skip_object, skip_array };

// Keys of the records; the bit of each in a frame's `seen`.
enum Field : int {
    f_none = -1,
    f_next_id, f_entries,                                    // root
    f_id, f_kind, f_title, f_path, f_fingerprint, f_duration, f_peaks, f_created, f_cloned,  // entry
    f_bytes, f_hash,                                          // fingerprint
    f_unknown,
};

constexpr unsigned bit(Field f) { return 1u << unsigned(f); }
constexpr unsigned kRootKeys = bit(f_next_id) | bit(f_entries);
constexpr unsigned kEntryKeys = bit(f_id) | bit(f_kind) | bit(f_title) | bit(f_path) |
                                bit(f_fingerprint) | bit(f_duration) | bit(f_peaks) | bit(f_created);
constexpr unsigned kFingerprintKeys = bit(f_bytes) | bit(f_hash);

struct Frame {
    Ctx ctx;
    unsigned seen = 0;
    std::vector<std::string> other_keys;  // keys not in the record, for the repeat check
};

Field field_of(Ctx ctx, const std::string &k) {
    static const std::pair<const char *, Field> root[] = {{"nextId", f_next_id}, {"entries", f_entries}};
    static const std::pair<const char *, Field> entry[] = {
        {"id", f_id},       {"kind", f_kind},         {"title", f_title},
        {"path", f_path},   {"fingerprint", f_fingerprint}, {"durationMs", f_duration},
        {"peaks", f_peaks}, {"createdMs", f_created}, {"cloned", f_cloned}};
    static const std::pair<const char *, Field> fp[] = {{"bytes", f_bytes}, {"hash", f_hash}};
    auto find = [&](const auto &table) {
        for (const auto &[name, f] : table)
            if (k == name) return f;
        return f_unknown;
    };
    switch (ctx) {
    case Ctx::root: return find(root);
    case Ctx::entry: return find(entry);
    case Ctx::fingerprint: return find(fp);
    default: return f_unknown;
    }
}

class IndexReader : public nlohmann::json_sax<json> {
public:
    Index index;
    bool complete = false;

    bool null() override { return scalar(); }
    bool boolean(bool v) override {
        if (skipping()) return true;
        if (field_ != f_cloned || top() != Ctx::entry) return scalar();
        entry_.cloned = v;
        return done_value();
    }
    bool number_integer(number_integer_t v) override {  // negative only
        if (top() == Ctx::peaks) return peak(float(v));
        return scalar();
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (skipping()) return true;
        if (top() == Ctx::peaks) return peak(float(v));
        uint64_t *slot = u64_slot();
        if (!slot) return scalar();
        *slot = v;
        return done_value();
    }
    bool number_float(number_float_t v, const string_t &) override {
        if (top() == Ctx::peaks) return peak(float(v));
        return scalar();
    }
    bool string(string_t &v) override {
        if (skipping()) return true;
        if (top() == Ctx::entry) {
            switch (field_) {
            case f_kind:
                if (!parse_kind(v, entry_.kind)) return false;
                return done_value();
            case f_title: entry_.title = std::move(v); return done_value();
            case f_path: entry_.path = std::move(v); return done_value();
            default: break;
            }
        } else if (top() == Ctx::fingerprint && field_ == f_hash) {
            entry_.fingerprint.hash = std::move(v);
            return done_value();
        }
        return scalar();
    }
    bool binary(binary_t &) override { return false; }

    bool start_object(std::size_t) override {
        if (stack_.empty()) return push(Ctx::root);
        if (skipping() || field_ == f_unknown) return push(Ctx::skip_object);
        if (top() == Ctx::entries) {
            entry_ = Entry{};
            return push(Ctx::entry);
        }
        if (top() == Ctx::entry && field_ == f_fingerprint) return push(Ctx::fingerprint);
        return false;
    }
    bool start_array(std::size_t) override {
        if (stack_.empty()) return false;
        if (skipping() || field_ == f_unknown) return push(Ctx::skip_array);
        if (top() == Ctx::root && field_ == f_entries) return push(Ctx::entries);
        if (top() == Ctx::entry && field_ == f_peaks) {
            entry_.peaks.clear();
            return push(Ctx::peaks);
        }
        return false;
    }
    bool key(string_t &k) override {
        Frame &f = stack_.back();
        Field fld = field_of(f.ctx, k);
        if (fld == f_unknown) {
            if (std::find(f.other_keys.begin(), f.other_keys.end(), k) != f.other_keys.end())
                return false;
            f.other_keys.push_back(k);
        } else {
            if (f.seen & bit(fld)) return false;
            f.seen |= bit(fld);
        }
        field_ = fld;
        return true;
    }
    bool end_object() override {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        switch (f.ctx) {
        case Ctx::root:
            if ((f.seen & kRootKeys) != kRootKeys) return false;
            complete = true;
            break;
        case Ctx::entry:
            if ((f.seen & kEntryKeys) != kEntryKeys) return false;
            index.entries.push_back(std::move(entry_));
            break;
        case Ctx::fingerprint:
            if ((f.seen & kFingerprintKeys) != kFingerprintKeys) return false;
            break;
        default: break;
        }
        return done_value();
    }
    bool end_array() override {
        stack_.pop_back();
        return done_value();
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

private:
    std::vector<Frame> stack_;
    Field field_ = f_none;
    Entry entry_;

    Ctx top() const { return stack_.empty() ? Ctx::skip_array : stack_.back().ctx; }
    bool skipping() const {
        return !stack_.empty() && (top() == Ctx::skip_object || top() == Ctx::skip_array);
    }
    bool push(Ctx c) {
        stack_.push_back(Frame{c, 0, {}});
        field_ = f_none;
        return true;
    }
    // After a value, the next one needs a key again (or is an array element).
    bool done_value() {
        field_ = f_none;
        return true;
    }
    // A scalar nobody asked for: fine where it is skipped, wrong anywhere else.
    bool scalar() {
        if (stack_.empty()) return false;
        if (skipping() || field_ == f_unknown) return done_value();
        return false;
    }
    bool peak(float v) {
        entry_.peaks.push_back(v);
        return true;
    }
    uint64_t *u64_slot() {
        if (top() == Ctx::root && field_ == f_next_id) return &index.nextId;
        if (top() == Ctx::fingerprint && field_ == f_bytes) return &entry_.fingerprint.bytes;
        if (top() != Ctx::entry) return nullptr;
        switch (field_) {
        case f_id: return &entry_.id;
        case f_duration: return &entry_.durationMs;
        case f_created: return &entry_.createdMs;
        default: return nullptr;
        }
    }
};

}  // namespace

std::optional<Index> index_from_json(const std::string &text) {
    IndexReader reader;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true,
                             false);
    } catch (...) {
        ok = false;
    }
    if (!ok || !reader.complete) return std::nullopt;
    return std::move(reader.index);
}

}  // namespace larkostra::library
