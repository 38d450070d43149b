#include "takes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "events.h"
#include "util/pool_job.h"
#include "storage/files.h"
#include "json/fields.h"

namespace larkostra::takes {

std::string take_file_name(const std::string& folder, uint64_t n) {
  return storage::join(folder, std::to_string(::getpid()) + "-" + std::to_string(n) + ".wav");
}

void remove_take_file(const std::string& folder, uint64_t n) {
  ::unlink(take_file_name(folder, n).c_str());
}

namespace {
bool take_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext == "wav" || ext == "raw";
}
}  // namespace

void remove_stale_takes(const std::filesystem::path& folder,
                        std::chrono::system_clock::time_point now) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  constexpr __int128 day_ns = __int128(86400) * 1000000000;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!take_extension(name)) continue;
    auto path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    __int128 mtime_ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    __int128 age = __int128(now_ns) - mtime_ns;
    if (age < 0) continue;  // modified in the future
    if (age > day_ns) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

std::optional<std::string> read_take_job(Takes& t, uint64_t id) {
  {
    std::lock_guard<std::mutex> g(t.preview_mutex);
    if (!t.preview || *t.preview != id) return std::nullopt;
  }
  auto bytes = storage::read_file(take_file_name(t.folder, id));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string generation_result_json(const GenerationResult& r) {
  std::string out = "{\"id\":" + std::to_string(r.id) +
                    ",\"durationMs\":" + std::to_string(r.durationMs) + ",\"peaks\":";
  json_read::append_peaks(out, r.peaks);
  out += "}";
  return out;
}

asio::awaitable<Result<GenerationResult, library::LibraryError>> add_take_to_library(App& app,
                                                                                     HandOver h) {
  using library::LibraryError;
  auto state = app.state<library::Library>();
  if (!state) co_return err(LibraryError::storage);
  library::Library lib = *state;
  auto stored = co_await pool_job(
      [&] {
        return library::store_take(h.take_path, h.title_text, h.kind, h.cloned, h.durationMs,
                                   h.peaks, lib);
      },
      LibraryError::storage);
  if (!stored) co_return err(stored.error());
  emit_library_changed(app.shell());
  co_return GenerationResult{stored->id, h.durationMs, std::move(h.peaks)};
}

}  // namespace larkostra::takes
