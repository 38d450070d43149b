// Request decoding and the event lines, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "loop.h"
#include "protocol.h"

namespace {

const std::string kFull = R"({"text":"Hi","family":"kitten","model":"m.onnx","language":"en-us","speaker":2,)"
                          R"("speed":1.25,"pause":2,"threads":4,"steps":8,"reference":"r.wav","output":"o.wav"})";

// A request object with one key's value replaced (or the key dropped when
// value is empty), plus an optional suffix inside the braces.
std::string with(const std::string& key, const std::string& value, const std::string& extra = "") {
    const char* keys[] = {"text",  "family",  "model", "language",  "speaker", "speed",
                          "pause", "threads", "steps", "reference", "output"};
    const char* vals[] = {"\"Hi\"", "\"kitten\"", "\"m.onnx\"", "\"en-us\"", "2",        "1.25",
                          "2",      "4",          "8",          "\"r.wav\"", "\"o.wav\""};
    std::string out = "{";
    bool first = true;
    for (int i = 0; i < 11; ++i) {
        std::string v = key == keys[i] ? value : vals[i];
        if (v.empty()) continue;
        if (!first) out += ",";
        first = false;
        out += std::string("\"") + keys[i] + "\":" + v;
    }
    out += extra + "}";
    return out;
}

}  // namespace

TEST(DecodeRequest, FullObjectGivesEveryField) {
    std::optional<Request> r = decode_request(kFull);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "Hi");
    EXPECT_EQ(r->family, Family::kitten);
    EXPECT_EQ(r->model, "m.onnx");
    EXPECT_EQ(r->language, "en-us");
    EXPECT_EQ(r->speaker, 2);
    EXPECT_EQ(r->speed, 1.25f);
    EXPECT_EQ(r->pause, 2.0f);
    EXPECT_EQ(r->threads, 4u);
    EXPECT_EQ(r->steps, 8);
    EXPECT_EQ(r->reference, std::optional<std::string>("r.wav"));
    EXPECT_EQ(r->output, "o.wav");

    std::optional<Request> a = decode_request(R"( ["Hi","pocket","m","fr",0,1,1,0,0,null,"o.wav"] )");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->family, Family::pocket);
    EXPECT_FALSE(a->reference);
    EXPECT_EQ(a->language, "fr");
}

