// The fixture writer must produce exactly what ggml's own writer produces.
#include "gguf_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// A file that can't be opened comes back as an empty vector rather than an error, so callers first
// assert that the write succeeded. Otherwise two missing files would compare equal.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The order of insertion matters here: other tests address tensors by position (f32 is 0, q4k is
// 4) and expect six of them. The seeds matter too, because a test regenerates the f32 values with
// random_floats(6, 1) to compare them with the file.
fixture::GGUFWriter every_kind() {
    fixture::GGUFWriter w;
    w.set_str("general.architecture", "test");
    // The integers are chosen so that a mix-up of width or sign changes the value: 200 doesn't fit
    // an int8_t, 60000 doesn't fit an int16_t, and 4000000000 is above the int32_t maximum of
    // 2147483647.
    w.set_u8("k.u8", 200);
    w.set_i8("k.i8", -100);
    w.set_u16("k.u16", 60000);
    w.set_i16("k.i16", -30000);
    w.set_u32("k.u32", 4000000000u);
    w.set_i32("k.i32", -2000000000);
    w.set_u64("k.u64", 18000000000000000000ull);
    w.set_i64("k.i64", -9000000000000000000ll);
    w.set_f32("k.f32", 0.25f);
    w.set_f64("k.f64", -1.5e300);
    w.set_bool("k.bool", true);
    // The empty string here and the empty u32 array below cover zero lengths, where an element has
    // a length but no payload, or an array has a type and count but no elements.
    w.set_arr_str("k.strs", {"a", "", "ccc"});
    w.set_arr_i32("k.i32s", {1, -2, 3});
    w.set_arr_u32("k.u32s", {});
    w.set_arr_f32("k.f32s", {1.0f, 2.5f});
    w.set_arr_u8("k.u8s", {9, 8, 7, 6, 5});
    w.add_tensor("f32", GGML_TYPE_F32, {3, 2}, fixture::random_floats(6, 1));
    w.add_tensor("f16", GGML_TYPE_F16, {5}, fixture::random_floats(5, 2));
    w.add_tensor("bf16", GGML_TYPE_BF16, {7, 1, 1}, fixture::random_floats(7, 3));
    // Quantized rows must be whole blocks: Q8_0 packs 32 values per block and the K types pack
    // 256, which is why the first dimensions are 32 and 256. The float count is the product of the
    // shape, here 32 * 3 = 96.
    w.add_tensor("q8", GGML_TYPE_Q8_0, {32, 3}, fixture::random_floats(96, 4));
    w.add_tensor("q4k", GGML_TYPE_Q4_K, {256, 2}, fixture::random_floats(512, 5));
    w.add_tensor("q6k", GGML_TYPE_Q6_K, {256, 1, 2, 1}, fixture::random_floats(512, 6));
    return w;
}

TEST(GGUFWriter, OwnEncoderMatchesGgmlByteForByte) {
    const std::string dir = fixture::make_temp_dir("writer");
    struct Case {
        const char* label;
        fixture::GGUFWriter w;
    };
    fixture::GGUFWriter only_keys;
    only_keys.set_u32("a", 1);
    fixture::GGUFWriter replaced = every_kind();
    replaced.set_u8("k.u8", 1);  // moves to the back, as in ggml
    std::vector<Case> cases = {{"every kind", every_kind()},
                               {"keys only", only_keys},
                               {"empty", fixture::GGUFWriter{}},
                               {"replaced key", replaced}};
    // Each case overwrites the same two files, so both writes are asserted before reading; a
    // failed one could leave the previous case's bytes to be compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(c.w.write(dir + "/own.gguf"));
        ASSERT_TRUE(c.w.write_with_ggml(dir + "/ggml.gguf"));
        const auto own = slurp(dir + "/own.gguf");
        EXPECT_EQ(own, slurp(dir + "/ggml.gguf"));
        EXPECT_EQ(own, c.w.bytes());
    }
}

