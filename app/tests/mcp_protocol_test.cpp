// The assistant server's wire: raw request lines and the exact reply lines they
// get, the line limit, nesting depth, number forms and the end of input.
#include "json/write.h"
#include "mcp/protocol.h"
#include "support/mcp_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace larkostra;
using larkostra::testing::McpSession;

namespace {

// The id goes in as ready JSON text, so a string id must bring its own quotes. The message isn't
// escaped and must hold no quote or backslash. For example, ("7", -32601, "Unknown method") gives
// {"error":{"code":-32601,"message":"Unknown method"},"id":7,"jsonrpc":"2.0"}.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}
// Both arguments are ready JSON text, put in unchanged. The keys stand in alphabetical order, as
// in the error lines, because replies are compared as strings.
std::string ok_line(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
// For a line that can't be parsed, so there is no id to send back and null stands in its place.
const std::string kInvalidJson = error_line("null", -32700, "Invalid JSON");
// For a line that parses but isn't an object, such as 42 or a batch array.
const std::string kInvalidRequest = error_line("null", -32600, "Invalid request");

// The version is the only part that varies: a known version is echoed, while an unknown, mistyped
// or absent one gets 2025-06-18.
std::string init_result(const std::string& version) {
  return R"({"capabilities":{"tools":{}},"instructions":"Generates speech, instrumental music, songs and mixes on )"
         R"(this computer. Results are WAV files saved to the Larkostra library.","protocolVersion":")" +
         version + R"(","serverInfo":{"name":"larkostra","title":"Larkostra","version":"1.0.0"}})";
}

// Arrays inside one another with nothing in the innermost, so a depth of 3 gives [[[]]]. This is
// valid JSON at any depth above zero, so a parse error can come only from the depth limit.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct LineCase {
  std::string name;
  std::string line;
  // In the order they are expected; an empty list means that the line must be met with silence.
  std::vector<std::string> replies;
};

}  // namespace

