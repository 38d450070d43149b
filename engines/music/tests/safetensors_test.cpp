/*
 * Tests the safetensors reader from the outside in: opening whole files, parsing a header from
 * memory, skipping one JSON value and reading an entry's extents. Most cases build the bytes with
 * the fixture helpers and pass them to a small wrapper, which saves them to a file, opens it with
 * stderr captured and closes it again when it goes out of scope. Refused files are recognised by a
 * part of their message, so a case fails if the file is turned down for a different reason than
 * the one it was built for.
 */
#include "safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "safetensors_writer.h"

namespace {

// Holds one open attempt: the file, the result and what was printed. The entry data is read
// through the open file, so an Opened has to outlive any use of its entries or data.
struct Opened {
    STFile f;
    bool ok = false;
    std::string log;
    Opened(const std::vector<uint8_t>& bytes) {
        // Counts across all instances in the process, so each one gets its own file name and none
        // overwrites a file that an earlier instance may still have open.
        static int n = 0;
        const std::string path = fixture::make_temp_dir("st") + "/f" + std::to_string(n++) + ".safetensors";
        EXPECT_TRUE(fixture::write_bytes(path, bytes));
        // The capture starts after the fixture file is written, so the log holds only what st_open
        // prints.
        testing::internal::CaptureStderr();
        ok = st_open(&f, path.c_str());
        log = testing::internal::GetCapturedStderr();
    }
    // Runs after failed opens as well, so st_close has to cope with an STFile whose data is null
    // and whose fd is -1.
    ~Opened() { st_close(&f); }
};

}  // namespace

// The header is awkward but valid: whitespace around tokens and at both ends, braces inside
// strings, members in varying order and an extra member with an unbalanced "{[" in a string. A
// reader that counted braces without following strings would lose its place.
TEST(Safetensors, ReadsTheEntriesOfTheHeaderInOrder) {
    // Metadata and unknown members are skipped whatever they hold; names keep
    // their escapes; a dtype the reader does not size is kept for the merge to judge.
    const std::string header =
        " \r\n{\"__metadata__\": {\"format\": \"pt\", \"nested\": {\"a}\": [1, {\"b\": \"}\"}]}},\n"
        "  \"w\\\"1\" : {\"dtype\": \"BF16\", \"extra\": {\"x\": \"{[\"}, \"shape\": [2, 3],"
        " \"data_offsets\": [0, 12]},\n"
        "  \"alpha\": {\"shape\": [], \"dtype\": \"F32\", \"data_offsets\": [12, 16]},\t"
        "  \"odd\": {\"dtype\": \"F4\", \"shape\": [1, 1, 1, 7], \"data_offsets\": [16, 20]}\n}   ";
    // The 20 bytes are the three ranges end to end: 2 x 3 BF16 values of 2 bytes make 12, one F32
    // makes 4, and the last entry has 4.
    std::vector<uint8_t> data(20);
    // Each byte holds its own offset, so a read through st_entry_data shows directly which
    // position it came from.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    Opened o(fixture::safetensors_raw(header, data));
    // Each known dtype's byte range holds its element count: 6 for "w", 1 for the scalar.
    ASSERT_TRUE(o.ok) << o.log;
    // The metadata member is not counted as a tensor.
    EXPECT_NE(o.log.find(": 3 tensors\n"), std::string::npos) << o.log;
    // The data begins after the 8-byte length and the whole header, its surrounding whitespace
    // included; the data offsets count from there.
    EXPECT_EQ(o.f.data_start, 8 + header.size());
    ASSERT_EQ(o.f.entries.size(), 3u);
    const STEntry& w = o.f.entries[0];
    EXPECT_EQ(w.name, "w\\\"1");
    EXPECT_EQ(w.dtype, "BF16");
    EXPECT_EQ(w.n_dims, 2);
    EXPECT_EQ(w.shape[0], 2);
    EXPECT_EQ(w.shape[1], 3);
    // Extents past n_dims are left at 0 in a freshly read entry.
    EXPECT_EQ(w.shape[2], 0);
    const STEntry& a = o.f.entries[1];
    EXPECT_EQ(a.name, "alpha");
    EXPECT_EQ(a.n_dims, 0);
    EXPECT_EQ(a.data_begin, 12u);
    EXPECT_EQ(a.data_end, 16u);
    // "alpha" begins at offset 12, where the byte is 12.
    EXPECT_EQ(*st_entry_data(o.f, a), 12);
    // Seven elements are declared for 4 bytes. The entry still passes, because the size check
    // applies only to dtypes whose element size the reader knows.
    EXPECT_EQ(o.f.entries[2].dtype, "F4");
    EXPECT_EQ(o.f.entries[2].shape[3], 7);
}

