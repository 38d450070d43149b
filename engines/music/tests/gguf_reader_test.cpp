// The container reader refuses every malformed header without reading out of bounds.
#include "gguf_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "gguf_writer.h"

namespace {

// Hand-built GGUF bytes, for headers no writer would produce.
struct Bytes {
    std::vector<uint8_t> b;
    // The bytes go in as they lie in memory, so the integer helpers below write the host's byte
    // order. GGUF is little-endian, so these fixtures hold on little-endian hosts.
    Bytes& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Bytes& u32(uint32_t v) { return raw(&v, 4); }
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& u64(uint64_t v) { return raw(&v, 8); }
    Bytes& i64(int64_t v) { return raw(&v, 8); }
    // A GGUF string is a 64-bit length followed by the characters, with no terminating NUL:
    // str("ok") adds 8 + 2 = 10 bytes. Writing u64 and raw by hand instead of str gives a length
    // that does not match the characters.
    Bytes& str(const std::string& s) {
        u64(s.size());
        return raw(s.data(), s.size());
    }
    // The fixed header takes 4 + 4 + 8 + 8 = 24 bytes. The counts are signed as in the format, so
    // a case can state -1, and nothing ties them to the entries that are appended afterwards.
    Bytes& head(int64_t n_tensors, int64_t n_kv, uint32_t version = 3) {
        raw("GGUF", 4);
        u32(version);
        i64(n_tensors);
        return i64(n_kv);
    }
    // Appends filler after what is already there: padding, tensor data, or spare bytes that give a
    // wrong length something to run into.
    Bytes& zeros(size_t n) {
        b.resize(b.size() + n, 0);
        return *this;
    }
};

// One tensor info after an empty key section.
Bytes one_tensor(const std::string& name, std::vector<int64_t> ne, int32_t type, uint64_t offset) {
    // The dimension count is taken from ne, so five extents give a count of 5. For the name "t"
    // and one extent the result is 24 + 9 + 4 + 8 + 4 + 8 = 57 bytes. No padding or data follows;
    // a caller that needs them appends zeros.
    Bytes x;
    x.head(1, 0).str(name).u32(uint32_t(ne.size()));
    for (int64_t e : ne) x.i64(e);
    x.i32(type).u64(offset);
    return x;
}

// Runs the reader once and keeps nothing. On success the key section belongs to the caller and is
// freed here; on refusal kv has to be null, since a caller is not expected to free anything then.
bool parses(const std::vector<uint8_t>& b, std::string* why = nullptr) {
    GGUFHeader h;
    std::string w;
    const bool ok = gf_read_header(b.data(), b.size(), &h, &w);
    if (why) *why = w;
    if (ok)
        gguf_free(h.kv);
    else
        EXPECT_EQ(h.kv, nullptr);
    return ok;
}

TEST(GfReadHeader, RefusesMalformedAndHostileHeaders) {
    // The largest 64-bit length. Added to any position past the start of the file it wraps to a
    // small number, so a check written as position + length <= size would let it through.
    const uint64_t huge = ~uint64_t(0);
    struct Case {
        const char* label;
        Bytes bytes;
    };
    // Each case is meant to break one rule and keep the rest of the bytes plausible, so that the
    // refusal comes from the rule the label names. A new rule in the reader needs a new entry
    // here.
    std::vector<Case> cases;
    cases.push_back({"empty", Bytes{}});
    cases.push_back({"bad magic", Bytes{}.raw("GGUX", 4).u32(3).i64(0).i64(0)});
    // The key count is left out: 4 + 4 + 8 = 16 of the 24 header bytes.
    cases.push_back({"short header", Bytes{}.raw("GGUF", 4).u32(3).i64(0)});
    cases.push_back({"version 1", Bytes{}.head(0, 0, 1)});
    cases.push_back({"version 4", Bytes{}.head(0, 0, 4)});
    // 0x03000000 is version 3 with its four bytes in the opposite order, as a big-endian writer
    // would leave it.
    cases.push_back({"byte-swapped version", Bytes{}.head(0, 0, 0x03000000)});
    cases.push_back({"negative tensor count", Bytes{}.head(-1, 0)});
    // The count is not negative, yet a file of 24 bytes cannot hold that many entries. The reader
    // has to refuse it without making room for the stated number first.
    cases.push_back({"huge tensor count", Bytes{}.head(INT64_MAX, 0)});
    cases.push_back({"negative key count", Bytes{}.head(0, -5)});
    cases.push_back({"huge key count", Bytes{}.head(0, INT64_MAX)});
    // Two keys are announced and one is written, so reading the second starts exactly at the end
    // of the file.
    cases.push_back({"key count past the keys", Bytes{}.head(0, 2).str("a").i32(GGUF_TYPE_UINT8).zeros(1)});
    cases.push_back({"key length overflows", Bytes{}.head(0, 1).u64(huge).zeros(16)});
    cases.push_back({"key longer than file", Bytes{}.head(0, 1).u64(100).raw("abc", 3).zeros(40)});
    cases.push_back({"empty key", Bytes{}.head(0, 1).str("").i32(GGUF_TYPE_UINT8).zeros(9)});
    // The length 3 is given explicitly because a std::string made from the plain literal would
    // stop at the NUL and hold just "a".
    cases.push_back({"NUL inside key", Bytes{}.head(0, 1).str(std::string("a\0b", 3)).i32(GGUF_TYPE_UINT8).zeros(1)});
    cases.push_back({"duplicate key",
                     Bytes{}.head(0, 2).str("a").i32(GGUF_TYPE_UINT8).zeros(1).str("a").i32(GGUF_TYPE_UINT8).zeros(1)});
    // GGUF value types run from 0 to 12, the last being FLOAT64, so 13 is the first number outside
    // the range and -1 in the next case the nearest one below it.
    cases.push_back({"unknown value type", Bytes{}.head(0, 1).str("a").i32(13).zeros(8)});
    cases.push_back({"negative value type", Bytes{}.head(0, 1).str("a").i32(-1).zeros(8)});
    // A UINT64 value needs 8 bytes and 7 are left, the closest miss possible.
    cases.push_back({"value cut short", Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_UINT64).zeros(7)});
    cases.push_back(
        {"string value longer than file", Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_STRING).u64(1000).raw("xy", 2)});
    cases.push_back(
        {"string value length overflows", Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_STRING).u64(huge).raw("xy", 2)});
    cases.push_back(
        {"array of arrays", Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_ARRAY).u64(1).zeros(16)});
    cases.push_back(
        {"array of unknown type", Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(42).u64(1).zeros(16)});
    // 2^62 elements of 4 bytes make 2^64, which wraps to 0 in 64 bits. A reader that multiplies
    // first would see an array of no bytes and accept it.
    cases.push_back(
        {"array size overflows",
         Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT32).u64(uint64_t(1) << 62).zeros(16)});
    // 2^29 elements of 8 bytes make 2^32 bytes. That does not wrap in 64 bits, so here the
    // comparison with the 16 bytes left has to refuse it, not the overflow check.
    cases.push_back(
        {"array bytes past the file",
         Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT64).u64(uint64_t(1) << 29).zeros(16)});
    // Nine 16-bit values need 18 bytes and 16 follow. The element count alone, 9, would seem to
    // fit.
    cases.push_back({"array longer than file",
                     Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT16).u64(9).zeros(16)});
    // Every string takes at least its 8-byte length, and 2^61 times 8 wraps to 0, so a
    // minimum-size check by multiplication would pass.
    cases.push_back(
        {"string array count overflows",
         Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(uint64_t(1) << 61).zeros(16)});
    // The first string is whole, so the array must be walked string by string: the fault shows in
    // the second, which claims 500 bytes where 8 are left.
    cases.push_back(
        {"string in array longer than file",
         Bytes{}.head(0, 1).str("a").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(2).str("ok").u64(500).zeros(8)});
    cases.push_back(
        {"alignment as string", Bytes{}.head(0, 1).str("general.alignment").i32(GGUF_TYPE_STRING).str("32")});
    // The value 32 is a good alignment; the width is what is refused, because the key has to be a
    // UINT32.
    cases.push_back({"alignment as u64", Bytes{}.head(0, 1).str("general.alignment").i32(GGUF_TYPE_UINT64).u64(32)});
    cases.push_back(
        {"alignment as array",
         Bytes{}.head(0, 1).str("general.alignment").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT32).u64(1).u32(32)});
    cases.push_back({"alignment zero", Bytes{}.head(0, 1).str("general.alignment").i32(GGUF_TYPE_UINT32).u32(0)});
    // 48 is a multiple of 16 but not a power of two, which rounding up with a bit mask relies on.
    cases.push_back(
        {"alignment not a power of 2", Bytes{}.head(0, 1).str("general.alignment").i32(GGUF_TYPE_UINT32).u32(48)});
    cases.push_back({"tensor name longer than file", Bytes{}.head(1, 0).u64(1 << 20).zeros(40)});
    cases.push_back({"tensor name length overflows", Bytes{}.head(1, 0).u64(huge).zeros(40)});
    cases.push_back({"five dimensions", one_tensor("t", {1, 1, 1, 1, 1}, GGML_TYPE_F32, 0)});
    cases.push_back({"negative extent", one_tensor("t", {4, -1}, GGML_TYPE_F32, 0)});
    // INT64_MAX / 2 is 2^62 - 1, and four times that no longer fits a signed 64-bit element count.
    cases.push_back({"element count overflows", one_tensor("t", {INT64_MAX / 2, 4}, GGML_TYPE_F32, 0)});
    // 2^62 elements do fit a signed 64-bit count, but at 4 bytes each the size is 2^64 and wraps
    // to 0. Element count and byte size therefore need separate checks.
    cases.push_back({"byte size overflows", one_tensor("t", {int64_t(1) << 62}, GGML_TYPE_F32, 0)});
    // ne[0] * type size wraps while the block count does not (found by fuzzing).
    cases.push_back({"row bytes overflow", one_tensor("t", {0x3400000000000020ll}, GGML_TYPE_Q8_0, 0).zeros(64)});
    // The zero extent makes the element count 0, but 42 * (INT64_MAX / 4) has already overflowed
    // by the time the zero is reached. Looking just at the final product would miss it.
    cases.push_back(
        {"empty extent beside a huge product", one_tensor("t", {42, INT64_MAX / 4, 0, 8}, GGML_TYPE_F32, 0).zeros(64)});
    cases.push_back({"removed tensor type", one_tensor("t", {32}, 4, 0)});
    cases.push_back({"unknown tensor type", one_tensor("t", {32}, 9999, 0)});
    cases.push_back({"negative tensor type", one_tensor("t", {32}, -1, 0)});
    // Q8_0 packs 32 values to a block, so a row of 33 would end inside its second block.
    cases.push_back({"row not whole blocks", one_tensor("t", {33}, GGML_TYPE_Q8_0, 0)});
    // Offset 32 is aligned and the data is there; it is refused because the first tensor has to
    // start the data section at 0.
    cases.push_back({"first offset not zero", one_tensor("t", {8}, GGML_TYPE_F32, 32).zeros(256)});
    cases.push_back({"offset far past the end", one_tensor("t", {8}, GGML_TYPE_F32, uint64_t(1) << 63).zeros(256)});
    // Name, dimension count, extent and type are present; the 8-byte offset that ends a tensor
    // info is missing.
    cases.push_back({"tensor info cut short", Bytes{}.head(1, 0).str("t").u32(1).i64(8).i32(0)});
    {
        Bytes dup;
        // Eight F32 values take 32 bytes, so offsets 0 and 32 are packed correctly and the
        // repeated name is the one thing wrong.
        dup.head(2, 0)
            .str("t")
            .u32(1)
            .i64(8)
            .i32(GGML_TYPE_F32)
            .u64(0)
            .str("t")
            .u32(1)
            .i64(8)
            .i32(GGML_TYPE_F32)
            .u64(32);
        dup.zeros(256);
        cases.push_back({"duplicate tensor name", dup});
        Bytes gap;
        // The second tensor belongs at 32, right after the 32 bytes of the first. It stands at 64,
        // which is aligned and inside the file but leaves a hole.
        gap.head(2, 0)
            .str("a")
            .u32(1)
            .i64(8)
            .i32(GGML_TYPE_F32)
            .u64(0)
            .str("b")
            .u32(1)
            .i64(8)
            .i32(GGML_TYPE_F32)
            .u64(64);
        gap.zeros(256);
        cases.push_back({"gap between tensors", gap});
        Bytes overlap;
        overlap.head(2, 0)
            .str("a")
            .u32(1)
            .i64(8)
            .i32(GGML_TYPE_F32)
            .u64(0)
            .str("b")
            .u32(1)
            .i64(8)
            .i32(GGML_TYPE_F32)
            .u64(0);
        overlap.zeros(256);
        cases.push_back({"overlapping tensors", overlap});
    }
    // Header that ends so that the padded data section would start past the end.
    cases.push_back({"data section past the end", one_tensor("t", {8}, GGML_TYPE_F32, 0)});

    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        EXPECT_FALSE(parses(c.bytes.b, &why));
        // A refusal must come with a reason, whatever the case. The text itself is not compared,
        // so messages can be reworded without touching the table.
        EXPECT_FALSE(why.empty());
        // Stock ggml refuses them too, except keys with a NUL inside (it would cut
        // them short) and a row whose byte count wraps (ggml_nbytes wraps with it).
        const std::string label = c.label;
        // The empty file is not put to ggml, as an empty vector may have no buffer to point to.
        // The third label is exempt because ggml's reader accepts a shape with an empty extent
        // however large the other extents are.
        if (!c.bytes.b.empty() && label != "NUL inside key" && label != "row bytes overflow" &&
            label != "empty extent beside a huge product") {
            gguf_context* g = gguf_init_from_buffer(c.bytes.b.data(), c.bytes.b.size(), {true, nullptr});
            EXPECT_EQ(g, nullptr);
            gguf_free(g);
        }
    }
}

