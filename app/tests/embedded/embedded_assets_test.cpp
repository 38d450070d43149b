// The table the build compiled into the program: every file of the built front
// end, decoded to its exact bytes, and the policy hashes of index.html.
#include "shell/assets.h"
#include "shell/inline_scripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace larkostra::shell;

namespace {
// Reads in binary so the bytes are compared as they are on disk. A file that can't be opened reads
// as an empty string, so it shows up as a mismatch against any asset that has content.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(EmbeddedAssets, HoldEveryBuiltFileAndNothingElse) {
  const fs::path root = LARKOSTRA_WEB_OUT;
  std::set<std::string> built, embedded;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) built.insert("/" + fs::relative(e.path(), root).generic_string());
  for (auto& a : embedded_assets()) {
    embedded.insert(std::string(a.path));
    auto bytes = decode_asset(a);
    // A failed decode ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(bytes) << a.path;
    // The leading slash is dropped before joining: `root / "/index.html"` would discard `root` and
    // name a file at the top of the file system.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read(root / std::string(a.path.substr(1))))
        << a.path;
  }
  EXPECT_EQ(embedded, built);
  // Two empty sets would also compare equal, so one file that must exist is asked for by name.
  EXPECT_TRUE(embedded.count("/index.html"));
}

TEST(EmbeddedAssets, PolicyHashesAreThoseOfTheInlineStartUpScript) {
  const std::string html = read(fs::path(LARKOSTRA_WEB_OUT) / "index.html");
  std::vector<std::string> expected;
  for (auto s : inline_scripts(html)) expected.push_back(sha256_source(s));
  ASSERT_EQ(expected.size(), 1u) << "one inline start-up script";
  std::vector<std::string> got(embedded_script_hashes().begin(), embedded_script_hashes().end());
  EXPECT_EQ(got, expected);
}
