/*
 * Pins down the behaviour of the music host's helpers with small tables of inputs and expected
 * results, from a JSON request line through device choice and the compose drivers to progress
 * events and raw audio output. Most tests loop over a local Case array and print the case's label
 * or input on failure. The compose drivers receive the language model as a callable, so FakeLm can
 * script how many codes each run returns and record what it was asked for. Code that writes events
 * is checked by capturing stdout, and each capture has to be read back before the next one starts.
 * Numbers recur across tests: one second of music is five codes, so 30 seconds means 150.
 */
#include "host.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "test_files.h"

namespace {

// Owns a parsed request line.
struct Line {
    // Freed in the destructor, so values taken from root() must not outlive the Line, and a Line
    // must not be copied or the document would be freed twice.
    yyjson_doc* doc;
    explicit Line(const char* json) : doc(yyjson_read(json, std::strlen(json), 0)) { EXPECT_NE(doc, nullptr) << json; }
    ~Line() { yyjson_doc_free(doc); }
    yyjson_val* root() const { return yyjson_doc_get_root(doc); }
};

// getline drops the newline, so text ending in one gives no extra empty element, while a blank
// line in the middle would show up as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Takes the value as text so that the tests fix the exact digits, six decimals included, and not
// just a nearly equal number.
std::string progress(const char* value) {
    return std::string("{\"event\":\"progress\",\"value\":") + value + "}";
}

}  // namespace

