#include "models/manager.h"

#include "json_text.h"
#include "models/http_client.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace larkostra {

std::string_view pack_state_name(PackState s) {
  switch (s) {
    case PackState::available: return "available";
    case PackState::downloading: return "downloading";
    case PackState::paused: return "paused";
    case PackState::installed: return "installed";
  }
  return "available";
}

std::string_view pack_error_code(PackError e) {
  switch (e) {
    case PackError::unknownPack: return "unknownPack";
    case PackError::network: return "network";
    case PackError::corrupt: return "corrupt";
    case PackError::diskFull: return "diskFull";
    case PackError::storage: return "storage";
    case PackError::locationMissing: return "locationMissing";
    case PackError::paused: return "paused";
  }
  return "storage";
}

PackError pack_io_error(std::error_code ec) {
  return ec == std::errc::no_space_on_device ? PackError::diskFull : PackError::storage;
}

std::string pack_status_json(const PackStatus& s) {
  std::string out = "{\"id\":" + json_text::quoted(s.id);
  out += ",\"state\":\"" + std::string(pack_state_name(s.state)) + "\"";
  out += ",\"downloadedBytes\":" + std::to_string(s.downloaded_bytes);
  out += ",\"totalBytes\":" + std::to_string(s.total_bytes);
  out += ",\"downloadBytes\":" + std::to_string(s.download_bytes);
  out += ",\"error\":" + (s.error ? "\"" + std::string(pack_error_code(*s.error)) + "\"" : std::string("null"));
  out += "}";
  return out;
}

std::filesystem::path pack_folder(const std::filesystem::path& folder, const Pack& pack) { return folder / pack.id; }

std::filesystem::path pack_file_path(const std::filesystem::path& folder, const Pack& pack, const ModelFile& file) {
  return folder / pack.id / file.path;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".part";
  return p;
}

namespace {
std::optional<std::uint64_t> stat_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}
}  // namespace

bool pack_file_complete(const std::filesystem::path& folder, const Pack& pack, const ModelFile& file) {
  if (!file.size) return false;
  auto size = stat_size(pack_file_path(folder, pack, file));
  return size && *size == *file.size;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) { return stat_size(path).value_or(0); }

std::uint64_t file_bytes_present(const std::filesystem::path& folder, const Pack& pack, const ModelFile& file) {
  std::uint64_t size = catalog_size(file);
  if (pack_file_complete(folder, pack, file)) return size;
  return std::min(file_size_or_zero(part_path(pack_file_path(folder, pack, file))), size);
}

std::uint64_t bytes_present(const std::filesystem::path& folder, const Pack& pack) {
  std::uint64_t sum = 0;
  for (const ModelFile& f : pack.files) sum += file_bytes_present(folder, pack, f);
  return sum;
}

bool pack_complete(const std::filesystem::path& folder, const Pack& pack) {
  for (const ModelFile& f : pack.files)
    if (!pack_file_complete(folder, pack, f)) return false;
  return true;
}

std::optional<std::filesystem::path> find_linkable_copy(const std::filesystem::path& folder, const Pack& pack,
                                                        const ModelFile& file, const std::vector<Pack>& packs) {
  // Unknown digests say nothing about content: never link on them.
  if (!file.sha256) return std::nullopt;
  for (const Pack& other : packs) {
    if (other.id == pack.id) continue;
    for (const ModelFile& f : other.files)
      if (f.sha256 == file.sha256 && pack_file_complete(folder, other, f)) return pack_file_path(folder, other, f);
  }
  return std::nullopt;
}

PackStatus disk_status(const std::filesystem::path& folder, const Pack& pack, std::optional<PackError> error,
                       const std::vector<Pack>& packs) {
  PackStatus s;
  s.id = pack.id;
  s.downloaded_bytes = bytes_present(folder, pack);
  s.total_bytes = pack_total_bytes(pack);
  s.state = pack_complete(folder, pack) ? PackState::installed
            : s.downloaded_bytes > 0    ? PackState::paused
                                        : PackState::available;
  for (const ModelFile& f : pack.files) {
    if (pack_file_complete(folder, pack, f) || find_linkable_copy(folder, pack, f, packs)) continue;
    s.download_bytes += catalog_size(f) - file_bytes_present(folder, pack, f);
  }
  s.error = error;
  return s;
}

PackStatus downloading_status(const std::filesystem::path& folder, const Pack& pack) {
  PackStatus s;
  s.id = pack.id;
  s.state = PackState::downloading;
  s.downloaded_bytes = bytes_present(folder, pack);
  s.total_bytes = pack_total_bytes(pack);
  return s;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  // A folder not created yet, or on a drive that is gone, is measured on the
  // nearest ancestor that exists.
  std::filesystem::path probe = path;
  struct stat st;
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      probe = p;
      break;
    }
    if (!p.has_relative_path() || p.parent_path() == p || p.parent_path().empty()) break;
  }
  struct statvfs vfs;
  if (::statvfs(probe.c_str(), &vfs) != 0) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  return saturating_mul(vfs.f_bavail, vfs.f_frsize);
}

std::variant<std::uint64_t, PackError> models_free_space(const ModelManager& manager) {
  std::error_code ec;
  auto bytes = free_space(manager.current_folder(), ec);
  if (!bytes) return pack_io_error(ec);
  return *bytes;
}

std::variant<std::shared_ptr<ModelManager>, PackError> load_model_manager(
    const std::filesystem::path& settings_path, const std::filesystem::path& default_folder,
    ModelEventCallback on_status, ModelEventCallback on_location) {
  auto m = std::make_shared<ModelManager>(settings_path, default_folder, read_models_folder(settings_path, default_folder));
  m->http_client = build_http_client();
  if (!m->http_client) return PackError::network;
  m->on_models_status = std::move(on_status);
  m->on_models_location = std::move(on_location);
  return m;
}

void ModelManager::send_status(const PackStatus& status) const {
  if (on_models_status) on_models_status(pack_status_json(status));
}

void ModelManager::send_location(const ModelsLocation& location) const {
  if (on_models_location) on_models_location(models_location_json(location));
}

asio::awaitable<PackStatus> pack_status(ModelManager& manager, const Pack& pack) {
  auto table = co_await manager.downloads.lock();
  auto it = table->find(pack.id);
  if (it != table->end() && it->second.running()) co_return downloading_status(manager.current_folder(), pack);
  co_return disk_status(manager.current_folder(), pack, std::nullopt);
}

asio::awaitable<std::string> list_packs(ModelManager& manager) {
  std::string out = "[";
  for (const Pack& p : catalog()) {
    if (out.size() > 1) out += ',';
    out += pack_status_json(co_await pack_status(manager, p));
  }
  out += ']';
  co_return out;
}

asio::awaitable<std::optional<InstalledPack>> resolve_installed_pack(ModelManager& manager, std::string_view id,
                                                                     PackKind kind) {
  const Pack* pack = find_pack(id);
  if (!pack || pack->kind != kind) co_return std::nullopt;
  auto table = co_await manager.downloads.lock();
  std::filesystem::path folder = manager.current_folder();
  if (!pack_complete(folder, *pack)) co_return std::nullopt;
  co_return InstalledPack{pack_folder(folder, *pack), pack};
}

}  // namespace larkostra
