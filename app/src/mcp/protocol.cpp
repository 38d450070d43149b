/*
 * Turns descriptor bytes into request values and reply values into lines. LineReader cuts the
 * input into lines of bounded length, and ReplyWriter sends each reply whole. InFlight lets a
 * running call and a cancel for it find each other. The writer and the table lock their state
 * because several tasks use them; LineReader has no lock, so one thread at a time may read from
 * it.
 */
#include "mcp/protocol.h"

#include "json/write.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace larkostra::mcp {

std::optional<JsonText> parse_request_line(std::string_view line) {
  auto read = read_json_text(line, kMaxDepth);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Json error_response(Json id, std::int32_t code, std::string_view message) {
  Json r = Json::object();
  r["error"] = Json{{"code", code}, {"message", std::string(message)}};
  r["id"] = std::move(id);
  r["jsonrpc"] = "2.0";
  return r;
}

Json success_response(Json id, Json result) {
  Json r = Json::object();
  r["id"] = std::move(id);
  r["jsonrpc"] = "2.0";
  r["result"] = std::move(result);
  return r;
}

// Blocks until bytes arrive, then appends up to 64 KiB of them to buf_. Once ended_ is set the
// descriptor is not read again, so later calls of next drain the buffer and then report the end.
bool LineReader::fill() {
  if (ended_) return false;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of input, a descriptor that is not open, or any other failure.
    ended_ = true;
    return false;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  // Marks how far the buffer has been searched, so a line that arrives in many chunks is not
  // scanned again from its start.
  std::size_t scanned = start_;
  bool dropping = false;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (dropping) {
        start_ = nl + 1;
        return Status::too_long;
      }
      // A line that is too long can also arrive complete with its line feed, before the check
      // below sees it. The limit itself is allowed, and a trailing "\r" counts: with a limit of
      // 10, 10 bytes pass and 11 do not.
      if (nl - start_ > max_) {
        start_ = nl + 1;
        return Status::too_long;
      }
      line.assign(buf_, start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    // Dropping starts before the line feed is found, so the buffer stays bounded. The flag lasts
    // until that line feed, so the line is reported once.
    if (!dropping && buf_.size() - start_ > max_) dropping = true;
    if (dropping) {
      // Keep nothing of a line that is already too long.
      buf_.clear();
      start_ = 0;
    } else if (start_ > 0 && start_ >= buf_.size() / 2) {
      // Consumed bytes are erased only when they make up at least half of the buffer, so no more
      // bytes are moved than were consumed. Positions shift, which is why scanned is set again
      // below.
      buf_.erase(0, start_);
      start_ = 0;
    }
    scanned = buf_.size();
    if (!fill()) {
      if (dropping) return Status::too_long;
      if (start_ == buf_.size()) return Status::end;
      // The last line counts even without a line feed; the next call finds the buffer empty and
      // reports the end.
      line.assign(buf_, start_, std::string::npos);
      buf_.clear();
      start_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
  }
}

void ReplyWriter::write_line(const Json& value) {
  std::string text = json_text::compact(value);
  text += '\n';
  // Held until the whole line is out, as write may take only part of it and another task's line
  // could land in between.
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Only bars further writes; the descriptor itself stays open.
void ReplyWriter::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void InFlight::insert(const std::string& key, Call call) {
  std::lock_guard lk(mu_);
  calls_.insert_or_assign(key, std::move(call));
}

// Finding and erasing happen under one lock, so when a cancel and the finishing call race for a
// key, just one of them gets the entry.
std::optional<InFlight::Call> InFlight::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(key);
  if (it == calls_.end()) return std::nullopt;
  InFlight::Call call = std::move(it->second);
  calls_.erase(it);
  return call;
}

}  // namespace larkostra::mcp
