// The mix job: the body of `create_mix` and of the assistant's mix tool.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include "json/record.h"

#include "mix/render.h"
#include "takes.h"

namespace larkostra {
class App;
}

namespace larkostra::mix {

struct MixRequest {
  uint64_t voice = 0;
  uint64_t music = 0;
  float volume = 0;
  float intro = 0;
  float outro = 0;
};
record_read::ReadResult read_value(const nlohmann::json& v, MixRequest& out);

// The music's volume under the voice, and the seconds of music before the
// voice starts (intro) and after it ends (outro).
inline constexpr float kMinVolume = 0;
inline constexpr float kMaxVolume = 1;
inline constexpr float kMinIntro = 0;
inline constexpr float kMaxIntro = 10;
inline constexpr float kMinOutro = 1;
inline constexpr float kMaxOutro = 10;

// Every level within its bounds (NaN fails).
bool mix_levels_valid(const MixRequest& r);

using MixResult = Result<takes::GenerationResult, MixError>;

// Renders on the blocking pool and stores the mix in the library (announced to
// the page through the application's shell).
asio::awaitable<MixResult> mix_job(App& app, const library::Library& lib, takes::Takes& takes,
                                   MixRequest request);

}  // namespace larkostra::mix
