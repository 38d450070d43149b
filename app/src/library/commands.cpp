/*
 * Carries out the page's requests on stored recordings, their save folder and takes. Blocking jobs
 * do the file work and return a result; the coroutines further down read the arguments, show any
 * dialog, run the job through store_job or pool_job and turn its result into a Reply. Renaming,
 * deleting and relinking share one locked load, edit and save of the index, while the save-folder
 * setting is changed under the same library lock. Dialogs are awaited between jobs, so a job must
 * find its entry again by id.
 */
#include "library/commands.h"

#include <sys/stat.h>

#include <vector>

#include "bridge/areas.h"
#include "bridge/reply.h"
#include "json/read.h"
#include "json/write.h"
#include "shell/shell.h"
#include "storage/files.h"
#include "takes.h"
#include "util/pool_job.h"

namespace larkostra::library {

namespace {

// The pointer leads into index.entries, so it holds only until that vector grows or is erased
// from.
Entry* find_id(Index& index, uint64_t id) {
  for (Entry& e : index.entries)
    if (e.id == id) return &e;
  return nullptr;
}

// Lock; load; the first entry with `id` ("missing" when there is none);
// `change` edits the index or fails, and only then is the index saved. The
// lock is held from before the load to after the save.
template <class F>
LibResult<Unit> change_entry(const Library& lib, uint64_t id, F change) {
  auto lock = lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  auto index = load_index(lib.data_dir);
  if (!index) return err(index.error());
  Entry* e = find_id(index.value(), id);
  if (!e) return err(LibraryError::missing);
  // A failed change leaves before the save, so whatever it did to the loaded index is dropped and
  // the stored one stays as it was.
  if (auto changed = change(index.value(), *e); !changed) return changed;
  return save_index(lib.data_dir, index.value());
}

}  // namespace

LibResult<std::string> read_recording_job(const Library& lib, uint64_t id) {
  auto found = find_entry(lib, id);
  if (!found) return err(found.error());
  auto bytes = storage::read_file(found->first);
  if (!bytes) return err(library_error_kind(bytes.error()));
  return std::move(*bytes);
}

LibResult<Unit> rename_recording_job(const Library& lib, uint64_t id, const std::string& title) {
  auto t = title_from_text(title);
  // A refused title is turned away before the lock is taken or the index loaded.
  if (!t) return err(LibraryError::storage);
  return change_entry(lib, id, [&](Index&, Entry& e) -> LibResult<Unit> {
    e.title = *t;
    return ok();
  });
}

LibResult<Unit> delete_recording_job(const Library& lib, uint64_t id) {
  return change_entry(lib, id, [&](Index& index, Entry& e) -> LibResult<Unit> {
    // By design only a file that matches the recording's fingerprint is
    // deleted: whatever else now sits at the recorded path is not ours.
    if (auto file = resolve_entry_file(lib, e)) {
      // The file goes before the entry. If removing it fails, the job ends here and the recording
      // stays listed, so the deletion can be tried again. With no matching file, only the entry is
      // dropped.
      if (auto removed = storage::remove_file(*file); !removed)
        return err(library_error_kind(removed.error()));
    }
    // Compares with the captured id, not e.id: e refers into the vector whose elements erase_if
    // moves, and must not be used after this. Every entry with the id goes, not just the first one
    // found.
    std::erase_if(index.entries, [id](const Entry& x) { return x.id == id; });
    return ok();
  });
}

LibResult<Unit> relink_job(const Library& lib, uint64_t id, const std::string& chosen) {
  return change_entry(lib, id, [&](Index& index, Entry& e) -> LibResult<Unit> {
    // Checked before any edit, so choosing the wrong file leaves every path unchanged.
    if (!file_matches_fingerprint(e.fingerprint, chosen)) return err(LibraryError::mismatch);
    e.path = chosen;
    std::string folder = storage::parent_dir(chosen);
    // Recordings often move together, so other entries whose file cannot be found are looked for
    // beside the chosen one. With "/new/a.wav" chosen, a lost entry whose file name is "b.wav" is
    // tried at "/new/b.wav". An entry not found there keeps its old path and does not fail the
    // job.
    for (Entry& other : index.entries) {
      if (resolve_entry_file(lib, other)) continue;
      std::string name = entry_file_name(other);
      if (name.empty()) continue;
      std::string candidate = storage::join(folder, name);
      // The name alone is not enough: a different recording may bear the same one.
      if (file_matches_fingerprint(other.fingerprint, candidate)) other.path = candidate;
    }
    return ok();
  });
}

LibResult<Unit> set_save_folder(const Library& lib, const std::optional<std::string>& folder) {
  // Held to the end, so the folder check and the change of the setting are not interleaved with
  // another holder's work.
  auto lock = lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  const std::string json = saved_folder_path(lib.data_dir);
  // Picking the default folder counts as having no choice: it falls through to the removal below
  // instead of storing the default's path.
  if (folder && !storage::same_path(*folder, lib.default_save_dir)) {
    // Checked before anything is made there: the application would delete
    // what is saved in such a folder (old takes, a removed pack).
    if (inside_deleting_folder(lib.data_dir, *folder)) return err(LibraryError::storage);
    if (auto made = storage::create_dirs(*folder); !made)
      return err(library_error_kind(made.error()));
    // Writing an empty file shows that the folder accepts new files before the setting points to
    // it. A failure here leaves the old setting in force.
    std::string probe = storage::join(*folder, ".larkostra-probe");
    if (auto written = storage::write_file(probe, ""); !written)
      return err(library_error_kind(written.error()));
    (void)storage::remove_file(probe);
    std::string text = "{\"path\":";
    // A path can hold bytes that are not UTF-8, which JSON cannot store unchanged; such a folder
    // is refused.
    if (!json_text::append_string(text, *folder)) return err(LibraryError::storage);
    text += "}";
    if (auto replaced =
            storage::replace_file(json, storage::join(lib.data_dir, "save-folder.part"), text);
        !replaced)
      return err(library_error_kind(replaced.error()));
    return ok();
  }
  // A setting file that is already absent means the default is in force, so that error counts as
  // success.
  if (auto removed = storage::remove_file(json);
      !removed && removed.error() != std::errc::no_such_file_or_directory)
    return err(library_error_kind(removed.error()));
  return ok();
}

std::string export_target_path(const std::string& chosen) {
  std::string name = storage::file_name(chosen);
  size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension: ".take" becomes ".take.wav", while
  // "take.mp3" stays as chosen.
  bool has_extension = !name.empty() && dot != std::string::npos && dot != 0;
  if (has_extension) return chosen;
  std::string trimmed = chosen;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The slashes are trimmed first so that the suffix joins the last name instead of forming a file
  // called ".wav" inside it.
  return trimmed + ".wav";
}

LibResult<Unit> export_copy_job(const std::string& source, const std::string& target) {
  // Another name for the recording's own file (a hard link, a bind mount,
  // another spelling) is the same device and inode: there is nothing to copy,
  // and copying would empty the recording.
  struct stat src {
  }, dst{};
  // A target that does not exist yet fails the second stat, and the copy goes ahead.
  if (::stat(source.c_str(), &src) == 0 && ::stat(target.c_str(), &dst) == 0 &&
      src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
    return ok();
  // The copy is built beside the target and renamed over it only when whole,
  // so a file the user chose to replace survives a failed copy.
  auto created = storage::create_temp_beside(target);
  if (!created) return err(library_error_kind(created.error()));
  const std::string& temp = *created;
  auto copied = storage::copy_file(source, temp);
  // The rename puts a new inode in the target's place, so the replaced file's permission bits are
  // carried over first: a target with mode 0640 stays 0640. A new target keeps the mode the
  // temporary file has.
  if (copied && ::stat(target.c_str(), &dst) == 0 && S_ISREG(dst.st_mode))
    copied = storage::set_mode(temp, dst.st_mode & 07777);
  // Synced before the rename, so that after a crash the target's name does not lead to data that
  // never reached the disk.
  if (copied) copied = storage::sync_file(temp);
  if (copied) copied = storage::rename_file(temp, target);
  // Each step runs only if the one before succeeded, so this holds the first error, and the target
  // has not been replaced.
  if (!copied) {
    (void)storage::remove_file(temp);
    return err(library_error_kind(copied.error()));
  }
  (void)storage::sync_dir(storage::parent_dir(target));
  // The target is already in place, so a failed folder sync is not reported as a failed export.
  return ok();
}

}  // namespace larkostra::library

// The commands the page calls.
namespace larkostra::bridge {

namespace {

using library::Library;
using library::LibraryError;
using library::LibResult;

const shell::FileFilter kWavFilter{"WAV", {"wav"}};

asio::awaitable<Reply> list_recordings(Call c) {
  Library lib = *c.state<Library>("library");
  // The lambda borrows locals by reference; they live in the coroutine's frame, which lasts across
  // the co_await. The jobs below rely on this too.
  auto r = co_await store_job([&] { return library::list_entries_job(lib); });
  co_return answer(r, [](const auto& list) { return Reply::json(library::summaries_json(list)); });
}

asio::awaitable<Reply> read_recording(Call c) {
  Library lib = *c.state<Library>("library");
  auto id = c.arg<std::uint64_t>("id");
  auto r = co_await store_job([&] { return library::read_recording_job(lib, id); });
  co_return answer(r, [](const std::string& bytes) { return Reply::raw(bytes); });
}

asio::awaitable<Reply> rename_recording(Call c) {
  Library lib = *c.state<Library>("library");
  auto id = c.arg<std::uint64_t>("id");
  auto title = c.arg<std::string>("title");
  auto r = co_await store_job([&] { return library::rename_recording_job(lib, id, title); });
  co_return answer(r, null_reply);
}

asio::awaitable<Reply> delete_recording(Call c) {
  Library lib = *c.state<Library>("library");
  auto id = c.arg<std::uint64_t>("id");
  auto r = co_await store_job([&] { return library::delete_recording_job(lib, id); });
  co_return answer(r, null_reply);
}

asio::awaitable<Reply> relink_recording(Call c) {
  Library lib = *c.state<Library>("library");
  auto id = c.arg<std::uint64_t>("id");
  shell::OpenFileDialog dialog{kWavFilter, "", {}};
  auto chosen = co_await shell::ask_open_file(c.app().shell(), std::move(dialog));
  // No choice means no job is started and the index is left alone.
  if (!chosen) co_return Reply::null();
  std::string path = chosen->string();
  // The id is looked up again under the lock, so an entry deleted while the dialog was open ends
  // as "missing".
  auto r = co_await store_job([&] { return library::relink_job(lib, id, path); });
  co_return answer(r, null_reply);
}

asio::awaitable<Reply> export_recording(Call c) {
  Library lib = *c.state<Library>("library");
  auto id = c.arg<std::uint64_t>("id");
  auto name = c.arg<std::string>("name");
  // The lock is held only while finding the recording, never during the dialog.
  auto found = co_await store_job([&] { return library::find_entry(lib, id); });
  if (!found) co_return reject(found.error());
  std::string source = found->first;
  shell::SaveFileDialog dialog{kWavFilter, name, "", {}};
  auto chosen = co_await shell::ask_save_file(c.app().shell(), std::move(dialog));
  // The page can tell a cancelled export, false, from a finished one, true.
  if (!chosen) co_return Reply::json("false");
  std::string target = library::export_target_path(chosen->string());
  auto r = co_await store_job([&] { return library::export_copy_job(source, target); });
  co_return answer(r, [](const Unit&) { return Reply::json("true"); });
}

asio::awaitable<Reply> save_folder(Call c) {
  Library lib = *c.state<Library>("library");
  auto r = co_await store_job(
      [&]() -> LibResult<library::SaveFolderStatus> { return library::current_save_folder(lib); });
  co_return answer(r, [](const library::SaveFolderStatus& s) {
    return Reply::json(library::save_folder_status_json(s));
  });
}

asio::awaitable<Reply> change_save_folder(Call c) {
  Library lib = *c.state<Library>("library");
  shell::FolderDialog dialog{"", {}};
  auto chosen = co_await shell::ask_folder(c.app().shell(), std::move(dialog));
  if (!chosen) co_return Reply::json("false");
  std::optional<std::string> folder = chosen->string();
  auto r = co_await store_job([&] { return library::set_save_folder(lib, folder); });
  co_return answer(r, [](const Unit&) { return Reply::json("true"); });
}

asio::awaitable<Reply> restore_save_folder(Call c) {
  Library lib = *c.state<Library>("library");
  // An empty folder takes the branch that removes the setting file.
  auto r = co_await store_job([&] { return library::set_save_folder(lib, std::nullopt); });
  co_return answer(r, null_reply);
}

asio::awaitable<Reply> read_take(Call c) {
  auto t = c.state<takes::Takes>("takes");
  auto id = c.arg<std::uint64_t>("id");
  // Whatever keeps the preview from being read, the page is told "output".
  constexpr std::string_view kUnreadable = "output";
  // Replaces the job's own error with the one word, so the reply carries no detail of the cause.
  auto read = [&]() -> Result<std::string, std::string_view> {
    auto bytes = takes::read_take_job(*t, id);
    if (!bytes) return err(kUnreadable);
    return std::move(*bytes);
  };
  auto bytes = co_await pool_job(read, kUnreadable);
  if (!bytes) co_return Reply::reject(std::string(bytes.error()));
  co_return Reply::raw(*bytes);
}

}  // namespace

// The page calls by these strings, so a function can be renamed freely but a string cannot.
void register_library_commands(CommandTable& t) {
  t.add_task("list_recordings", list_recordings);
  t.add_task("read_recording", read_recording);
  t.add_task("rename_recording", rename_recording);
  t.add_task("delete_recording", delete_recording);
  t.add_task("export_recording", export_recording);
  t.add_task("relink_recording", relink_recording);
  t.add_task("save_folder", save_folder);
  t.add_task("change_save_folder", change_save_folder);
  t.add_task("restore_save_folder", restore_save_folder);
  t.add_task("read_take", read_take);
}

}  // namespace larkostra::bridge