// Tries every length from 0 to the full file. The answer must change from no to yes exactly once,
// at the last byte of the last tensor; the padding behind it is not required.
TEST(GfReadHeader, EveryCutOfAValidFileIsRefusedUntilTheLastTensorEnds) {
    fixture::GGUFWriter w;
    w.set_str("general.name", "cut");
    w.set_arr_str("tokens", {"a", "bb", ""});
    w.set_arr_f32("f", {1, 2, 3});
    w.add_tensor("a", GGML_TYPE_F16, {5, 3}, fixture::random_floats(15, 1));
    w.add_tensor("b", GGML_TYPE_Q8_0, {32}, fixture::random_floats(32, 2));
    const std::vector<uint8_t> full = w.bytes();
    // A Q8_0 block is a 2-byte half-precision scale and 32 one-byte values, 34 bytes in all, so
    // this is the position just past the data of "b".
    const size_t needed = w.data_offset() + w.tensor_offset(1) + 34;  // one Q8_0 block
    ASSERT_LT(needed, full.size());                                   // the writer padded after the last tensor
    testing::internal::CaptureStderr();
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        // A fresh heap copy of exactly n bytes, so that AddressSanitizer sees any overread.
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
        GGUFHeader h;
        std::string why;
        const bool header_ok = gf_read_header(cut.data(), cut.size(), &h, &why);
        // Two stages decide. The header can be accepted once the file reaches the data section,
        // while some tensors are still cut off; the bounds check then compares each tensor's end
        // with the file size.
        const bool ok = header_ok && gf_check_bounds(h.tensors, h.data_offset, cut.size(), "cut.gguf");
        if (header_ok) gguf_free(h.kv);
        EXPECT_EQ(ok, n >= needed);
        if (header_ok) {
            EXPECT_GE(n, w.data_offset());
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Each cut between the two stages prints its own message. The one looked for belongs to the
    // longest refused cut, needed - 1 bytes, which lacks a single byte of "b".
    EXPECT_NE(err.find("[GGUF] FATAL: 'cut.gguf' is truncated or corrupt.\n"
                       "       tensor 'b' needs bytes [" +
                       std::to_string(needed - 34) + ".." + std::to_string(needed) + ") but file is only " +
                       std::to_string(needed - 1) +
                       " bytes.\n       Re-download the file and verify its size or checksum.\n"),
              std::string::npos);
}

TEST(GfReadHeader, NormalisesBoolArraysLikeGgml) {
    Bytes b;
    b.head(0, 1).str("flags").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_BOOL).u64(3);
    // 7 is true but not the byte 1. The reader has to store it as 1, so the array comes out as {0,
    // 1, 1}.
    const uint8_t v[3] = {0, 7, 1};
    b.raw(v, 3);
    GGUFHeader h;
    std::string why;
    ASSERT_TRUE(gf_read_header(b.b.data(), b.b.size(), &h, &why)) << why;
    // The pointer leads into the key section held by h, so h.kv is freed after the last
    // comparison.
    const auto* got = static_cast<const uint8_t*>(gguf_get_arr_data(h.kv, 0));
    gguf_context* ref = gguf_init_from_buffer(b.b.data(), b.b.size(), {true, nullptr});
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(0, std::memcmp(got, gguf_get_arr_data(ref, 0), 3));
    EXPECT_EQ(got[1], 1);
    gguf_free(ref);
    gguf_free(h.kv);
}

