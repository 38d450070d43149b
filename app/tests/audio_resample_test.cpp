/*
 * Checks audio::resample, which turns interleaved stereo samples of a given rate into 48 kHz. The
 * tests cover output length, the pass-through at 48 kHz, a constant level, the reach of the first
 * output frame, and tones that must survive or vanish. The tone test builds its input with
 * stereo_tone and measures the output with amplitude_at.
 */
#include "audio/resample.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

using namespace larkostra;

namespace {
std::vector<float> stereo_tone(uint32_t rate, size_t frames, double freq, double amp) {
  std::vector<float> s(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    // The right channel is the left one negated, so a mix-up or blend of the channels shows in the
    // output.
    float v = float(amp * std::sin(2 * std::numbers::pi * freq * double(f) / rate));
    s[2 * f] = v;
    s[2 * f + 1] = -v;
  }
  return s;
}
// Amplitude of `freq` in the left channel over [from, to) frames (a single-bin DFT).
double amplitude_at(const std::vector<float>& s, uint32_t rate, double freq, size_t from,
                    size_t to) {
  double re = 0, im = 0;
  for (size_t f = from; f < to; ++f) {
    double ph = 2 * std::numbers::pi * freq * double(f) / rate;
    re += s[2 * f] * std::cos(ph);
    im += s[2 * f] * std::sin(ph);
  }
  // A sine of amplitude A sums to about A/2 per frame against its own frequency, hence the factor
  // 2.
  return 2 * std::hypot(re, im) / double(to - from);
}
}  // namespace

TEST(Resample, OutputLengths) {
  struct Case {
    uint32_t rate;
    size_t in_samples;
    size_t out_samples;
  };
  // Sizes are in samples, two per frame: 7 frames at 8000 Hz become 7 * 6 = 42 frames. Each case
  // gives a whole number of output frames, so none depends on rounding.
  const Case cases[] = {
      {24000, 2 * 24000, 2 * 48000},
      {44100, 2 * 44100, 2 * 48000},
      {22050, 2 * 22050, 2 * 48000},
      {96000, 2 * 96000, 2 * 48000},
      {192000, 2 * 1000, 2 * 250},
      {8000, 2 * 7, 2 * 42},
      {24000, 2, 4},
      {24000, 0, 0},
      {24000, 3, 4},  // odd sample dropped
      {11025, 2 * 11025 * 3, 2 * 48000 * 3},
      {16000, 2 * 16001, 2 * 48003},
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.in_samples, 0.25f);
    EXPECT_EQ(audio::resample(in, c.rate).size(), c.out_samples) << c.rate << " " << c.in_samples;
  }
}

TEST(Resample, FortyEightKilohertzIsReturnedUnchanged) {
  // The count is odd on purpose: at 48 kHz the unpaired last sample is kept, unlike at 24 kHz
  // above.
  std::vector<float> in{0.1f, -0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_EQ(audio::resample(in, 48000), in);
}

TEST(Resample, DirectCurrentKeepsItsLevelAwayFromTheEnds) {
  for (uint32_t rate : {24000u, 44100u, 96000u, 192000u, 8000u}) {
    // A tenth of a second of input gives 4800 output frames at each of these rates, leaving a long
    // middle between the 200 frames skipped at either end.
    std::vector<float> in(2 * size_t(rate / 10), 0.5f);
    auto out = audio::resample(in, rate);
    size_t frames = out.size() / 2;
    for (size_t f = 200; f + 200 < frames; ++f) {
      ASSERT_NEAR(out[2 * f], 0.5f, 1e-5) << rate << " frame " << f;
      ASSERT_NEAR(out[2 * f + 1], 0.5f, 1e-5) << rate << " frame " << f;
    }
    // The missing frames outside the input count as silence.
    EXPECT_LT(out[0], 0.5f - 1e-3) << rate;
    EXPECT_GT(std::fabs(out[out.size() - 2] - 0.5f), 1e-3) << rate;
  }
}

TEST(Resample, FirstOutputFrameUsesOnlyTheFirstInputFrames) {
  // t = 24 at 24 kHz: output frame 0 reads input frames 0..24; later frames do not count.
  std::vector<float> a(2 * 200, 0.0f), b(2 * 200, 0.0f);
  // Both inputs share the values 1 to 25 in frames 0 to 24. From frame 25 on only b is loud, so
  // any weight on those frames would make the two results differ.
  for (size_t f = 0; f <= 24; ++f) a[2 * f] = b[2 * f] = float(f + 1);
  for (size_t f = 25; f < 200; ++f) b[2 * f] = 100.0f;
  EXPECT_EQ(audio::resample(a, 24000)[0], audio::resample(b, 24000)[0]);
}

TEST(Resample, ToneKeepsAmplitudeAndFrequencyAndHighTonesGo) {
  struct Case {
    uint32_t rate;
    double freq;
    double expect;  // relative amplitude after resampling
  };
  const Case cases[] = {{24000, 1000, 1.0},  {44100, 1000, 1.0},  {22050, 1000, 1.0},
                        {96000, 1000, 1.0},  {96000, 36000, 0.0}, {192000, 40000, 0.0},
                        {192000, 30000, 0.0}};
  for (const auto& c : cases) {
    // Half a second of tone gives 24000 output frames. Dropping 1000 at each end keeps the edge
    // fade out of the measurement.
    auto out = audio::resample(stereo_tone(c.rate, c.rate / 2, c.freq, 0.5), c.rate);
    size_t frames = out.size() / 2;
    double a = amplitude_at(out, 48000, c.freq, 1000, frames - 1000);
    if (c.expect > 0) {
      EXPECT_NEAR(a, 0.5, 0.005) << c.rate << " " << c.freq;
      // The same frequency: a neighbouring bin holds almost nothing.
      EXPECT_LT(amplitude_at(out, 48000, c.freq + 50, 1000, frames - 1000), 0.01);
      EXPECT_NEAR(out[2 * 5000 + 1], -out[2 * 5000], 1e-6);
    } else {
      // These tones lie above 24 kHz, half the output rate, and would fold back if kept: 36000 Hz
      // would appear at 12000 Hz. The RMS over the whole band catches what remains at any
      // frequency.
      double rms = 0;
      for (size_t f = 1000; f + 1000 < frames; ++f) rms += double(out[2 * f]) * out[2 * f];
      rms = std::sqrt(rms / double(frames - 2000));
      EXPECT_LT(rms, 0.5 * 0.01) << c.rate << " " << c.freq;  // at least 40 dB down
    }
  }
}
