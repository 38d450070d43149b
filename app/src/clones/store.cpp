/*
 * Keeps the clones of one folder as a JSON list plus one WAV per clone, named by its id. Each
 * change takes the lock file, loads the list, edits it in memory and saves it whole, holding the
 * lock throughout so that two changes cannot overwrite each other. Readers hold the lock only
 * while loading and then work on their own copy. Audio is written before the list names it and
 * removed before the list forgets it, so an interrupted change can leave the two out of step,
 * which the readers and delete_clone allow for.
 */
#include "clones/store.h"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "audio/wav.h"
#include "json/fields.h"
#include "json/write.h"
#include "library/store.h"
#include "storage/files.h"
#include "util/text.h"

namespace larkostra::clones {

namespace {

// Ids become file names in clone_audio_path; digits alone keep separators and dots out of the
// path.
bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool read_clone_record(yyjson_val* v, ClonedVoice& c) {
  static constexpr std::array<std::string_view, 6> keys = {"id",        "name",       "consent",
                                                           "createdMs", "durationMs", "peaks"};
  // `i` is the position in `keys`, so the cases must follow that order. Peaks are the `default`; a
  // key added later needs a case of its own or it would be read as peaks.
  bool ok = json_read::read_fields(v, keys, 0b111111, [&](size_t i, yyjson_val* x) {
    switch (i) {
      case 0:
        return json_read::get_string(x, c.id);
      case 1:
        return json_read::get_string(x, c.name);
      case 2:
        return json_read::get_string(x, c.consent);
      case 3:
        return json_read::get_u64(x, c.createdMs);
      case 4:
        return json_read::get_u64(x, c.durationMs);
      default:
        return json_read::get_f32_array(x, c.peaks);
    }
  });
  // Checked on loading too, so one record with another consent value makes the whole list
  // unreadable.
  return ok && (c.consent == "own" || c.consent == "permission");
}

// Stored text refuses strings that are not valid UTF-8 (false, `out`
// unusable); text that is only shown gets U+FFFD in their place.
bool append_clone(std::string& out, const ClonedVoice& c, bool stored) {
  auto str = [&](std::string_view v) {
    if (stored) return json_text::append_string(out, v);
    json_text::append_quoted(out, v);
    return true;
  };
  out += "{\"id\":";
  if (!str(c.id)) return false;
  out += ",\"name\":";
  if (!str(c.name)) return false;
  out += ",\"consent\":";
  if (!str(c.consent)) return false;
  out += ",\"createdMs\":";
  json_text::append_u64(out, c.createdMs);
  out += ",\"durationMs\":";
  json_text::append_u64(out, c.durationMs);
  out += ",\"peaks\":";
  json_read::append_peaks(out, c.peaks);
  out += "}";
  return true;
}

// One clone that cannot be stored fails the whole list, so no shortened list is ever written. An
// empty list gives "[]".
std::optional<std::string> list_text(const std::vector<ClonedVoice>& list, bool stored) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    if (!append_clone(out, list[i], stored)) return std::nullopt;
  }
  out.push_back(']');
  return out;
}

// The pointer leads into `list` and is good only until the list is resized or destroyed.
ClonedVoice* find_id(std::vector<ClonedVoice>& list, const std::string& id) {
  for (ClonedVoice& c : list)
    if (c.id == id) return &c;
  return nullptr;
}

CloneError from_io(const std::error_code& ec) {
  return clone_io_error_kind(ec);
}

}  // namespace

CloneError clone_io_error_kind(const std::error_code& ec) {
  return storage::io_failure(ec) == storage::IoFailure::notFound ? CloneError::missing
                                                                 : CloneError::storage;
}

std::string clones_json_path(const std::string& f) {
  return storage::join(f, "voices.json");
}
std::string clones_part_path(const std::string& f) {
  return storage::join(f, "voices.part");
}
std::string clones_lock_path(const std::string& f) {
  // A file of its own, because save_clones replaces voices.json by a rename and a lock on the
  // replaced file would not cover the new one.
  return storage::join(f, "voices.lock");
}
std::string clones_damaged_path(const std::string& f) {
  return storage::join(f, "voices.damaged");
}
std::string clone_audio_path(const std::string& f, const std::string& id) {
  return storage::join(f, id + ".wav");
}

std::string clone_json(const ClonedVoice& c) {
  std::string out;
  append_clone(out, c, false);
  return out;
}

std::string clones_to_json(const std::vector<ClonedVoice>& list) {
  // Dereferenced without a check because append_clone cannot fail when `stored` is false.
  return *list_text(list, false);
}

