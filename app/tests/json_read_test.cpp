/*
 * Checks the JSON reader's three promises: what it does with repeated keys, which number type it
 * picks, and which texts it refuses. The tests are tables of literal texts run through
 * `read_json_text`, which gives the value together with the paths of repeated keys, or a non-empty
 * error.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using larkostra::JsonPath;
using larkostra::read_json_text;
using Json = nlohmann::json;

TEST(JsonRead, RepeatedKeysKeepTheLastValueAndAreListedWithTheirPath) {
  // Paths come in the order the repeats are met, with array positions as decimal strings. In the
  // second case a/b is listed before a, although the object that held b is replaced by 3.
  struct Case {
    const char* text;
    const char* value;  // as nlohmann writes it
    std::vector<JsonPath> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})", {{"a"}}},
      {R"({"a":{"b":1,"b":2},"a":3})", R"({"a":3})", {{"a", "b"}, {"a"}}},
      {R"([{"k":1,"k":[{"z":0,"z":1}]}])",
       R"([{"k":[{"z":1}]}])",
       {{"0", "k"}, {"0", "k", "0", "z"}}},
      {R"({"":1,"":2})", R"({"":2})", {{""}}},
      {R"({"a":[1,{"b":true}]})", R"({"a":[1,{"b":true}]})", {}},
  };
  for (const Case& c : cases) {
    auto r = read_json_text(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value.dump(), c.value) << c.text;
    EXPECT_EQ(r->repeated, c.repeated) << c.text;
    // The strict parser accepts a text exactly when the list of repeats is empty.
    EXPECT_EQ(bool(larkostra::parse_json_strict(c.text)), c.repeated.empty()) << c.text;
  }
}

TEST(JsonRead, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Json::value_t kind;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned value; one more turns into a float.
  // Likewise -9223372036854775808 is the smallest signed value. 1e-400 is too small for a double
  // but is accepted, unlike 1e400 below.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-0", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"1e-400", Json::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto r = read_json_text(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value.type(), c.kind) << c.text;
  }
}

TEST(JsonRead, RefusesWhatIsNotOneJsonValueOrNestsTooDeep) {
  struct Case {
    std::string text;
    std::size_t max_depth;
  };
  const Case cases[] = {
      {"", 512},
      {"1 2", 512},
      {"{} x", 512},
      {std::string("1\0", 2), 512},
      {"\xEF\xBB\xBF{}", 512},
      {"1e400", 512},
      {"-1e400", 512},
      {"NaN", 512},
      {"[1,]", 512},
      {"/*c*/1", 512},
      {R"("\ud800")", 512},
      {"\"\xED\xA0\x80\"", 512},
      {"\"\x01\"", 512},
      {"[[1]]", 1},
      {R"({"a":[{}]})", 2},
  };
  for (const Case& c : cases) {
    auto r = read_json_text(c.text, c.max_depth);
    EXPECT_FALSE(r) << c.text;
    EXPECT_FALSE(r.error().empty()) << c.text;
  }
  // The depth counts nested containers: [[1]] has two, so a limit of 1 refuses it and 2 accepts
  // it.
  EXPECT_TRUE(read_json_text("[[1]]", 2));
  EXPECT_TRUE(read_json_text(R"({"a":[{}]})", 3));
  // Deep nesting is refused without running the stack out.
  EXPECT_FALSE(read_json_text(std::string(100000, '['), 512));
  EXPECT_FALSE(read_json_text(std::string(100000, '[') + std::string(100000, ']'), 512));
}

}  // namespace