// Each row breaks one rule and names the message it must produce. After any refusal the STFile has
// to be back in its closed state.
TEST(Safetensors, MalformedFilesAreRefusedWithTheirLines) {
    const std::vector<uint8_t> eight(8, 0);
    // Builds a file with a single tensor 'x' from the members of its entry, followed by zero
    // bytes, 8 unless the row asks for another number. Rows about sizes and offsets depend on that
    // default.
    auto one = [&](const std::string& entry, size_t data = 8) {
        return fixture::safetensors_raw("{\"x\": {" + entry + "}}", std::vector<uint8_t>(data, 0));
    };
    // Both replace the header length stored in the file. The second is 2^64 - 1: adding the 8
    // bytes of the length field would wrap to 7 and look as if it fitted, so the check must not
    // rely on that sum.
    const uint64_t past = 100, huge = ~uint64_t(0);
    fixture::SafetensorsWriter cut;
    cut.add("a", "F32", {2, 2}, std::vector<float>(4, 1.0f));
    std::vector<uint8_t> truncated = cut.bytes();
    // Four F32 values need 16 bytes. With the last byte gone the header is still well formed, but
    // the range of 'a' ends one byte past the file.
    truncated.pop_back();
    // The numbers are chosen so that the rule under test is the one that trips. Five dimensions of
    // 1,1,1,1,8 fit their 8 bytes exactly, and in both rows with a repeated shape the last shape
    // alone would match the byte range. For the overflows, 2^32 x 2^32 elements make 2^64, and
    // 2^62 elements of 8 bytes make 2^65.
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        // A part of the expected output. Text that starts with "[Safetensors]" stands for a
        // failure before the header is parsed; any other text is a reason given by the header
        // parser.
        const char* line;
    } cases[] = {
        {"empty file", {}, "[Safetensors] Mmap failed "},
        {"shorter than the length", {1, 2, 3, 4, 5}, "[Safetensors] File too small "},
        {"length past the file", fixture::safetensors_raw("{}", eight, &past), "[Safetensors] Header overflows file "},
        {"length that wraps", fixture::safetensors_raw("{}", eight, &huge), "[Safetensors] Header overflows file "},
        {"not an object", fixture::safetensors_raw("[]", {}), "the header is not a JSON object"},
        {"truncated data", truncated, "the bytes of 'a' lie outside the file"},
        {"offsets past the data", one(R"("dtype":"F32","shape":[4],"data_offsets":[0,16])"),
         "the bytes of 'x' lie outside the file"},
        {"reversed offsets", one(R"("dtype":"U8","shape":[8],"data_offsets":[8,0])"), "ends before it begins"},
        {"shape and bytes differ", one(R"("dtype":"F32","shape":[3],"data_offsets":[0,8])"),
         "'x' holds 8 bytes, its dtype and shape need 12"},
        // The element count is the product of the extents, and 1 for a scalar.
        {"a matrix one element short", one(R"("dtype":"BF16","shape":[2,3],"data_offsets":[0,10])", 10),
         "'x' holds 10 bytes, its dtype and shape need 12"},
        {"a scalar with two values", one(R"("dtype":"F32","shape":[],"data_offsets":[0,8])"),
         "'x' holds 8 bytes, its dtype and shape need 4"},
        {"four extents", one(R"("dtype":"U8","shape":[2,1,3,2],"data_offsets":[0,8])"),
         "'x' holds 8 bytes, its dtype and shape need 12"},
        {"rank 0", one(R"("dtype":"F32","shape":[0,32],"data_offsets":[0,0])"), "has a zero or negative extent"},
        {"negative extent", one(R"("dtype":"F32","shape":[-2],"data_offsets":[0,8])"), "has a zero or negative extent"},
        {"count overflows", one(R"("dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,0])"),
         "the element count of 'x' overflows"},
        {"bytes overflow", one(R"("dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8])"),
         "the byte count of 'x' overflows"},
        {"five dimensions", one(R"("dtype":"U8","shape":[1,1,1,1,8],"data_offsets":[0,8])"),
         "has more than four dimensions"},
        {"not integers", one(R"("dtype":"U8","shape":[2.5],"data_offsets":[0,8])"), "holds something other than"},
        {"extent too long", one(R"("dtype":"U8","shape":[99999999999999999999],"data_offsets":[0,8])"),
         "holds something other than"},
        {"one offset", one(R"("dtype":"U8","shape":[8],"data_offsets":[0])"), "are not two numbers"},
        {"signed offset", one(R"("dtype":"U8","shape":[8],"data_offsets":[-1,7])"), "are not two unsigned"},
        {"no dtype", one(R"("shape":[8],"data_offsets":[0,8])"), "the entry 'x' lacks a dtype"},
        {"no offsets", one(R"("dtype":"U8","shape":[8])"), "the entry 'x' lacks data_offsets"},
        {"dtype not a string", one(R"("dtype":7,"shape":[8],"data_offsets":[0,8])"), "the dtype of 'x' is not"},
        {"open header", fixture::safetensors_raw(R"({"x":{"dtype":"U8","shape":[8],"data_offsets":[0,8]})", eight),
         "the header ends before its closing '}'"},
        {"open entry", fixture::safetensors_raw(R"({"x":{"dtype":"U8")", eight), "the entry 'x' is not closed"},
        {"open key", fixture::safetensors_raw(R"({"x)", eight), "a key is not closed"},
        {"bare key", fixture::safetensors_raw(R"({x:{}})", eight), "a key is not a string"},
        {"no separator", fixture::safetensors_raw(R"({"x" {}})", eight), "no ':' after the key 'x'"},
        {"value not an object", fixture::safetensors_raw(R"({"x": 5})", eight), "the value of 'x' is not an object"},
        // A key given twice: one reading would mix both values (a scalar shape
        // after a matrix one kept the matrix's extents), so none is taken.
        {"shape twice, then a scalar", one(R"("dtype":"F32","shape":[4,2],"shape":[],"data_offsets":[0,4])"),
         "the key 'shape' appears twice in the entry 'x'"},
        {"shape twice, then a vector", one(R"("dtype":"U8","shape":[4,2],"shape":[8],"data_offsets":[0,8])"),
         "the key 'shape' appears twice in the entry 'x'"},
        {"dtype twice", one(R"("dtype":"U8","shape":[8],"data_offsets":[0,8],"dtype":"F32")"),
         "the key 'dtype' appears twice in the entry 'x'"},
        {"offsets twice", one(R"("data_offsets":[0,4],"dtype":"U8","shape":[8],"data_offsets":[0,8])"),
         "the key 'data_offsets' appears twice in the entry 'x'"},
        {"another key twice", one(R"("dtype":"U8","n":1,"shape":[8],"n":2,"data_offsets":[0,8])"),
         "the key 'n' appears twice in the entry 'x'"},
        {"tensor named twice",
         fixture::safetensors_raw(R"({"x":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},)"
                                  R"( "x":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})",
                                  eight),
         "the key 'x' appears twice in the header"},
        {"metadata twice", fixture::safetensors_raw(R"({"__metadata__":{},"__metadata__":{"a":"b"}})", eight),
         "the key '__metadata__' appears twice in the header"},
    };
    for (const Case& c : cases) {
        Opened o(c.bytes);
        EXPECT_FALSE(o.ok) << c.label;
        EXPECT_NE(o.log.find(c.line), std::string::npos) << c.label << ": " << o.log;
        // rfind with position 0 is a prefix test. Parser reasons must come together with the
        // general line about the failed header, while the earlier failures print only their own
        // line and are exempt.
        if (std::string(c.line).rfind("[Safetensors]", 0) != 0) {
            EXPECT_NE(o.log.find("[Safetensors] Failed to parse header "), std::string::npos) << c.label;
        }
        // A null pointer and fd -1 show that nothing stays mapped or open after a refusal,
        // including the refusals that happen after the file was mapped.
        EXPECT_EQ(o.f.data, nullptr) << c.label;
        EXPECT_EQ(o.f.fd, -1) << c.label;
    }
    // Done without Opened, which always creates its file first; here the path must not exist.
    testing::internal::CaptureStderr();
    STFile f;
    EXPECT_FALSE(st_open(&f, "/nonexistent/adapter.safetensors"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Safetensors] Cannot open /nonexistent/adapter.safetensors"),
              std::string::npos);
}

