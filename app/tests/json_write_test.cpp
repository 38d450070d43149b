/*
 * Checks the JSON writer's text for floats and strings, and the difference between its two string
 * paths. `quoted` replaces bad UTF-8 and gives a usable string, while `append_string` refuses such
 * input and reports it. `valid_utf8` is held to the same table, so the check and the writer cannot
 * disagree on these cases.
 */
#include "json/write.h"

#include "util/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using larkostra::json_text::f32;
using larkostra::json_text::quoted;

TEST(JsonText, FloatsInShortestSinglePrecisionForm) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.25f, "0.25"},
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {-2.0f, "-2.0"},
      {1e-7f, "1e-7"},
      {1e20f, "1e20"},
      {3.4028235e38f, "3.4028235e38"},
      {0.33333334f, "0.33333334"},
      {1.1754944e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.v;
}

TEST(JsonText, FloatTextReadsBackToTheSameFloat) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t b = bits(rng);
    float v;
    std::memcpy(&v, &b, 4);
    // NaN and the infinities are written as null, which from_chars could not read back.
    if (!std::isfinite(v)) continue;
    auto s = f32(v);
    float back = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(ec, std::errc()) << s;
    ASSERT_EQ(std::memcmp(&back, &v, 4), 0) << s;
  }
}

TEST(JsonText, StringsAreEscapedAndBadUtf8Replaced) {
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quoted("\x01"), "\"\\u0001\"");
  EXPECT_EQ(quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoted("a\xff"), "\"a\xef\xbf\xbd\"");
}

// Stored text goes through the refusing writer; what is only shown is made valid first.
TEST(JsonText, StoredStringsRefuseBadUtf8) {
  using larkostra::json_text::append_string;
  using larkostra::text::valid_utf8;
  // The cases put bad bytes both at the start and after eight or more ASCII bytes, so a check that
  // skips ASCII in blocks of eight must still look at what follows.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"abcdefgh\xff", false},      // after an ASCII run
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"12345678\xe2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
    // The x already there shows that a success appends after it and that a refusal leaves the
    // output untouched, with no opening quote or partial text.
    std::string out = "x";
    EXPECT_EQ(append_string(out, c.text), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(out, "x" + quoted(c.text)) << c.text;
    } else {
      EXPECT_EQ(out, "x") << c.text;
      EXPECT_TRUE(valid_utf8(quoted(c.text))) << c.text;
    }
  }
  std::string out;
  // The length of 10 is given because the text holds a zero byte, at which a plain literal would
  // end. Of these bytes 0x7f and the slash stay unescaped.
  ASSERT_TRUE(append_string(out, std::string("a\0b\x1f\x7f/\b\f\r\t", 10)));
  EXPECT_EQ(out, "\"a\\u0000b\\u001f\x7f/\\b\\f\\r\\t\"");
}
