// Rendering a mix: a voice recording laid over a music recording from the
// library, the music levelled against the voice, ducked under speech, looped
// when short, faded, and mastered. Everything here blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "library/store.h"
#include "util/code_names.h"
#include "util/result.h"

namespace larkostra::mix {

enum class MixError : uint8_t { missing = 0, audio = 1, diskFull = 2, output = 3, request = 4 };
inline constexpr auto kMixErrors =
    code_names(MixError::output, "missing", "audio", "diskFull", "output", "request");
constexpr std::string_view error_name(MixError e) {
  return kMixErrors.name(e);
}
MixError mix_io_error_kind(const std::error_code& ec);
MixError mix_library_error(library::LibraryError e);

// The resolved file and the title of the entry, which must be of `kind`.
library::LibResult<std::pair<std::string, std::string>> find_entry_of_kind(
    const library::Library& lib, uint64_t id, library::RecordingKind kind);
library::LibResult<bool> entry_cloned_flag(const library::Library& lib, uint64_t id);

struct Rendered {
  std::string voice_title;
  std::vector<float> peaks;
  uint64_t durationMs = 0;
  bool cloned = false;
};

// Writes the mix to `take_path` (48 kHz stereo). The levels are checked by the caller.
Result<Rendered, MixError> render_mix_job(const library::Library& lib, uint64_t voice_id,
                                          uint64_t music_id, float volume, float intro, float outro,
                                          const std::string& take_path);

// The mixing itself, on buffers already at 48 kHz; nothing when either
// loudness cannot be measured.
std::optional<std::vector<float>> mix_buffers(const std::vector<float>& voice,
                                              std::vector<float> music, float volume, float intro,
                                              float outro);

}  // namespace larkostra::mix
