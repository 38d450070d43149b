/*
 * Keeps one speech program running between requests and talks to it in JSON lines: one request
 * line out, event lines back until a done or error event. run_voice_request races work against the
 * cancel signal; work reuses or starts the child in the shared VoiceProcess, writes the text from
 * voice_request_line and passes each reply through decode_speech_event. Code that touches the
 * VoiceProcess must hold its slot's lock, as stop and idle_stop_task do before they kill the
 * child.
 */
#include "voice/engine.h"
#include "util/text.h"

#include "json/fields.h"
#include "json/read.h"
#include "json/write.h"
#include "storage/paths.h"

#include <asio/this_coro.hpp>

namespace larkostra::voice {

Result<std::shared_ptr<VoiceEngine>, std::error_code> VoiceEngine::create() {
  auto program = sidecar_path("larkostra-voice");
  if (!program) return err(program.error());
  return std::make_shared<VoiceEngine>(std::move(*program));
}

asio::awaitable<ProcessSlot::Access> VoiceEngine::stop() {
  // The signal goes out before the lock is requested: a running job holds that lock, so waiting
  // first would last until the job ended by itself.
  cancel();
  auto slot = co_await process_->lock();
  co_await kill_running(*slot);
  co_return slot;
}

std::optional<std::string> voice_request_line(const VoiceLine& l) {
  std::string out = "{\"family\":";
  // After one string fails, ok short-circuits the later string appends and the partial text is
  // dropped at the end, so the caller gets a whole line or nothing.
  bool ok = json_text::append_string(out, l.family);
  out += ",\"model\":";
  ok = ok && json_text::append_string(out, l.model);
  out += ",\"text\":";
  ok = ok && json_text::append_string(out, l.text);
  out += ",\"language\":";
  ok = ok && json_text::append_string(out, l.language);
  out += ",\"speaker\":" + std::to_string(l.speaker);
  out += ",\"speed\":";
  json_text::append_f32(out, l.speed);
  out += ",\"pause\":";
  json_text::append_f32(out, l.pause);
  out += ",\"threads\":" + std::to_string(l.threads);
  out += ",\"steps\":" + std::to_string(l.steps);
  out += ",\"reference\":";
  if (l.reference)
    ok = ok && json_text::append_string(out, *l.reference);
  else
    out += "null";
  out += ",\"output\":";
  ok = ok && json_text::append_string(out, l.output);
  if (!ok) return std::nullopt;
  out += "}\n";
  return out;
}

namespace {
std::optional<SpeechError> read_code(const nlohmann::json& c) {
  if (c.is_string()) return speech_error_from_name(c.get_ref<const std::string&>());
  // The range check comes before the cast: 2 becomes tooLong and 8 cancelled, while 9, -1 or 2.0
  // gives nothing.
  if (c.is_number_unsigned() && c.get<std::uint64_t>() <= 8)
    return static_cast<SpeechError>(c.get<std::uint64_t>());
  return std::nullopt;
}
}  // namespace

std::optional<SpeechEvent> decode_speech_event(std::string_view line) {
  auto parsed = read_json_text(line);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const nlohmann::json& j = parsed->value;
  auto tag = j.find("event");
  if (tag == j.end() || !tag->is_string()) return std::nullopt;
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "progress") {
    auto v = j.find("value");
    if (v == j.end() || !v->is_number()) return std::nullopt;
    return VoiceProgress{static_cast<float>(v->get<double>())};
  }
  if (name == "done") {
    auto d = j.find("durationMs");
    auto p = j.find("peaks");
    // A duration of 1500 passes, but -1 or 1500.0 does not; likewise a single peak that is not a
    // number discards the whole event.
    if (d == j.end() || !d->is_number_unsigned() || p == j.end() || !p->is_array())
      return std::nullopt;
    VoiceDone done{d->get<std::uint64_t>(), {}};
    done.peaks.reserve(p->size());
    for (const auto& x : *p) {
      if (!x.is_number()) return std::nullopt;
      done.peaks.push_back(static_cast<float>(x.get<double>()));
    }
    return done;
  }
  if (name == "error") {
    auto c = j.find("code");
    if (c == j.end()) return std::nullopt;
    auto code = read_code(*c);
    if (!code) return std::nullopt;
    return VoiceFailed{*code};
  }
  return std::nullopt;
}

