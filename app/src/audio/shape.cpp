/*
 * Lengthens or cuts a clip to a sample count, and fades a buffer at both ends. Both functions work
 * on interleaved stereo, with lengths in samples and fades in frames.
 */
#include "audio/shape.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larkostra::audio {

std::vector<float> extend_clip(const float* samples, size_t n, uint32_t rate, uint64_t target) {
  n &= ~size_t(1);
  if (n == 0) return {};
  std::vector<float> out(samples, samples + n);
  if (out.size() >= target) {
    out.resize(target);
    return out;
  }
  // n / 8 frames is a quarter of the samples, so each pass adds at least three quarters of the
  // clip and the loop ends. A 30 s clip at 48 kHz overlaps by 1 s and grows by 29 s a pass.
  const size_t x = std::min<size_t>(rate, n / 8);  // frames
  std::vector<float> fade_out(x), fade_in(x);
  for (size_t i = 0; i < x; ++i) {
    // The squares of the two gains sum to 1, which holds the power level through the crossfade.
    double a = double(i) * (std::numbers::pi / 2) / double(x);
    fade_out[i] = float(std::cos(a));
    fade_in[i] = float(std::sin(a));
  }
  // The extra n leaves room for the last pass to overshoot before the final cut.
  out.reserve(target + n);
  while (out.size() < target) {
    float* tail = out.data() + out.size() - 2 * x;
    for (size_t i = 0; i < x; ++i) {
      tail[2 * i] = fade_out[i] * tail[2 * i] + fade_in[i] * samples[2 * i];
      tail[2 * i + 1] = fade_out[i] * tail[2 * i + 1] + fade_in[i] * samples[2 * i + 1];
    }
    out.insert(out.end(), samples + 2 * x, samples + n);
  }
  out.resize(target);
  return out;
}

void apply_ramps(float* samples, size_t n, uint64_t fade_in, uint64_t fade_out) {
  const size_t frames = n / 2;
  // At least 1 avoids dividing by zero; even with zero-length fades, the first and last frames
  // become silent.
  const float in = float(std::max<uint64_t>(fade_in, 1));
  const float out = float(std::max<uint64_t>(fade_out, 1));
  const float quarter = std::numbers::pi_v<float> / 2;
  for (size_t k = 0; k < frames; ++k) {
    float up = std::min(float(k) / in, 1.0f);
    float down = std::sin(std::min(float(frames - 1 - k) / out, 1.0f) * quarter);
    float m = up * down;
    samples[2 * k] *= m;
    samples[2 * k + 1] *= m;
  }
}

}  // namespace larkostra::audio
