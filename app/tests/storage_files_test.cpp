/*
 * Runs same_path over a table of pairs: doubled, trailing and "." parts make no difference, while
 * a missing leading slash or an extra component does.
 */
#include "storage/files.h"

#include <gtest/gtest.h>

namespace {

using larkostra::storage::same_path;

TEST(StorageSamePath, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true}, {"/a/b", "/a/c", false},
      {"a/b", "/a/b", false},   {"/a/b", "a/b", false},   {"/a/b", "/a/b/c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