// Without the string values a string array keeps its length with empty
// strings; every other key, the tensors and the data offset are as read in
// full, and a string array that runs past the end is still refused.
TEST(GfReadHeader, StringArraysCanBeReadWithoutTheirValues) {
    Bytes b;
    b.head(1, 3).str("tokens").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(3).str("a").str("").str("longer text");
    b.str("name").i32(GGUF_TYPE_STRING).str("model");
    b.str("count").i32(GGUF_TYPE_UINT32).u32(42);
    b.str("w").u32(1).i64(8).i32(GGML_TYPE_F32).u64(0);
    // Rounds up to the alignment, then adds the 32 data bytes of "w". The infos end at byte 173,
    // so 19 zeros bring it to 192 and the file ends at 224. The outer remainder keeps an already
    // aligned size from gaining another 32.
    b.zeros((32 - b.b.size() % 32) % 32 + 32);
    GGUFHeader full, lean;
    std::string why;
    ASSERT_TRUE(gf_read_header(b.b.data(), b.b.size(), &full, &why)) << why;
    // The last argument turns off keeping string array values. The reader still has to step over
    // each string by its length, or the keys and the tensor behind the array would be read from
    // the wrong place.
    ASSERT_TRUE(gf_read_header(b.b.data(), b.b.size(), &lean, &why, false)) << why;
    ASSERT_EQ(gguf_get_n_kv(lean.kv), 3);
    ASSERT_EQ(gguf_get_arr_n(full.kv, 0), 3u);
    ASSERT_EQ(gguf_get_arr_n(lean.kv, 0), 3u);
    EXPECT_STREQ(gguf_get_arr_str(full.kv, 0, 2), "longer text");
    for (size_t i = 0; i < 3; ++i) EXPECT_STREQ(gguf_get_arr_str(lean.kv, 0, i), "");
    EXPECT_STREQ(gguf_get_val_str(lean.kv, 1), "model");
    EXPECT_EQ(gguf_get_val_u32(lean.kv, 2), 42u);
    EXPECT_EQ(lean.data_offset, full.data_offset);
    ASSERT_EQ(lean.tensors.size(), 1u);
    EXPECT_EQ(lean.tensors[0].name, "w");
    gguf_free(full.kv);
    gguf_free(lean.kv);

    Bytes cut;
    // The second string claims 100 bytes and one is left. Skipping values must not skip this
    // check.
    cut.head(0, 1).str("tokens").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(2).str("a").u64(100).raw("b", 1);
    GGUFHeader h;
    EXPECT_FALSE(gf_read_header(cut.b.data(), cut.b.size(), &h, &why, false));
    EXPECT_EQ(h.kv, nullptr);
}

