// The clone store: voices.json with its part, lock and damaged companions and
// one "<id>.wav" per clone in the voices folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "clones/sample.h"
#include "storage/files.h"

namespace larkostra::clones {

// The managed state: where the store lives.
struct Clones {
  std::string folder;
};

struct ClonedVoice {
  std::string id;
  std::string name;
  std::string consent;  // "own" or "permission"
  uint64_t createdMs = 0;
  uint64_t durationMs = 0;
  std::vector<float> peaks;
};

CloneError clone_io_error_kind(const std::error_code& ec);

std::string clones_json_path(const std::string& folder);
std::string clones_part_path(const std::string& folder);
std::string clones_lock_path(const std::string& folder);
std::string clones_damaged_path(const std::string& folder);
std::string clone_audio_path(const std::string& folder, const std::string& id);

CloneResult<storage::FileLock> lock_clones(const std::string& folder);
CloneResult<std::vector<ClonedVoice>> load_clones(const std::string& folder);
CloneResult<Unit> save_clones(const std::string& folder, const std::vector<ClonedVoice>& list);
CloneResult<std::vector<ClonedVoice>> load_clones_locked(const std::string& folder);
CloneResult<std::pair<ClonedVoice, std::string>> find_clone(const std::string& folder,
                                                            const std::string& id);

std::optional<std::vector<ClonedVoice>> clones_from_json(const std::string& text);
// The list and a record as the page gets them.
std::string clones_to_json(const std::vector<ClonedVoice>& list);
std::string clone_json(const ClonedVoice& c);
// The text of "voices.json"; none when a string is not valid UTF-8.
std::optional<std::string> clones_file_text(const std::vector<ClonedVoice>& list);

// Words joined by single spaces, cut to 40 characters; empty means no name.
std::string clean_clone_name(const std::string& text);

// The jobs behind the clone commands. `consent` is none when absent or null.
CloneResult<ClonedVoice> create_clone(const Clones& clones, PendingSample& pending,
                                      const std::string& name,
                                      const std::optional<std::string>& consent);
CloneResult<std::vector<ClonedVoice>> list_clones(const Clones& clones);
CloneResult<std::string> read_clone(const Clones& clones, const std::string& id);
CloneResult<Unit> rename_clone(const Clones& clones, const std::string& id,
                               const std::string& name);
CloneResult<Unit> delete_clone(const Clones& clones, const std::string& id);

}  // namespace larkostra::clones
