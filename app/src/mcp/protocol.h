#pragma once
// The assistant server's wire: newline-delimited JSON-RPC 2.0 lines in, compact
// replies with sorted keys out, and the table of calls still running.
#include "json/read.h"
#include "runtime/cancel.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace larkostra::mcp {

using Json = nlohmann::json;

// The longest line the server reads; a longer one is answered as bad JSON and
// skipped, so one line cannot grow the buffer without bound.
inline constexpr std::size_t kMaxLineBytes = 8u << 20;
// Arrays and objects nest at most this deep in a request.
inline constexpr int kMaxDepth = 127;

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kUnknownMethod = -32601;
inline constexpr std::int32_t kUnknownTool = -32602;

// Compact JSON text: no white space, object keys in ascending byte order,
// integers as digits, other numbers in their shortest exact form with a fraction
// or an exponent.

// One line as one JSON value (white space around it allowed); none when it is
// not exactly one value, nests deeper than kMaxDepth or holds a number no
// double can hold. A key given twice in one object keeps its last value; the
// keys given again are listed.
std::optional<JsonText> parse_request_line(std::string_view line);

Json error_response(Json id, std::int32_t code, std::string_view message);
Json success_response(Json id, Json result);

// Lines of a file descriptor: bytes up to a line feed (or the end), with one
// "\n" and then one "\r" removed.
class LineReader {
 public:
  enum class Status { line, too_long, end };
  explicit LineReader(int fd, std::size_t max_bytes = kMaxLineBytes) : fd_(fd), max_(max_bytes) {}
  // `too_long`: a line over the limit was read and dropped up to its end.
  // `end`: the end of input, or a read error other than an interrupted read.
  Status next(std::string& line);

 private:
  bool fill();  // false at the end of input

  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// Whole reply lines to one descriptor, one writer at a time. After `close`
// nothing more is written.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  // A failed write is dropped without a word.
  void write_line(const Json& value);
  void close();

 private:
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
};

class CallProgress;

// The calls still running, by the compact text of their id.
class InFlight {
 public:
  struct Call {
    std::string tool;
    runtime::CancelSender cancel;            // the call's own flag, set by a cancel
    std::shared_ptr<CallProgress> progress;  // when the call asked for progress
  };
  // Replaces any entry under `key`.
  void insert(const std::string& key, Call call);
  std::optional<Call> remove(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Call> calls_;
};

}  // namespace larkostra::mcp
