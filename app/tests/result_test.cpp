// A Result holds a value or an error, an area's code or a text.
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Code { none, broken };

Result<int, Code> half(int n) {
  if (n % 2) return err(Code::broken);
  return n / 2;
}

Result<std::string, std::string> named(int n) {
  if (n < 0) return err("negative");
  if (n == 0) return err(std::string("zero: ") + std::to_string(n));
  return std::string(n, 'x');
}

TEST(Result, HoldsTheValueOrTheError) {
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error(), Code::broken);
  auto r = named(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "xx");
  EXPECT_EQ(r->size(), 2u);
  // A text error and a text value of the same type stay apart.
  const struct {
    int n;
    const char* error;
  } cases[] = {{-1, "negative"}, {0, "zero: 0"}};
  for (const auto& c : cases) {
    auto e = named(c.n);
    ASSERT_FALSE(e) << c.n;
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(Result, ErrorsAndValuesMoveOut) {
  Result<std::unique_ptr<int>, std::unique_ptr<std::string>> r =
      err(std::make_unique<std::string>("gone"));
  std::unique_ptr<std::string> e = std::move(r).error();
  EXPECT_EQ(*e, "gone");
  Result<std::unique_ptr<int>, std::string> v = std::make_unique<int>(7);
  std::unique_ptr<int> p = std::move(*v);
  EXPECT_EQ(*p, 7);
}

}  // namespace