TEST(RequestLine, FieldTypeRules) {
    Line l(R"({"s":"ab\u0000cd","n":12.5,"i":-3,"big":4294967298,"f":1.25,"fi":7,"t":true,"one":1,"ts":"true",
              "dup":"first","dup":"second","wrong":5,"wrong":"text","g":-1,"gu":18446744073709551615,
              "seed0":0,"seedneg":-5,"seedfrac":7.5,"seednull":null,"seed63":9223372036854775808})");
    yyjson_val* o = l.root();
    EXPECT_EQ(string_field(o, "s"), "ab");
    EXPECT_EQ(string_field(o, "n"), "");
    EXPECT_EQ(string_field(o, "absent"), "");
    EXPECT_EQ(string_field(o, "dup"), "first");
    EXPECT_EQ(string_field(o, "wrong"), "");  // the first occurrence is a number
    EXPECT_EQ(string_field(o, "S"), "");      // keys match case-sensitively

    EXPECT_EQ(int_field(o, "i"), -3);
    EXPECT_EQ(int_field(o, "n"), 0);  // a fraction reads as 0
    EXPECT_EQ(int_field(o, "s"), 0);
    // 4294967298 is 2^32 + 2, so the low 32 bits hold 2. bytes_field reads the same key below and
    // keeps the full value.
    EXPECT_EQ(int_field(o, "big"), 2);  // low 32 bits
    EXPECT_EQ(int_field(o, "wrong"), 5);

    EXPECT_EQ(number_field(o, "f"), 1.25f);
    EXPECT_EQ(number_field(o, "fi"), 7.0f);
    EXPECT_EQ(number_field(o, "i"), -3.0f);
    // A boolean is not a number and reads as 0, just as the number 1 and the text "true" do not
    // count as true below.
    EXPECT_EQ(number_field(o, "t"), 0.0f);

    EXPECT_TRUE(true_field(o, "t"));
    EXPECT_FALSE(true_field(o, "one"));
    EXPECT_FALSE(true_field(o, "ts"));
    EXPECT_FALSE(true_field(o, "absent"));

    // -1 in 64-bit two's complement has every bit set, which equals the largest uint64_t. The
    // device table below uses this same value for a negative graphicsMemory.
    EXPECT_EQ(bytes_field(o, "g"), std::numeric_limits<uint64_t>::max());  // keeps its 64-bit pattern
    EXPECT_EQ(bytes_field(o, "gu"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(bytes_field(o, "big"), 4294967298ull);
    EXPECT_EQ(bytes_field(o, "n"), 0u);

    // 0 is a real seed and has to stay distinct from -1, the value that stands for a random seed.
    // Other negatives, fractions, null and a missing key all become -1.
    EXPECT_EQ(seed_field(o, "seed0"), 0);
    EXPECT_EQ(seed_field(o, "fi"), 7);
    EXPECT_EQ(seed_field(o, "seedneg"), -1);
    EXPECT_EQ(seed_field(o, "seedfrac"), -1);
    EXPECT_EQ(seed_field(o, "seednull"), -1);
    EXPECT_EQ(seed_field(o, "absent"), -1);
    EXPECT_LT(seed_field(o, "seed63"), 0);  // 2^63 reads as negative: drawn at random later
}

TEST(RequestLine, ComposeMapping) {
    // Has no braces, and each extra text begins with its own comma, so the two can be joined and
    // wrapped in braces. An empty extra gives the plain request.
    const char* base = R"("op":"compose","prompt":"p","seconds":30,"steps":8,"output":"o","lm":"l","dit":"d")";
    // Only a JSON true makes a song; the text "true" still gives an instrumental, whose lyrics are
    // replaced by "[Instrumental]" and whose language is left empty. A creativity of 0 or -1 falls
    // back to a temperature of 0.85, while 1.2 is taken as given.
    struct Case {
        std::string extra;
        std::function<bool(const ComposeLine&)> check;
    } cases[] = {
        {R"(,"lyrics":"la","language":"en")",
         [](auto& c) { return !c.song && c.req.lyrics == "[Instrumental]" && c.req.vocal_language.empty(); }},
        {R"(,"song":true,"lyrics":"la","language":"en")",
         [](auto& c) { return c.song && c.req.lyrics == "la" && c.req.vocal_language == "en"; }},
        {R"(,"song":"true","lyrics":"la")", [](auto& c) { return !c.song && c.req.lyrics == "[Instrumental]"; }},
        {R"(,"creativity":0)", [](auto& c) { return c.req.lm_temperature == 0.85f; }},
        {R"(,"creativity":-1)", [](auto& c) { return c.req.lm_temperature == 0.85f; }},
        {R"(,"creativity":1.2)", [](auto& c) { return c.req.lm_temperature == 1.2f; }},
        {R"(,"seed":7)", [](auto& c) { return c.req.seed == 7 && c.req.lm_seed == 7; }},
        {R"(,"seed":-5)", [](auto& c) { return c.req.seed == -1 && c.req.lm_seed == -1; }},
        {R"(,"seed":7.5)", [](auto& c) { return c.req.seed == -1 && c.req.lm_seed == -1; }},
        {R"(,"seed":null)", [](auto& c) { return c.req.seed == -1 && c.req.lm_seed == -1; }},
        {R"(,"bpm":120,"key":"C major","guidance":3.5)",
         [](auto& c) { return c.req.bpm == 120 && c.req.keyscale == "C major" && c.req.guidance_scale == 3.5f; }},
        {"",
         [](auto& c) {
             // The requested length stays in seconds and req.duration remains 0 at this stage; the
             // compose drivers take the length as a separate argument and set the duration for
             // each run.
             return c.seconds == 30 && c.req.inference_steps == 8 && c.output == "o" && c.lm == "l" && c.dit == "d" &&
                    c.req.caption == "p" && c.req.task_type == "text2music" && c.req.duration == 0.0f;
         }},
    };
    for (const Case& c : cases) {
        std::string json = std::string("{") + base + c.extra + "}";
        Line l(json.c_str());
        ComposeLine line;
        read_compose_line(l.root(), &line);
        EXPECT_TRUE(c.check(line)) << json;
        EXPECT_TRUE(compose_line_valid(line)) << json;
    }
    // A song without lyrics, and an instrumental that is otherwise complete.
    Line song(R"({"prompt":"p","seconds":1,"steps":1,"output":"o","lm":"l","dit":"d","song":true})");
    // The struct is filled twice without a reset. The second check can pass only if reading a
    // request without "song" clears what the earlier song request left behind.
    ComposeLine line;
    read_compose_line(song.root(), &line);
    EXPECT_FALSE(compose_line_valid(line));
    Line minimal(R"({"prompt":"p","seconds":1,"steps":1,"output":"o","lm":"l","dit":"d"})");
    read_compose_line(minimal.root(), &line);
    EXPECT_TRUE(compose_line_valid(line));
}

TEST(DeviceChoice, Table) {
    const uint64_t T = kDeviceThreshold;
    // Builds a GPU entry whose description differs from its name; the third field marks it as a
    // GPU and the last is its memory in bytes.
    auto gpu = [](const char* name, uint64_t total) {
        return DeviceDesc{name, std::string(name) + " desc", true, total};
    };
    // With 64 GiB this entry shows that a CPU is passed over because of its kind, not its size.
    DeviceDesc cpu{"CPU", "the processor", false, 64ull << 30};
    struct Case {
        const char* what;
        std::vector<DeviceDesc> devices;
        bool cpu_only;
        // The bound in force is the larger of this and kDeviceThreshold: a value of 1 does not
        // admit a GPU with T - 1 bytes, and 2 * T + 1 rejects one with 2 * T. Reaching the bound
        // exactly is enough.
        uint64_t graphics_memory;
        // Index into the whole list, CPU entries included, so a GPU listed after the CPU is 1. -1
        // means that no GPU qualifies.
        int expected;
    } cases[] = {
        {"no devices", {}, false, 0, -1},
        {"only a CPU, however large", {cpu}, false, 0, -1},
        {"GPU at the threshold", {cpu, gpu("a", T)}, false, 0, 1},
        {"GPU one byte short", {gpu("a", T - 1)}, false, 0, -1},
        {"cpuOnly skips every GPU", {gpu("a", 8 * T)}, true, 0, -1},
        {"the larger GPU wins", {gpu("a", 2 * T), gpu("b", T)}, false, 0, 0},
        {"the later of two equal GPUs", {gpu("a", 2 * T), gpu("b", 2 * T)}, false, 0, 1},
        {"graphicsMemory raises the bound", {gpu("a", 2 * T)}, false, 2 * T + 1, -1},
        {"graphicsMemory reached exactly", {gpu("a", 2 * T)}, false, 2 * T, 0},
        {"graphicsMemory below the floor", {gpu("a", T - 1)}, false, 1, -1},
        {"a negative graphicsMemory is huge", {gpu("a", 8 * T)}, false, ~0ull, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_device(c.devices, c.cpu_only, c.graphics_memory), c.expected) << c.what;
}

TEST(Events, QuoteAndLines) {
    EXPECT_EQ(quote("Apple M2 Max"), "\"Apple M2 Max\"");
    EXPECT_EQ(quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    EXPECT_EQ(quote("caf\xc3\xa9 / x"), "\"caf\xc3\xa9 / x\"");  // UTF-8 and slash as they are
    // 0xff can never occur in UTF-8. The whole text is replaced by an empty JSON string, so the
    // event line around it stays valid JSON.
    EXPECT_EQ(quote("bad \xff byte"), "\"\"");
    // The event reports the description, not the name "Metal". Without a device the value is a
    // bare null, not the text "null".
    DeviceDesc d{"Metal", "Apple M2", true, 0};
    EXPECT_EQ(device_line(&d), "{\"event\":\"device\",\"gpu\":\"Apple M2\"}");
    EXPECT_EQ(device_line(nullptr), "{\"event\":\"device\",\"gpu\":null}");

    ::testing::internal::CaptureStdout();
    // fail only writes the error event and returns, so the emit after it still runs; both lines
    // end in a newline and keep their order.
    fail("output");
    emit("x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"event\":\"error\",\"code\":\"output\"}\nx\n");
}

TEST(Codes, SplitJoinTable) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
        // Joining need not restore the input. For ",1,,2" the parts are "", "1", "", "2": the
        // first adds nothing, "1" gets no comma because the output is still empty, and the last
        // two give "1," and then "1,,2".
        std::string joined;
    } cases[] = {
        {"", {}, ""},
        {"5", {"5"}, "5"},
        {"1,2,3", {"1", "2", "3"}, "1,2,3"},
        {"1,2,", {"1", "2"}, "1,2"},            // a trailing comma adds nothing
        {",1,,2", {"", "1", "", "2"}, "1,,2"},  // empty elements stay; a leading empty one adds no comma
        {" 1, 2", {" 1", " 2"}, " 1, 2"},       // not trimmed
        {",", {""}, ""},
        {"a,1", {"a", "1"}, "a,1"},  // not parsed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_codes(c.text), c.parts) << c.text;
        EXPECT_EQ(join_codes(c.parts), c.joined) << c.text;
    }
    // An empty element joins with a comma only once something precedes it.
    EXPECT_EQ(join_codes({"1", "", "2"}), "1,,2");
}

TEST(Codes, RepetitionCutTable) {
    // Repeats one code n times.
    auto run = [](int n, const char* code) { return std::vector<std::string>(n, code); };
    // Takes its first list by value, so it can append to it and return it without changing the
    // caller's list.
    auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::string> in;
        // From ten equal codes in a row, everything from the start of that run to the end of the
        // list goes, including different codes after it: 1, 2, twelve times 3, then 4 leaves 1, 2.
        // A run of nine is kept whole.
        std::vector<std::string> out;
    } cases[] = {
        {"ten equal codes first cut everything", cat(run(10, "7"), {"8"}), {}},
        {"nine equal codes stay", cat(run(9, "7"), {"8"}), cat(run(9, "7"), {"8"})},
        {"a run of ten after others", cat({"1", "2"}, cat(run(12, "3"), {"4"})), {"1", "2"}},
        {"runs reset on a change", cat(run(9, "1"), cat(run(9, "2"), {"1"})),
         cat(run(9, "1"), cat(run(9, "2"), {"1"}))},
        {"only the first long run matters", cat({"0"}, cat(run(10, "5"), run(10, "6"))), {"0"}},
        {"texts compare by bytes", {"1", "01", "1", "1"}, {"1", "01", "1", "1"}},
        {"a single code", {"3"}, {"3"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        // The cut works in place, so each case runs on a copy and keeps its input intact.
        std::vector<std::string> v = c.in;
        cut_repeated_codes(&v);
        EXPECT_EQ(v, c.out) << c.what;
    }
}

namespace {

// A scripted language model: answers each run with the next code count.
struct FakeLm {
    std::vector<int> counts;   // codes per run; -1 fails the run
    std::vector<float> asked;  // durations asked for
    std::vector<int64_t> seeds;
    // The returned callable holds a pointer to this object, so the FakeLm has to outlive it and
    // stay where it is.
    LmRun fn() {
        return [this](const AceRequest& in, AceRequest* out) {
            // The number of requests recorded so far is the index of this run, so it has to be
            // read before the push_back below.
            size_t i = asked.size();
            asked.push_back(in.duration);
            seeds.push_back(in.lm_seed);
            // Checked after recording, so a failed run still appears in asked and seeds. A run
            // beyond the script also fails, which exposes a driver that asks too often.
            if (i >= counts.size() || counts[i] < 0) return false;
            *out = in;
            // Marks the result with its run number, which lets a test see which run the driver
            // kept.
            out->keyscale = "run" + std::to_string(i);
            std::vector<std::string> codes;
            // Counts up modulo 7 so that neighbouring codes differ and the repetition cut never
            // shortens a scripted run. Run 1 starts at 1 where run 0 starts at 0.
            for (int k = 0; k < counts[i]; ++k) codes.push_back(std::to_string((k + static_cast<int>(i)) % 7));
            out->audio_codes = join_codes(codes);
            return true;
        };
    }
};

AceRequest base_request() {
    AceRequest r;
    // Sets the defaults first; caption and lyrics are then written over them.
    request_init(&r);
    r.caption = "x";
    r.lyrics = "[Instrumental]";
    return r;
}

}  // namespace

TEST(ComposeDriver, InstrumentalRetries) {
    // For 30 seconds the target is 30 * 5 = 150 codes. Each run asks for 30 / 4 + 15 = 22 seconds
    // more, in integer division: 52, 74, 96. The driver stops at the first run that reaches the
    // target, and otherwise keeps the longest of three.
    struct Case {
        const char* what;
        std::vector<int> counts;
        bool ok;
        std::vector<float> asked;
        size_t codes;
        const char* best_run;
    } cases[] = {
        {"short, shorter, still short: longest wins unpadded", {149, 140, 120}, true, {52, 74, 96}, 149, "run0"},
        {"second run reaches the target", {149, 150}, true, {52, 74}, 150, "run1"},
        {"too long is cut to the target", {200}, true, {52}, 150, "run0"},
        {"a failed later run fails the compose", {149, -1}, false, {52, 74}, 0, ""},
        {"no codes at all", {0, 0, 0}, false, {52, 74, 96}, 0, ""},
    };
    for (const Case& c : cases) {
        FakeLm lm{c.counts, {}, {}};
        AceRequest out;
        request_init(&out);
        bool ok = compose_with(lm.fn(), base_request(), 30, &out);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Compared for failing cases too: after 149 codes and a failed run there must be no third
        // request, even though a usable result already existed.
        EXPECT_EQ(lm.asked, c.asked) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(split_codes(out.audio_codes).size(), c.codes) << c.what;
        // The duration is recomputed from the codes kept, so 149 codes give 29.8 seconds and not
        // the 30 requested or the 52 asked for.
        EXPECT_EQ(out.duration, static_cast<float>(c.codes) / 5.0f) << c.what;
        EXPECT_EQ(out.keyscale, c.best_run) << c.what;
    }
}

TEST(ComposeDriver, SeedsAndExtremeLengths) {
    // Each attempt adds its number to a given seed; a random seed stays -1.
    FakeLm lm{{1, 1, 1}, {}, {}};
    AceRequest in = base_request();
    AceRequest out;
    // One code per run is far below the target of 150, so all three attempts take place and each
    // seed is recorded.
    in.lm_seed = 7;
    ASSERT_TRUE(compose_with(lm.fn(), in, 30, &out));
    EXPECT_EQ(lm.seeds, (std::vector<int64_t>{7, 8, 9}));
    FakeLm random{{1, 1, 1}, {}, {}};
    in.lm_seed = -1;
    ASSERT_TRUE(compose_with(random.fn(), in, 30, &out));
    EXPECT_EQ(random.seeds, (std::vector<int64_t>{-1, -1, -1}));

    // Near the top of int64 the seed wraps to stay non-negative, with the
    // low 32 bits the sampler uses matching seed + attempt.
    const int64_t top = std::numeric_limits<int64_t>::max();
    // top is 2^63 - 1. Adding 1 gives 2^63, and dropping the sign bit leaves 0; top + 2 likewise
    // becomes 1. Bit 63 does not touch the low 32 bits, so those still match the plain sum.
    EXPECT_EQ(seed_for_attempt(top, 0), top);
    EXPECT_EQ(seed_for_attempt(top, 1), 0);
    EXPECT_EQ(seed_for_attempt(top - 1, 2), 0);
    EXPECT_EQ(static_cast<uint32_t>(seed_for_attempt(top, 2)), static_cast<uint32_t>(static_cast<uint64_t>(top) + 2));

    // The largest seconds value: target and asked lengths computed without overflow.
    const int32_t s = std::numeric_limits<int32_t>::max();
    FakeLm big{{3, 2, 1}, {}, {}};
    ASSERT_TRUE(compose_with(big.fn(), base_request(), s, &out));
    // s / 4 + 15 is 536870926 and still fits an int, but s + 3 * step is about 3.76e9 and does
    // not. Holding step as a double keeps the sums exact until the single rounding to float.
    const double step = s / 4 + 15;
    EXPECT_EQ(big.asked, (std::vector<float>{static_cast<float>(s + step), static_cast<float>(s + 2 * step),
                                             static_cast<float>(s + 3 * step)}));
    // The runs return 3, 2 and 1 codes, so the first one is the longest and is kept.
    EXPECT_EQ(split_codes(out.audio_codes).size(), 3u);
}

// Unlike an instrumental, a song gets one run with the requested length and seed unchanged, and
// its length follows the codes: 200 codes are kept and give 40 seconds although 30 were requested.
TEST(ComposeDriver, Song) {
    struct Case {
        const char* what;
        int count;
        bool ok;
        size_t codes;
    } cases[] = {
        {"no cut to a target", 200, true, 200},
        {"few codes kept", 3, true, 3},
        {"no codes fails", 0, false, 0},
        {"a failed run fails", -1, false, 0},
    };
    for (const Case& c : cases) {
        FakeLm lm{{c.count}, {}, {}};
        AceRequest in = base_request();
        in.lm_seed = 5;
        AceRequest out;
        EXPECT_EQ(compose_song_with(lm.fn(), in, 30, &out), c.ok) << c.what;
        // Also checked when the run fails, which shows that a song is not retried.
        EXPECT_EQ(lm.asked, std::vector<float>{30.0f}) << c.what;
        EXPECT_EQ(lm.seeds, std::vector<int64_t>{5}) << c.what;
        if (c.ok) {
            EXPECT_EQ(split_codes(out.audio_codes).size(), c.codes) << c.what;
            EXPECT_EQ(out.duration, static_cast<float>(c.codes) / 5.0f) << c.what;
        }
    }
    // Repeated codes are cut before the emptiness check.
    LmRun repeats = [](const AceRequest& in, AceRequest* out) {
        *out = in;
        // Ten equal codes at the start cut the whole list, the 5 included. Nothing is left, so a
        // run that itself succeeded still fails the song.
        out->audio_codes = "4,4,4,4,4,4,4,4,4,4,5";
        return true;
    };
    AceRequest out;
    EXPECT_FALSE(compose_song_with(repeats, base_request(), 10, &out));
}

TEST(ComposeDriver, MaxSeqIsBounded) {
    AceRequest r = base_request();
    r.lyrics = std::string(100, 'a');
    r.duration = 52.9f;
    // One per byte of lyrics, five per whole second and a fixed 3072, here 3432. The fraction is
    // dropped before multiplying: 52.9 * 5 would give 264 instead of 260. The one-byte caption is
    // not counted.
    EXPECT_EQ(lm_max_seq(r), 100 + 52 * 5 + 3072);
    r.duration = 3e9f;  // asked lengths near the top of int32 seconds
    // Five times 3e9 does not fit in 32 bits, so the result is held at the int32 maximum; infinity
    // must end there too.
    EXPECT_EQ(lm_max_seq(r), std::numeric_limits<int32_t>::max());
    r.duration = std::numeric_limits<float>::infinity();
    EXPECT_EQ(lm_max_seq(r), std::numeric_limits<int32_t>::max());
}

TEST(Progress, DitSpanOfEightSteps) {
    // 0.35 / 8 = 0.04375 per call; values are truncated to thousandths and
    // never pass the span's end.
    ProgressSpan s{0.25f, 0.35f, 8.0f, 0.0f, -1};
    ::testing::internal::CaptureStdout();
    // A call reports the count before raising it, so the first shows 0.25 and the ninth 0.6. The
    // tenth is still counted but writes nothing, because 600 thousandths was already reported. The
    // false result is part of what is checked.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(tick(&s));
    EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{progress("0.250000"), progress("0.293000"), progress("0.337000"),
                                        progress("0.381000"), progress("0.425000"), progress("0.468000"),
                                        progress("0.512000"), progress("0.556000"), progress("0.600000")}));
    EXPECT_EQ(s.count, 10.0f);
    EXPECT_EQ(s.last_permille, 600);
}