// st_skip returns the position just after one value, with leading whitespace passed over. In the
// first row two spaces and the six characters of the string, escaped quote included, end at 8.
TEST(Safetensors, SkipEndsAfterOneValue) {
    struct Case {
        const char* text;
        // A value that never closes, or no value at all, gives the end of the text. The string
        // ending in a backslash matters most: skipping the escaped character must not step past
        // the end.
        size_t want;  // position after the value; npos: the end
    } cases[] = {
        {R"(  "a\"b" , x)", 8},
        {R"({"k":{"x":"}"}} tail)", 15},
        {R"([1,[2,3],"]"] x)", 13},
        {"123, next", 3},
        {" true}", 5},
        {"-1.5e3]", 6},
        {R"("open)", std::string::npos},
        {R"("ends in a backslash\)", std::string::npos},
        {"{{{", std::string::npos},
        {"   ", std::string::npos},
    };
    for (const Case& c : cases) {
        const uint64_t end = std::strlen(c.text);
        // npos is only a marker in the table and is turned into the length of the row's text here,
        // since st_skip returns the end it was given.
        EXPECT_EQ(st_skip(c.text, 0, end), c.want == std::string::npos ? end : c.want) << c.text;
    }
}

// Inputs the fuzzer found (engines/music/tests/fuzz), kept byte for byte.
namespace found {
// An entry with "shape" twice, the second empty: it was taken as a scalar that
// still carried the first shape's extents.
const uint8_t shape_twice[] = {
    0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7b, 0x22, 0x5f, 0x5f, 0x6d, 0x65, 0x74, 0x61, 0x64, 0x61, 0x74,
    0x61, 0x5f, 0x5f, 0x22, 0x3a, 0x7b, 0x22, 0x6c, 0x6f, 0x6b, 0x72, 0x5f, 0x63, 0x6f, 0x66, 0x69, 0x6e, 0x67, 0x22,
    0x3a, 0x22, 0x7b, 0x5c, 0x22, 0x6c, 0x69, 0x6e, 0x65, 0x61, 0x72, 0x5f, 0x64, 0x69, 0x6d, 0x5c, 0x22, 0x3a, 0x20,
    0x34, 0x7d, 0x22, 0x7d, 0x2c, 0x22, 0x62, 0x61, 0x73, 0x65, 0x5f, 0x6d, 0x6f, 0x64, 0x65, 0x6c, 0x2e, 0x6d, 0x6f,
    0x64, 0x65, 0x6c, 0x2e, 0x6c, 0x61, 0x79, 0x65, 0x72, 0x73, 0x2e, 0x30, 0x2e, 0x71, 0x5f, 0x70, 0x72, 0x6f, 0x6a,
    0x2e, 0x6c, 0x6f, 0x72, 0x61, 0x5f, 0x41, 0x2e, 0x77, 0x65, 0x69, 0x67, 0x68, 0x74, 0x22, 0x3a, 0x7b, 0x22, 0x64,
    0x74, 0x79, 0x70, 0x65, 0x22, 0x3a, 0x22, 0x46, 0x33, 0x32, 0x22, 0x2c, 0x22, 0x73, 0x68, 0x61, 0x70, 0x65, 0x22,
    0x3a, 0x5b, 0x32, 0x2c, 0x34, 0x5d, 0x2c, 0x22, 0x64, 0x61, 0x74, 0x61, 0x5f, 0x6f, 0x66, 0x66, 0x73, 0x65, 0x74,
    0x73, 0x22, 0x3a, 0x5b, 0x30, 0x2c, 0x33, 0x32, 0x5d, 0x7d, 0x2c, 0x22, 0x62, 0x61, 0x31, 0x65, 0x5f, 0x6d, 0x6f,
    0x64, 0x65, 0x6c, 0x2e, 0x6d, 0x6f, 0x64, 0x65, 0x6c, 0x2e, 0x6c, 0x61, 0x79, 0x65, 0x72, 0x73, 0x2e, 0x30, 0x2e,
    0x71, 0x73, 0x5f, 0x78, 0x2e, 0x61, 0x6c, 0x70, 0x68, 0x61, 0x22, 0x3a, 0x7b, 0x22, 0x64, 0x74, 0x79, 0x70, 0x65,
    0x22, 0x3a, 0x22, 0x46, 0x31, 0x36, 0x22, 0x2c, 0x22, 0x73, 0x68, 0x61, 0x70, 0x65, 0x22, 0x3a, 0x5b, 0x5d, 0x2c,
    0x22, 0x64, 0x61, 0x74, 0x61, 0x5f, 0x6f, 0x66, 0x66, 0x73, 0x65, 0x74, 0x73, 0x22, 0x3a, 0x5b, 0x34, 0x38, 0x2c,
    0x35, 0x30, 0x5d, 0x7d, 0x2c, 0x22, 0x6f, 0x64, 0x64, 0x22, 0x3a, 0x7b, 0x22, 0x64, 0x74, 0x79, 0x70, 0x65, 0x22,
    0x3a, 0x22, 0x46, 0x34, 0x22, 0x2c, 0x22, 0x73, 0x68, 0x61, 0x70, 0x65, 0x22, 0x3a, 0x5b, 0x31, 0x2c, 0x33, 0x5d,
    0x2c, 0x22, 0x64, 0x61, 0x74, 0x65, 0x22, 0x3a, 0x22, 0x46, 0x31, 0x36, 0x22, 0x2c, 0x22, 0x73, 0x68, 0x61, 0x70,
    0x65, 0x22, 0x3a, 0x5b, 0x5d, 0x2c, 0x22, 0x64, 0x61, 0x74, 0x61, 0x5f, 0x6f, 0x66, 0x66, 0x73, 0x65, 0x74, 0x73,
    0x22, 0x3a, 0x5b, 0x34, 0x38, 0x2c, 0x35, 0x30, 0x5d, 0x7d, 0x2c, 0x22, 0x6f, 0x64, 0x64, 0x22, 0x3a, 0x7b, 0x22,
    0x64, 0x74, 0x79, 0x70, 0x65, 0x22, 0x3a, 0x22, 0x46, 0x34, 0x22, 0x2c, 0x22, 0x73, 0x68, 0x61, 0x70, 0x65, 0x22,
    0x3a, 0x5b, 0x31, 0x2c, 0x33, 0x5d, 0x2c, 0x22, 0x64, 0x61, 0x74, 0x61, 0x5f, 0x6f, 0x66, 0x66, 0x73, 0x65, 0x74,
    0x73, 0x22, 0x3a, 0x5b, 0x35, 0x30, 0x2c, 0x35, 0x32, 0x5d, 0x7d, 0x7d, 0xa0, 0xbe, 0x3b, 0xbe, 0xc0, 0x94, 0x24,
    0xbf, 0x28, 0xb6, 0x76, 0xbf, 0x28, 0xac, 0x6e, 0x3e, 0x80, 0xdd, 0x67, 0xbc, 0x8a, 0x7d, 0x5a, 0x43, 0xff, 0xc2,
    0xec, 0xc1, 0x33, 0x11, 0x20, 0x3e, 0x25, 0xbf, 0x77, 0xbf, 0x6f, 0x3e, 0x68, 0xbc, 0x5a, 0xbf, 0x13, 0x3e, 0xe0,
    0x3e, 0x77, 0x3f, 0x00, 0x40, 0x01, 0x02,

};
}  // namespace found

