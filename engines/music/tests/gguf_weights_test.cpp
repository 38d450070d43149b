// Opening GGUF files with the engine's own container reader, and uploading weights.
#include "gguf_weights.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "address_space.h"
#include "ggml-cpu.h"
#include "gguf_writer.h"

namespace {

using fixture::GGUFWriter;

// Binary mode and the stream buffer iterator deliver each byte unchanged, white space included. A
// file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces what the file held before. An empty vector leaves a file of zero bytes, which the test
// of unreadable files uses.
void spit(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Every key type, string arrays, the usual tensor types.
GGUFWriter full_fixture() {
    // The integers lie where a wrong width or sign would show: 200 does not fit a signed byte,
    // 60000 a signed 16-bit value, 4000000000 a signed 32-bit one, and the 64-bit pair cannot be
    // held in 32 bits.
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
    // An array with no elements still has an element type, which has to survive reading.
    w.set_arr_u32("k.u32s", {});
    w.set_arr_f32("k.f32s", {1.0f, 2.5f});
    w.set_arr_u8("k.u8s", {9, 8, 7, 6, 5});
    const uint8_t bools[3] = {1, 0, 1};
    w.set_arr_raw("k.bools", GGUF_TYPE_BOOL, bools, 3);
    const double f64s[2] = {1e-300, 3.0};
    w.set_arr_raw("k.f64s", GGUF_TYPE_FLOAT64, f64s, 2);
    // The shapes cover the layout's edges. "f16" has 10 bytes and needs padding behind it, "bf16"
    // has an extent of 1 between larger ones, "q4k" has rows of one 256-value block, and "empty"
    // takes no bytes, so the tensor after it begins at the same offset.
    w.add_tensor("f32", GGML_TYPE_F32, {3, 2}, fixture::random_floats(6, 1));
    w.add_tensor("f16", GGML_TYPE_F16, {5}, fixture::random_floats(5, 2));
    w.add_tensor("bf16", GGML_TYPE_BF16, {7, 1, 2}, fixture::random_floats(14, 3));
    w.add_tensor("q8", GGML_TYPE_Q8_0, {32, 3}, fixture::random_floats(96, 4));
    w.add_tensor("q4k", GGML_TYPE_Q4_K, {256, 2}, fixture::random_floats(512, 5));
    w.add_tensor("empty", GGML_TYPE_F32, {0, 4}, {});
    w.add_tensor("4d", GGML_TYPE_F32, {2, 1, 3, 2}, fixture::random_floats(12, 6));
    return w;
}

// Compares by position, so the order of the keys counts as well. An ASSERT here leaves just this
// function: the calling test is marked as failed but carries on with its next statement.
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
            // Strings were compared one at a time above because they have no flat data to hand
            // out. An empty array has nothing to compare.
            if (et != GGUF_TYPE_STRING && n) {
                // Bytes per element, with 1 left for the 8-bit integers and bool. "k.f64s" for
                // instance compares 2 * 8 = 16 bytes; a type given too small a size here would
                // have part of its values go unchecked.
                const size_t es = et == GGUF_TYPE_FLOAT64 || et == GGUF_TYPE_UINT64 || et == GGUF_TYPE_INT64   ? 8
                                  : et == GGUF_TYPE_UINT32 || et == GGUF_TYPE_INT32 || et == GGUF_TYPE_FLOAT32 ? 4
                                  : et == GGUF_TYPE_UINT16 || et == GGUF_TYPE_INT16                            ? 2
                                                                                                               : 1;
                EXPECT_EQ(0, std::memcmp(gguf_get_arr_data(a, i), gguf_get_arr_data(b, i), n * es));
            }
        } else {
            // Scalars compare as raw bytes, so f64 and bool are covered alike.
            const size_t es = t == GGUF_TYPE_FLOAT64 || t == GGUF_TYPE_UINT64 || t == GGUF_TYPE_INT64   ? 8
                              : t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32 || t == GGUF_TYPE_FLOAT32 ? 4
                              : t == GGUF_TYPE_UINT16 || t == GGUF_TYPE_INT16                           ? 2
                                                                                                        : 1;
            EXPECT_EQ(0, std::memcmp(gguf_get_val_data(a, i), gguf_get_val_data(b, i), es));
        }
    }
}