runtime::SpawnOptions voice_command(const std::filesystem::path& program,
                                    const std::filesystem::path& folder) {
  return runtime::SpawnOptions{program, {}, folder};
}

asio::awaitable<void> kill_running(VoiceProcess& process) {
  if (!process.running) co_return;
  auto gone = std::move(process.running);
  // Moving from an optional leaves it engaged, so this reset is what marks the slot empty, and it
  // does so before the wait below suspends.
  process.running.reset();
  co_await gone->child.kill_and_wait();
}

namespace {

asio::awaitable<SpeechResult<VoiceDone>> work(VoiceProcess& process,
                                              const std::filesystem::path& program,
                                              const std::filesystem::path& folder,
                                              const VoiceLine& line, const ProgressSink& progress) {
  // A warm engine in the same folder is reused unless it has gone away.
  bool reuse =
      process.running && process.running->folder == folder && !process.running->child.exited();
  // A child's working folder is set when it is spawned, so a request for another folder needs a
  // new child. The old one is reaped first, which keeps the slot to one engine.
  if (!reuse) {
    co_await kill_running(process);
    auto ex = co_await asio::this_coro::executor;
    const auto command = voice_command(program, folder);
    auto child = runtime::spawn_child(ex, command);
    if (!child) co_return err(SpeechError::engine);
    process.running.emplace(RunningVoice{std::move(*child), folder});
  }
  auto text = voice_request_line(line);
  if (!text) co_return err(SpeechError::request);
  runtime::Child& child = process.running->child;
  auto written = co_await child.write_all(*text);
  if (!written) co_return err(SpeechError::engine);
  for (;;) {
    auto got = co_await child.read_line();
    // A failed read or a line that is not UTF-8 ends the request, while a valid line that decodes
    // to no event is skipped and reading goes on.
    if (!got || !text::valid_utf8(*got)) co_return err(SpeechError::engine);
    auto event = decode_speech_event(*got);
    if (!event) continue;
    if (auto* p = std::get_if<VoiceProgress>(&*event)) {
      if (progress) progress(p->value);
      continue;
    }
    if (auto* d = std::get_if<VoiceDone>(&*event)) co_return std::move(*d);
    co_return err(std::get<VoiceFailed>(*event).code);
  }
}

}  // namespace

asio::awaitable<SpeechResult<VoiceDone>> run_voice_request(VoiceProcess& process,
                                                           const std::filesystem::path& program,
                                                           const std::filesystem::path& folder,
                                                           const VoiceLine& line,
                                                           const ProgressSink& progress,
                                                           runtime::CancelReceiver& cancel) {
  auto op = work(process, program, folder, line, progress);
  // The outcome has two layers: an empty outer one means the cancel won, and the inner one is the
  // result or error of work.
  auto outcome = co_await runtime::unless_cancelled(cancel, std::move(op));
  if (!outcome) co_return err(SpeechError::cancelled);
  co_return std::move(*outcome);
}

asio::awaitable<void> idle_stop_task(std::shared_ptr<ProcessSlot> slot, std::uint64_t uses,
                                     runtime::Duration idle, IdleWait wait) {
  // The lock is not held while waiting, so requests can run meanwhile. The count is compared only
  // under the lock: if it was 4 when this task was made and is 5 now, the engine has been used
  // since and stays.
  co_await wait(idle);
  auto held = co_await slot->lock();
  if (held->uses == uses) co_await kill_running(*held);
}

}  // namespace larkostra::voice