// Calls st_read_header directly on the bytes in memory, without a file or a stderr capture. A
// further input needs its array in the namespace above and one row here.
TEST(Safetensors, InputsTheFuzzerFoundAreRefused) {
    const struct {
        const char* label;
        std::vector<uint8_t> bytes;
        const char* why;
    } cases[] = {
        {"shape twice",
         {std::begin(found::shape_twice), std::end(found::shape_twice)},
         "the key 'shape' appears twice in the entry 'odd'"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each input starts with an empty list and an empty reason,
        // and nothing can carry over from the row before.
        uint64_t start = 0;
        std::vector<STEntry> entries;
        std::string why;
        EXPECT_EQ(st_read_header(c.bytes.data(), c.bytes.size(), &start, &entries, &why), STStatus::bad_header)
            << c.label;
        // The reason is compared in full here, unlike the partial matches on the log in the
        // file-based tests.
        EXPECT_EQ(why, c.why) << c.label;
        // A refused header hands back no entries, so a caller never receives a list that was read
        // only in part.
        EXPECT_TRUE(entries.empty()) << c.label;
    }
}

// Extents past an entry's dimensions read as 0, whatever the array holds.
TEST(Safetensors, ExtentsStopAtTheDimensions) {
    // The entry is built by hand, so the array can hold extents that n_dims does not cover, which
    // a reader of the raw array would take for real ones.
    STEntry e;
    e.shape[0] = 4;
    e.shape[1] = 2;
    const struct {
        int32_t n_dims;
        int64_t want[4];
    } cases[] = {{0, {0, 0, 0, 0}}, {1, {4, 0, 0, 0}}, {2, {4, 2, 0, 0}}};
    for (const auto& c : cases) {
        // Only the number of dimensions changes between the rows; the stored 4 and 2 stay. With
        // one dimension st_extent gives 4 and then 0, although the array still holds a 2.
        e.n_dims = c.n_dims;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(st_extent(e, i), c.want[i]) << c.n_dims << " dims, extent " << i;
        // Indexes outside the four extents give 0 as well, instead of reading beyond the array.
        EXPECT_EQ(st_extent(e, -1), 0);
        EXPECT_EQ(st_extent(e, 4), 0);
    }
}
