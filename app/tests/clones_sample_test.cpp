/*
 * Feeds synthetic tones, as raw float bytes, to the sample check and looks at what ends up in the
 * PendingSample or which error comes back. `tone` builds the audio, `body_of` turns it into bytes
 * and `check` hands them over. Expected lengths are counted in samples at 24000 a second, often in
 * steps of 480, which is 20 ms. The last test goes round the check: it sets a sample directly and
 * compares the WAV made from it.
 */
#include "clones/sample.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "recordings_fixtures.h"

using namespace larkostra;
using namespace larkostra::clones;

namespace {

constexpr size_t kRate = 24000;

// Silence with a 440 Hz tone of the given amplitude over [from, to) seconds.
std::vector<float> tone(double seconds, std::vector<std::pair<double, double>> spans,
                        float amp = 0.3f) {
  std::vector<float> v(size_t(seconds * kRate), 0.0f);
  // The phase comes from the index in the whole vector, so a later span does not restart the wave.
  // A span that runs past the end is cut there.
  for (auto [from, to] : spans)
    for (size_t i = size_t(from * kRate); i < size_t(to * kRate) && i < v.size(); ++i)
      v[i] = amp * float(std::sin(2 * M_PI * 440.0 * double(i) / kRate));
  return v;
}

std::string body_of(const std::vector<float>& v) {
  std::string b(v.size() * 4, '\0');
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

CloneResult<SampleSummary> check(PendingSample& p, const std::string& body) {
  return check_sample(p, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

double rms(const float* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(n));
}

}  // namespace

TEST(ClonesSample, CutsPadsAndLevelsTheSpeech) {
  PendingSample p;
  auto r = check(p, body_of(tone(7, {{1, 6}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->durationMs, 6000u);
  EXPECT_EQ(r->peaks.size(), 160u);
  auto s = p.get();
  ASSERT_TRUE(s);
  // 0.5 s of silence, the clip from 0.9 s to 6.1 s, 0.3 s of silence.
  ASSERT_EQ(s->size(), 12000u + 124800u + 7200u);
  for (size_t i = 0; i < 12000; ++i) ASSERT_EQ((*s)[i], 0.0f);
  for (size_t i = 12000 + 124800; i < s->size(); ++i) ASSERT_EQ((*s)[i], 0.0f);
  EXPECT_EQ((*s)[12000], 0.0f);
  EXPECT_EQ((*s)[12000 + 124799], 0.0f);
  // The 0.3 tone has an RMS of about 0.212, or 0.208 over a 5.2 s clip holding 5 s of tone, so
  // levelling to 0.1 roughly halves it.
  EXPECT_NEAR(rms(s->data() + 12000, 124800), 0.1, 0.001);
  EXPECT_EQ(sample_summary_json(*r).rfind("{\"durationMs\":6000,\"peaks\":[0.0,", 0), 0u);
}

TEST(ClonesSample, LoudPeaksLimitTheGain) {
  std::vector<float> v = tone(7, {{1, 6}}, 0.01f);
  // With these spikes the clip's RMS is about 0.014. Reaching 0.1 would take a gain near 7 and
  // lift 0.9 past 6, so the peak limit has to win and the RMS stays below 0.1.
  for (size_t i = 30000; i < 140000; i += 5000) v[i] = 0.9f;
  PendingSample p;
  ASSERT_TRUE(check(p, body_of(v)));
  auto s = *p.get();
  float peak = 0;
  for (float x : s) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.8912509f, 1e-6);
  EXPECT_LT(rms(s.data() + 12000, s.size() - 19200), 0.1);
}

TEST(ClonesSample, ChoosesTheEnd) {
  struct Case {
    const char* name;
    std::vector<float> input;
    size_t clip_start, clip_end;
  } cases[] = {
      // Continuous speech: the latest 120 ms pause between 5 s and 15 s.
      {"pauses at 8 s and 12 s", tone(60, {{0, 8}, {8.2, 12}, {12.2, 60}}), 0, 599 * 480 + 2880},
      {"no pause", tone(60, {{0, 60}}), 0, 749 * 480 + 2880},
      // Speech up to the end: moved back to a pause more than 5 s after the start.
      {"runs to the end", tone(10, {{2, 8}, {8.16, 10}}), 100 * 480 - 2400, 399 * 480 + 2880},
      {"pause too early", tone(10, {{2, 6}, {6.2, 10}}), 100 * 480 - 2400, 499 * 480 + 2880},
  };
  for (auto& c : cases) {
    PendingSample p;
    auto r = check(p, body_of(c.input));
    ASSERT_TRUE(r) << c.name;
    // In "pause too early" the margin after the last frame gives 499 * 480 + 2880 = 242400, past
    // the 240000 samples of input, so the clip ends with the input.
    size_t clip_end = std::min(c.clip_end, c.input.size());
    EXPECT_EQ(p.get()->size(), 12000 + (clip_end - c.clip_start) + 7200) << c.name;
  }
}

TEST(ClonesSample, Rejections) {
  PendingSample p;
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  std::vector<float> with_nan = tone(7, {{1, 6}});
  // Sample 100 lies in the silence before the speech: a value that is not finite is refused
  // outside the clip too.
  with_nan[100] = nan;
  std::vector<float> with_inf = tone(7, {{1, 6}});
  with_inf[100000] = -inf;
  // -46 dBFS RMS in every frame.
  std::vector<float> quiet = tone(7, {{0, 7}}, 0.00501f * float(M_SQRT2));
  struct Case {
    const char* name;
    std::string body;
    CloneError expect;
  } cases[] = {
      {"empty", "", CloneError::tooQuiet},
      {"ten bytes", std::string(10, '\0'), CloneError::audio},
      {"nan", body_of(with_nan), CloneError::audio},
      {"infinity", body_of(with_inf), CloneError::audio},
      {"silence", body_of(std::vector<float>(48000, 0.0f)), CloneError::tooQuiet},
      {"-46 dBFS", body_of(quiet), CloneError::tooQuiet},
      {"4.9 s", body_of(tone(8, {{1, 5.9}})), CloneError::tooShort},
  };
  for (const auto& c : cases) {
    // Without an accepted sample in place first, the empty slot checked below would prove nothing.
    ASSERT_TRUE(check(p, body_of(tone(7, {{1, 6}}))));
    auto r = check(p, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expect) << c.name;
    EXPECT_FALSE(p.get()) << c.name;  // the earlier sample is gone
  }
  EXPECT_TRUE(check(p, body_of(tone(8, {{1, 6}}))));
  EXPECT_EQ(error_name(CloneError::tooShort), "tooShort");
}

TEST(ClonesSample, UsesOnlyTheFirstFiveMinutes) {
  std::vector<float> v = tone(300, {{1, 7}});
  // The three extra bytes are no whole float, yet the body is accepted because they lie beyond the
  // five minutes.
  std::string body = body_of(v) + "xyz";  // 28,800,003 bytes
  ASSERT_EQ(body.size(), 28800003u);
  PendingSample p;
  auto r = check(p, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(p.get()->size(), 12000u + (349 * 480 + 2880 - (50 * 480 - 2400)) + 7200u);
  // Speech past five minutes is not looked at.
  std::string longer = body_of(tone(300, {{1, 3}})) + body_of(tone(10, {{0, 10}}));
  // Counted in full, the ten seconds of tone after the cut would be long enough; the two seconds
  // before it are not.
  EXPECT_EQ(check(p, longer).error(), CloneError::tooShort);
}

TEST(ClonesSample, ReadSampleGivesMonoWav) {
  PendingSample p;
  EXPECT_EQ(read_sample(p).error(), CloneError::audio);
  p.set(std::vector<float>{0.5f, -1.0f, 1.0f, 0.25f});
  auto wav = read_sample(p);
  ASSERT_TRUE(wav);
  // The scale is 32767 with rounding: 0.5 gives 16383.5 and becomes 16384, 0.25 gives 8191.75 and
  // becomes 8192, and -1.0 becomes -32767, not -32768.
  std::string expect = fixtures::mono_wav({16384, -32767, 32767, 8192}, 24000);
  EXPECT_EQ(std::string(wav->begin(), wav->end()), expect);
  p.set(std::nullopt);
  EXPECT_EQ(read_sample(p).error(), CloneError::audio);
}
