// Shaping of interleaved stereo buffers shared by music finishing and mixing:
// looping a clip with equal-power crossfades, and fades at both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkostra::audio {

// Exactly `target` samples: the clip cut, or repeated with crossfades of up to a
// second (at most a quarter of the clip). An empty clip gives an empty buffer.
std::vector<float> extend_clip(const float* samples, size_t n, uint32_t rate, uint64_t target);

// A linear fade-in over `fade_in` frames and a quarter-sine fade-out over
// `fade_out` frames that reaches zero at the last frame; in place.
void apply_ramps(float* samples, size_t n, uint64_t fade_in, uint64_t fade_out);

}  // namespace larkostra::audio
