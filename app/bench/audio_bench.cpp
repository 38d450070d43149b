// Audio processing timings on a 4-minute 48 kHz stereo track: loudness,
// mastering (measurement and corrections), finishing-style looping and
// resampling a 10-minute 24 kHz recording.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/resample.h"
#include "audio/shape.h"
#include "music/master.h"

using namespace larkostra;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Each draw goes to both channels, so left equals right. A beat lasts 12,000 frames (0.25 s at 48
// kHz) and the first of every four is three times louder: with amp 0.2 it peaks near 0.6, the rest
// near 0.2. The fixed seed repeats the same signal on each run.
std::vector<float> track(size_t frames, float amp, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> s(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    float beat = (f / 12000) % 4 == 0 ? 3.0f : 1.0f;  // loud hits for the limiter
    s[2 * f] = s[2 * f + 1] = beat * d(gen);
  }
  return s;
}

}  // namespace

int main() {
  const size_t frames = 48000 * 240;
  auto music = track(frames, 0.2f, 1);

  auto t = Clock::now();
  auto lufs = music::integrated_loudness(music.data(), music.size(), 48000);
  std::printf("integrated_loudness 240 s: %.1f ms (%.2f LUFS)\n", ms_since(t), lufs.value_or(NAN));

  // The copy is made before the clock restarts, so it is not timed, and extend_clip below still
  // reads the unmastered track.
  auto mastered = music;
  t = Clock::now();
  music::master_chain(mastered.data(), mastered.size(), 48000);
  std::printf("master_chain 240 s: %.1f ms\n", ms_since(t));

  t = Clock::now();
  // Both lengths count samples, not frames: 2,880,000 in and 23,040,000 out.
  auto looped = audio::extend_clip(music.data(), 2 * 48000 * 30, 48000, 2ull * 48000 * 240);
  std::printf("extend_clip 30 s to 240 s: %.1f ms\n", ms_since(t));

  auto voice = track(24000 * 600, 0.3f, 2);
  t = Clock::now();
  // Moving the buffer in keeps a copy out of the timing. 14,400,000 input frames at 24 kHz become
  // 28,800,000.
  auto up = audio::resample(std::move(voice), 24000);
  std::printf("resample 600 s from 24 kHz: %.1f ms (%zu frames)\n", ms_since(t), up.size() / 2);

  auto cd = track(44100 * 240, 0.3f, 3);
  t = Clock::now();
  auto up2 = audio::resample(std::move(cd), 44100);
  std::printf("resample 240 s from 44.1 kHz: %.1f ms (%zu frames)\n", ms_since(t), up2.size() / 2);
  return looped.empty() ? 1 : 0;
}
