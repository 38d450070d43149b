/*
 * Paces the progress notifications of one call and keeps their values rising. report sends a value
 * at once when the gap allows and otherwise leaves it in pending_; beat wakes regularly and calls
 * tick, which sends the held value or a heartbeat. One mutex guards this state and is held through
 * the write, so no notification can follow once stop has returned.
 */
#include "mcp/progress.h"

#include "json/write.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace larkostra::mcp {

namespace {

// The float as the decimal it stands for (0.1f as 0.1, not 0.10000000149).
double as_decimal(float v) {
  std::string text = json_text::f32(v);
  return std::strtod(text.c_str(), nullptr);
}

// Progress must grow with every notification, also when the job has nothing
// new to say: a heartbeat adds a ten-thousandth.
double above(double last) {
  // Rounding shifts the sum by at most 0.00005, less than the step added, so the result stays
  // above last: 0.33337 gives 0.3335.
  return std::round((last + 1e-4) * 1e4) / 1e4;
}

}  // namespace

std::optional<Json> progress_token(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number())) return std::nullopt;
  return *token;
}

CallProgress::CallProgress(std::shared_ptr<ReplyWriter> out, Json token, ProgressTiming timing)
    : out_(std::move(out)),
      token_(std::move(token)),
      timing_(std::move(timing)),
      last_sent_(timing_.now()) {}

// The caller holds mu_. Clearing pending_ here keeps a later tick from sending the same value
// again.
void CallProgress::send_locked(double progress, Clock::time_point now) {
  Json params = Json::object();
  params["progress"] = progress;
  params["progressToken"] = token_;
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/progress";
  note["params"] = std::move(params);
  out_->write_line(note);
  sent_any_ = true;
  last_value_ = progress;
  last_sent_ = now;
  pending_.reset();
}

void CallProgress::report(float value) {
  if (!std::isfinite(value)) return;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  const double v = as_decimal(value);
  // A newer value replaces one still held back. One that does not pass the last value sent is
  // lifted: after 0.5, a report of 0.4 becomes 0.5001.
  pending_ = sent_any_ && v <= last_value_ ? above(last_value_) : v;
  const auto now = timing_.now();
  if (!sent_any_ || now - last_sent_ >= timing_.min_gap) send_locked(*pending_, now);
}

void CallProgress::tick() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  const auto now = timing_.now();
  const auto quiet = now - last_sent_;
  if (pending_ && quiet >= timing_.min_gap) return send_locked(*pending_, now);
  // With nothing sent yet the first heartbeat is 0, and the next one 0.0001.
  if (quiet >= timing_.heartbeat) send_locked(sent_any_ ? above(last_value_) : 0.0, now);
}

void CallProgress::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
}

bool CallProgress::stopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

runtime::Task<void> CallProgress::beat(std::shared_ptr<CallProgress> self) {
  // Often enough that a held-back value goes out about when its gap ends.
  const auto step = std::min(self->timing_.min_gap, self->timing_.heartbeat) / 4;
  while (!self->stopped()) {
    co_await self->timing_.wait(step);
    self->tick();
  }
}

}  // namespace larkostra::mcp