TEST(McpWire, EachRawLineGetsExactlyItsReplies) {
  // The rows with a NUL pass an explicit length, since a plain literal would be cut at the NUL:
  // the ping object takes 24 bytes, the NUL makes 25 and "garbage" makes 32. Changing such a text
  // means counting again. The nesting rows sit on both sides of the limit: 127 levels parse and
  // are refused only for not being an object, 128 fail as JSON. Absent and null ids both mark a
  // notification, which gets no reply even when its method is unknown.
  const std::vector<LineCase> cases = {
      {"empty line", "", {}},
      {"spaces and tabs", "  \t  ", {}},
      {"unicode white space only", "\xC2\xA0\xE3\x80\x80", {}},
      {"not json", "hello", {kInvalidJson}},
      {"truncated object", R"({"id":1,"method":"ping")", {kInvalidJson}},
      {"two objects on one line",
       R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})",
       {kInvalidJson}},
      {"byte order mark", "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}", {kInvalidJson}},
      // A NUL ends nothing: what follows it is text after the value.
      {"a NUL and more after the value",
       std::string("{\"id\":1,\"method\":\"ping\"}\0garbage", 32),
       {kInvalidJson}},
      {"a NUL after the value",
       std::string("{\"id\":1,\"method\":\"ping\"}\0", 25),
       {kInvalidJson}},
      {"number out of range", R"({"id":1e400,"method":"ping"})", {kInvalidJson}},
      {"batch array", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {kInvalidRequest}},
      {"number", "42", {kInvalidRequest}},
      {"null", "null", {kInvalidRequest}},
      {"string", R"("ping")", {kInvalidRequest}},
      {"boolean", "true", {kInvalidRequest}},
      {"127 deep is parsed", nested_arrays(127), {kInvalidRequest}},
      {"128 deep is refused", nested_arrays(128), {kInvalidJson}},
      {"no method", R"({"jsonrpc":"2.0","id":1})", {}},
      {"method not a string", R"({"id":1,"method":5})", {}},
      {"ping without jsonrpc", R"({"id":1,"method":"ping"})", {ok_line("1", "{}")}},
      {"ping with a crlf ending", "{\"id\":1,\"method\":\"ping\"}\r", {ok_line("1", "{}")}},
      {"ping notification", R"({"method":"ping"})", {}},
      {"null id is a notification", R"({"id":null,"method":"ping"})", {}},
      {"string id", R"({"id":"a\"b\u00e9","method":"ping"})", {ok_line("\"a\\\"bé\"", "{}")}},
      {"float id written compactly", R"({"id":1.50,"method":"ping"})", {ok_line("1.5", "{}")}},
      {"integral float id", R"({"id":2.0,"method":"ping"})", {ok_line("2.0", "{}")}},
      {"large float id", R"({"id":1e5,"method":"ping"})", {ok_line("100000.0", "{}")}},
      {"tiny float id", R"({"id":1e-7,"method":"ping"})", {ok_line("1e-7", "{}")}},
      {"negative id", R"({"id":-3,"method":"ping"})", {ok_line("-3", "{}")}},
      {"object id with sorted keys",
       R"({"id":{"b":1,"a":[true,null]},"method":"ping"})",
       {ok_line(R"({"a":[true,null],"b":1})", "{}")}},
      {"repeated member counts last",
       R"({"id":1,"method":"ping","method":"nope"})",
       {error_line("1", -32601, "Unknown method")}},
      {"unknown method",
       R"({"id":7,"method":"tools/frobnicate"})",
       {error_line("7", -32601, "Unknown method")}},
      {"cancel without params",
       R"({"id":7,"method":"notifications/cancelled"})",
       {error_line("7", -32601, "Unknown method")}},
      {"cancel with id and params",
       R"({"id":8,"method":"notifications/cancelled","params":{"requestId":99}})",
       {}},
      {"cancel with no request id", R"({"method":"notifications/cancelled","params":{}})", {}},
      {"other notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {"unknown method notification", R"({"method":"tools/frobnicate"})", {}},
      {"call without id is not run",
       R"({"method":"tools/call","params":{"name":"list_recordings"}})",
       {}},
      {"call without params",
       R"({"id":4,"method":"tools/call"})",
       {error_line("4", -32602, "Unknown tool")}},
      {"call with array params",
       R"({"id":4,"method":"tools/call","params":[]})",
       {error_line("4", -32602, "Unknown tool")}},
      {"call without name",
       R"({"id":4,"method":"tools/call","params":{}})",
       {error_line("4", -32602, "Unknown tool")}},
      {"call with a number name",
       R"({"id":4,"method":"tools/call","params":{"name":3}})",
       {error_line("4", -32602, "Unknown tool")}},
      {"call of an unknown tool",
       R"({"id":"x","method":"tools/call","params":{"name":"delete_everything"}})",
       {error_line("\"x\"", -32602, "Unknown tool")}},
      {"tool name in another case",
       R"({"id":4,"method":"tools/call","params":{"name":"List_Voices"}})",
       {error_line("4", -32602, "Unknown tool")}},
      {"initialize with 2024-11-05",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       {ok_line("1", init_result("2024-11-05"))}},
      {"initialize with 2025-03-26",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       {ok_line("1", init_result("2025-03-26"))}},
      {"initialize with 2025-06-18",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       {ok_line("1", init_result("2025-06-18"))}},
      {"initialize with an unknown version",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       {ok_line("1", init_result("2025-06-18"))}},
      {"initialize with a number version",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":20241105}})",
       {ok_line("1", init_result("2025-06-18"))}},
      {"initialize without params",
       R"({"id":1,"method":"initialize"})",
       {ok_line("1", init_result("2025-06-18"))}},
  };
  // One session takes all the rows, so each also shows that the server went on serving after the
  // lines before it.
  McpSession s;
  for (const auto& c : cases) {
    s.send(c.line);
    // The full list is compared, so a surplus reply fails the row just as a missing one does.
    EXPECT_EQ(s.replies_until_synced(), c.replies) << c.name;
  }
}

TEST(McpWire, ToolListReplyIsTheGoldenLine) {
  std::ifstream in(std::string(LARKOSTRA_SOURCE_DIR) + "/app/tests/mcp/tools_list.golden");
  ASSERT_TRUE(in) << "golden file missing";
  // The empty braces become the end-of-stream iterator, so the whole file is read. Its closing
  // line feeds are then dropped, because replies are compared without theirs.
  std::string golden((std::istreambuf_iterator<char>(in)), {});
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  McpSession s;
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(s.replies_until_synced(), std::vector<std::string>{golden});
}

