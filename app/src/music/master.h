// Loudness mastering (integrated loudness after ITU-R BS.1770, a look-ahead peak
// limiter, -14 LUFS) and the finishing of the music engine's raw output into a
// WAV take. Buffers are interleaved stereo floats; n counts samples of both
// channels. Everything here blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "music/engine.h"

namespace larkostra::music {

inline constexpr double kLoudnessTarget = -14.0;
inline constexpr float kSampleCeiling = 0.891f;

// One biquad in transposed direct form II, in double precision.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double s1 = 0, s2 = 0;
  double step(double x) {
    double y = b0 * x + s1;
    s1 = s2 + b1 * x - a1 * y;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// The K-weighting pair of one channel: shelf first, then the high-pass.
struct KWeighting {
  Biquad shelf;
  Biquad highpass;
  double step(double x) { return highpass.step(shelf.step(x)); }
};

KWeighting k_weighting_filters(uint32_t rate);

// LUFS; nothing when no block passes the gates (too short, too quiet, rate 0).
std::optional<double> integrated_loudness(const float* samples, size_t n, uint32_t rate);

// One gain per frame that keeps every sample times its gain within the ceiling.
std::vector<float> limit_gain(const float* samples, size_t n, uint32_t rate, float gain);

// Masters the buffer in place to -14 LUFS within +-0.891; a buffer whose
// loudness cannot be measured is left untouched.
void master_chain(float* samples, size_t n, uint32_t rate);

// The sub-range [begin, end) between the first and the last loud chunk.
struct GateRange {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};
GateRange peak_gate(const float* samples, size_t n, uint32_t rate);

// The answer of finishing one compose attempt.
struct Finished {
  uint64_t durationMs = 0;
  std::vector<float> peaks;
};
struct Again {};
using FinishResult = std::variant<Finished, Again, MusicError>;

// Reads the raw result (whole frames only), judges it, trims, loops or cuts,
// fades, masters and writes the 48 kHz stereo WAV. The raw file is left alone.
FinishResult post_process_music(const std::string& raw_path, const std::string& wav_path,
                                uint32_t rate, uint32_t seconds, bool song, bool last_attempt);

}  // namespace larkostra::music