TEST(GGUFWriter, GgmlReadsBackShapesTypesAndValues) {
    const std::string dir = fixture::make_temp_dir("writer");
    fixture::GGUFWriter w = every_kind();
    // Set after the tensors were added, so the offsets checked below must follow the new alignment
    // rather than one fixed at insertion.
    w.set_alignment(64);
    const std::string path = dir + "/a.gguf";
    ASSERT_TRUE(w.write(path));
    EXPECT_FALSE(w.write_with_ggml(dir + "/b.gguf"));  // ggml's writer would pad by 32
    ggml_context* meta = nullptr;
    // The first field is no_alloc: meta receives tensor descriptions without their data, so the
    // values are checked from the raw file further down.
    gguf_context* g = gguf_init_from_file(path.c_str(), {true, &meta});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_alignment(g), 64u);
    EXPECT_EQ(gguf_get_data_offset(g), w.data_offset());
    EXPECT_EQ(gguf_get_data_offset(g) % 64, 0u);
    EXPECT_EQ(gguf_get_val_u16(g, gguf_find_key(g, "k.u16")), 60000);
    EXPECT_EQ(gguf_get_val_f64(g, gguf_find_key(g, "k.f64")), -1.5e300);
    EXPECT_STREQ(gguf_get_arr_str(g, gguf_find_key(g, "k.strs"), 2), "ccc");
    ASSERT_EQ(gguf_get_n_tensors(g), 6);
    const int64_t q4 = gguf_find_tensor(g, "q4k");
    EXPECT_EQ(gguf_get_tensor_type(g, q4), GGML_TYPE_Q4_K);
    EXPECT_EQ(gguf_get_tensor_ne(g, q4)[1], 2);
    EXPECT_EQ(gguf_get_tensor_offset(g, q4), w.tensor_offset(4));
    EXPECT_EQ(gguf_get_tensor_offset(g, q4) % 64, 0u);
    // F32 data sits unchanged at data offset + tensor offset.
    const auto file = slurp(path);
    const auto vals = fixture::random_floats(6, 1);
    float first;
    // Tensor offsets count from the start of the data section, so both offsets are added. memcpy
    // avoids reading a float through a byte pointer.
    std::memcpy(&first, file.data() + w.data_offset() + w.tensor_offset(0), 4);
    EXPECT_EQ(first, vals[0]);
    // A 1x1-trailing shape is stored with ggml's dimension count.
    EXPECT_EQ(ggml_n_dims(ggml_get_tensor(meta, "bf16")), 1);
    // The context returned through meta is separate from g, and each needs its own free.
    ggml_free(meta);
    gguf_free(g);
}

TEST(GGUFWriter, ReadsAFileBackForAChangedCopy) {
    const std::string dir = fixture::make_temp_dir("writer");
    const fixture::GGUFWriter w = every_kind();
    const std::string path = dir + "/a.gguf";
    ASSERT_TRUE(w.write(path));
    fixture::GGUFWriter back;
    std::string why;
    ASSERT_TRUE(back.read(path, &why)) << why;
    EXPECT_EQ(back.bytes(), slurp(path));
    ggml_type type = GGML_TYPE_COUNT;
    std::vector<int64_t> ne;
    ASSERT_TRUE(back.tensor_info("q6k", &type, &ne));
    EXPECT_EQ(type, GGML_TYPE_Q6_K);
    // ggml's dimension count drops trailing ones, so this shape is stored as three dimensions, yet
    // tensor_info still reports all four.
    EXPECT_EQ(ne, (std::vector<int64_t>{256, 1, 2, 1}));
    EXPECT_TRUE(back.remove_tensor("q8"));
    EXPECT_FALSE(back.remove_tensor("q8"));
    EXPECT_FALSE(back.tensor_info("q8", &type, &ne));
    ASSERT_TRUE(back.write(dir + "/b.gguf"));
    gguf_context* g = gguf_init_from_file((dir + "/b.gguf").c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(g), 5);
    EXPECT_LT(gguf_find_tensor(g, "q8"), 0);
    EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "k.u32")), 4000000000u);
    gguf_free(g);
    EXPECT_FALSE(back.read(dir + "/none.gguf", &why));
    EXPECT_FALSE(why.empty());
}

TEST(GGUFWriter, LongNamesOnlyThroughOwnEncoder) {
    const std::string dir = fixture::make_temp_dir("writer");
    fixture::GGUFWriter w;
    // With ggml's default limit, a tensor name has 64 bytes including the terminator, so 67
    // characters can't pass through its writer.
    w.add_tensor(std::string(67, 'n'), GGML_TYPE_F32, {4}, fixture::random_floats(4, 9));
    EXPECT_TRUE(w.write(dir + "/long.gguf"));
    EXPECT_FALSE(w.write_with_ggml(dir + "/long-ggml.gguf"));
}

TEST(GGUFWriter, RefusesInconsistentTensors) {
    // Each call breaks one rule: 5 floats for 3 * 2 = 6 elements, a row of 31 that isn't a whole
    // Q8_0 block, 7 bytes where four F16 values take 8, and five dimensions where ggml allows
    // four. The last passes a matching single float, so only the rank can be refused.
    fixture::GGUFWriter w;
    EXPECT_THROW(w.add_tensor("x", GGML_TYPE_F32, {3, 2}, std::vector<float>(5)), std::invalid_argument);
    EXPECT_THROW(w.add_tensor("x", GGML_TYPE_Q8_0, {31}, std::vector<float>(31)), std::invalid_argument);
    EXPECT_THROW(w.add_tensor_bytes("x", GGML_TYPE_F16, {4}, std::vector<uint8_t>(7)), std::invalid_argument);
    EXPECT_THROW(w.add_tensor("x", GGML_TYPE_F32, {1, 1, 1, 1, 1}, std::vector<float>(1)), std::invalid_argument);
}

TEST(GGUFWriter, RandomFloatsAreReproducibleAndScaled) {
    // Other tests rebuild expected data from the same count and seed, so equal arguments must give
    // equal values. The third argument bounds the range, which is half-open: -0.5 may occur, 0.5
    // may not.
    const auto a = fixture::random_floats(1000, 7, 0.5f);
    EXPECT_EQ(a, fixture::random_floats(1000, 7, 0.5f));
    EXPECT_NE(a, fixture::random_floats(1000, 8, 0.5f));
    for (float x : a) {
        EXPECT_GE(x, -0.5f);
        EXPECT_LT(x, 0.5f);
    }
}

}  // namespace
