/*
 * Turns the engine's raw 32-bit float samples into a finished stereo WAV file. post_process_music
 * leads: it reads the raw file, finds the audible range with peak_gate, asks for another attempt
 * when the take falls short, then applies fades, runs master_chain and saves. master_chain
 * measures gated loudness, derives a gain, lets limit_gain shape it per frame and repeats until
 * the loudness is near the target. Samples are interleaved left and right, so a length n counts
 * samples and a frame is two of them.
 */
#include "music/master.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>

#include "audio/shape.h"
#include "audio/wav.h"
#include "storage/files.h"

namespace larkostra::music {

namespace {

// The smallest normal float, used as a floor for divisors so that silence does not divide by zero.
constexpr float kTiny = 1.1754944e-38f;
// Caps the gain by the level the loudest sample would reach before limiting: a peak of 0.5 allows
// a gain of at most about 7.09.
constexpr float kPeakHeadroom = 3.5471351f;
constexpr double kTolerance = 0.05;
constexpr int kCorrections = 8;

// Takes a mean square summed over both channels. Silence gives minus infinity, which fails the -70
// gate without a special case.
double block_loudness(double z) {
  return -0.691 + 10.0 * std::log10(z);
}

float peak_of(const float* samples, size_t n) {
  float peak = 0;
  for (size_t i = 0; i < n; ++i) {
    float a = std::fabs(samples[i]);
    if (a > peak) peak = a;  // NaN compares false
  }
  return peak;
}

// none_absolute covers a zero rate, under four hops of audio and blocks that are all too quiet.
// none_relative needs an infinite mean, since with a finite one the loudest block always passes a
// gate set 10 lower.
enum class Gate { none_absolute, none_relative, measured };
struct Measure {
  Gate gate = Gate::none_absolute;
  double lufs = 0;
};

// The gated loudness of the buffer with each frame times its gain (no gains:
// as it is). The gain is applied on the fly; no gained copy is made.
Measure measure(const float* samples, size_t n, uint32_t rate, const float* gains) {
  if (rate == 0) return {};
  const size_t frames = n / 2;
  const uint64_t block = uint64_t(double(rate) * 0.4);
  // Blocks of 0.4 seconds advance by a quarter: at 48000 a block is 19200 frames and a hop 4800.
  // The hop must not become 0, as the next line divides by it.
  const uint64_t hop = block < 8 ? 1 : block / 4;
  const size_t subs = frames / hop;
  if (subs < 4) return {};
  KWeighting left = k_weighting_filters(rate);
  KWeighting right = k_weighting_filters(rate);
  std::vector<double> sub(subs);
  size_t f = 0;
  for (size_t j = 0; j < subs; ++j) {
    double sum = 0;
    for (uint64_t h = 0; h < hop; ++h, ++f) {
      float l = samples[2 * f], r = samples[2 * f + 1];
      if (gains) {
        l *= gains[f];
        r *= gains[f];
      }
      double yl = left.step(l), yr = right.step(r);
      sum += (yl * yl + yr * yr) / double(hop);
    }
    sub[j] = sum;
  }
  std::vector<double> kept;
  kept.reserve(subs - 3);
  for (size_t i = 0; i + 4 <= subs; ++i) {
    // Four neighbouring hops make one block, so each hop is filtered once and shared by
    // overlapping blocks. Ten seconds give 100 hops and 97 blocks; a partial hop at the end is
    // left out.
    double z = (sub[i] + sub[i + 1] + sub[i + 2] + sub[i + 3]) / 4.0;
    if (block_loudness(z) > -70.0) kept.push_back(z);
  }
  if (kept.empty()) return {};
  double mean = 0;
  for (double z : kept) mean += z;
  mean /= double(kept.size());
  const double relative = block_loudness(mean) - 10.0;
  double sum = 0;
  size_t count = 0;
  for (double z : kept)
    if (block_loudness(z) > relative) {
      sum += z;
      ++count;
    }
  if (count == 0) return {Gate::none_relative, 0};
  return {Gate::measured, block_loudness(sum / double(count))};
}

// 10^(( -14 - L) / 20) with the difference rounded to float first.
float gain_to_target(double lufs) {
  float diff = float(kLoudnessTarget - lufs);
  return std::pow(10.0f, diff / 20.0f);
}

}  // namespace

// Derives both filter stages for the given rate with the bilinear transform, instead of using
// coefficients fixed for 48 kHz. The rate must not be 0, because both tangents divide by it.
KWeighting k_weighting_filters(uint32_t rate) {
  const double fs = rate;
  KWeighting k;
  {
    const double K = std::tan(std::numbers::pi * 1681.974450955533 / fs);
    const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
    const double d = 1 + K / Q + K * K;
    k.shelf.b0 = (Vh + Vb * K / Q + K * K) / d;
    k.shelf.b1 = 2 * (K * K - Vh) / d;
    k.shelf.b2 = (Vh - Vb * K / Q + K * K) / d;
    k.shelf.a1 = 2 * (K * K - 1) / d;
    k.shelf.a2 = (1 - K / Q + K * K) / d;
  }
  {
    const double K = std::tan(std::numbers::pi * 38.13547087602444 / fs);
    const double Q = 0.5003270373238773;
    const double d = 1 + K / Q + K * K;
    k.highpass.a1 = 2 * (K * K - 1) / d;
    k.highpass.a2 = (1 - K / Q + K * K) / d;
    k.highpass.b0 = 1;
    k.highpass.b1 = -2;
    k.highpass.b2 = 1;
  }
  return k;
}

std::optional<double> integrated_loudness(const float* samples, size_t n, uint32_t rate) {
  Measure m = measure(samples, n, rate, nullptr);
  if (m.gate != Gate::measured) return std::nullopt;
  return m.lufs;
}

// Returns one gain per frame, with `gain` already included, shared by both channels so the stereo
// balance holds. Each frame's need is spread backwards over the W frames before it, then smoothed
// by an average over W values. At a peak every averaged value has already seen that peak, so the
// average stays within its need; the average must not become longer than the look-ahead.
std::vector<float> limit_gain(const float* samples, size_t n, uint32_t rate, float gain) {
  const size_t frames = n / 2;
  std::vector<float> req(frames);
  for (size_t f = 0; f < frames; ++f) {
    float l = std::fabs(samples[2 * f]), r = std::fabs(samples[2 * f + 1]);
    float peak = 0;
    if (l > peak) peak = l;
    if (r > peak) peak = r;
    // A peak that would land at twice the ceiling needs 0.5; one below the ceiling is capped at 1,
    // so quiet frames are not raised.
    req[f] = std::min(kSampleCeiling / std::max(peak * gain, kTiny), 1.0f);
  }
  const size_t w = std::max<size_t>(size_t(float(rate) * 0.005f), 1);
  // Minimum over each frame and the W after it, in one backward pass.
  {
    std::deque<size_t> q;  // indices with increasing values
    std::vector<float> ahead(frames);
    // An entry that is not lower than the current one can no longer be a minimum and is dropped,
    // which leaves the window's minimum at the front. Each index enters and leaves once, so the
    // pass is linear.
    for (size_t i = frames; i-- > 0;) {
      while (!q.empty() && req[q.back()] >= req[i]) q.pop_back();
      q.push_back(i);
      while (q.front() > i + w) q.pop_front();
      ahead[i] = req[q.front()];
    }
    req.swap(ahead);
  }
  const double c = std::exp(-1.0 / (double(rate) * 0.1));
  std::vector<float> ring(w);
  double ring_sum = 0;
  size_t filled = 0, pos = 0;
  float s = 1.0f;
  for (size_t f = 0; f < frames; ++f) {
    // Drops to a lower need at once but recovers slowly: the gap to 1 shrinks to about 37% in 0.1
    // seconds.
    s = std::min(req[f], float(s + (1.0 - c) * (1.0 - s)));
    if (filled == w)
      ring_sum -= ring[pos];
    else
      ++filled;
    ring[pos] = s;
    ring_sum += s;
    pos = (pos + 1) % w;
    req[f] = gain * float(ring_sum / double(filled));
  }
  return req;
}

void master_chain(float* samples, size_t n, uint32_t rate) {
  auto first = integrated_loudness(samples, n, rate);
  if (!first) return;
  const float bound = kPeakHeadroom / std::max(peak_of(samples, n), kTiny);
  float g = std::min(gain_to_target(*first), bound);
  std::vector<float> gains = limit_gain(samples, n, rate, g);
  // Each pass measures the untouched samples under the current gains and multiplies g by the
  // remaining error, since limiting takes loudness away. From -20 the first gain is about 2.0; if
  // that measures -14.5, the next is about 2.11.
  for (int passes = 0;;) {
    Measure m = measure(samples, n, rate, gains.data());
    if (m.gate == Gate::none_absolute) break;
    ++passes;
    if (m.gate == Gate::none_relative) break;
    if (std::fabs(kLoudnessTarget - m.lufs) < kTolerance) break;
    float next = std::min(g * gain_to_target(m.lufs), bound);
    // An unchanged gain, for example one held at the bound, would only rebuild the same curve.
    if (next == g) break;
    gains = limit_gain(samples, n, rate, next);
    g = next;
    // The eighth correction is used without being measured again.
    if (passes == kCorrections) break;
  }
  for (size_t f = 0; f < n / 2; ++f) {
    samples[2 * f] = std::clamp(samples[2 * f] * gains[f], -kSampleCeiling, kSampleCeiling);
    samples[2 * f + 1] = std::clamp(samples[2 * f + 1] * gains[f], -kSampleCeiling, kSampleCeiling);
  }
}

GateRange peak_gate(const float* samples, size_t n, uint32_t rate) {
  const float threshold = peak_of(samples, n) * 0.003f;
  // An even number of samples, so that a range starts on a left sample; 4800 at 48000, or 50 ms.
  const size_t chunk = 2 * std::max<size_t>(size_t(float(rate) * 0.05f), 1);
  auto loud = [&](size_t c) {
    size_t b = c * chunk, e = std::min(b + chunk, n);
    double sum = 0;
    for (size_t i = b; i < e; ++i) sum += double(samples[i]) * samples[i];
    // The comparison is strict so that pure silence, with threshold and level both 0, counts as
    // quiet and yields an empty range.
    return std::sqrt(sum / double(e - b)) > threshold;
  };
  const size_t chunks = (n + chunk - 1) / chunk;
  size_t first = 0;
  while (first < chunks && !loud(first)) ++first;
  // Also catches n = 0, where chunks - 1 below would wrap around.
  if (first == chunks) return {};
  size_t last = chunks - 1;
  while (last > first && !loud(last)) --last;
  return {first * chunk, std::min((last + 1) * chunk, n)};
}

FinishResult post_process_music(const std::string& raw_path, const std::string& wav_path,
                                uint32_t rate, uint32_t seconds, bool song, bool last_attempt) {
  if (rate == 0) return MusicError::engine;
  auto read = storage::read_file(raw_path);
  if (!read) return MusicError::output;
  std::string& bytes = *read;
  // Whole frames only: a partial frame at the end must not shift left and right.
  const size_t n = (bytes.size() / 8) * 2;
  std::vector<float> raw(n);
  for (size_t i = 0; i < n; ++i) {
    // Assembles little-endian bytes by hand, so the result does not depend on the host's byte
    // order or on alignment.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    uint32_t u =
        uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    std::memcpy(&raw[i], &u, 4);
  }
  bytes.clear();
  bytes.shrink_to_fit();

  const uint64_t min_usable = 2 * uint64_t(rate);
  const uint64_t fade_in = uint64_t(float(rate) * 0.01f);
  std::vector<float> out;
  if (song) {
    const size_t tail = std::min<size_t>(n, 2 * size_t(rate / 2));
    double tail_sum = 0, all_sum = 0;
    for (size_t i = 0; i < n; ++i) {
      double s = double(raw[i]) * raw[i];
      all_sum += s;
      if (i >= n - tail) tail_sum += s;
    }
    double tail_rms = std::sqrt(tail_sum / double(std::max<size_t>(tail, 1)));
    double all_rms = std::sqrt(all_sum / double(std::max<size_t>(n, 1)));
    // A song whose last half second is not below half the overall level counts as cut off and is
    // tried again with more time. The negated test sends NaN and silence the same way.
    if (!(tail_rms < 0.5 * all_rms) && !last_attempt) return Again{};
    GateRange g = peak_gate(raw.data(), n, rate);
    if (g.size() < min_usable) return MusicError::engine;
    out.assign(raw.begin() + g.begin, raw.begin() + g.end);
    const uint64_t fade_out = std::min<uint64_t>(rate / 2, out.size() / 16);
    audio::apply_ramps(out.data(), out.size(), fade_in, fade_out);
  } else {
    const uint64_t target = 2 * uint64_t(rate) * seconds;
    GateRange g = peak_gate(raw.data(), n, rate);
    // A first take must fill the target by itself. On the last attempt a shorter one is accepted
    // from one second up and goes to extend_clip with the target length.
    if (g.size() < target && !last_attempt) return Again{};
    if (g.size() < min_usable) return MusicError::engine;
    out = audio::extend_clip(raw.data() + g.begin, g.size(), rate, target);
    // The fade is capped for short pieces: at 48000, ten seconds give min(96000, 60000) = 60000,
    // and from 16 seconds on the first limit applies.
    const uint64_t fade_out = std::min<uint64_t>(2 * uint64_t(rate), target / 16);
    audio::apply_ramps(out.data(), out.size(), fade_in, fade_out);
  }
  raw.clear();
  raw.shrink_to_fit();
  // Runs after the fades so that loudness is measured on what is saved; the peaks below are taken
  // from the mastered samples too.
  master_chain(out.data(), out.size(), rate);
  if (!audio::save_wav(wav_path, out.data(), out.size(), rate)) return MusicError::output;
  Finished done;
  // The 64-bit product matters: 240 seconds at 48000 give 11520000 * 1000, beyond 32 bits.
  done.durationMs = uint64_t(out.size() / 2) * 1000 / rate;
  done.peaks = audio::result_peaks(out.data(), out.size());
  return done;
}

}  // namespace larkostra::music
