/*
 * Builds a JSON request line from a resolved music job, hands it to a newly started engine process
 * and reads JSON event lines back. music_event_loop drives a compose run: it forwards progress and
 * stops at a done or error event, at the end of output or on cancellation. ask_device uses the
 * same start and read steps for a short query, whose answer graphics_name keeps in the engine's
 * once cell. Once a child has started, both kill and reap it before they return.
 */
#include "music/engine.h"
#include "util/text.h"

#include "json/read.h"
#include "json/write.h"

#include <asio/this_coro.hpp>

namespace larkostra::music {

std::optional<Event> decode_event(std::string_view line) {
  auto parsed = read_json_text(line);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const nlohmann::json& j = parsed->value;
  auto tag = j.find("event");
  if (tag == j.end() || !tag->is_string()) return std::nullopt;
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "device") {
    auto g = j.find("gpu");
    // A missing or null gpu is still a valid event and means no graphics device; a gpu of another
    // type voids the line.
    if (g == j.end() || g->is_null()) return DeviceEvent{};
    if (!g->is_string()) return std::nullopt;
    return DeviceEvent{g->get<std::string>()};
  }
  if (name == "progress") {
    auto v = j.find("value");
    if (v == j.end() || !v->is_number()) return std::nullopt;
    return ProgressEvent{static_cast<float>(v->get<double>())};
  }
  if (name == "done") {
    auto r = j.find("rate");
    // The range is checked before the cast, which would silently cut a larger value. Negative
    // numbers and fractions, even 44100.0, are refused too.
    if (r == j.end() || !r->is_number_unsigned() || r->get<std::uint64_t>() > UINT32_MAX)
      return std::nullopt;
    return DoneEvent{static_cast<std::uint32_t>(r->get<std::uint64_t>())};
  }
  if (name == "error") {
    auto c = j.find("code");
    if (c == j.end() || !c->is_string()) return std::nullopt;
    auto code = music_error_from_name(c->get_ref<const std::string&>());
    if (!code) return std::nullopt;
    return ErrorEvent{*code};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<Event>> read_music_events(runtime::Child& child) {
  for (;;) {
    auto line = co_await child.read_line();
    if (!line || !text::valid_utf8(*line)) co_return std::nullopt;
    // A line that decodes to nothing is skipped, so stray output or an error event with an unknown
    // code does not end the run.
    if (auto e = decode_event(*line)) co_return e;
  }
}

runtime::SpawnOptions sidecar_command(const std::filesystem::path& program) {
  return runtime::SpawnOptions{program, {}, {}};
}

// The two extra seconds let post_process_music trim an instrumental's quiet ends and still fill
// its length: 30 asks for 32. A song of 90 asks for 90, then for 90 + 22 = 112.
std::uint32_t attempt_seconds(const ResolvedMusic& m, int attempt) {
  if (!m.song) return m.seconds + 2;
  return attempt == 1 ? m.seconds : m.seconds + m.seconds / 4;
}

std::optional<std::uint32_t> attempt_seed(const ResolvedMusic& m, int attempt) {
  if (!m.seed) return std::nullopt;
  // A fixed seed moves on by one so that the second attempt does not repeat the first; 4294967295
  // wraps to 0.
  return attempt == 1 ? *m.seed : static_cast<std::uint32_t>(*m.seed + 1u);
}

std::optional<std::string> compose_request_line(const ResolvedMusic& m, int attempt,
                                                bool cpu_only) {
  const std::string models = m.models.string();
  const std::string output = m.output.string();
  for (std::string_view text :
       {std::string_view(m.prompt), std::string_view(m.key), std::string_view(m.lyrics),
        std::string_view(m.language), std::string_view(m.lm), std::string_view(m.dit),
        std::string_view(models), std::string_view(output)})
    if (!text::valid_utf8(text)) return std::nullopt;
  std::string line;
  line.reserve(128);
  // An empty line means this is the first key, which opens the object; later keys add a comma.
  // Names go out unescaped, so they must be plain literals.
  auto key = [&line](const char* k) {
    line += line.empty() ? "{\"" : ",\"";
    line += k;
    line += "\":";
  };
  auto text = [&line](std::string_view v) { json_text::append_quoted(line, v); };
  auto flag = [&line](bool v) { line += v ? "true" : "false"; };
  key("op");
  text("compose");
  key("prompt");
  text(m.prompt);
  key("seconds");
  line += std::to_string(attempt_seconds(m, attempt));
  key("bpm");
  line += std::to_string(m.bpm);
  key("key");
  text(m.key);
  key("song");
  flag(m.song);
  key("lyrics");
  text(m.lyrics);
  key("language");
  text(m.language);
  key("seed");
  auto seed = attempt_seed(m, attempt);
  line += seed ? std::to_string(*seed) : "null";
  key("steps");
  line += std::to_string(m.steps);
  key("guidance");
  json_text::append_f32(line, m.guidance);
  key("creativity");
  json_text::append_f32(line, m.creativity);
  key("lm");
  text(m.lm);
  key("dit");
  text(m.dit);
  key("graphicsMemory");
  line += std::to_string(m.graphics_memory);
  key("cpuOnly");
  flag(cpu_only);
  key("models");
  text(models);
  key("output");
  text(output);
  line += "}\n";
  return line;
}

// Both parameters are taken by value because callers create the coroutine in one statement and
// await it in the next. A reference to a temporary, such as the string made from ask_device's
// literal, would dangle by then.
asio::awaitable<Result<runtime::Child, MusicError>> run_music_request(std::filesystem::path program,
                                                                      std::string line) {
  auto ex = co_await asio::this_coro::executor;
  const auto command = sidecar_command(program);
  auto child = runtime::spawn_child(ex, command);
  if (!child) co_return err(MusicError::engine);
  auto written = co_await child->write_all(line);
  if (!written) co_return err(MusicError::engine);  // dropping the child kills it
  child->close_input();
  co_return std::move(*child);
}

asio::awaitable<RunOutcome> music_event_loop(const MusicRun& run, runtime::CancelReceiver& cancel) {
  RunOutcome out{err(MusicError::engine), false};
  auto line = compose_request_line(*run.music, run.attempt, run.cpu_only);
  if (!line) {
    out.rate = err(MusicError::request);
    co_return out;
  }
  auto starting = run_music_request(run.program, std::move(*line));
  auto started = co_await std::move(starting);
  if (!started) {
    out.rate = err(started.error());
    co_return out;
  }
  runtime::Child child = std::move(*started);
  if (run.progress) run.progress(0.0f);
  for (;;) {
    auto next = read_music_events(child);
    // The result has two layers: an empty outer optional means the cancel won the race, an empty
    // inner one means the engine's output ended or could not be read.
    auto got = co_await runtime::unless_cancelled(cancel, std::move(next));
    if (!got) {
      out.rate = err(MusicError::cancelled);
      break;
    }
    if (!*got) {
      out.rate = err(MusicError::engine);  // output ended without a final event
      break;
    }
    const Event& e = **got;
    if (auto* d = std::get_if<DeviceEvent>(&e)) {
      // Does not end the loop. The flag stays in the outcome beside a later error, so the caller
      // can tell whether the failed run had a graphics device.
      out.gpu = d->gpu.has_value();
    } else if (auto* p = std::get_if<ProgressEvent>(&e)) {
      if (run.progress) run.progress(p->value);
    } else if (auto* done = std::get_if<DoneEvent>(&e)) {
      out.rate = done->rate;
      break;
    } else {
      // ErrorEvent is the one alternative left here; a new type in Event needs its own branch
      // above, or std::get throws.
      out.rate = err(std::get<ErrorEvent>(e).code);
      break;
    }
  }
  co_await child.kill_and_wait();
  co_return out;
}

namespace {
asio::awaitable<std::optional<std::string>> ask_device(std::filesystem::path program,
                                                       runtime::Duration limit) {
  auto starting = run_music_request(program, "{\"op\":\"devices\"}\n");
  auto started = co_await std::move(starting);
  if (!started) co_return std::nullopt;
  runtime::Child child = std::move(*started);
  std::optional<std::string> gpu;
  // A hung engine must not hold every later caller of the query.
  auto first_event = read_music_events(child);
  // Empty on the outside after a timeout, on the inside when output ended. Only the first event
  // counts: if it is not a device event, the answer is no name.
  auto first = co_await runtime::within(limit, std::move(first_event));
  if (first && *first)
    if (auto* d = std::get_if<DeviceEvent>(&**first)) gpu = d->gpu;
  co_await child.kill_and_wait();
  co_return gpu;
}
}  // namespace

asio::awaitable<std::optional<std::string>> graphics_name(MusicEngine& engine,
                                                          runtime::Duration limit) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles those.
  auto fill = [program = engine.program(), limit] { return ask_device(program, limit); };
  // The limit matters only to the call that fills the cell; later calls get the stored answer,
  // even an empty one.
  auto name = co_await engine.graphics.get_or_init(fill);
  co_return name;
}

}  // namespace larkostra::music
