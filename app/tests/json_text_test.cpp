/*
 * Checks the JSON text made for single floats and for strings. Fixed tables pin the exact
 * spelling, and a round trip over pseudo-random bit patterns shows that `f32` loses nothing.
 * Values JSON cannot express, NaN and the infinities, become null.
 */
#include "json_text.h"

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
      {0.25f, "0.25"}, {0.0f, "0.0"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {1.5f, "1.5"},
      {-2.0f, "-2.0"}, {1e-7f, "1e-7"}, {1e20f, "1e20"}, {3.4028235e38f, "3.4028235e38"},
      {0.33333334f, "0.33333334"}, {1.1754944e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.v;
}

TEST(JsonText, FloatTextReadsBackToTheSameFloat) {
  // The fixed seed repeats the same values on each run. Drawing raw bits rather than numbers
  // reaches tiny, huge and negative floats alike.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t b = bits(rng);
    float v;
    std::memcpy(&v, &b, 4);
    if (!std::isfinite(v)) continue;
    auto s = f32(v);
    float back = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(ec, std::errc()) << s;
    // Compared as bytes, so that -0 read back as 0 would fail, which == would let pass.
    ASSERT_EQ(std::memcmp(&back, &v, 4), 0) << s;
  }
}

TEST(JsonText, StringsAreEscapedAndBadUtf8Replaced) {
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quoted("\x01"), "\"\\u0001\"");
  EXPECT_EQ(quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoted("a\xff"), "\"a\xef\xbf\xbd\"");
}
