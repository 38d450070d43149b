// Rational-ratio polyphase resampling of interleaved stereo to 48 kHz with a
// Blackman-windowed sinc kernel.
#pragma once

#include <cstdint>
#include <vector>

namespace larkostra::audio {

inline constexpr uint32_t kMixRate = 48000;

// 48 kHz input comes back as it is; otherwise an odd trailing sample is dropped.
std::vector<float> resample(std::vector<float> samples, uint32_t rate);

}  // namespace larkostra::audio