// Loads the same file with stock ggml and with the engine and compares what they found: alignment,
// data offset, keys, and each tensor's name, place, type and shape. The variants change the
// alignment, leave out the tensors, or leave out everything.
TEST(GfLoad, AgreesWithGgmlOnFilesGgmlReads) {
    const std::string dir = fixture::make_temp_dir("gguf");
    struct Case {
        const char* label;
        GGUFWriter w;
    };
    GGUFWriter aligned = full_fixture();
    aligned.set_alignment(128);
    GGUFWriter tiny_align = full_fixture();
    tiny_align.set_alignment(8);
    GGUFWriter keys_only;
    keys_only.set_arr_str("tokenizer.ggml.tokens", {"x", "yy", "\xc3\xa9"});
    std::vector<Case> cases = {{"full", full_fixture()},
                               {"alignment 128", aligned},
                               {"alignment 8", tiny_align},
                               {"keys only", keys_only},
                               {"empty", GGUFWriter{}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All the cases write to one path, so the model has to be closed, and its mapping dropped,
        // before the next round replaces the file.
        const std::string path = dir + "/f.gguf";
        ASSERT_TRUE(c.w.write(path));
        ggml_context* meta = nullptr;
        // With no_alloc set, ggml fills meta with tensor descriptions and reads no tensor data.
        // meta and ref are separate objects and are freed separately below.
        gguf_context* ref = gguf_init_from_file(path.c_str(), {true, &meta});
        ASSERT_NE(ref, nullptr);
        GGUFModel m;
        ASSERT_TRUE(gf_load(&m, path.c_str()));
        EXPECT_EQ(m.data_offset, gguf_get_data_offset(ref));
        EXPECT_EQ(m.alignment, gguf_get_alignment(ref));
        // The recorded size is that of the whole file, padding included, not the end of the last
        // tensor.
        EXPECT_EQ(m.size, slurp(path).size());
        expect_same_kv(m.gguf, ref);
        ASSERT_EQ(int64_t(m.tensors.size()), gguf_get_n_tensors(ref));
        for (size_t i = 0; i < m.tensors.size(); ++i) {
            const GGUFTensor& t = m.tensors[i];
            SCOPED_TRACE(t.name);
            EXPECT_EQ(t.name, gguf_get_tensor_name(ref, int64_t(i)));
            // The lookup by name must give the tensor's position in file order, since positions
            // are how the rest of the loop matches it to ggml's list.
            EXPECT_EQ(gf_find_tensor(m, t.name.c_str()), int64_t(i));
            EXPECT_EQ(t.offset, gguf_get_tensor_offset(ref, int64_t(i)));
            EXPECT_EQ(t.type, gguf_get_tensor_type(ref, int64_t(i)));
            EXPECT_EQ(t.nbytes, gguf_get_tensor_size(ref, int64_t(i)));
            ggml_tensor* r = ggml_get_tensor(meta, t.name.c_str());
            ASSERT_NE(r, nullptr);
            for (int d = 0; d < GGML_MAX_DIMS; ++d) {
                EXPECT_EQ(t.ne[d], gguf_get_tensor_ne(ref, int64_t(i))[d]);
                // The shape is held twice, as extents read from the file and in a ggml
                // description. Both are checked, because an error made while building the
                // description would not show in t.ne.
                EXPECT_EQ(t.meta->ne[d], r->ne[d]);
            }
            EXPECT_EQ(ggml_n_dims(t.meta), ggml_n_dims(r));
            EXPECT_EQ(ggml_nbytes(t.meta), ggml_nbytes(r));
            EXPECT_STREQ(ggml_get_name(t.meta), t.name.c_str());
        }
        gf_close(&m);
        // Closing resets the record to empty and does not just release what it pointed to.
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
    // Both names have 67 characters, over ggml's limit of 63 and a terminator. They differ in one
    // digit in the middle, so a shortened name has to be formed in a way that keeps them apart.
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

    // The backends have to be registered before one is asked for by type; where they are separate
    // libraries, the request finds no CPU backend without this.
    ggml_backend_load_all();
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    WeightCtx wc;
    // The count covers the two tensors loaded below. Loading creates their descriptions and queues
    // the copies; the bytes move in wctx_alloc, so the model has to stay open until then.
    wctx_init(&wc, 2);
    ggml_tensor* a = gf_load_tensor(&wc, m, long_a.c_str());
    ggml_tensor* b = gf_load_tensor(&wc, m, long_b.c_str());
    EXPECT_EQ(std::string(ggml_get_name(a)), gf_short_name(long_a));
    ASSERT_TRUE(wctx_alloc(&wc, cpu));
    const std::vector<uint8_t> file = slurp(path);
    std::vector<uint8_t> got(ggml_nbytes(b));
    ggml_backend_tensor_get(b, got.data(), 0, got.size());
    const GGUFTensor* tb = gf_tensor(m, long_b.c_str());
    // A tensor's offset counts from the start of the data section, so its place in the file is
    // data_offset + offset. Here 68 bytes are compared, two Q8_0 blocks.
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

// The upload splits large copies across threads: every byte of tensors larger
// than one piece, of fused tensors' parts at their offsets and of converted
// tensors lands where a copy tensor by tensor puts it.
TEST(WctxAlloc, LargeFusedAndConvertedTensorsUploadEveryByte) {
    const std::string dir = fixture::make_temp_dir("gguf");
    GGUFWriter w;
    const int64_t k = 1024;
    const auto big = fixture::random_floats(size_t(k) * 2600, 21);  // 10 MB of F32: three pieces
    // A Q8_0 row of 1024 values is 32 blocks of 34 bytes, 1088 in all. The fused tensor therefore
    // has q at 0, k at 96 * 1088 = 104448 and v at 139264, with 174080 bytes in total.
    const auto q = fixture::random_floats(size_t(k) * 96, 22), kk = fixture::random_floats(size_t(k) * 32, 23),
               v = fixture::random_floats(size_t(k) * 32, 24);
    const auto half = fixture::random_floats(size_t(k) * 5, 25);
    w.add_tensor("big", GGML_TYPE_F32, {k, 2600}, big);
    w.add_tensor("q", GGML_TYPE_Q8_0, {k, 96}, q);
    w.add_tensor("k", GGML_TYPE_Q8_0, {k, 32}, kk);
    w.add_tensor("v", GGML_TYPE_Q8_0, {k, 32}, v);
    w.add_tensor("half", GGML_TYPE_F16, {k, 5}, half);
    const std::string path = dir + "/upload.gguf";
    ASSERT_TRUE(w.write(path));
    GGUFModel m;
    ASSERT_TRUE(gf_load(&m, path.c_str()));
    ggml_backend_load_all();
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    WeightCtx wc;
    // Three tensors, not five: the fused q, k and v become one.
    wctx_init(&wc, 3);
    ggml_tensor* tb = gf_load_tensor(&wc, m, "big");
    ggml_tensor* tqkv = gf_load_qkv_fused(&wc, m, "q", "k", "v");
    ggml_tensor* th = gf_load_tensor_f32(&wc, m, "half");
    ASSERT_TRUE(tqkv);
    // What each tensor must hold: the file's bytes, the parts one after another, the widened halves.
    auto file_bytes = [&](const char* name) {
        const GGUFTensor* t = gf_tensor(m, name);
        const uint8_t* p = static_cast<const uint8_t*>(gf_tensor_data(m, *t));
        return std::vector<uint8_t>(p, p + t->nbytes);
    };
    // The expected bytes are copied out while the model is open. The model is closed before
    // anything is read back, so pointers into the mapping would no longer be valid by then.
    std::vector<uint8_t> want_qkv;
    for (const char* part : {"q", "k", "v"}) {
        const std::vector<uint8_t> b = file_bytes(part);
        want_qkv.insert(want_qkv.end(), b.begin(), b.end());
    }
    std::vector<float> want_half;
    // The expected floats come from the reader's own conversion, so this comparison is about where
    // the upload puts them. The conversion is checked against ggml's in
    // HalfAndBfloatTensorsBecomeF32OnTheBackend.
    ASSERT_TRUE(gf_tensor_floats(m, *gf_tensor(m, "half"), &want_half));
    const std::vector<uint8_t> want_big = file_bytes("big");
    ASSERT_TRUE(wctx_alloc(&wc, cpu));
    gf_close(&m);
    std::vector<uint8_t> got(ggml_nbytes(tb));
    ggml_backend_tensor_get(tb, got.data(), 0, got.size());
    EXPECT_TRUE(got == want_big);
    got.resize(ggml_nbytes(tqkv));
    ggml_backend_tensor_get(tqkv, got.data(), 0, got.size());
    EXPECT_TRUE(got == want_qkv);
    std::vector<float> got_half(want_half.size());
    ggml_backend_tensor_get(th, got_half.data(), 0, got_half.size() * sizeof(float));
    EXPECT_EQ(got_half, want_half);
    // A finished upload leaves no queued copies and gives back the memory of the converted values.
    EXPECT_TRUE(wc.pending.empty());
    EXPECT_TRUE(wc.staging.empty());
    wctx_free(&wc);
    ggml_backend_free(cpu);
}

// Helper threads that cannot be started (no room left for their stacks) leave
// the upload to the threads there are: it succeeds, every byte where it belongs.
TEST(WctxAllocDeathTest, UploadsWithTheThreadsThereIsRoomFor) {
    // In this style the child process runs the test again from its beginning up to the
    // EXPECT_EXIT, so the child makes its own directory and file first. It does not inherit a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = fixture::make_temp_dir("gguf");
    GGUFWriter w;
    w.add_tensor("big", GGML_TYPE_F32, {1024, 2600}, fixture::random_floats(size_t(1024) * 2600, 21));  // three pieces
    const std::string path = dir + "/upload.gguf";
    ASSERT_TRUE(w.write(path));
    // The child reports through its exit code: 2 when the setup failed, 1 when the upload failed
    // or a byte differs, 0 when all is well. The limit is the tensor's 10649600 bytes plus 4 MiB,
    // and it is lifted before the read-back, which needs a second buffer of the same size. The
    // same 10649600 bytes are the 10.2 MB in the expected line.
    EXPECT_EXIT(
        {
            GGUFModel m;
            ggml_backend_load_all();
            ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
            WeightCtx wc;
            wctx_init(&wc, 1);
            ggml_tensor* t = gf_load(&m, path.c_str()) ? gf_load_tensor(&wc, m, "big") : nullptr;
            if (!cpu || !t) std::exit(2);
            fixture::cap_address_space(ggml_nbytes(t) + (size_t(4) << 20));  // the buffer, not an 8 MiB stack
            const bool ok = wctx_alloc(&wc, cpu);
            fixture::cap_address_space(0);
            std::vector<uint8_t> got(ggml_nbytes(t));
            ggml_backend_tensor_get(t, got.data(), 0, got.size());
            const bool same = std::memcmp(got.data(), gf_tensor_data(m, *gf_tensor(m, "big")), got.size()) == 0;
            std::exit(ok && same ? 0 : 1);
        },
        testing::ExitedWithCode(0), "\\[WeightCtx\\] Loaded 1 tensors, 10\\.2 MB into backend");
}

// A header that needs more memory than is left is a file that cannot be
// parsed: the reason, the parse line, nothing held; with the memory there,
// the same file loads.
TEST(GfLoadDeathTest, AHeaderTooLargeForTheMemoryLeftFailsToParse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = fixture::make_temp_dir("gguf");
    GGUFWriter w;
    w.set_arr_str("k.strs", std::vector<std::string>(size_t(1) << 20, "x"));  // 9 MiB on file, 70 MiB held
    w.add_tensor("f32", GGML_TYPE_F32, {4}, fixture::random_floats(4, 1));
    const std::string path = dir + "/strings.gguf";
    ASSERT_TRUE(w.write(path));
    // 16 MiB leave room to map the file but not to hold its strings. Exit code 0 needs three
    // things at once: the load failed, the record is empty with its file descriptor back at -1,
    // and a second load without the limit succeeds.
    EXPECT_EXIT(
        {
            GGUFModel m;
            fixture::cap_address_space(size_t(16) << 20);
            const bool ok = gf_load(&m, path.c_str());
            fixture::cap_address_space(0);
            const bool empty = !m.gguf && !m.meta && !m.mapping && m.fd == -1 && m.tensors.empty();
            GGUFModel again;
            const bool loads = gf_load(&again, path.c_str());
            std::exit(!ok && empty && loads ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "\\[GGUF\\] ERROR: .*/strings\\.gguf: out of memory \\(std::bad_alloc\\)\n"
        "\\[GGUF\\] Failed to parse .*/strings\\.gguf\n");
}

// The log is the return value, so the outcome goes through ok. Captures of stderr cannot be
// nested, so a caller must not have one running.
std::string capture_load(GGUFModel* m, const std::string& path, bool* ok) {
    testing::internal::CaptureStderr();
    *ok = gf_load(m, path.c_str());
    return testing::internal::GetCapturedStderr();
}

// The state a model has to be in after a load that failed at any stage. For the descriptor, empty
// means -1, since 0 is a valid one.
void expect_empty(const GGUFModel& m) {
    EXPECT_EQ(m.gguf, nullptr);
    EXPECT_EQ(m.meta, nullptr);
    EXPECT_EQ(m.mapping, nullptr);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.data_offset, 0u);
    EXPECT_EQ(m.fd, -1);
    EXPECT_TRUE(m.tensors.empty());
    EXPECT_TRUE(m.index.empty());
}

TEST(GfLoad, FilesThatCannotBeOpenedMappedOrParsed) {
    const std::string dir = fixture::make_temp_dir("gguf");
    // A file of no bytes can be opened, but a mapping of length zero is refused, so it fails one
    // stage later than a missing file. The directory in the table fails at the same stage.
    spit(dir + "/empty.gguf", {});
    // One hundred letters "A": long enough for a header, but without the magic.
    spit(dir + "/junk.gguf", std::vector<uint8_t>(100, 0x41));
    struct Case {
        std::string path;
        std::string log;
    };
    const std::vector<Case> cases = {
        {dir + "/missing.gguf", "[GGUF] Cannot open " + dir + "/missing.gguf\n"},
        {dir + "/empty.gguf", "[GGUF] Mmap failed " + dir + "/empty.gguf\n"},
        {dir, "[GGUF] Mmap failed " + dir + "\n"},
        {dir + "/junk.gguf", "[GGUF] Failed to parse " + dir + "/junk.gguf\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        GGUFModel m;
        m.size = 99;  // whatever the record held before is gone
        // Starts as true so that the false expected below has to come from the load.
        bool ok = true;
        const std::string err = capture_load(&m, c.path, &ok);
        EXPECT_FALSE(ok);
        // Searched for, not compared whole, because a file that cannot be parsed also gets a line
        // with the reader's reason.
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        expect_empty(m);
    }
}

TEST(GfLoad, BoundsCheckAcceptsAnExactFitAndRefusesOneByteLess) {
    const std::string dir = fixture::make_temp_dir("gguf");
    GGUFWriter w;
    w.add_tensor("first", GGML_TYPE_F32, {8}, fixture::random_floats(8, 1));
    w.add_tensor("last", GGML_TYPE_F32, {5}, fixture::random_floats(5, 2));  // 20 bytes, padded to 32
    std::vector<uint8_t> b = w.bytes();
    // Twenty bytes for five F32 values. The writer pads them to 32, hence the 12 extra bytes
    // asserted below. Cutting at this position leaves a file without final padding, which has to
    // load.
    const size_t end = w.data_offset() + w.tensor_offset(1) + 20;
    ASSERT_EQ(b.size(), end + 12);
    b.resize(end);
    spit(dir + "/exact.gguf", b);
    // One byte shorter, the same file lacks the last byte of "last".
    b.pop_back();
    spit(dir + "/short.gguf", b);

    GGUFModel m;
    bool ok = false;
    std::string err = capture_load(&m, dir + "/exact.gguf", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(err,
              "[GGUF] " + dir + "/exact.gguf: 2 tensors, data at offset " + std::to_string(w.data_offset()) + "\n");
    gf_close(&m);

    err = capture_load(&m, dir + "/short.gguf", &ok);
    EXPECT_FALSE(ok);
    const std::string start = std::to_string(end - 20);
    // The whole log is compared, so a truncated file must print this message and nothing else. The
    // range is given in file positions, with the end not included.
    EXPECT_EQ(err, "[GGUF] FATAL: '" + dir +
                       "/short.gguf' is truncated or corrupt.\n"
                       "       tensor 'last' needs bytes [" +
                       start + ".." + std::to_string(end) + ") but file is only " + std::to_string(end - 1) +
                       " bytes.\n"
                       "       Re-download the file and verify its size or checksum.\n");
    expect_empty(m);
}

// A CPU backend for uploads, and a file to load from.
class Weights : public ::testing::Test {
protected:
    // If an ASSERT fails here, GoogleTest skips the test body.
    void SetUp() override {
        ggml_backend_load_all();
        cpu_ = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        ASSERT_NE(cpu_, nullptr);
        dir_ = fixture::make_temp_dir("weights");
    }
    void TearDown() override {
        // The weights go before the backend their buffer belongs to. This also runs after tests
        // that set up no buffer, so freeing has to cope with a context that was never allocated or
        // not even initialised.
        wctx_free(&wc_);
        if (model_.mapping) gf_close(&model_);
        ggml_backend_free(cpu_);
    }
    // Captures stderr to keep the load line out of the test's output. The capture is closed again
    // before returning, so the tests can start their own. A failed ASSERT returns from this helper
    // but does not stop the test that called it.
    void open(const GGUFWriter& w) {
        ASSERT_TRUE(w.write(dir_ + "/w.gguf"));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(gf_load(&model_, (dir_ + "/w.gguf").c_str()));
        testing::internal::GetCapturedStderr();
    }
    // Points into the mapping, so it is good until the model is closed. The name has to exist, as
    // the lookup's result is dereferenced.
    const uint8_t* file_bytes(const char* name) {
        return static_cast<const uint8_t*>(gf_tensor_data(model_, *gf_tensor(model_, name)));
    }
    std::vector<uint8_t> read_back(ggml_tensor* t) {
        std::vector<uint8_t> out(ggml_nbytes(t));
        ggml_backend_tensor_get(t, out.data(), 0, out.size());
        return out;
    }
    // Uses EXPECT because GoogleTest's ASSERT macros work just in functions that return nothing.
    std::string alloc_log() {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(wctx_alloc(&wc_, cpu_));
        return testing::internal::GetCapturedStderr();
    }

    ggml_backend_t cpu_ = nullptr;
    std::string dir_;
    GGUFModel model_;
    WeightCtx wc_;
};

TEST_F(Weights, HalfAndBfloatTensorsBecomeF32OnTheBackend) {
    GGUFWriter w;
    const auto h = fixture::random_floats(8, 1, 3.0f);
    const auto bf = fixture::random_floats(3, 2, 3.0f);
    w.add_tensor("h", GGML_TYPE_F16, {4, 2}, h);
    w.add_tensor("bf", GGML_TYPE_BF16, {3}, bf);
    w.add_tensor("f", GGML_TYPE_F32, {2}, {1.5f, -2.0f});
    w.add_tensor("q", GGML_TYPE_Q8_0, {32}, fixture::random_floats(32, 3));
    open(w);
    wctx_init(&wc_, 4);
    ggml_tensor* th = gf_load_tensor_f32(&wc_, model_, "h");
    ggml_tensor* tb = gf_load_tensor_f32(&wc_, model_, "bf");
    // The two half-precision tensors were widened while being loaded, before any backend buffer
    // exists, so each keeps its floats in a staging buffer. The queued copy points at that buffer,
    // which must therefore live until wctx_alloc has run.
    ASSERT_EQ(wc_.staging.size(), 2u);
    EXPECT_EQ(wc_.pending.back().nbytes, 12u);  // 3 floats, from the staging buffer
    EXPECT_EQ(wc_.pending.back().src, wc_.staging.back().data());
    ggml_tensor* tf = gf_load_tensor_f32(&wc_, model_, "f");
    EXPECT_EQ(wc_.staging.size(), 2u);  // F32 goes straight from the mapping
    EXPECT_EQ(wc_.pending.back().src, file_bytes("f"));
    testing::internal::CaptureStderr();
    ggml_tensor* tq = gf_load_tensor_f32(&wc_, model_, "q");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[GGUF] WARNING: gf_load_tensor_f32 unsupported type 8 for 'q', loading as-is\n");
    EXPECT_EQ(tq->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(th->type, GGML_TYPE_F32);
    EXPECT_EQ(tb->type, GGML_TYPE_F32);
    EXPECT_EQ(th->ne[0], 4);
    EXPECT_EQ(th->ne[1], 2);
    EXPECT_EQ(ggml_n_dims(tb), 1);
    EXPECT_STREQ(ggml_get_name(th), "h");
    // The sizes add up to 32 + 12 + 8 + 34 = 86 bytes, which prints as 0.0 MB.
    EXPECT_EQ(alloc_log(), "[WeightCtx] Loaded 4 tensors, 0.0 MB into backend\n");
    EXPECT_TRUE(wc_.pending.empty());
    EXPECT_TRUE(wc_.staging.empty());
    EXPECT_EQ(ggml_backend_buffer_get_usage(wc_.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> got(8);
    ggml_backend_tensor_get(th, got.data(), 0, 32);
    // The file holds the values already rounded to half precision, so the expected number is the
    // original sent through that rounding. Widening to F32 is exact, which allows comparing for
    // equality.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(h[i])));
    ggml_backend_tensor_get(tb, got.data(), 0, 12);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], ggml_bf16_to_fp32(ggml_fp32_to_bf16(bf[i])));
    ggml_backend_tensor_get(tf, got.data(), 0, 8);
    EXPECT_EQ(got[0], 1.5f);
    EXPECT_EQ(got[1], -2.0f);
    EXPECT_EQ(0, std::memcmp(read_back(tq).data(), file_bytes("q"), 34));
}

TEST_F(Weights, FusedQkvHoldsTheRowsInOrder) {
    GGUFWriter w;
    w.add_tensor("q", GGML_TYPE_Q8_0, {64, 4}, fixture::random_floats(256, 1));
    w.add_tensor("k", GGML_TYPE_Q8_0, {64, 2}, fixture::random_floats(128, 2));
    w.add_tensor("v", GGML_TYPE_Q8_0, {64, 2}, fixture::random_floats(128, 3));
    w.add_tensor("h1", GGML_TYPE_F16, {64, 2}, fixture::random_floats(128, 4));
    w.add_tensor("h2", GGML_TYPE_F16, {64, 2}, fixture::random_floats(128, 5));
    w.add_tensor("f", GGML_TYPE_F32, {64, 2}, fixture::random_floats(128, 6));
    open(w);
    wctx_init(&wc_, 2);
    // The parts are stacked by rows: one tensor with the shared row length and 4 + 2 + 2 = 8 rows.
    // It has no name, as it stands for three tensors of the file.
    ggml_tensor* qkv = gf_load_qkv_fused(&wc_, model_, "q", "k", "v");
    ASSERT_NE(qkv, nullptr);
    EXPECT_EQ(qkv->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(qkv->ne[0], 64);
    EXPECT_EQ(qkv->ne[1], 8);
    EXPECT_STREQ(ggml_get_name(qkv), "");
    // A row of 64 values is two blocks, 68 bytes, so k is queued at 4 * 68 = 272 and v at 6 * 68 =
    // 408.
    const size_t rb = ggml_row_size(GGML_TYPE_Q8_0, 64);
    ASSERT_EQ(wc_.pending.size(), 3u);
    EXPECT_EQ(wc_.pending[1].offset, 4 * rb);
    EXPECT_EQ(wc_.pending[2].offset, 6 * rb);
    EXPECT_EQ(wc_.pending[2].nbytes, 2 * rb);
    // Mixed types decline and queue nothing.
    EXPECT_EQ(gf_load_qkv_fused(&wc_, model_, "h1", "h2", "f"), nullptr);
    EXPECT_EQ(wc_.pending.size(), 3u);
    // The count in the log is that of the queued copies: one tensor was created here, filled by
    // three copies.
    EXPECT_EQ(alloc_log(), "[WeightCtx] Loaded 3 tensors, 0.0 MB into backend\n");
    const auto got = read_back(qkv);
    EXPECT_EQ(0, std::memcmp(got.data(), file_bytes("q"), 4 * rb));
    EXPECT_EQ(0, std::memcmp(got.data() + 4 * rb, file_bytes("k"), 2 * rb));
    EXPECT_EQ(0, std::memcmp(got.data() + 6 * rb, file_bytes("v"), 2 * rb));
}

TEST_F(Weights, PairFusionOfUnequalPartsAndItsQuietRefusals) {
    GGUFWriter w;
    w.add_tensor("gate", GGML_TYPE_F16, {2048, 1024}, fixture::random_floats(2048 * 1024, 1));
    w.add_tensor("up", GGML_TYPE_F16, {2048, 512}, fixture::random_floats(2048 * 512, 2));
    w.add_tensor("f32", GGML_TYPE_F32, {2048, 1}, fixture::random_floats(2048, 3));
    w.add_tensor("narrow", GGML_TYPE_F16, {1024, 2}, fixture::random_floats(2048, 4));
    open(w);
    wctx_init(&wc_, 1);
    // Three reasons for a refusal: a part that does not exist, another type, another row length.
    // Each returns null without a message and without queuing a copy, so a caller can go on to
    // load the parts singly. The fusion of three ends the process when a tensor is missing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_load_pair_fused(&wc_, model_, "gate", "missing"), nullptr);
    EXPECT_EQ(gf_load_pair_fused(&wc_, model_, "gate", "f32"), nullptr);
    EXPECT_EQ(gf_load_pair_fused(&wc_, model_, "gate", "narrow"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(wc_.pending.empty());
    ggml_tensor* gu = gf_load_pair_fused(&wc_, model_, "gate", "up");
    ASSERT_NE(gu, nullptr);
    EXPECT_EQ(gu->ne[0], 2048);
    EXPECT_EQ(gu->ne[1], 1536);
    // A row is 2048 * 2 = 4096 bytes, so "up" begins 1024 rows in, at 4 MiB.
    const size_t rb = ggml_row_size(GGML_TYPE_F16, 2048);
    ASSERT_EQ(wc_.pending.size(), 2u);
    EXPECT_EQ(wc_.pending[1].offset, 1024 * rb);
    EXPECT_EQ(wc_.pending[1].src, file_bytes("up"));
    alloc_log();
    const auto got = read_back(gu);
    EXPECT_EQ(0, std::memcmp(got.data(), file_bytes("gate"), 1024 * rb));
    EXPECT_EQ(0, std::memcmp(got.data() + 1024 * rb, file_bytes("up"), 512 * rb));
}

TEST_F(Weights, TryLoadAndAFailedAllocation) {
    GGUFWriter w;
    w.add_tensor("zero", GGML_TYPE_F32, {0, 3}, {});
    open(w);
    wctx_init(&wc_, 1);
    // Unlike gf_load_tensor, which ends the process, this variant answers a missing name with null
    // and leaves the queue as it was.
    EXPECT_EQ(gf_try_load_tensor(&wc_, model_, "absent"), nullptr);
    EXPECT_TRUE(wc_.pending.empty());
    ASSERT_NE(gf_try_load_tensor(&wc_, model_, "zero"), nullptr);
    // A context of only empty tensors needs no buffer: ggml gives none.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wctx_alloc(&wc_, cpu_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WeightCtx] FATAL: failed to allocate backend buffer\n");
    EXPECT_EQ(wc_.buffer, nullptr);
    // A failed allocation leaves the queued copy where it was; the queue is emptied by a
    // successful upload.
    EXPECT_EQ(wc_.pending.size(), 1u);
}

TEST_F(Weights, MissingTensorsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GGUFWriter w;
    w.add_tensor("q", GGML_TYPE_F32, {8, 2}, fixture::random_floats(16, 1));
    w.add_tensor("k", GGML_TYPE_F32, {8, 1}, fixture::random_floats(8, 2));
    w.add_tensor("wide", GGML_TYPE_F32, {16}, fixture::random_floats(16, 3));
    open(w);
    wctx_init(&wc_, 4);
    // The loads run in a child process, so neither the exit nor anything queued there reaches this
    // one, and the same fixture serves all four checks.
    EXPECT_EXIT(gf_load_tensor(&wc_, model_, "nope"), testing::ExitedWithCode(1),
                "\\[GGUF\\] FATAL: tensor 'nope' not found");
    EXPECT_EXIT(gf_load_tensor_f32(&wc_, model_, "nope"), testing::ExitedWithCode(1),
                "\\[GGUF\\] FATAL: tensor 'nope' not found");
    EXPECT_EXIT(gf_load_qkv_fused(&wc_, model_, "q", "k", "nope"), testing::ExitedWithCode(1),
                "\\[GGUF\\] FATAL: QKV tensor not found: q / k / nope");
    // "wide" has rows of 16 values against 8 in the other two. That ends the process, while parts
    // of different types make the same function return null.
    EXPECT_EXIT(gf_load_qkv_fused(&wc_, model_, "q", "k", "wide"), testing::ExitedWithCode(1),
                "\\[GGUF\\] FATAL: QKV row lengths differ");
}

// The one lookup every network checks its tensors with: a refusal is one line
// naming the tensor, a fit loads into the slot the need names.
TEST_F(Weights, NeedsRefuseWithOneLineAndLoadIntoTheirSlots) {
    GGUFWriter w;
    w.add_tensor("m", GGML_TYPE_F16, {8, 3}, fixture::random_floats(24, 1));
    // Two by three: gf_vector looks at the number of values, 6, and not at how they are arranged.
    w.add_tensor("v", GGML_TYPE_BF16, {2, 3}, fixture::random_floats(6, 2));
    // The integer tensors are given as raw bytes: 24 values of one byte here, and 24 of four
    // bytes, 96 in all, in the next line.
    w.add_tensor_bytes("i8", GGML_TYPE_I8, {8, 3}, std::vector<uint8_t>(24, 1));
    w.add_tensor_bytes("i32", GGML_TYPE_I32, {8, 3}, std::vector<uint8_t>(96, 0));
    w.add_tensor("q8", GGML_TYPE_Q8_0, {32}, fixture::random_floats(32, 3));
    open(w);
    // Stays null for the whole table, which marks the needs as not loaded yet. That is why a
    // refused F32 conversion prints its warning too.
    ggml_tensor* slot = nullptr;
    // Works on a copy of the need, adding a demand for one exact type to the demands on shape and
    // use.
    auto with_type = [](GFNeed n, ggml_type t) {
        n.type = t;
        return n;
    };
    // A type refusal names the file; one that F32 conversion leaves as stored
    // follows the conversion's warning.
    const std::string in_file = "' in " + dir_ + "/w.gguf is ";
    auto as_is = [](const char* type, const char* name) {
        return std::string("[GGUF] WARNING: gf_load_tensor_f32 unsupported type ") + type + " for '" + name +
               "', loading as-is\n";
    };
    // Each row pairs a need with everything that may appear on stderr. An extent of -1 accepts any
    // size in that direction and is printed as "any". The second field of the refuser, when given,
    // goes in front of the tensor's name.
    const struct Case {
        const char* what;
        GFNeed need;
        GFRefuser by;
        std::string line;  // empty: fits
    } cases[] = {
        {"matrix", gf_matrix(&slot, "m", 8, 3, GFUse::product), {"[X]"}, ""},
        {"any rows", gf_matrix(&slot, "m", 8, -1, GFUse::product), {"[X]"}, ""},
        {"values counted", gf_vector(&slot, "v", 6, GFUse::cast), {"[X]"}, ""},
        {"its type", with_type(gf_matrix(&slot, "m", 8, 3, GFUse::product), GGML_TYPE_F16), {"[X]"}, ""},
        {"missing",
         gf_matrix(&slot, "nope", 8, 3, GFUse::product),
         {"[X]", "Net"},
         "[X] FATAL: Net: tensor 'nope' not found\n"},
        {"rows",
         gf_matrix(&slot, "m", 8, 4, GFUse::product),
         {"[X]", "Net"},
         "[X] FATAL: Net: tensor 'm' is [8, 3, 1, 1], expected [8, 4]\n"},
        {"any columns, other rows",
         gf_matrix(&slot, "m", -1, 4, GFUse::product),
         {"[X]"},
         "[X] FATAL: tensor 'm' is [8, 3, 1, 1], expected [any, 4]\n"},
        {"any columns", gf_matrix(&slot, "m", -1, 3, GFUse::product), {"[X]"}, ""},
        {"count", gf_vector(&slot, "v", 7, GFUse::cast), {"[X]"}, "[X] FATAL: tensor 'v' holds 6 values, expected 7\n"},
        {"type",
         with_type(gf_vector(&slot, "m", 24, GFUse::cast), GGML_TYPE_BF16),
         {"[X]"},
         "[X] FATAL: tensor 'm' is f16, expected bf16\n"},
        {"a product of integers",
         gf_matrix(&slot, "i8", 8, 3, GFUse::product),
         {"[X]", "Net"},
         "[X] FATAL: Net: tensor 'i8" + in_file + "i8, which does not serve as a matrix-product operand\n"},
        {"rows of integers",
         gf_matrix(&slot, "i32", 8, 3, GFUse::rows),
         {"[X]"},
         "[X] FATAL: tensor 'i32" + in_file + "i32, which does not serve as a table read by rows\n"},
        {"half-precision rows that are multiplied too", gf_matrix(&slot, "m", 8, 3, GFUse::rows_product), {"[X]"}, ""},
        {"integers to widen",
         gf_vector(&slot, "i8", 24, GFUse::f32),
         {"[X]"},
         as_is("24", "i8") + "[X] FATAL: tensor 'i8" + in_file +
             "i8, which does not serve as values converted to F32\n"},
        {"integers the graph would cast",
         gf_vector(&slot, "i8", 24, GFUse::f32_cast),
         {"[X]"},
         as_is("24", "i8") + "[X] FATAL: tensor 'i8" + in_file + "i8, which does not serve as values cast to F32\n"},
        {"quantized values the graph casts", gf_vector(&slot, "q8", 32, GFUse::f32_cast), {"[X]"}, ""},
        {"quantized values to widen",
         gf_vector(&slot, "q8", 32, GFUse::f32),
         {"[X]"},
         as_is("8", "q8") + "[X] FATAL: tensor 'q8" + in_file +
             "q8_0, which does not serve as values converted to F32\n"},
        {"quantized values read back as floats",
         gf_vector(&slot, "q8", 32, GFUse::floats),
         {"[X]"},
         "[X] FATAL: tensor 'q8" + in_file + "q8_0, which does not serve as values converted to F32\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const GGUFTensor* t = gf_need(model_, c.by, c.need);
        const std::string log = testing::internal::GetCapturedStderr();
        // An empty line in the table means the need is met, so the result has to be non-null in
        // exactly those rows.
        EXPECT_EQ(t != nullptr, c.line.empty()) << c.what;
        EXPECT_EQ(log, c.line) << c.what;
    }
    // A tensor already loaded (and warned about) is refused without a second warning.
    ggml_tensor* loaded = nullptr;
    wctx_init(&wc_, 3);
    testing::internal::CaptureStderr();
    // Loading prints the warning once and keeps the tensor as I8. The need then points at a filled
    // slot, so the refusal adds its own line and nothing more.
    gf_load_tensor_f32(&wc_, model_, "i8");
    loaded = wc_.pending.back().tensor;
    EXPECT_FALSE(gf_need(model_, {"[X]"}, gf_vector(&loaded, "i8", 24, GFUse::f32_cast)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), as_is("24", "i8") + "[X] FATAL: tensor 'i8" + in_file +
                                                          "i8, which does not serve as values cast to F32\n");
    // Frees and then initialises the same context again: the I8 tensor queued above must not be
    // part of the upload below.
    wctx_free(&wc_);

    wctx_init(&wc_, 2);
    ggml_tensor *m = nullptr, *v = nullptr;
    const std::vector<GFNeed> needs = {gf_matrix(&m, "m", 8, 3, GFUse::f32), gf_vector(&v, "v", 6, GFUse::cast)};
    // The needs are checked as a group before any of them is loaded, so a refusal would leave both
    // slots null and the queue empty.
    ASSERT_TRUE(gf_check_needs(model_, {"[X]"}, needs));
    gf_load_needs(&wc_, model_, needs);
    ASSERT_TRUE(m && v);
    EXPECT_EQ(m->type, GGML_TYPE_F32);   // widened
    EXPECT_EQ(v->type, GGML_TYPE_BF16);  // as stored
    alloc_log();
    // Six BF16 values of 2 bytes each, unchanged from the file.
    EXPECT_EQ(read_back(v), std::vector<uint8_t>(file_bytes("v"), file_bytes("v") + 12));
}

// Each use takes the types ggml computes with for it: every type a use
// accepts runs its operation on the CPU backend and gives floats, and the
// integer and double types the engine cannot compute with are refused
// everywhere (ggml would end the process on them).
TEST_F(Weights, EachUseTakesTheTypesGgmlComputesWith) {
    // The CPU backend's own table answers for products (not a fallback).
    const ggml_type_traits_cpu* q8 = backend_cpu_type_traits(GGML_TYPE_Q8_0);
    ASSERT_NE(q8, nullptr);
    EXPECT_NE(q8->vec_dot, nullptr);
    // I8 has an entry in the table but no dot product in it, so an entry alone does not show that
    // a type can be multiplied.
    EXPECT_EQ(backend_cpu_type_traits(GGML_TYPE_I8)->vec_dot, nullptr);
    for (ggml_type t : {GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_F64})
        for (GFUse u : {GFUse::product, GFUse::rows, GFUse::rows_product, GFUse::cast, GFUse::floats, GFUse::f32,
                        GFUse::f32_cast})
            EXPECT_FALSE(gf_type_fits(t, u)) << ggml_type_name(t) << " use " << int(u);
    for (ggml_type t :
         {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_IQ2_XXS})
        EXPECT_TRUE(gf_type_fits(t, GFUse::product)) << ggml_type_name(t);
    // The activations' types have no product kernel.
    EXPECT_FALSE(gf_type_fits(GGML_TYPE_Q8_K, GFUse::product));
    EXPECT_FALSE(gf_type_fits(GGML_TYPE_Q8_1, GFUse::product));
    // The same type gives two answers: the graph can cast Q8_0 to F32, but the conversion done
    // while loading leaves it as stored, so it does not meet a need for F32 values.
    EXPECT_TRUE(gf_type_fits(GGML_TYPE_Q8_0, GFUse::f32_cast));
    EXPECT_FALSE(gf_type_fits(GGML_TYPE_Q8_0, GFUse::f32));
    EXPECT_TRUE(gf_type_fits(GGML_TYPE_BF16, GFUse::floats));
    // One past the last type, so it must be turned down before it is used to index a table.
    EXPECT_FALSE(gf_type_fits(GGML_TYPE_COUNT, GFUse::product));

    enum Op { product, rows, cast };
    int ran = 0;
    // Goes through every type number, so types added by a newer ggml are tried without a change
    // here. It checks one direction: what gf_type_fits accepts has to run. A type refused without
    // need would not be noticed by this loop.
    for (int ti = 0; ti < GGML_TYPE_COUNT; ++ti) {
        const ggml_type t = ggml_type(ti);
        if (ggml_get_type_traits(t)->blck_size == 0) continue;  // a number no longer in use
        for (Op op : {product, rows, cast}) {
            const GFUse use = op == product ? GFUse::product : op == rows ? GFUse::rows : GFUse::cast;
            if (!gf_type_fits(t, use)) continue;
            SCOPED_TRACE(std::string(ggml_type_name(t)) + (op == product ? " product"
                                                           : op == rows  ? " rows"
                                                                         : " cast"));
            // Room for 16 descriptions and a graph, more than any of the three operations creates.
            // The data lives in the backend buffer allocated below.
            ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
            ggml_context* ctx = ggml_init(ip);
            // Rows must be whole blocks, and 256 is a multiple of both the 32-value and the
            // 256-value block lengths.
            ggml_tensor* wt = ggml_new_tensor_2d(ctx, t, 256, 4);
            ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 2);
            ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
            ggml_tensor* y = op == product ? ggml_mul_mat(ctx, wt, x)
                             : op == rows  ? ggml_get_rows(ctx, wt, ids)
                                           : ggml_cast(ctx, wt, GGML_TYPE_F32);
            EXPECT_EQ(y->type, GGML_TYPE_F32);
            ggml_cgraph* g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, y);
            // Allocates everything in the context, including the inputs the chosen operation does
            // not use. That lets the code below fill wt, x and ids the same way for all three.
            ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu_);
            ASSERT_NE(buf, nullptr);
            std::vector<uint8_t> bytes(ggml_nbytes(wt));
            // Keeps each byte at 0x3f or below. In a float the top byte then leaves the highest
            // exponent bit clear, so no F32, F16 or BF16 weight is infinite or NaN. The first
            // bytes are 0, 37 and 74 & 63 = 10.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 37) & 0x3f);
            ggml_backend_tensor_set(wt, bytes.data(), 0, bytes.size());
            const std::vector<float> xs(512, 0.5f);
            ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
            // Both lie within the 4 rows of wt; an index of 4 or more would be out of range.
            const int32_t rows_read[2] = {1, 3};
            ggml_backend_tensor_set(ids, rows_read, 0, sizeof rows_read);
            // Success of the computation is the requirement. The numbers it produces are not
            // compared.
            EXPECT_EQ(ggml_backend_graph_compute(cpu_, g), GGML_STATUS_SUCCESS);
            ggml_backend_buffer_free(buf);
            ggml_free(ctx);
            ++ran;
        }
    }
    // Without a lower bound the loop would also pass if gf_type_fits refused everything. More than
    // 60 runs means over 20 types on average for each operation.
    EXPECT_GT(ran, 3 * 20) << "F32, the half types and the quantized types";
}

TEST_F(Weights, NeedOfAMissingTensorCanEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GGUFWriter w;
    w.add_tensor("m", GGML_TYPE_F32, {4}, fixture::random_floats(4, 1));
    open(w);
    ggml_tensor* slot = nullptr;
    // The third field of the refuser turns a missing tensor from a null result into an exit with
    // code 1. The message is then the loader's own "[GGUF]" line, not the "[X] FATAL: Net:" line
    // that the same need gives without it.
    EXPECT_EXIT(gf_need(model_, {"[X]", "Net", true}, gf_vector(&slot, "nope", 4, GFUse::cast)),
                testing::ExitedWithCode(1), "\\[GGUF\\] FATAL: tensor 'nope' not found");
}

}  // namespace