TEST(Progress, SpansOfACompose) {
    struct Case {
        const char* what;
        // In order: start, share of the whole, expected calls, calls so far and the last
        // thousandth written. Starting the last one at -1 lets a first value of 0.000 through.
        ProgressSpan span;
        int calls;
        std::vector<std::string> lines;
    } cases[] = {
        {"VAE of a 10 s piece: two tiles",
         {0.6f, 0.4f, vae_tick_total(10.0f, 256, 64), 0, -1},
         4,
         {progress("0.600000"), progress("0.800000"), progress("1.000000")}},
        {"a total of 0 reports the end at once", {0.6f, 0.4f, 0.0f, 0, -1}, 3, {progress("1.000000")}},
        {"calls within one thousandth write nothing", {0.0f, 0.25f, 3000.0f, 0, -1}, 6, {progress("0.000000")}},
        {"a NaN total stays bounded", {0.25f, 0.35f, std::nanf(""), 0, -1}, 2, {progress("0.600000")}},
    };
    // Not const, because tick advances the count and the last thousandth in the span.
    for (Case& c : cases) {
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < c.calls; ++i) tick(&c.span);
        EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()), c.lines) << c.what;
    }
    // 10 seconds at 25 frames each are 250 frames, and a tile of 256 with an overlap of 64 on both
    // sides advances by 128.
    EXPECT_EQ(vae_tick_total(10.0f, 256, 64), 2.0f);  // ceil(250 / 128)
    EXPECT_EQ(vae_tick_total(29.8f, 256, 64), 6.0f);  // ceil(745 / 128)
    EXPECT_EQ(vae_tick_total(0.0f, 256, 64), 1.0f);   // at least one tile
    // Five frames still need one tile. Since zero length also counts as one, the total never drops
    // to 0 here.
    EXPECT_EQ(vae_tick_total(0.2f, 256, 64), 1.0f);
}