// Inputs the fuzzer found (engines/music/tests/fuzz), kept byte for byte.
namespace found {
// A Q8_0 tensor whose row length times the block bytes wraps 64 bits: ggml_nbytes
// of its description disagreed with the reader's size.
const uint8_t row_bytes_overflow[] = {
    0x47, 0x47, 0x55, 0x46, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x65, 0x6e, 0x25, 0x72, 0x61,
    0x6c, 0x2e, 0x61, 0x45, 0x63, 0x68, 0x69, 0x74, 0x65, 0x63, 0x74, 0x75, 0x72, 0x65, 0x08, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x73, 0x65, 0x65, 0x64, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x75, 0x38, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0x31, 0x36, 0x03,
    0x00, 0x00, 0x00, 0xfe, 0xff, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x75, 0x33, 0x32, 0x04, 0x00, 0x00,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x33, 0x32, 0x06, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x3f, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x75, 0x36, 0x34, 0x0a, 0x00, 0x00,
    0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x36,
    0x34, 0x0c, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x62, 0x07, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x73, 0x74, 0x72,
    0x73, 0x09, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x7a, 0x04, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0x33, 0x32, 0x73, 0x09, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x77, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x71, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x08, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xf9, 0x3b, 0xb4, 0xbf, 0x28, 0x84, 0x1e, 0xfe, 0x93, 0x12, 0x38, 0x7c, 0x34, 0x2c, 0x03, 0x68, 0xea,
    0x4b, 0xad, 0x41, 0x63, 0xa3, 0x12, 0xe4, 0x81, 0xad, 0x93, 0x4f, 0xa8, 0x91, 0xac, 0x74, 0xfc, 0x00, 0x00, 0x47,
    0x47, 0x55, 0x46, 0x03,
};
// A tensor with an empty third dimension beside two huge ones. ggml's reader
// takes it, but ggml_new_tensor then asserts on the huge product: refused.
const uint8_t zero_beside_huge[] = {
    0x47, 0x47, 0x55, 0x46, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x65, 0x6e, 0x65, 0x72, 0x61,
    0x6c, 0x2e, 0x61, 0x6c, 0x69, 0x67, 0x6e, 0x6d, 0x65, 0x6e, 0x74, 0x04, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc1, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0xbc, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa1,
};
// A long-named tensor of the same kind (empty extent, huge product).
const uint8_t long_name_zero_beside_huge[] = {
    0x47, 0x47, 0x55, 0x46, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x65, 0x6e, 0x65, 0x72, 0x61,
    0x6c, 0x2e, 0x61, 0x6c, 0x69, 0x67, 0x6e, 0x6d, 0x65, 0x6e, 0x74, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
    0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e,
    0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6f, 0x6e, 0x6e, 0x6e,
    0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x92, 0x91, 0x91, 0x29, 0x33, 0x6e, 0x6e, 0x66,
    0x6e, 0x6e, 0x6e, 0x27, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e, 0x6e,
    0x6e, 0x6e, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
}  // namespace found

// What the fuzz target checks: whatever the reader accepts, ggml describes with the
// same sizes; and the reader agrees with stock ggml on what to accept and on what
// it finds, except for its deliberate differences (long tensor names accepted;
// NUL bytes in keys, wrapping row sizes and shapes ggml_new_tensor would assert
// on refused).
void expect_consistent(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    GGUFHeader h;
    std::string why;
    const bool ok = gf_read_header(copy.data(), copy.size(), &h, &why);
    gguf_context* ref = gguf_init_from_buffer(copy.data(), copy.size(), {true, nullptr});
    // On refusal nothing is held, so the early return frees just ggml's result. The three phrases
    // searched for in the reason mark the refusals ggml may not share, which ties this check to
    // the reader's wording: rewording one of them makes a deliberate difference look like a
    // disagreement.
    if (!ok) {
        EXPECT_EQ(h.kv, nullptr);
        EXPECT_FALSE(why.empty());
        if (why.find("NUL") == std::string::npos && why.find("too large") == std::string::npos &&
            why.find("too many elements") == std::string::npos) {
            EXPECT_EQ(ref, nullptr) << why;
        }
        gguf_free(ref);
        return;
    }
    // The context holds descriptions without data, so it needs one overhead per tensor, and one to
    // spare keeps the size above zero when there are no tensors.
    ggml_init_params ip{(h.tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* meta = ggml_init(ip);
    for (const GGUFTensor& t : h.tensors) {
        EXPECT_EQ(ggml_nbytes(ggml_new_tensor(meta, t.type, GGML_MAX_DIMS, t.ne)), t.nbytes) << t.name;
    }
    ggml_free(meta);
    EXPECT_NE(ref, nullptr);
    if (ref) {
        EXPECT_EQ(gguf_get_data_offset(ref), h.data_offset);
        // The loop below indexes both lists with the same number, so a different count has to stop
        // the function first.
        ASSERT_EQ(gguf_get_n_tensors(ref), int64_t(h.tensors.size()));
        for (size_t i = 0; i < h.tensors.size(); ++i) {
            EXPECT_EQ(gguf_get_tensor_offset(ref, int64_t(i)), h.tensors[i].offset);
            EXPECT_EQ(gguf_get_tensor_size(ref, int64_t(i)), h.tensors[i].nbytes);
        }
        gguf_free(ref);
    }
    gguf_free(h.kv);
}

TEST(GfReadHeader, FuzzFindings) {
    struct Finding {
        const char* label;
        const uint8_t* data;
        size_t size;
    };
    // The size travels beside the pointer because sizeof works on the array itself and no longer
    // on a pointer to it.
    const Finding findings[] = {
        {"row bytes overflow", found::row_bytes_overflow, sizeof found::row_bytes_overflow},
        {"zero beside huge", found::zero_beside_huge, sizeof found::zero_beside_huge},
        {"long name, zero beside huge", found::long_name_zero_beside_huge, sizeof found::long_name_zero_beside_huge},
    };
    for (const Finding& f : findings) {
        SCOPED_TRACE(f.label);
        expect_consistent(f.data, f.size);
    }
}

}  // namespace
