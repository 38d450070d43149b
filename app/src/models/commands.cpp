/*
 * Builds the JSON the interface asks for about the machine and the model packs, and registers the
 * bridge commands that serve it and change the packs. The JSON is written by hand into one growing
 * string, and a shared key writer works out the commas from what is already there. Each command
 * fetches the engine or manager state it needs, awaits the operation, and turns its result into a
 * reply. Queries that may stall on a disk are built whole on a blocking thread.
 */
#include "models/commands.h"

#include "bridge/areas.h"
#include "json/write.h"
#include "models/manager.h"
#include "music/engine.h"
#include "runtime/blocking.h"
#include "shell/shell.h"
#include "storage/files.h"
#include "voice/engine.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>

namespace larkostra {

namespace {
void append_key(std::string& out, std::string_view key) {
  // The last character decides the comma, so `out` must not be empty and the object's '{' must
  // already be written. After `"voice":{` the key "family" gets no comma; after `"family":"x"` the
  // key "file" does. A brace inside a string value cannot mislead this, because the closing quote
  // comes after it.
  if (out.back() != '{') out += ',';
  json_text::append_quoted(out, key);
  out += ':';
}
}  // namespace

std::string system_info_json(const SystemInfo& info) {
  std::string out = "{";
  append_key(out, "memoryBytes");
  json_text::append_u64(out, info.memory_bytes);
  append_key(out, "freeDiskBytes");
  // The key stays in the object even without a measurement, with null as its value, so an unknown
  // size is not mistaken for 0 bytes free.
  if (info.free_disk_bytes)
    json_text::append_u64(out, *info.free_disk_bytes);
  else
    out += "null";
  append_key(out, "cpuThreads");
  json_text::append_u64(out, info.cpu_threads);
  return out + "}";
}

std::optional<std::uint64_t> meminfo_total_bytes(std::string_view text) {
  constexpr std::string_view key = "MemTotal:";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts: `end` becomes the text's size, and `pos` then
    // steps past it, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    // from_chars skips no blanks itself, so they are removed first, and it stops at the first
    // non-digit, which leaves the unit unread. "MemTotal:   2048 kB" gives 2048 and returns
    // 2097152. A line with no digits, or a number too large for 64 bits, gives none.
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return saturating_mul(kib, 1024);  // the kernel's "kB" are KiB
  }
  return std::nullopt;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo si;
  // `totalram` counts units of `mem_unit` bytes, so it is not a byte count until multiplied; a
  // unit of 0 is taken as 1. A failed call or a zero total falls through to /proc/meminfo.
  if (::sysinfo(&si) == 0 && si.totalram > 0)
    return saturating_mul(si.totalram, si.mem_unit ? si.mem_unit : 1);
  if (auto text = storage::read_file_text("/proc/meminfo", std::size_t(1) << 20))
    if (auto bytes = meminfo_total_bytes(*text)) return *bytes;
  return 0;
}