TEST(DecodeRequest, AcceptedForms) {
    struct Case {
        std::string line;
        const char* why;
    };
    const Case ok[] = {
        {with("reference", ""), "reference absent counts as null"},
        {with("reference", "null"), "reference null"},
        {with("family", R"({"pocket":null})"), "family as a single-key object"},
        {with("speed", "1"), "integer speed"},
        {with("speed", "-2.5e-1"), "exponent speed"},
        {with("pause", "1e39"), "beyond float range becomes infinity"},
        {with("speaker", "-2147483648"), "lowest speaker"},
        {with("steps", "2147483647"), "highest steps"},
        {with("threads", "18446744073709551615"), "largest threads"},
        {with("threads", "-0"), "minus zero is zero"},
        {with("output", "\"o.wav\"", R"(,"extra":{"nested":[1,{"deep":{"a":[]}}],"x":null})"),
         "unknown key with a nested value"},
        {with("output", "\"o.wav\"", R"(,"extra":1,"extra":2)"), "unknown keys may repeat"},
        {with("text", R"("caf\u00e9 \ud83d\ude00 \"q\"")"), "escapes"},
        {"\t " + kFull + " \r\n\t", "whitespace around the value"},
        {"{\"te\\u0078t\"" + kFull.substr(7), "keys compared after their escapes"},
    };
    for (const Case& c : ok) EXPECT_TRUE(decode_request(c.line)) << c.why << ": " << c.line;

    std::optional<Request> e = decode_request(with("text", R"("caf\u00e9 \ud83d\ude00")"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(decode_request(with("pause", "1e39"))->pause, std::numeric_limits<float>::infinity());
    // Nearest float to the decimal itself, not to its double rounding.
    EXPECT_EQ(decode_request(with("speed", "1.00000005960464477539062500001"))->speed, std::nextafter(1.0f, 2.0f));
}

TEST(DecodeRequest, RejectedForms) {
    struct Case {
        std::string line;
        const char* why;
    };
    const Case bad[] = {
        {"", "empty line"},
        {"   ", "spaces only"},
        {kFull + "x", "text after the value"},
        {kFull + " {}", "a second value"},
        {"\xEF\xBB\xBF" + kFull, "byte-order mark"},
        {kFull + std::string("\0x", 2), "a NUL and text after the value"},
        {kFull + std::string("\0", 1), "a NUL after the value"},
        {std::string("\0", 1) + kFull, "a NUL before the value"},
        {"\"text\"", "top-level string"},
        {"12", "top-level number"},
        {"null", "top-level null"},
        {"true", "top-level true"},
        {with("reference", "\"a\"", R"(,"reference":"b")"), "reference twice"},
        {with("text", "\"a\"", R"(,"text":"b")"), "text twice"},
        {with("model", ""), "missing model"},
        {with("output", ""), "missing output"},
        {with("family", "\"Kokoro\""), "family is case-sensitive"},
        {with("family", "\"vits\""), "unknown family"},
        {with("family", R"({"pocket":1})"), "family object with a value"},
        {with("family", R"({"pocket":null,"kitten":null})"), "family object with two keys"},
        {with("family", R"({"pocket":{}})"), "family object with a nested value"},
        {with("family", "{}"), "empty family object"},
        {with("family", R"(["pocket"])"), "family array"},
        {with("speaker", "1.0"), "speaker with a fraction"},
        {with("speaker", "1e0"), "speaker with an exponent"},
        {with("speaker", "2147483648"), "speaker above 32 bits"},
        {with("steps", "-2147483649"), "steps below 32 bits"},
        {with("threads", "-1"), "negative threads"},
        {with("threads", "18446744073709551616"), "threads above 64 bits"},
        {with("threads", "4.0"), "threads with a fraction"},
        {with("pause", "1e999"), "beyond double range: the parser refuses it"},
        {with("speed", "\"1\""), "speed as a string"},
        {with("pause", "null"), "pause null"},
        {with("text", "1"), "text as a number"},
        {with("reference", "5"), "reference as a number"},
        {with("text", "\"a\nb\""), "raw line feed inside a string"},
        {with("text", R"("\ud800")"), "lone surrogate escape"},
        {R"(["Hi","pocket","m","fr",0,1,1,0,0,"o.wav"])", "array of 10"},
        {R"(["Hi","pocket","m","fr",0,1,1,0,0,null,"o.wav",1])", "array of 12"},
        {R"(["Hi","pocket","m","fr",0,1,1,0,0,[],"o.wav"])", "array with a nested reference"},
        {"{\"text\":\"Hi\" // c\n}", "comments"},
        {with("text", "\"Hi\"", ","), "trailing comma"},
    };
    for (const Case& c : bad) EXPECT_FALSE(decode_request(c.line)) << c.why << ": " << c.line;
}

TEST(FormatEvent, ExactLines) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        SpeechEvent event;
        std::string line;
    };
    const Case cases[] = {
        {ProgressEvent{0.5f}, "{\"event\":\"progress\",\"value\":0.5}\n"},
        {ProgressEvent{1.0f}, "{\"event\":\"progress\",\"value\":1}\n"},
        {ProgressEvent{0.1f}, "{\"event\":\"progress\",\"value\":0.1}\n"},
        {ProgressEvent{1.0f / 3.0f}, "{\"event\":\"progress\",\"value\":0.33333334}\n"},
        {ProgressEvent{inf}, "{\"event\":\"progress\",\"value\":null}\n"},
        {ProgressEvent{-inf}, "{\"event\":\"progress\",\"value\":null}\n"},
        {ProgressEvent{nan}, "{\"event\":\"progress\",\"value\":null}\n"},
        {DoneEvent{1000, {}}, "{\"event\":\"done\",\"durationMs\":1000,\"peaks\":[]}\n"},
        {DoneEvent{18446744073709551615u, {0.0f, 0.25f, nan, 1e-7f, 3.0e38f}},
         "{\"event\":\"done\",\"durationMs\":18446744073709551615,\"peaks\":[0,0.25,null,1e-07,3e+38]}\n"},
        {ErrorEvent{ErrorCode::model}, "{\"event\":\"error\",\"code\":\"model\"}\n"},
        {ErrorEvent{ErrorCode::noSpeech}, "{\"event\":\"error\",\"code\":\"noSpeech\"}\n"},
        {ErrorEvent{ErrorCode::output}, "{\"event\":\"error\",\"code\":\"output\"}\n"},
        {ErrorEvent{ErrorCode::reference}, "{\"event\":\"error\",\"code\":\"reference\"}\n"},
        {ErrorEvent{ErrorCode::request}, "{\"event\":\"error\",\"code\":\"request\"}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_event(c.event), c.line);
}

TEST(FormatEvent, FloatsReadBackExactly) {
    // Shortest digits that still read back as the same 32-bit value.
    const float values[] = {0.1f,     0.2f,           0.3f,        1.0f / 3.0f, 0.999999f, 1.17549435e-38f,
                            1.4e-45f, 3.40282347e38f, 123456.789f, -0.0f};
    for (float v : values) {
        std::string line = format_event(ProgressEvent{v});
        std::string number = line.substr(28, line.size() - 30);
        EXPECT_EQ(std::strtof(number.c_str(), nullptr), v) << number;
        EXPECT_EQ(std::signbit(std::strtof(number.c_str(), nullptr)), std::signbit(v));
    }
}

TEST(EmitEvent, WritesWholeLinesToTheEventOutput) {
    FILE* out = std::tmpfile();
    set_event_output(out);
    EXPECT_EQ(progress_callback(0.25f), 1);
    emit_event(ErrorEvent{ErrorCode::request});
    set_event_output(nullptr);
    std::rewind(out);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n),
              "{\"event\":\"progress\",\"value\":0.25}\n{\"event\":\"error\",\"code\":\"request\"}\n");
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\n"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xe0\x80\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("a\x80z"));
}