std::optional<std::string> clones_file_text(const std::vector<ClonedVoice>& list) {
  return list_text(list, true);
}

std::optional<std::vector<ClonedVoice>> clones_from_json(const std::string& text) {
  json_read::Doc doc = json_read::parse(text);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  // Also catches text that did not parse: yyjson_is_arr is false for a null root.
  if (!yyjson_is_arr(root)) return std::nullopt;
  std::vector<ClonedVoice> out;
  yyjson_val* r;
  size_t i, max;
  yyjson_arr_foreach(root, i, max, r) {
    ClonedVoice& c = out.emplace_back();
    // One bad record rejects everything, and load_clones then sets the file aside instead of
    // dropping entries silently.
    if (!read_clone_record(r, c) || !all_digits(c.id)) return std::nullopt;
  }
  return out;
}

// The caller must keep the returned lock in a local for the whole load, edit and save.
CloneResult<storage::FileLock> lock_clones(const std::string& folder) {
  auto lock = storage::FileLock::acquire(clones_lock_path(folder));
  if (!lock) return err(from_io(lock.error()));
  return std::move(*lock);
}

// Call with the lock held, since this may rename the list file as well as read it.
CloneResult<std::vector<ClonedVoice>> load_clones(const std::string& folder) {
  // About 2 KB a clone: far more clones than anyone records.
  constexpr size_t kMaxListBytes = size_t(64) << 20;
  auto bytes = storage::read_file(clones_json_path(folder), kMaxListBytes);
  if (!bytes) {
    // No list file yet means no clones. This must come before from_io, which would report it as
    // `missing`.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<ClonedVoice>{};
    return err(from_io(bytes.error()));
  }
  auto list = clones_from_json(*bytes);
  if (list) return std::move(*list);
  // Moves an unreadable list out of the way so the next save cannot overwrite it. If that fails
  // the caller gets an error, not an empty list it might save over the old one.
  if (auto renamed = storage::rename_file(clones_json_path(folder), clones_damaged_path(folder));
      !renamed)
    return err(from_io(renamed.error()));
  return std::vector<ClonedVoice>{};
}

CloneResult<Unit> save_clones(const std::string& folder, const std::vector<ClonedVoice>& list) {
  const std::string part = clones_part_path(folder);
  // A list that could not be read back would be set aside with every clone in it.
  auto text = clones_file_text(list);
  // Decided before any file is touched, so the list on disk stays as it was.
  if (!text) return err(CloneError::storage);
  if (auto written = storage::write_file(part, *text); !written)
    return err(from_io(written.error()));
  // The contents must be on disk before the rename; otherwise a crash could leave voices.json
  // naming an incomplete file.
  if (auto synced = storage::sync_file(part); !synced) return err(from_io(synced.error()));
  if (auto renamed = storage::rename_file(part, clones_json_path(folder)); !renamed)
    return err(from_io(renamed.error()));
  // Makes the rename durable; the new list is already in place, so a
  // failure here is not a failed save.
  (void)storage::sync_dir(folder);
  return ok();
}

CloneResult<std::vector<ClonedVoice>> load_clones_locked(const std::string& folder) {
  auto lock = lock_clones(folder);
  if (!lock) return err(lock.error());
  // The list is loaded before `lock` is destroyed; the caller gets a snapshot that may go stale at
  // once.
  return load_clones(folder);
}

CloneResult<std::pair<ClonedVoice, std::string>> find_clone(const std::string& folder,
                                                            const std::string& id) {
  auto list = load_clones_locked(folder);
  if (!list) return err(list.error());
  ClonedVoice* c = find_id(list.value(), id);
  // The id has to match a listed clone before it is used in a path.
  if (!c) return err(CloneError::missing);
  std::string path = clone_audio_path(folder, id);
  struct stat st {};
  // The lock is already free here, so the audio may have just been deleted; a listed clone without
  // its file counts as `missing`.
  if (::stat(path.c_str(), &st) != 0) return err(CloneError::missing);
  return std::make_pair(*c, path);
}

std::string clean_clone_name(const std::string& t) {
  // Whitespace is collapsed first so that runs of it do not use up the 40 characters.
  return text::take_chars(text::collapse_whitespace(t), 40);
}