std::uint64_t cpu_thread_count() {
  // sysconf returns -1 when it cannot tell, which becomes 1 here.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

SystemInfo system_info(const ModelManager& manager) {
  SystemInfo info;
  info.memory_bytes = total_memory_bytes();
  auto space = models_free_space(manager);
  // On failure the field is left empty, and the other figures are still reported.
  if (space) info.free_disk_bytes = *space;
  info.cpu_threads = cpu_thread_count();
  return info;
}

std::string list_models_json() {
  std::string out = "[";
  // The three helpers append to the same `out`, so they write into whichever object is open at the
  // time, and the order of the calls is the order of the keys.
  auto text = [&](std::string_view key, std::string_view value) {
    append_key(out, key);
    json_text::append_quoted(out, value);
  };
  auto number = [&](std::string_view key, std::uint64_t value) {
    append_key(out, key);
    json_text::append_u64(out, value);
  };
  auto flag = [&](std::string_view key, bool value) {
    append_key(out, key);
    out += value ? "true" : "false";
  };
  for (const Pack& p : catalog()) {
    // Only the opening '[' is there before the first pack, a length of 1, so the comma starts with
    // the second. An empty catalog gives "[]".
    if (out.size() > 1) out += ',';
    out += '{';
    text("id", p.id);
    text("kind", pack_kind_name(p.kind));
    text("name", p.name);
    text("author", p.author);
    text("released", p.released);
    text("licence", p.licence);
    flag("restricted", p.restricted);
    text("pageUrl", p.page_url);
    text("parameters", p.parameters);
    text("precision", p.precision);
    append_key(out, "languages");
    out += '[';
    for (std::size_t i = 0; i < p.languages.size(); ++i) {
      // append_key places commas between object keys only, so array elements are separated by
      // index.
      if (i) out += ',';
      json_text::append_quoted(out, p.languages[i]);
    }
    out += ']';
    number("recommendedMemory", p.recommended_memory);
    append_key(out, "voice");
    // The nested object needs no comma state of its own: its '{' suppresses the first comma, and
    // its '}' makes the next outer key add one. A pack without this part still carries the key, as
    // null.
    if (p.voice) {
      out += '{';
      text("family", p.voice->family);
      text("file", p.voice->file);
      out += '}';
    } else {
      out += "null";
    }
    append_key(out, "music");
    if (p.music) {
      out += '{';
      text("lm", p.music->lm);
      text("dit", p.music->dit);
      number("steps", p.music->steps);
      flag("guidance", p.music->guidance);
      number("graphicsMemory", p.music->graphics_memory);
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  return out + "]";
}

}  // namespace larkostra

namespace larkostra::bridge {

namespace {
// Success carries no data, so the caller sees null; a failure rejects with the error's name, which
// is what the interface can tell failures apart by.
Reply answer(const Result<Unit, PackError>& done) {
  if (!done) return Reply::reject(std::string(error_name(done.error())));
  return Reply::null();
}
}  // namespace

void register_models_commands(CommandTable& t) {
  t.add_task("system_info", [](Call c) -> asio::awaitable<Reply> {
    // The job below captures this handle by value, so it does not refer back to the coroutine's
    // local while running on another thread.
    auto m = c.state<ModelManager>("manager");
    // statvfs can stall on a slow or vanished volume: keep it off the task threads.
    auto job = [m] { return system_info_json(system_info(*m)); };
    co_return Reply::json(co_await runtime::run_blocking(job));
  });
  t.add_task("list_packs", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    co_return Reply::json(co_await list_packs(*m));
  });
  t.add_task("download_pack", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto id = c.arg<std::string>("id");
    auto done = co_await download_pack(*m, c.app().runtime(), id);
    co_return answer(done);
  });
  t.add_task("pause_pack", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto id = c.arg<std::string>("id");
    auto done = co_await pause_pack(*m, id);
    co_return answer(done);
  });
  t.add_task("remove_pack", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto voice = c.state<voice::VoiceEngine>("voice");
    auto music = c.state<music::MusicEngine>("music");
    auto id = c.arg<std::string>("id");
    auto done = co_await remove_pack(*m, *voice, *music, id);
    co_return answer(done);
  });
  t.add_task("models_location", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    // stat can hang on a vanished mount: keep it off the task threads too.
    auto job = [m] { return models_location_json(location_status(*m, std::nullopt)); };
    co_return Reply::json(co_await runtime::run_blocking(job));
  });
  t.add_task("change_models_location", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto voice = c.state<voice::VoiceEngine>("voice");
    auto music = c.state<music::MusicEngine>("music");
    shell::FolderDialog dialog{"", {}};
    // The dialog is awaited before anything is changed, and its result is handed on unexamined, so
    // a dialog closed without a choice is left to change_models_location.
    auto chosen = co_await shell::ask_folder(c.app().shell(), std::move(dialog));
    auto done = co_await change_models_location(*m, *voice, *music, chosen);
    co_return answer(done);
  });
  t.add_task("restore_models_location", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto voice = c.state<voice::VoiceEngine>("voice");
    auto music = c.state<music::MusicEngine>("music");
    auto done = co_await restore_models_location(*m, *voice, *music);
    co_return answer(done);
  });
}

}  // namespace larkostra::bridge
