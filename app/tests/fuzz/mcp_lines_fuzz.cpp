// libFuzzer target: the assistant server's line handling. The input is sent
// as request lines to a running server (this build's jobs, a fresh data
// folder, no pack installed, so no engine ever starts); then a ping whose
// reply marks the end of what those lines answer at once. Besides memory
// errors and hangs it checks that every line the server writes is one compact
// JSON object with sorted keys: a JSON-RPC 2.0 reply with an id and a result
// or an error, or a progress notification.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../support/mcp_session.h"
#include "json/write.h"
#include "mcp/protocol.h"
#include "util/text.h"

using namespace larkostra;

namespace {

constexpr std::string_view kSync = R"({"id":"larkostra fuzz sync","method":"ping"})";
constexpr std::string_view kSynced = R"({"id":"larkostra fuzz sync","jsonrpc":"2.0","result":{}})";

void check(bool ok) {
  if (!ok) std::abort();
}

void check_line(const std::string& line) {
  auto parsed = mcp::parse_request_line(line);
  check(parsed && parsed->value.is_object());
  const nlohmann::json* v = &parsed->value;
  check(json_text::compact(*v) == line);
  check(v->value("jsonrpc", "") == "2.0");
  if (v->contains("method")) {
    check((*v)["method"] == "notifications/progress" && !v->contains("id"));
    return;
  }
  check(v->contains("id"));
  check(v->contains("result") != v->contains("error"));
}

testing::McpSession& session() {
  static testing::McpSession s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A line that is not UTF-8 ends the server (as the end of input does): the
  // lines before it are what is served.
  std::string lines;
  for (size_t start = 0; start < input.size();) {
    size_t nl = input.find('\n', start);
    std::string_view line =
        input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!text::valid_utf8(line)) break;
    lines.append(line);
    lines.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto& s = session();
  s.send_raw(lines + std::string(kSync) + "\n");
  for (;;) {
    auto r = s.reply(std::chrono::seconds(20));
    check(bool(r));  // the server answers, whatever came before
    if (*r == kSynced) break;
    check_line(*r);
  }
  return 0;
}