CloneResult<ClonedVoice> create_clone(const Clones& clones, PendingSample& pending,
                                      const std::string& name,
                                      const std::optional<std::string>& consent) {
  // Consent, sample and name are checked in this order and before locking, so a call failing
  // several of them reports the first.
  if (!consent) return err(CloneError::consent);
  auto sample = pending.get();
  if (!sample) return err(CloneError::audio);
  std::string clean = clean_clone_name(name);
  if (clean.empty()) return err(CloneError::name);
  auto lock = lock_clones(clones.folder);
  if (!lock) return err(lock.error());
  auto loaded = load_clones(clones.folder);
  if (!loaded) return err(loaded.error());
  auto& list = loaded.value();

  ClonedVoice voice;
  voice.createdMs = library::now_ms();
  // The smallest free id from the creation time on (a set: a long run of taken ids stays cheap).
  std::unordered_set<std::string> taken;
  for (const ClonedVoice& c : list) taken.insert(c.id);
  // With 1000 and 1001 taken and the clock at 1000, the id becomes 1002 while createdMs stays
  // 1000. The lock keeps another creation from choosing the same id.
  uint64_t candidate = voice.createdMs;
  while (taken.count(std::to_string(candidate))) ++candidate;
  voice.id = std::to_string(candidate);
  voice.name = clean;
  voice.consent = *consent;
  voice.durationMs = sample_duration_ms(sample->size());
  voice.peaks = audio::result_peaks(sample->data(), sample->size());
  list.push_back(voice);

  const std::string wav = clone_audio_path(clones.folder, voice.id);
  auto write_audio = [&]() -> storage::IoResult<Unit> {
    if (auto r = storage::checkpoint("write", wav); !r) return r;
    auto sink = audio::BufferedFileSink::create(wav);
    if (!sink) return err(sink.error());
    if (auto r = audio::encode_wav(*sink, sample->data(), sample->size(), kSampleRate, 1); !r)
      return r;
    if (auto r = sink->close(); !r) return r;
    // The list must not name audio that a crash could still lose.
    return storage::sync_file(wav);
  };
  auto written = write_audio();
  CloneError failure = CloneError::storage;
  bool failed = !written;
  if (!written) failure = from_io(written.error());
  if (!failed) {
    auto saved = save_clones(clones.folder, list);
    if (!saved) {
      failed = true;
      failure = saved.error();
    }
  }
  // Covers a failed audio write and a failed list save alike: the new WAV is removed, and the
  // pending sample is kept so the call can be repeated.
  if (failed) {
    (void)storage::remove_file(wav);
    return err(failure);
  }
  lock.value().release();
  pending.set(std::nullopt);
  return voice;
}

CloneResult<std::vector<ClonedVoice>> list_clones(const Clones& clones) {
  return load_clones_locked(clones.folder);
}

CloneResult<std::string> read_clone(const Clones& clones, const std::string& id) {
  auto found = find_clone(clones.folder, id);
  if (!found) return err(found.error());
  // Read without the lock; if the clone is deleted in between, from_io turns the absent file into
  // `missing`.
  auto bytes = storage::read_file(found->second);
  if (!bytes) return err(from_io(bytes.error()));
  return std::move(*bytes);
}

CloneResult<Unit> rename_clone(const Clones& clones, const std::string& id,
                               const std::string& name) {
  std::string clean = clean_clone_name(name);
  if (clean.empty()) return err(CloneError::name);
  auto lock = lock_clones(clones.folder);
  if (!lock) return err(lock.error());
  auto list = load_clones(clones.folder);
  if (!list) return err(list.error());
  ClonedVoice* c = find_id(list.value(), id);
  if (!c) return err(CloneError::missing);
  // `c` points into the loaded list, so this edits what is saved next. The audio is untouched, as
  // its file is named by id.
  c->name = clean;
  return save_clones(clones.folder, list.value());
}

CloneResult<Unit> delete_clone(const Clones& clones, const std::string& id) {
  auto lock = lock_clones(clones.folder);
  if (!lock) return err(lock.error());
  auto list = load_clones(clones.folder);
  if (!list) return err(list.error());
  auto& l = list.value();
  auto it = std::find_if(l.begin(), l.end(), [&](const ClonedVoice& c) { return c.id == id; });
  if (it == l.end()) return err(CloneError::missing);
  l.erase(it);
  // Audio that is already gone is accepted, so a delete whose save failed can be repeated. Any
  // other error returns with the list unchanged and the clone still in it.
  if (auto removed = storage::remove_file(clone_audio_path(clones.folder, id));
      !removed && removed.error() != std::errc::no_such_file_or_directory)
    return err(from_io(removed.error()));
  return save_clones(clones.folder, l);
}

}  // namespace larkostra::clones