TEST(Progress, LanguageModelSpan) {
    // 5 × 52 + 150 = 410 calls over a quarter of the whole.
    ProgressSpan s{0.0f, 0.25f, std::fmaf(5.0f, 52.0f, 150.0f), 0.0f, -1};
    ::testing::internal::CaptureStdout();
    // Each call adds 0.25 / 410, about 0.0006, so no thousandth is skipped and 0 to 250 gives 251
    // lines. The 411th call is the first to reach the end, and the rest write nothing.
    for (int i = 0; i < 420; ++i) tick(&s);
    std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
    // Stops the test on a wrong count, so the indexed reads below stay within the list.
    ASSERT_EQ(lines.size(), 251u);
    EXPECT_EQ(lines.front(), progress("0.000000"));
    EXPECT_EQ(lines[1], progress("0.001000"));
    EXPECT_EQ(lines.back(), progress("0.250000"));
}

TEST(RawOutput, InterleavedLittleEndian) {
    // The process id keeps test processes running at the same time from writing to one file.
    std::string path = ::testing::TempDir() + "host_test_" + std::to_string(getpid()) + ".raw";
    // All samples of the first channel, then all of the second. The 3 in AceAudio counts samples
    // per channel, so the file holds 3 * 2 * 4 = 24 bytes.
    float planar[] = {1.0f, 2.0f, 3.0f, -1.0f, -2.0f, -3.0f};
    AceAudio a{planar, 3, 48000};
    ASSERT_TRUE(write_audio(path.c_str(), a));
    std::string bytes = read_file_bytes(path);
    ASSERT_EQ(bytes.size(), 24u);
    const float expected[] = {1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f};
    for (int i = 0; i < 6; ++i) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
        // Assembles the bytes by value, so the check does not depend on the machine's byte order.
        // The top byte is widened to unsigned first, because shifting 0xBF, the top byte of -1.0f,
        // by 24 would overflow an int.
        uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        float f;
        std::memcpy(&f, &u, 4);
        EXPECT_EQ(f, expected[i]) << i;
    }
    // A longer piece crosses the writer's blocks unchanged; an existing file is truncated.
    const int n = 40000;
    std::vector<float> big(2 * n);
    for (int i = 0; i < n; ++i) {
        // The value gives the position and the sign gives the channel, so a shifted or swapped
        // sample would show. Whole numbers up to 40000 are exact in a float.
        big[i] = static_cast<float>(i);
        big[n + i] = static_cast<float>(-i);
    }
    ASSERT_TRUE(write_audio(path.c_str(), AceAudio{big.data(), n, 48000}));
    bytes = read_file_bytes(path);
    ASSERT_EQ(bytes.size(), 8u * n);
    float last[2];
    // The last frame is the one that moves if anything was lost or doubled on the way.
    std::memcpy(last, bytes.data() + 8 * (n - 1), 8);
    EXPECT_EQ(last[0], static_cast<float>(n - 1));
    EXPECT_EQ(last[1], static_cast<float>(-(n - 1)));
    // Zero samples with a valid pointer is a success and leaves an empty file, which also shows
    // that the previous 320000 bytes were discarded.
    ASSERT_TRUE(write_audio(path.c_str(), AceAudio{planar, 0, 48000}));
    EXPECT_EQ(read_file_bytes(path).size(), 0u);
}

