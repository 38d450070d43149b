/*
 * Checks how embedded, Brotli-compressed web assets are found, unpacked and given a content type,
 * and how the content security policy is put together. The asset tests build a small table in
 * memory, look up request paths in it and decode the rows they get. The policy tests cover the two
 * halves separately: extracting and hashing inline scripts, and placing such hashes in the policy
 * text.
 */
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/inline_scripts.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace larkostra::shell;

namespace {

// A table made the way the build makes it.
struct Table {
  // Owns the compressed bytes that the rows point into. A deque keeps its elements in place when
  // more are pushed; a vector could move the strings and leave earlier rows dangling.
  std::deque<std::string> packed;
  std::vector<EmbeddedAsset> rows;
  void add(std::string_view path, const std::string& data) {
    // Goes into the encoder as the room available and comes back as the number of bytes written,
    // hence the resize afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    packed.push_back(std::move(out));
    // The address is taken from the stored string, since out has been moved from by now.
    rows.push_back({path, reinterpret_cast<const uint8_t*>(packed.back().data()),
                    packed.back().size(), data.size()});
  }
  // Dereferences its argument, so call it only for a path that find_asset can resolve.
  std::string text_of(const EmbeddedAsset* a) {
    auto bytes = decode_asset(*a);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<damaged>";
  }
};

}  // namespace

// For example, "/docs/" loses its slash, has no entry as "/docs" or "/docs.html", and is found as
// "/docs/index.html". A path that matches nothing gets "/index.html", so that client-side routes
// load the application.
TEST(ShellAssets, RequestPathsFollowTheFallbackChain) {
  Table t;
  t.add("/index.html", "<html>index</html>");
  t.add("/_app/immutable/entry/start.abc.js", "start()");
  t.add("/about.html", "about page");
  t.add("/docs/index.html", "docs index");
  t.add("/_app/version.json", "{\"version\":\"1\"}");
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/_app/immutable/entry/start.abc.js", "/_app/immutable/entry/start.abc.js"},
      {"/_app/version.json", "/_app/version.json"},
      {"/about", "/about.html"},      // + ".html"
      {"/about/", "/about.html"},     // one trailing "/" goes first
      {"/docs", "/docs/index.html"},  // + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/voice", "/index.html"},  // a client-side route
      {"/voice/studio/", "/index.html"},
      {"/missing.js", "/index.html"},
      {"//", "/index.html"},  // only one "/" is dropped, then no entry
      {"/_app/immutable/entry/start.abc.js/", "/_app/immutable/entry/start.abc.js"},
  };
  for (auto& c : cases) {
    const EmbeddedAsset* a = find_asset(t.rows, c.request);
    // Has to stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
  EXPECT_EQ(t.text_of(find_asset(t.rows, "/docs")), "docs index");

  // Without "/index.html" the last fallback is missing too, and only then is the result null.
  Table no_index;
  no_index.add("/a.js", "a");
  EXPECT_EQ(find_asset(no_index.rows, "/b.js"), nullptr);
}

TEST(ShellAssets, DecodingGivesTheFileOrNothingWhenDamaged) {
  Table t;
  std::string big;
  // Gives byte values from 0 to 250, starting 0, 138, 25, so the data is not plain text. The
  // largest product is below 800 million and fits an int.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7919) % 251);
  t.add("/big.bin", big);
  t.add("/empty.txt", "");
  auto bytes = decode_asset(t.rows[0]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), big);
  auto empty = decode_asset(t.rows[1]);
  // An empty file decodes to a present but empty result, which must stay distinct from the missing
  // result that reports damage.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EmbeddedAsset wrong_size = t.rows[0];
  // The stream itself is intact; a recorded size that is one byte short is enough to refuse it.
  wrong_size.decoded_size -= 1;
  EXPECT_FALSE(decode_asset(wrong_size));
  // Keeps the right decoded size but only half of the stream, so the cut alone causes the failure.
  std::string cut(t.packed[0].substr(0, t.packed[0].size() / 2));
  EmbeddedAsset truncated{"/big.bin", reinterpret_cast<const uint8_t*>(cut.data()), cut.size(),
                          big.size()};
  EXPECT_FALSE(decode_asset(truncated));
}

TEST(ShellAssets, ContentTypeByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/_app/immutable/chunks/x.js", "text/javascript; charset=utf-8"},
      {"/_app/immutable/assets/theme.css", "text/css; charset=utf-8"},
      {"/_app/version.json", "application/json"},
      {"/_app/immutable/assets/inter-latin-wght-normal.abc.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/data.bin", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  EXPECT_TRUE(is_html("/index.html"));
  // Only the last extension counts.
  EXPECT_FALSE(is_html("/index.html.js"));
}

TEST(ShellPolicy, FixedDirectivesWithTheScriptHashesInDefaultSrc) {
  // With no hashes, default-src must end right after 'self'. The policy has no script-src, so
  // browsers apply default-src to scripts, which is why the hashes go there.
  EXPECT_EQ(security_policy({}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; media-src 'self' blob:; connect-src 'self' ipc: "
            "larkostra://localhost");
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(security_policy(hashes),
            "default-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self' data:; media-src 'self' blob:; "
            "connect-src 'self' ipc: larkostra://localhost");
}

TEST(ShellPolicy, InlineScriptsAndTheirHashes) {
  // Two scripts should come out: those with src are skipped, "scripts" is a different tag,
  // data-source is not src, and tag names match in any letter case.
  const std::string html =
      "<!doctype html><html><head>"
      "<script src=\"/a.js\"></script>"
      "<SCRIPT type=\"module\" src='/b.js'></SCRIPT>"
      "<scripts>not a script</scripts>"
      "</head><body><div id=app></div>"
      "<script type=\"module\" data-source=\"x\">\n\timport(\"/c.js\")\n</script>"
      "<Script>one()</sCript>"
      "</body></html>";
  auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 2u);
  // The white space stays, because a browser hashes the exact text between the tags.
  EXPECT_EQ(scripts[0], "\n\timport(\"/c.js\")\n");
  EXPECT_EQ(scripts[1], "one()");
  EXPECT_TRUE(inline_scripts("<script>never closed").empty());

  // Known SHA-256 digests in base64.
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The result already carries the single quotes that a policy source needs.
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}