TEST(McpWire, OverLongLineIsRefusedAndServingGoesOn) {
  McpSession s;
  // Longer than the limit, then one exactly at it, then a split ping.
  const std::string prefix = R"({"id":1,"method":"ping","params":{"pad":")";
  const std::string suffix = R"("}})";
  // The padding alone is one byte over the limit. The text is valid JSON with id 1, yet the reply
  // has a null id, so the line is refused for its length and not parsed for its id.
  s.send(prefix + std::string(mcp::kMaxLineBytes + 1, 'a') + suffix);
  EXPECT_EQ(s.replies_until_synced(), std::vector<std::string>{kInvalidJson});
  // The prefix has 41 bytes and the suffix 3, so a padding of the limit less 44 makes the line
  // exactly as long as allowed. The line feed isn't counted.
  s.send(prefix + std::string(mcp::kMaxLineBytes - prefix.size() - suffix.size(), 'b') + suffix);
  EXPECT_EQ(s.replies_until_synced(), std::vector<std::string>{ok_line("1", "{}")});
  // send_raw adds no line feed, so this piece and the next form one line, which must be answered
  // once and only when it is complete.
  s.send_raw(R"({"id":2,)");
  s.send(R"("method":"ping"})");
  EXPECT_EQ(s.replies_until_synced(), std::vector<std::string>{ok_line("2", "{}")});
}

TEST(McpWire, EndOfInputOrABadLineEndsTheServerWithStatusZero) {
  // The name does more than label a failure: the checks below choose the expected replies by it,
  // so renaming a case means changing them too.
  struct Case {
    std::string name;
    std::string tail;  // what comes last on the input
  };
  const std::vector<Case> cases = {
      {"end of input", ""},
      {"last line without a line feed", R"({"id":5,"method":"ping"})"},
      {"line that is not utf-8",
       "{\"id\":6,\"method\":\"\xFF\"}\n{\"id\":7,\"method\":\"ping\"}\n"},
      {"over-long line cut by the end of input", std::string(mcp::kMaxLineBytes + 10, ' ')},
  };
  // Each case ends its server, so each needs a session of its own.
  for (const auto& c : cases) {
    McpSession s;
    s.send_raw(c.tail);
    s.close_input();
    s.join();
    EXPECT_TRUE(s.served()) << c.name;
    EXPECT_EQ(s.shell().exits(), std::vector<int>{0}) << c.name;
    // Replies are collected until none comes for 50 ms. The server has already been joined, so
    // this only empties what it left behind.
    std::vector<std::string> rest;
    while (auto r = s.reply(std::chrono::milliseconds(50))) rest.push_back(*r);
    // The end of input completes an unfinished line, so the ping is still answered.
    if (c.name == "last line without a line feed") {
      EXPECT_EQ(rest, std::vector<std::string>{ok_line("5", "{}")});
    } else if (c.name == "over-long line cut by the end of input") {
      // The line is all spaces, and a short line like that gets no reply. The error here shows
      // that the length counts before the content, even when no line feed ever comes.
      EXPECT_EQ(rest, std::vector<std::string>{kInvalidJson});
    } else {
      // Bytes that aren't UTF-8 end the serving instead of getting an error reply, so the valid
      // ping with id 7 behind them stays unanswered.
      EXPECT_TRUE(rest.empty()) << c.name;
    }
  }
}

TEST(McpWire, NumbersAreWrittenInTheirShortestExactForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Floats keep a ".0" when whole, so 2.0 never turns into the integer 2, and negative zero keeps
  // its sign. The rows mark where the exponent form begins: 1e15 is written out but 1e16 isn't,
  // and 0.00001 is written out but 0.000001 becomes 1e-6. The two long integers are the largest
  // unsigned and the smallest signed 64-bit values, which a double could not carry exactly in the
  // first case. 5e-324 is the smallest positive double.
  const std::vector<Case> cases = {
      {"0", "0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"2.0", "2.0"},
      {"1.50", "1.5"},
      {"123.456", "123.456"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e300", "1.5e300"},
      {"-2.5e-8", "-2.5e-8"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    // A bare number is no valid request, but it does parse, so this reaches the number reader and
    // writer without a session.
    auto v = mcp::parse_request_line(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(json_text::compact(v->value), c.out) << c.in;
  }
}
