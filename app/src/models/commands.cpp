#include "models/commands.h"

#include "bridge/areas.h"
#include "json_store.h"
#include "runtime/blocking.h"
#include "shell/shell.h"
#include "models/manager.h"
#include "music/engine.h"
#include "voice/engine.h"

#include <nlohmann/json.hpp>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>

namespace larkostra {

using ojson = nlohmann::ordered_json;

std::string system_info_json(const SystemInfo& info) {
  ojson j;
  j["memoryBytes"] = info.memory_bytes;
  j["freeDiskBytes"] = info.free_disk_bytes ? ojson(*info.free_disk_bytes) : ojson(nullptr);
  j["cpuThreads"] = info.cpu_threads;
  return j.dump();
}

std::optional<std::uint64_t> meminfo_total_bytes(std::string_view text) {
  constexpr std::string_view key = "MemTotal:";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return saturating_mul(kib, 1024);  // the kernel's "kB" are KiB
  }
  return std::nullopt;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo si;
  if (::sysinfo(&si) == 0 && si.totalram > 0)
    return saturating_mul(si.totalram, si.mem_unit ? si.mem_unit : 1);
  if (auto text = read_file_text("/proc/meminfo", std::size_t(1) << 20))
    if (auto bytes = meminfo_total_bytes(*text)) return *bytes;
  return 0;
}

std::uint64_t cpu_thread_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

SystemInfo system_info(const ModelManager& manager) {
  SystemInfo info;
  info.memory_bytes = total_memory_bytes();
  auto space = models_free_space(manager);
  if (auto* bytes = std::get_if<std::uint64_t>(&space)) info.free_disk_bytes = *bytes;
  info.cpu_threads = cpu_thread_count();
  return info;
}

std::string list_models_json() {
  ojson list = ojson::array();
  for (const Pack& p : catalog()) {
    ojson j;
    j["id"] = p.id;
    j["kind"] = pack_kind_name(p.kind);
    j["name"] = p.name;
    j["author"] = p.author;
    j["released"] = p.released;
    j["licence"] = p.licence;
    j["restricted"] = p.restricted;
    j["pageUrl"] = p.page_url;
    j["parameters"] = p.parameters;
    j["precision"] = p.precision;
    j["languages"] = p.languages;
    j["recommendedMemory"] = p.recommended_memory;
    if (p.voice) {
      ojson v;
      v["family"] = p.voice->family;
      v["file"] = p.voice->file;
      j["voice"] = std::move(v);
    } else {
      j["voice"] = nullptr;
    }
    if (p.music) {
      ojson m;
      m["lm"] = p.music->lm;
      m["dit"] = p.music->dit;
      m["steps"] = p.music->steps;
      m["guidance"] = p.music->guidance;
      m["graphicsMemory"] = p.music->graphics_memory;
      j["music"] = std::move(m);
    } else {
      j["music"] = nullptr;
    }
    list.push_back(std::move(j));
  }
  return list.dump();
}

}  // namespace larkostra

namespace larkostra::bridge {

namespace {
Reply answer(const std::optional<PackError>& error) {
  if (error) return Reply::reject(std::string(error_name(*error)));
  return Reply::null();
}
}  // namespace

void register_models_commands(CommandTable& t) {
  t.add_task("system_info", [](Call c) -> asio::awaitable<Reply> {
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
    auto error = co_await download_pack(*m, c.app().runtime(), id);
    co_return answer(error);
  });
  t.add_task("pause_pack", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto id = c.arg<std::string>("id");
    auto error = co_await pause_pack(*m, id);
    co_return answer(error);
  });
  t.add_task("remove_pack", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto voice = c.state<voice::VoiceEngine>("voice");
    auto music = c.state<music::MusicEngine>("music");
    auto id = c.arg<std::string>("id");
    auto error = co_await remove_pack(*m, *voice, *music, id);
    co_return answer(error);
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
    auto chosen = co_await shell::ask_folder(c.app().shell(), std::move(dialog));
    auto error = co_await change_models_location(*m, *voice, *music, chosen);
    co_return answer(error);
  });
  t.add_task("restore_models_location", [](Call c) -> asio::awaitable<Reply> {
    auto m = c.state<ModelManager>("manager");
    auto voice = c.state<voice::VoiceEngine>("voice");
    auto music = c.state<music::MusicEngine>("music");
    auto error = co_await restore_models_location(*m, *voice, *music);
    co_return answer(error);
  });
}

}  // namespace larkostra::bridge
