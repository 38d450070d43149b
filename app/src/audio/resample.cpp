/*
 * Converts interleaved stereo to 48 kHz by computing each output frame as a weighted sum of nearby
 * input frames. The weights for every possible fractional position are worked out once into a
 * bank, and the output loop then only picks a row and multiplies.
 */
#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace larkostra::audio {

std::vector<float> resample(std::vector<float> samples, uint32_t rate) {
  // Rate 0 is returned too: it would make down 0, and out_frames divides by down.
  if (rate == kMixRate || rate == 0) return samples;
  const uint64_t g = std::gcd(uint64_t(rate), uint64_t(kMixRate));
  const uint64_t up = kMixRate / g;
  const uint64_t down = rate / g;
  // Going down in rate lowers the cutoff and widens the kernel to match. 44,100 gives up 160, down
  // 147, ratio 1 and 48 taps; 96,000 gives up 1, down 2, ratio 0.5 and 96 taps.
  const double ratio = std::min(double(up) / double(down), 1.0);
  const double fc = 0.95 * ratio;
  const int64_t t = int64_t(std::ceil(24.0 / ratio));
  const size_t taps = size_t(2 * t);

  std::vector<float> bank(size_t(up) * taps);
  std::vector<double> phase(taps);
  for (uint64_t p = 0; p < up; ++p) {
    double sum = 0;
    for (size_t j = 0; j < taps; ++j) {
      double x = double(int64_t(j) - (t - 1)) - double(p) / double(up);
      double arg = std::numbers::pi * fc * x;
      double sinc = std::fabs(arg) < 1e-9 ? 1.0 : std::sin(arg) / arg;
      double r = x / double(t);
      double window = std::fabs(r) < 1.0 ? 0.42 + 0.5 * std::cos(std::numbers::pi * r) +
                                               0.08 * std::cos(2 * std::numbers::pi * r)
                                         : 0.0;
      phase[j] = sinc * window;
      sum += phase[j];
    }
    // Each row is scaled to sum to 1, so a constant signal keeps its level at every phase.
    for (size_t j = 0; j < taps; ++j) bank[p * taps + j] = float(phase[j] / sum);
  }

  const uint64_t frames = samples.size() / 2;
  const uint64_t out_frames = up * frames / down;
  std::vector<float> out;
  out.reserve(2 * out_frames);
  for (uint64_t k = 0; k < out_frames; ++k) {
    // Output frame k lies at input position down * k / up, kept in integers so no rounding error
    // builds up. At 44.1 kHz, k = 2 gives pos 294, base 1 and row 134.
    const uint64_t pos = down * k;
    const uint64_t base = pos / up;
    const float* tap = bank.data() + (pos - base * up) * taps;
    // Input frame i = base + 1 + j - t; only those inside the input count.
    const int64_t first = int64_t(base) + 1 - t;
    // Taps outside the input are skipped and count as silence. With t = 24 and base 0, first is
    // -23, so the sum starts at tap 23.
    size_t j0 = first < 0 ? size_t(-first) : 0;
    size_t j1 = taps;
    if (first + int64_t(taps) > int64_t(frames)) j1 = size_t(int64_t(frames) - first);
    float left = 0, right = 0;
    for (size_t j = j0; j < j1; ++j) {
      const float* s = samples.data() + 2 * size_t(first + int64_t(j));
      left += tap[j] * s[0];
      right += tap[j] * s[1];
    }
    out.push_back(left);
    out.push_back(right);
  }
  return out;
}

}  // namespace larkostra::audio
