#pragma once
// Progress notifications for a long call. An assistant host gives up on a call
// after its own timeout unless progress keeps arriving, and a music job takes
// minutes: a call whose request carries a progress token hears how its job
// goes, at most about once a second and at least every few seconds while it
// runs. A call without a token hears nothing but its reply.
#include "mcp/protocol.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace larkostra::mcp {

struct ProgressTiming {
  std::chrono::steady_clock::duration min_gap = std::chrono::seconds(1);
  // Well inside the 10 s a host may allow between notifications.
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(5);
  // The clock the gaps are measured on and the wait between two looks at it:
  // the steady clock and a timer, unless the owner hands in a clock of its own.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<runtime::Task<void>(runtime::Duration)> wait = runtime::sleep_for;
};

// The token of a call's request ("params"."_meta"."progressToken", a string
// or a number), or none.
std::optional<Json> progress_token(const Json& params);

class CallProgress {
 public:
  CallProgress(std::shared_ptr<ReplyWriter> out, Json token, ProgressTiming timing);

  // A progress value of the job (a fraction from 0 to 1), from any thread.
  void report(float value);
  // Sends what is due: the newest value once the gap allows, or a heartbeat
  // when nothing went out for a while.
  void tick();
  // Nothing is sent once this returns; the call's reply may follow.
  void stop();
  bool stopped();

  // Runs `tick` until `stop`; spawned beside the call.
  static runtime::Task<void> beat(std::shared_ptr<CallProgress> self);

 private:
  using Clock = std::chrono::steady_clock;
  void send_locked(double progress, Clock::time_point now);

  std::shared_ptr<ReplyWriter> out_;
  Json token_;
  ProgressTiming timing_;
  std::mutex mu_;
  bool stopped_ = false;
  bool sent_any_ = false;
  double last_value_ = 0;
  Clock::time_point last_sent_;  // the call's start until the first notification
  std::optional<double> pending_;
};

}  // namespace larkostra::mcp
