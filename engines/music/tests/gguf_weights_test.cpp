// Opening GGUF files with the engine's own container reader, and uploading weights.
#include "gguf_weights.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "gguf_writer.h"

namespace {

using fixture::GGUFWriter;

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

[[maybe_unused]] void spit(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Every key type, string arrays, the usual tensor types.
GGUFWriter full_fixture() {
  GGUFWriter w;
  w.set_str("general.architecture", "test");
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
  w.set_bool("k.false", false);
  w.set_str("k.empty", "");
  w.set_arr_str("k.strs", {"a", "", "ccc"});
  w.set_arr_i32("k.i32s", {1, -2, 3});
  w.set_arr_u32("k.u32s", {});
  w.set_arr_f32("k.f32s", {1.0f, 2.5f});
  w.set_arr_u8("k.u8s", {9, 8, 7, 6, 5});
  const uint8_t bools[3] = {1, 0, 1};
  w.set_arr_raw("k.bools", GGUF_TYPE_BOOL, bools, 3);
  const double f64s[2] = {1e-300, 3.0};
  w.set_arr_raw("k.f64s", GGUF_TYPE_FLOAT64, f64s, 2);
  w.add_tensor("f32", GGML_TYPE_F32, {3, 2}, fixture::random_floats(6, 1));
  w.add_tensor("f16", GGML_TYPE_F16, {5}, fixture::random_floats(5, 2));
  w.add_tensor("bf16", GGML_TYPE_BF16, {7, 1, 2}, fixture::random_floats(14, 3));
  w.add_tensor("q8", GGML_TYPE_Q8_0, {32, 3}, fixture::random_floats(96, 4));
  w.add_tensor("q4k", GGML_TYPE_Q4_K, {256, 2}, fixture::random_floats(512, 5));
  w.add_tensor("empty", GGML_TYPE_F32, {0, 4}, {});
  w.add_tensor("4d", GGML_TYPE_F32, {2, 1, 3, 2}, fixture::random_floats(12, 6));
  return w;
}

void expect_same_kv(const gguf_context* a, const gguf_context* b) {
  ASSERT_EQ(gguf_get_n_kv(a), gguf_get_n_kv(b));
  for (int64_t i = 0; i < gguf_get_n_kv(a); ++i) {
    SCOPED_TRACE(gguf_get_key(a, i));
    EXPECT_STREQ(gguf_get_key(a, i), gguf_get_key(b, i));
    const gguf_type t = gguf_get_kv_type(a, i);
    ASSERT_EQ(t, gguf_get_kv_type(b, i));
    if (t == GGUF_TYPE_STRING) {
      EXPECT_STREQ(gguf_get_val_str(a, i), gguf_get_val_str(b, i));
    } else if (t == GGUF_TYPE_ARRAY) {
      const gguf_type et = gguf_get_arr_type(a, i);
      ASSERT_EQ(et, gguf_get_arr_type(b, i));
      const size_t n = gguf_get_arr_n(a, i);
      ASSERT_EQ(n, gguf_get_arr_n(b, i));
      for (size_t j = 0; j < n; ++j) {
        if (et == GGUF_TYPE_STRING) {
          EXPECT_STREQ(gguf_get_arr_str(a, i, j), gguf_get_arr_str(b, i, j));
        }
      }
      if (et != GGUF_TYPE_STRING && n) {
        const size_t es = et == GGUF_TYPE_FLOAT64 || et == GGUF_TYPE_UINT64 || et == GGUF_TYPE_INT64 ? 8
                          : et == GGUF_TYPE_UINT32 || et == GGUF_TYPE_INT32 || et == GGUF_TYPE_FLOAT32 ? 4
                          : et == GGUF_TYPE_UINT16 || et == GGUF_TYPE_INT16 ? 2 : 1;
        EXPECT_EQ(0, std::memcmp(gguf_get_arr_data(a, i), gguf_get_arr_data(b, i), n * es));
      }
    } else {
      // Scalars compare as raw bytes, so f64 and bool are covered alike.
      const size_t es = t == GGUF_TYPE_FLOAT64 || t == GGUF_TYPE_UINT64 || t == GGUF_TYPE_INT64 ? 8
                        : t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32 || t == GGUF_TYPE_FLOAT32 ? 4
                        : t == GGUF_TYPE_UINT16 || t == GGUF_TYPE_INT16 ? 2 : 1;
      EXPECT_EQ(0, std::memcmp(gguf_get_val_data(a, i), gguf_get_val_data(b, i), es));
    }
  }
}

TEST(GfLoad, AgreesWithGgmlOnFilesGgmlReads) {
  const std::string dir = fixture::make_temp_dir("gguf");
  struct Case { const char* label; GGUFWriter w; };
  GGUFWriter aligned = full_fixture();
  aligned.set_alignment(128);
  GGUFWriter tiny_align = full_fixture();
  tiny_align.set_alignment(8);
  GGUFWriter keys_only;
  keys_only.set_arr_str("tokenizer.ggml.tokens", {"x", "yy", "\xc3\xa9"});
  std::vector<Case> cases = {{"full", full_fixture()}, {"alignment 128", aligned},
                             {"alignment 8", tiny_align}, {"keys only", keys_only},
                             {"empty", GGUFWriter{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir + "/f.gguf";
    ASSERT_TRUE(c.w.write(path));
    ggml_context* meta = nullptr;
    gguf_context* ref = gguf_init_from_file(path.c_str(), {true, &meta});
    ASSERT_NE(ref, nullptr);
    GGUFModel m;
    ASSERT_TRUE(gf_load(&m, path.c_str()));
    EXPECT_EQ(m.data_offset, gguf_get_data_offset(ref));
    EXPECT_EQ(m.alignment, gguf_get_alignment(ref));
    EXPECT_EQ(m.size, slurp(path).size());
    expect_same_kv(m.gguf, ref);
    ASSERT_EQ(int64_t(m.tensors.size()), gguf_get_n_tensors(ref));
    for (size_t i = 0; i < m.tensors.size(); ++i) {
      const GGUFTensor& t = m.tensors[i];
      SCOPED_TRACE(t.name);
      EXPECT_EQ(t.name, gguf_get_tensor_name(ref, int64_t(i)));
      EXPECT_EQ(gf_find_tensor(m, t.name.c_str()), int64_t(i));
      EXPECT_EQ(t.offset, gguf_get_tensor_offset(ref, int64_t(i)));
      EXPECT_EQ(t.type, gguf_get_tensor_type(ref, int64_t(i)));
      EXPECT_EQ(t.nbytes, gguf_get_tensor_size(ref, int64_t(i)));
      ggml_tensor* r = ggml_get_tensor(meta, t.name.c_str());
      ASSERT_NE(r, nullptr);
      for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        EXPECT_EQ(t.ne[d], gguf_get_tensor_ne(ref, int64_t(i))[d]);
        EXPECT_EQ(t.meta->ne[d], r->ne[d]);
      }
      EXPECT_EQ(ggml_n_dims(t.meta), ggml_n_dims(r));
      EXPECT_EQ(ggml_nbytes(t.meta), ggml_nbytes(r));
      EXPECT_STREQ(ggml_get_name(t.meta), t.name.c_str());
    }
    gf_close(&m);
    EXPECT_EQ(m.gguf, nullptr);
    EXPECT_EQ(m.meta, nullptr);
    EXPECT_EQ(m.mapping, nullptr);
    EXPECT_EQ(m.size, 0u);
    EXPECT_TRUE(m.tensors.empty());
    ggml_free(meta);
    gguf_free(ref);
  }
}

TEST(GfLoad, LongTensorNamesLoadAndUploadTheirBytes) {
  const std::string dir = fixture::make_temp_dir("gguf");
  const std::string long_a = "tokenizer.attention_pooler.layers.0.post_attention_layernorm.weight";
  const std::string long_b = "tokenizer.attention_pooler.layers.1.post_attention_layernorm.weight";
  ASSERT_EQ(long_a.size(), 67u);
  GGUFWriter w;
  w.set_u32("n", 2);
  const auto va = fixture::random_floats(64, 11);
  const auto vb = fixture::random_floats(32 * 2, 12);
  w.add_tensor(long_a, GGML_TYPE_F32, {64}, va);
  w.add_tensor(long_b, GGML_TYPE_Q8_0, {32, 2}, vb);
  const std::string path = dir + "/long.gguf";
  ASSERT_TRUE(w.write(path));
  EXPECT_EQ(gguf_init_from_file(path.c_str(), {true, nullptr}), nullptr);  // stock ggml refuses it

  GGUFModel m;
  ASSERT_TRUE(gf_load(&m, path.c_str()));
  EXPECT_EQ(gguf_get_val_u32(m.gguf, gguf_find_key(m.gguf, "n")), 2u);
  ASSERT_NE(gf_tensor(m, long_a.c_str()), nullptr);
  EXPECT_EQ(gf_short_name(long_a), gf_short_name(long_a));
  EXPECT_NE(gf_short_name(long_a), gf_short_name(long_b));
  EXPECT_LT(gf_short_name(long_a).size(), size_t(GGML_MAX_NAME));

  ggml_backend_load_all();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  WeightCtx wc;
  wctx_init(&wc, 2);
  ggml_tensor* a = gf_load_tensor(&wc, m, long_a.c_str());
  ggml_tensor* b = gf_load_tensor(&wc, m, long_b.c_str());
  EXPECT_EQ(std::string(ggml_get_name(a)), gf_short_name(long_a));
  ASSERT_TRUE(wctx_alloc(&wc, cpu));
  const std::vector<uint8_t> file = slurp(path);
  std::vector<uint8_t> got(ggml_nbytes(b));
  ggml_backend_tensor_get(b, got.data(), 0, got.size());
  const GGUFTensor* tb = gf_tensor(m, long_b.c_str());
  EXPECT_EQ(0, std::memcmp(got.data(), file.data() + m.data_offset + tb->offset, got.size()));
  std::vector<float> fa(64);
  ggml_backend_tensor_get(a, fa.data(), 0, 256);
  EXPECT_EQ(fa, va);
  gf_close(&m);  // the uploaded weights do not depend on the file any more
  ggml_backend_tensor_get(a, fa.data(), 0, 256);
  EXPECT_EQ(fa, va);
  wctx_free(&wc);
  ggml_backend_free(cpu);
}

}  // namespace