// The first argument is the synthesis status. Success needs a status of 0 and at least one sample;
// -1 fails even when samples are present.
TEST(Synthesis, AudioMustHoldSamples) {
    float samples[2] = {0.0f, 0.0f};
    EXPECT_TRUE(synth_produced_audio(0, AceAudio{samples, 1, 48000}));
    EXPECT_FALSE(synth_produced_audio(0, AceAudio{samples, 0, 48000}));  // an empty piece is not "done"
    EXPECT_FALSE(synth_produced_audio(0, AceAudio{nullptr, 0, 48000}));
    EXPECT_FALSE(synth_produced_audio(-1, AceAudio{samples, 1, 48000}));
}

TEST(RawOutput, FailuresAreReported) {
    float planar[] = {1.0f, 2.0f};
    AceAudio a{planar, 1, 48000};
    // On Linux this device opens normally but refuses data for lack of space. Eight bytes may sit
    // in a buffer until the file is closed, so the result of closing has to count as well.
    EXPECT_FALSE(write_audio("/dev/full", a));                            // short write or failed close
    EXPECT_FALSE(write_audio(::testing::TempDir().c_str(), a));           // a folder
    EXPECT_FALSE(write_audio("/nonexistent-dir/x.raw", a));               // cannot be created
    // /dev/null accepts any write, so the failure here has to come from checking the arguments: a
    // null pointer with five samples, then a negative count.
    EXPECT_FALSE(write_audio("/dev/null", AceAudio{nullptr, 5, 48000}));  // no samples to write
    EXPECT_FALSE(write_audio("/dev/null", AceAudio{planar, -1, 48000}));
}
