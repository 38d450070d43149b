/*
 * Exercises the request record: its defaults, its JSON writer and readers, file input and output,
 * seed resolution and the text dump. Two builders feed the tests: one gives a freshly initialised
 * record, the other a record in which each of the 44 fields has left its default, so a forgotten
 * field shows up in a comparison. Records are mostly compared through their full JSON text instead
 * of member by member. Messages are checked by capturing stderr around a single call, and files go
 * to the test temp folder under names that carry the process id.
 */
#include "request.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "test_files.h"

namespace {

// The process id keeps test processes that run at the same time from writing to each other's
// files. The caller's name only has to be unique within this program.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "request_test_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode and the stream operator for std::string write the bytes exactly as given, zero bytes
// included. ParseFileMessages depends on that for its file with text behind a zero byte.
void write_all(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// Goes through request_init, so tests that compare against "the defaults" follow that function and
// not numbers repeated here.
AceRequest defaults() {
    AceRequest r;
    request_init(&r);
    return r;
}

// Every field set away from its default.
AceRequest everything_set() {
    // Starting from the defaults matters when a field is added to the record: until it is also set
    // here it keeps its default, the sparse writer leaves it out, and the sparse key-order check
    // fails once the key is listed.
    AceRequest r = defaults();
    r.caption = "calm piano, rain";
    r.lyrics = "[verse]\nla la";
    r.bpm = 96;
    r.duration = 45.5f;
    r.keyscale = "D minor";
    r.timesignature = "3";
    r.vocal_language = "fr";
    r.lm_batch_size = 2;
    r.synth_batch_size = 3;
    // Larger than 32 bits but far below 2^53, so it shows a wide seed surviving the reader, which
    // takes seeds through double precision.
    r.seed = 123456789012LL;
    r.lm_temperature = 1.1f;
    r.lm_cfg_scale = 3.5f;
    r.lm_top_p = 0.75f;
    r.lm_top_k = 40;
    r.lm_negative_prompt = "noise";
    r.lm_seed = 77;
    r.use_cot_caption = false;
    r.audio_codes = "1,2,3";
    r.inference_steps = 27;
    r.guidance_scale = 7.0f;
    r.shift = 3.0f;
    r.dcw_scaler = 0.1f;
    r.dcw_high_scaler = 0.2f;
    r.dcw_mode = "high";
    r.audio_cover_strength = 0.5f;
    r.cover_noise_strength = 0.25f;
    r.repainting_start = 1.5f;
    r.repainting_end = 9.0f;
    r.latent_shift = -0.125f;
    r.latent_rescale = 1.25f;
    r.custom_timesteps = "1,0.5,0";
    r.task_type = "repaint";
    r.track = "vocals";
    r.solver = "stork4";
    r.stork_substeps = 12;
    r.lm_mode = "inspire";
    r.output_format = "wav";
    r.synth_model = "s";
    r.lm_model = "l";
    r.adapter = "a.safetensors";
    r.adapter_scale = 0.8f;
    r.vae = "v";
    r.peak_clip = 5;
    r.mp3_bitrate = 320;
    return r;
}

// The exact order in which the writer emits its keys. It differs from the order of assignment in
// everything_set, and a key added to the writer has to be inserted here at the same position, with
// the count in FullDocumentHoldsAllKeysInOrder raised.
const char* const kKeyOrder[] = {"caption",
                                 "seed",
                                 "lyrics",
                                 "audio_codes",
                                 "bpm",
                                 "duration",
                                 "keyscale",
                                 "timesignature",
                                 "vocal_language",
                                 "lm_batch_size",
                                 "lm_temperature",
                                 "lm_cfg_scale",
                                 "lm_top_p",
                                 "lm_top_k",
                                 "lm_negative_prompt",
                                 "lm_seed",
                                 "use_cot_caption",
                                 "inference_steps",
                                 "guidance_scale",
                                 "shift",
                                 "dcw_scaler",
                                 "dcw_high_scaler",
                                 "dcw_mode",
                                 "solver",
                                 "stork_substeps",
                                 "lm_mode",
                                 "output_format",
                                 "synth_batch_size",
                                 "audio_cover_strength",
                                 "cover_noise_strength",
                                 "repainting_start",
                                 "repainting_end",
                                 "latent_shift",
                                 "latent_rescale",
                                 "custom_timesteps",
                                 "task_type",
                                 "track",
                                 "peak_clip",
                                 "mp3_bitrate",
                                 "synth_model",
                                 "lm_model",
                                 "adapter",
                                 "adapter_scale",
                                 "vae"};

// Returns the top-level keys in document order. Repeated keys would be kept, since yyjson does not
// merge them, so a writer that emitted a key twice would fail the comparison.
std::vector<std::string> keys_of(const std::string& json) {
    std::vector<std::string> keys;
    yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
    EXPECT_NE(doc, nullptr) << json;
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded by
    // EXPECT_NE and an empty list goes back to the caller.
    if (!doc) return keys;
    yyjson_val *k, *v;
    size_t i, n;
    // The key text belongs to the document, so it is copied into the vector before the document is
    // freed.
    yyjson_obj_foreach(yyjson_doc_get_root(doc), i, n, k, v) keys.emplace_back(yyjson_get_str(k));
    yyjson_doc_free(doc);
    return keys;
}

}  // namespace

TEST(Request, InitRestoresEveryDefault) {
    AceRequest r = everything_set();
    // The record is full of other values at this point, so request_init has to overwrite each
    // field; one that it skipped would still hold the value from everything_set.
    request_init(&r);
    EXPECT_EQ(r.dcw_mode, "low");
    EXPECT_EQ(r.task_type, "text2music");
    EXPECT_EQ(r.solver, "euler");
    EXPECT_EQ(r.lm_mode, "generate");
    EXPECT_EQ(r.output_format, "mp3");
    EXPECT_EQ(r.seed, -1);
    EXPECT_EQ(r.lm_seed, -1);
    EXPECT_FLOAT_EQ(r.lm_temperature, 0.85f);
    EXPECT_EQ(r.repainting_end, -1.0f);
    // Every other field is checked through the sparse writer: nothing differs.
    EXPECT_EQ(request_to_json(&r, true), "{\n  \"caption\": \"\",\n  \"seed\": -1\n}");
}

// Compares the writer's keys with kKeyOrder three times: defaults in full, and a fully changed
// record in both forms.
TEST(Request, FullDocumentHoldsAllKeysInOrder) {
    AceRequest d = defaults();
    std::vector<std::string> expected(std::begin(kKeyOrder), std::end(kKeyOrder));
    // A fatal check on the table itself, so that a slip in editing kKeyOrder is reported here
    // before it looks like a writer error.
    ASSERT_EQ(expected.size(), 44u);
    EXPECT_EQ(keys_of(request_to_json(&d, false)), expected);
    // The same order when every field is set, sparse or full.
    AceRequest e = everything_set();
    EXPECT_EQ(keys_of(request_to_json(&e, false)), expected);
    // The sparse form equals the complete list only because everything_set moves each field off
    // its default.
    EXPECT_EQ(keys_of(request_to_json(&e, true)), expected);
}

// A float widened to double and printed in full would give 0.8500000238418579 for 0.85f. The
// writer has to print the shortest text that reads back as the same float, and the comma in each
// searched text proves that no further digits follow.
TEST(Request, WriterFormatsFloatsAsShortestSingle) {
    AceRequest d = defaults();
    std::string full = request_to_json(&d, false);
    EXPECT_NE(full.find("\"lm_temperature\": 0.85,"), std::string::npos) << full;
    EXPECT_NE(full.find("\"lm_top_p\": 0.9,"), std::string::npos) << full;
    EXPECT_NE(full.find("\"use_cot_caption\": true,"), std::string::npos) << full;
    // A whole number keeps its ".0", so it still reads as a real number in the JSON.
    EXPECT_NE(full.find("\"repainting_end\": -1.0,"), std::string::npos) << full;
    // The document has no final newline; request_write adds one when it saves to a file.
    EXPECT_NE(full.back(), '\n');
}

// Writes a record, reads it back and compares the full JSON of both. The full form is used for
// comparing even after a sparse write, so fields left out of the sparse text must have come back
// as their defaults.
TEST(Request, SparseAndFullRoundTrip) {
    AceRequest e = everything_set();
    for (bool sparse : {true, false}) {
        std::string json = request_to_json(&e, sparse);
        // Not initialised here on purpose of the check: request_parse_json sets the defaults
        // before it reads any key.
        AceRequest back;
        ASSERT_TRUE(request_parse_json(&back, json.c_str()));
        EXPECT_EQ(request_to_json(&back, false), request_to_json(&e, false)) << "sparse=" << sparse;
    }
    // A default record round-trips through its two-key sparse form.
    AceRequest d = defaults();
    AceRequest back;
    ASSERT_TRUE(request_parse_json(&back, request_to_json(&d, true).c_str()));
    EXPECT_EQ(request_to_json(&back, false), request_to_json(&d, false));
}

// The keys caption and seed are written even at their defaults; the other keys appear only when
// the value differs. The expected list follows the writer's order and not the order of the
// assignments.
TEST(Request, SparseWritesOnlyChangedFields) {
    AceRequest r = defaults();
    r.bpm = 120;
    r.solver = "euler";                // equal to the default: not written
    r.lyrics = std::string("\0x", 2);  // differs by bytes, written up to its zero byte
    EXPECT_EQ(keys_of(request_to_json(&r, true)), (std::vector<std::string>{"caption", "seed", "lyrics", "bpm"}));
    // The comparison with the default sees two bytes, so the key is written, but the value is cut
    // at its leading zero byte and comes out empty. Such a text does not survive a round trip.
    EXPECT_NE(request_to_json(&r, true).find("\"lyrics\": \"\","), std::string::npos);
}

// Each row parses one small document into a new record and checks the outcome, so a field that the
// reader ignores shows its default: 0 for bpm, 10 for stork_substeps, true for use_cot_caption.
TEST(Request, ReaderFieldRules) {
    struct Case {
        const char* json;
        // std::function lets lambdas without captures share one table with those that capture the
        // integer limits below.
        std::function<bool(const AceRequest&)> check;
    };
    // The limits that saturated values must land on. For example, bpm 1e10 becomes 2147483647, and
    // the seed 18446744073709551615, which is 2^64 - 1, becomes the largest int64.
    const int32_t i32max = std::numeric_limits<int32_t>::max();
    const int32_t i32min = std::numeric_limits<int32_t>::min();
    const int64_t i64max = std::numeric_limits<int64_t>::max();
    const int64_t i64min = std::numeric_limits<int64_t>::min();
    // Integer fields do not share one rule. bpm takes any number and drops the fraction, so 120.9
    // gives 120 and -3.7 gives -3. stork_substeps takes only integers: 12.0 leaves the default 10,
    // and 4294967297, which is 2^32 + 1, keeps its low 32 bits and gives 1 instead of saturating.
    // use_cot_caption takes booleans and strings, where "1" and "true" mean true and "yes" means
    // false, but ignores the number 0. Lyrics of exactly "[Instrumental]" force vocal_language to
    // "unknown", even over a given "en"; the lower-case spelling does not.
    const Case cases[] = {
        {R"({"task_type":""})", [](auto& r) { return r.task_type == "text2music"; }},
        {R"({"task_type":"cover"})", [](auto& r) { return r.task_type == "cover"; }},
        {R"({"solver":"","lm_mode":"","output_format":""})",
         [](auto& r) { return r.solver == "euler" && r.lm_mode == "generate" && r.output_format == "mp3"; }},
        {R"({"bpm":120.9})", [](auto& r) { return r.bpm == 120; }},
        {R"({"bpm":-3.7})", [](auto& r) { return r.bpm == -3; }},
        {R"({"bpm":"120"})", [](auto& r) { return r.bpm == 0; }},
        {R"({"stork_substeps":12.0})", [](auto& r) { return r.stork_substeps == 10; }},
        {R"({"stork_substeps":12})", [](auto& r) { return r.stork_substeps == 12; }},
        {R"({"stork_substeps":4294967297})", [](auto& r) { return r.stork_substeps == 1; }},
        {R"({"stork_substeps":-2})", [](auto& r) { return r.stork_substeps == -2; }},
        {R"({"seed":1e3})", [](auto& r) { return r.seed == 1000; }},
        // Seeds go through double precision: beyond 2^53 the low bits are lost.
        {R"({"seed":9007199254740993})", [](auto& r) { return r.seed == 9007199254740992LL; }},
        {R"({"seed":-7.9,"lm_seed":42})", [](auto& r) { return r.seed == -7 && r.lm_seed == 42; }},
        {R"({"use_cot_caption":"1"})", [](auto& r) { return r.use_cot_caption; }},
        {R"({"use_cot_caption":"true"})", [](auto& r) { return r.use_cot_caption; }},
        {R"({"use_cot_caption":"yes"})", [](auto& r) { return !r.use_cot_caption; }},
        {R"({"use_cot_caption":false})", [](auto& r) { return !r.use_cot_caption; }},
        {R"({"use_cot_caption":0})", [](auto& r) { return r.use_cot_caption; }},
        {R"({"duration":12.25,"lm_top_p":1})", [](auto& r) { return r.duration == 12.25f && r.lm_top_p == 1.0f; }},
        // Only the first occurrence counts, even when its type is wrong.
        {R"({"bpm":1,"bpm":2})", [](auto& r) { return r.bpm == 1; }},
        {R"({"bpm":"x","bpm":2})", [](auto& r) { return r.bpm == 0; }},
        {R"({"Caption":"x"})", [](auto& r) { return r.caption.empty(); }},
        // Texts keep zero bytes, except dcw_mode which stops at the first.
        {R"({"caption":"a\u0000b","dcw_mode":"hi\u0000gh"})",
         [](auto& r) { return r.caption == std::string("a\0b", 3) && r.dcw_mode == "hi"; }},
        {R"({"lyrics":"[Instrumental]"})", [](auto& r) { return r.vocal_language == "unknown"; }},
        {R"({"lyrics":"[Instrumental]","vocal_language":"en"})", [](auto& r) { return r.vocal_language == "unknown"; }},
        {R"({"lyrics":"[instrumental]","vocal_language":"en"})", [](auto& r) { return r.vocal_language == "en"; }},
        // Out-of-range numbers saturate instead of overflowing.
        {R"({"bpm":1e10,"peak_clip":-1e10})", [=](auto& r) { return r.bpm == i32max && r.peak_clip == i32min; }},
        {R"({"inference_steps":2147483648})", [=](auto& r) { return r.inference_steps == i32max; }},
        {R"({"seed":1e30,"lm_seed":-1e30})", [=](auto& r) { return r.seed == i64max && r.lm_seed == i64min; }},
        {R"({"seed":18446744073709551615})", [=](auto& r) { return r.seed == i64max; }},
        {R"({"duration":1e300})", [](auto& r) { return std::isinf(r.duration) && r.duration > 0; }},
    };
    for (const Case& c : cases) {
        AceRequest r;
        // A document that fails to parse ends the test, since the record would then hold only
        // defaults. A wrong field value is reported and the remaining rows still run.
        ASSERT_TRUE(request_parse_json(&r, c.json)) << c.json;
        EXPECT_TRUE(c.check(r)) << c.json;
    }
}

// request_parse_obj works on top of the record it is given and does not reset it first, unlike
// request_parse_json. Starting from everything_set makes "left alone" distinguishable from
// "reset": bpm must stay 96, not drop to 0.
TEST(Request, ParseObjLeavesFieldsOfWrongTypeAlone) {
    AceRequest r = everything_set();
    const char* json = R"({"caption":"","bpm":null,"duration":"9","lm_seed":true})";
    yyjson_doc* doc = yyjson_read(json, std::strlen(json), 0);
    request_parse_obj(yyjson_doc_get_root(doc), &r);
    // The document is freed before the checks, so the record must own its texts and not point into
    // the JSON tree.
    yyjson_doc_free(doc);
    EXPECT_EQ(r.caption, "");  // an empty string is a valid caption
    EXPECT_EQ(r.bpm, 96);
    EXPECT_EQ(r.duration, 45.5f);
    EXPECT_EQ(r.lm_seed, 77);
}

// The rejected inputs are of two kinds: text that strict JSON forbids (empty, cut short, a
// trailing comma, text after the value, a comment, a byte that is not UTF-8), and valid JSON whose
// root is not an object.
TEST(Request, ParseJsonRejectsWhatIsNotStrictObject) {
    for (const char* bad :
         {"", "{", "{\"a\":1,}", "{\"a\":1} x", "// c\n{}", "{\"a\":\"\xff\"}", "[{}]", "3", "null"}) {
        AceRequest r;
        // A value that must disappear: after the failed parse bpm is 0 again, so a caller that
        // ignores the result sees defaults and not its old contents.
        r.bpm = 5;
        EXPECT_FALSE(request_parse_json(&r, bad)) << bad;
        EXPECT_EQ(r.bpm, 0) << "record is initialised even on failure: " << bad;
        EXPECT_EQ(r.task_type, "text2music");
    }
    AceRequest r;
    // Whitespace around the object is no trailing text and is accepted.
    EXPECT_TRUE(request_parse_json(&r, " {} \n"));
}

// request_parse_json_array appends to the caller's list. The same list runs through several calls
// here, so the expected sizes build on one another and the order of the calls matters.
TEST(Request, ParseJsonArray) {
    std::vector<AceRequest> list;
    // Reading stops at the first element that is not an object. The records before it stay in the
    // list although the call returns false, and the one with bpm 4 is never reached.
    EXPECT_FALSE(request_parse_json_array(R"([{"bpm":1},{"bpm":2},3,{"bpm":4}])", &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].bpm, 2);
    EXPECT_EQ(list[1].task_type, "text2music");
    // Earlier records count for the non-empty check; the list is never cleared.
    EXPECT_TRUE(request_parse_json_array("[]", &list));
    // A lone object counts as an array of one.
    EXPECT_TRUE(request_parse_json_array(R"({"bpm":9})", &list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].bpm, 9);
    std::vector<AceRequest> empty;
    // With nothing in the list before or after, an empty array is a failure, while the same text
    // succeeded above because two records were already there.
    EXPECT_FALSE(request_parse_json_array("[]", &empty));
    EXPECT_FALSE(request_parse_json_array("\"x\"", &empty));
    // The text is parsed as a whole first, so the trailing comma rejects it before the valid first
    // element can be appended.
    EXPECT_FALSE(request_parse_json_array("[{},]", &empty));
    EXPECT_TRUE(empty.empty());
}

// Each outcome of request_parse has its exact stderr line. A missing file and an empty one give
// the same message.
TEST(Request, ParseFileMessages) {
    std::string missing = temp_path("missing.json");
    std::string empty = temp_path("empty.json");
    std::string bad = temp_path("bad.json");
    std::string good = temp_path("good.json");
    write_all(empty, "");
    write_all(bad, "{nope");
    // The length 17 is 9 bytes of JSON, the zero byte and 7 bytes of other text. The parse
    // succeeds because reading ends at the zero byte; without it the trailing text would be
    // rejected.
    write_all(good, std::string("{\"bpm\":7}\0garbage", 17));
    struct Case {
        std::string path;
        bool ok;
        std::string line;
    } cases[] = {
        {missing, false, "[Request] ERROR: cannot read " + missing + "\n"},
        {empty, false, "[Request] ERROR: cannot read " + empty + "\n"},
        {bad, false, "[Request] ERROR: malformed JSON in " + bad + "\n"},
        {good, true, "[Request] Parsed " + good + "\n"},
    };
    for (const Case& c : cases) {
        AceRequest r;
        ::testing::internal::CaptureStderr();
        // Only this call runs under the capture, and the result is kept so that the capture ends
        // before any failed expectation prints.
        bool ok = request_parse(&r, c.path.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(ok, c.ok) << c.path;
    }
    // Reads the good file again, since the loop only kept the result and the message, to show that
    // the value itself arrives.
    AceRequest r;
    ASSERT_TRUE(request_parse(&r, good.c_str()));
    EXPECT_EQ(r.bpm, 7);
}

// Covers one successful save and three failing ones. Success is reported only when the bytes have
// really been written.
TEST(Request, WriteChecksTheWrite) {
    AceRequest r = defaults();
    r.bpm = 100;
    std::string path = temp_path("out.json");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(request_write(&r, path.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Request] Wrote " + path + "\n");
    // The file holds the sparse form plus a newline.
    EXPECT_EQ(read_file_bytes(path), request_to_json(&r, true) + "\n");

    // A full device, a folder and a NaN: each fails, and none says it wrote.
    AceRequest nan_rec = defaults();
    // JSON has no way to write a NaN, so the writer returns an empty text for the whole record and
    // request_write has nothing valid to save.
    nan_rec.shift = std::nanf("");
    struct Case {
        const AceRequest* rec;
        // On Linux, /dev/full opens normally and fails only when data reaches it, which with
        // buffered output can be as late as the flush or close; those results have to be checked
        // too. The folder already fails to open. The NaN row reuses the path of the good file, so
        // the text has to be built before that file is truncated.
        std::string path;
    } cases[] = {{&r, "/dev/full"}, {&r, ::testing::TempDir()}, {&nan_rec, path}};
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(request_write(c.rec, c.path.c_str())) << c.path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Request] ERROR: cannot write " + c.path + "\n");
    }
    // The record that cannot be written left the earlier file as it was.
    EXPECT_EQ(read_file_bytes(path), request_to_json(&r, true) + "\n");
    EXPECT_EQ(request_to_json(&nan_rec, true), "");
}

// A seed of 0 is a real seed and stays. Negative values ask for a new one, and -5 does so just
// like -1.
TEST(Request, ResolveSeeds) {
    AceRequest r = defaults();
    r.seed = 0;
    request_resolve_seed(&r);
    EXPECT_EQ(r.seed, 0);
    // The new value is not predictable, so only its range is checked, a few times over. Below 2^32
    // it is also far inside what the JSON reader keeps exactly.
    for (int i = 0; i < 4; ++i) {
        r.seed = -1;
        r.lm_seed = -5;
        request_resolve_seed(&r);
        request_resolve_lm_seed(&r);
        EXPECT_GE(r.seed, 0);
        EXPECT_LT(r.seed, int64_t{1} << 32);
        EXPECT_GE(r.lm_seed, 0);
        EXPECT_LT(r.lm_seed, int64_t{1} << 32);
    }
}

namespace {
// Collects what request_dump writes to a FILE* in memory, so the tests can compare the text
// without a temporary file.
std::string dump_of(const AceRequest& r) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    request_dump(&r, f);
    // open_memstream guarantees the pointer and the length only after a flush or close, so the
    // stream is closed before they are used. The buffer then belongs to this function and is
    // released with free.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}
}  // namespace

// The whole text is compared, so this also pins which lines are absent at the defaults: among
// others those for dcw, cover, repaint, track, peak_clip, the models and the adapter.
TEST(Request, DumpOfDefaults) {
    AceRequest r = defaults();
    EXPECT_EQ(dump_of(r),
              "[Request] seed=-1 lm_batch=1 synth_batch=1\n"
              "[Request] caption: \n"
              "[Request] lyrics: 0 bytes\n"
              "[Request] bpm=0 dur=0 key= ts= lang=\n"
              "[Request] lm: temp=0.85 cfg=2.0 top_p=0.90 top_k=0\n"
              "[Request] dit: steps=0 guidance=0.0 shift=0.0\n"
              "[Request] task_type: text2music\n"
              "[Request] solver: euler (stork_substeps=10)\n"
              "[Request] lm_mode: generate\n"
              "[Request] output_format: mp3\n"
              "[Request] audio_codes: (none)\n");
}

TEST(Request, DumpOfEverything) {
    AceRequest r = everything_set();
    // One character over the limit: 60 are printed, followed by "...".
    r.caption = std::string(61, 'c');
    r.output_format = "mp3";
    // Some values are rounded or reduced in the dump. The duration 45.5 prints as 46, the lyrics
    // appear only as their length (7 for "[verse]", 1 for the newline and 5 for "la la" make 13),
    // and the audio codes only as present.
    EXPECT_EQ(dump_of(r),
              "[Request] seed=123456789012 lm_batch=2 synth_batch=3\n"
              "[Request] caption: " +
                  std::string(60, 'c') +
                  "...\n"
                  "[Request] lyrics: 13 bytes\n"
                  "[Request] bpm=96 dur=46 key=D minor ts=3 lang=fr\n"
                  "[Request] lm: temp=1.10 cfg=3.5 top_p=0.75 top_k=40\n"
                  "[Request] dit: steps=27 guidance=7.0 shift=3.0\n"
                  "[Request] dit: dcw_mode=high scaler=0.100 high_scaler=0.200\n"
                  "[Request] cover: strength=0.50 noise_strength=0.25\n"
                  "[Request] repaint: start=1.5 end=9.0\n"
                  "[Request] latent post: shift=-0.125 rescale=1.250\n"
                  "[Request] custom_timesteps: 1,0.5,0\n"
                  "[Request] task_type: repaint\n"
                  "[Request] track: vocals\n"
                  "[Request] solver: stork4 (stork_substeps=12)\n"
                  "[Request] lm_mode: inspire\n"
                  "[Request] output_format: mp3\n"
                  "[Request] peak_clip: 5\n"
                  "[Request] mp3_bitrate: 320 kbps\n"
                  "[Request] synth_model: s\n"
                  "[Request] lm_model: l\n"
                  "[Request] adapter: a.safetensors (scale=0.80)\n"
                  "[Request] vae: v\n"
                  "[Request] audio_codes: (present)\n");
    // The bit-rate line needs mp3 as the format.
    r.output_format = "wav";
    // The bit rate is still 320 here; only the format has changed.
    EXPECT_EQ(dump_of(r).find("mp3_bitrate"), std::string::npos);
}
