#include "library/commands.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "util/json_read.h"

namespace larkostra::library {

namespace {

std::vector<std::string> components(const std::string &p) {
    std::vector<std::string> out;
    if (!p.empty() && p[0] == '/') out.push_back("/");
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t next = p.find('/', pos);
        if (next == std::string::npos) next = p.size();
        std::string c = p.substr(pos, next - pos);
        // A leading "." is kept, as in "./a"; later ones say nothing.
        if (!c.empty() && (c != "." || (out.empty() && pos == 0))) out.push_back(c);
        pos = next + 1;
    }
    return out;
}

Entry *find_id(Index &index, uint64_t id) {
    for (Entry &e : index.entries)
        if (e.id == id) return &e;
    return nullptr;
}

std::optional<std::string> canonical(const std::string &p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

bool same_path_components(const std::string &a, const std::string &b) {
    return components(a) == components(b);
}

LibResult<std::string> read_recording_job(const Library &lib, uint64_t id) {
    auto found = find_entry(lib, id);
    if (!found) return err(found.error());
    std::string bytes;
    if (auto ec = storage::read_file(found->first, bytes)) return err(library_error_kind(ec));
    return bytes;
}

LibResult<Unit> rename_recording_job(const Library &lib, uint64_t id, const std::string &title) {
    auto t = title_from_text(title);
    if (!t) return err(LibraryError::storage);
    auto lock = lock_library(lib.data_dir);
    if (!lock) return err(lock.error());
    auto index = load_index(lib.data_dir);
    if (!index) return err(index.error());
    Entry *e = find_id(index.value(), id);
    if (!e) return err(LibraryError::missing);
    e->title = *t;
    return save_index(lib.data_dir, index.value());
}

LibResult<Unit> delete_recording_job(const Library &lib, uint64_t id) {
    auto lock = lock_library(lib.data_dir);
    if (!lock) return err(lock.error());
    auto index = load_index(lib.data_dir);
    if (!index) return err(index.error());
    Entry *e = find_id(index.value(), id);
    if (!e) return err(LibraryError::missing);
    // By design only a file that matches the recording's fingerprint is
    // deleted: whatever else now sits at the recorded path is not ours.
    if (auto file = resolve_entry_file(lib, *e)) {
        if (auto ec = storage::remove_file(*file)) return err(library_error_kind(ec));
    }
    auto &entries = index->entries;
    std::erase_if(entries, [id](const Entry &x) { return x.id == id; });
    return save_index(lib.data_dir, index.value());
}

LibResult<Unit> relink_job(const Library &lib, uint64_t id, const std::string &chosen) {
    auto lock = lock_library(lib.data_dir);
    if (!lock) return err(lock.error());
    auto index = load_index(lib.data_dir);
    if (!index) return err(index.error());
    Entry *e = find_id(index.value(), id);
    if (!e) return err(LibraryError::missing);
    if (!file_matches_fingerprint(e->fingerprint, chosen)) return err(LibraryError::mismatch);
    e->path = chosen;
    std::string folder = storage::parent_dir(chosen);
    for (Entry &other : index->entries) {
        if (resolve_entry_file(lib, other)) continue;
        std::string name = storage::file_name(other.path);
        if (name.empty()) continue;
        std::string candidate = storage::join(folder, name);
        if (file_matches_fingerprint(other.fingerprint, candidate)) other.path = candidate;
    }
    return save_index(lib.data_dir, index.value());
}

LibResult<Unit> set_save_folder(const Library &lib, const std::optional<std::string> &folder) {
    auto lock = lock_library(lib.data_dir);
    if (!lock) return err(lock.error());
    const std::string json = saved_folder_path(lib.data_dir);
    if (folder && !same_path_components(*folder, lib.default_save_dir)) {
        if (auto ec = storage::create_dirs(*folder)) return err(library_error_kind(ec));
        std::string probe = storage::join(*folder, ".larkostra-probe");
        if (auto ec = storage::write_file(probe, "")) return err(library_error_kind(ec));
        (void)storage::remove_file(probe);
        std::string text = "{\"path\":";
        if (!json_read::append_string(text, *folder)) return err(LibraryError::storage);
        text += "}";
        std::string part = storage::join(lib.data_dir, "save-folder.part");
        if (auto ec = storage::write_file(part, text)) return err(library_error_kind(ec));
        if (auto ec = storage::rename_file(part, json)) return err(library_error_kind(ec));
        return Unit{};
    }
    if (auto ec = storage::remove_file(json); ec && ec != std::errc::no_such_file_or_directory)
        return err(library_error_kind(ec));
    return Unit{};
}

std::string export_target_path(const std::string &chosen) {
    std::string name = storage::file_name(chosen);
    size_t dot = name.rfind('.');
    bool has_extension = !name.empty() && dot != std::string::npos && dot != 0;
    if (has_extension) return chosen;
    std::string trimmed = chosen;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed + ".wav";
}

LibResult<Unit> export_copy_job(const std::string &source, const std::string &target) {
    auto a = canonical(source), b = canonical(target);
    if (a && b && *a == *b) return Unit{};
    if (auto ec = storage::copy_file(source, target)) return err(library_error_kind(ec));
    return Unit{};
}

}  // namespace larkostra::library
