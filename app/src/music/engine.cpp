#include "music/engine.h"

#include "json_text.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace larkostra::music {

namespace {
constexpr std::string_view error_names[] = {"notInstalled", "model", "output",
                                            "request",      "engine", "cancelled"};
}

std::string_view music_error_name(MusicError e) {
  return error_names[static_cast<std::size_t>(e)];
}

std::optional<MusicError> music_error_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(error_names); ++i)
    if (error_names[i] == name) return static_cast<MusicError>(i);
  return std::nullopt;
}

std::optional<Event> decode_event(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto tag = j.find("event");
  if (tag == j.end() || !tag->is_string()) return std::nullopt;
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "device") {
    auto g = j.find("gpu");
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
    if (!line || !json_text::valid_utf8(*line)) co_return std::nullopt;
    if (auto e = decode_event(*line)) co_return e;
  }
}

runtime::SpawnOptions sidecar_command(const std::filesystem::path& program) {
  return runtime::SpawnOptions{program, {}, {}};
}

namespace {
asio::awaitable<std::optional<std::string>> ask_device(std::filesystem::path program,
                                                       runtime::Duration limit) {
  std::error_code ec;
  auto ex = co_await asio::this_coro::executor;
  const auto command = sidecar_command(program);
  auto child = runtime::spawn_child(ex, command, ec);
  if (!child) co_return std::nullopt;
  std::optional<std::string> gpu;
  auto written = co_await child->write_all("{\"op\":\"devices\"}\n");
  if (!written) {
    child->close_input();
    // A hung engine must not hold every later caller of the query.
    auto first = co_await runtime::within(limit, read_music_events(*child));
    if (first && *first)
      if (auto* d = std::get_if<DeviceEvent>(&**first)) gpu = d->gpu;
  }
  co_await child->kill_and_wait();
  co_return gpu;
}
}  // namespace

asio::awaitable<std::optional<std::string>> graphics_name(MusicEngine& engine,
                                                          runtime::Duration limit) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles those.
  auto fill = [program = engine.program(), limit] { return ask_device(program, limit); };
  auto name = co_await engine.graphics.get_or_init(fill);
  co_return name;
}

}  // namespace larkostra::music
