#include "music/master.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "audio/shape.h"
#include "audio/wav.h"
#include "support/temp_dir.h"

using namespace larkostra;
using namespace larkostra::music;
using larkostra::testing::TempDir;

namespace {

// Stereo: a tone of `amp` on the left, `amp * right_scale` of another tone on the right.
std::vector<float> tone(uint32_t rate, double seconds, double freq, double amp,
                        double right_scale = 1.0, double right_freq = 0) {
  size_t frames = size_t(seconds * rate);
  std::vector<float> s(2 * frames);
  if (right_freq == 0) right_freq = freq;
  for (size_t f = 0; f < frames; ++f) {
    double t = double(f) / rate;
    s[2 * f] = float(amp * std::sin(2 * std::numbers::pi * freq * t));
    s[2 * f + 1] = float(amp * right_scale * std::sin(2 * std::numbers::pi * right_freq * t));
  }
  return s;
}

std::vector<float> noise(uint32_t rate, double seconds, double amp, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> s(2 * size_t(seconds * rate));
  for (auto& x : s) x = float(amp) * d(gen);
  return s;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reference measurement, in its list (not histogram) mode.
std::optional<double> oracle(const std::vector<float>& s, uint32_t rate) {
  ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I);
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(ebur128_add_frames_float(st, s.data(), s.size() / 2), EBUR128_SUCCESS);
  double out = 0;
  int rc = ebur128_loudness_global(st, &out);
  ebur128_destroy(&st);
  if (rc != EBUR128_SUCCESS || !std::isfinite(out)) return std::nullopt;
  return out;
}

float max_abs(const std::vector<float>& s) {
  float m = 0;
  for (float x : s) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

TEST(Loudness, AgreesWithTheReferenceMeter) {
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<float> samples;
  };
  std::vector<Case> cases;
  cases.push_back({"1 kHz at -20 dBFS", 48000, tone(48000, 3, 1000, 0.1)});
  cases.push_back({"100 Hz full scale", 48000, tone(48000, 2.3, 100, 1.0)});
  cases.push_back({"10 kHz, left louder", 48000, tone(48000, 2, 10000, 0.5, 0.25, 7000)});
  cases.push_back({"noise", 48000, noise(48000, 4, 0.3, 1)});
  cases.push_back({"44.1 kHz tone", 44100, tone(44100, 3, 440, 0.2)});
  cases.push_back({"24 kHz noise", 24000, noise(24000, 2.5, 0.05, 2)});
  // The quiet half sits 30 dB down: under the relative gate, well above the absolute one.
  cases.push_back({"loud then quiet", 48000,
                   concat(tone(48000, 2, 1000, 0.5), tone(48000, 2, 1000, 0.5 / 31.6))});
  cases.push_back({"quiet then loud noise", 48000,
                   concat(noise(48000, 3, 0.001, 3), noise(48000, 1.5, 0.4, 4))});
  for (const auto& c : cases) {
    auto ours = integrated_loudness(c.samples.data(), c.samples.size(), c.rate);
    auto ref = oracle(c.samples, c.rate);
    ASSERT_TRUE(ours && ref) << c.name;
    EXPECT_NEAR(*ours, *ref, 1e-6) << c.name;
  }
}

TEST(Loudness, UnmeasurableBuffers) {
  std::vector<float> silence(2 * 48000 * 2, 0.0f);
  EXPECT_FALSE(integrated_loudness(silence.data(), silence.size(), 48000));
  // About -100 LUFS: under the absolute gate.
  auto faint = tone(48000, 2, 1000, 1e-5);
  EXPECT_FALSE(integrated_loudness(faint.data(), faint.size(), 48000));
  EXPECT_FALSE(oracle(faint, 48000));
  // Three sub-blocks are not one block.
  auto short_tone = tone(48000, 0.399, 1000, 0.5);
  EXPECT_FALSE(integrated_loudness(short_tone.data(), short_tone.size(), 48000));
  EXPECT_FALSE(integrated_loudness(silence.data(), silence.size(), 0));
  // 0.5 s makes five sub-blocks and two blocks: measurable.
  auto half = tone(48000, 0.5, 1000, 1.0);
  EXPECT_TRUE(integrated_loudness(half.data(), half.size(), 48000));
}

TEST(Loudness, MonoLikeStereoIsThreeDecibelsOverOneChannel) {
  auto both = tone(48000, 3, 1000, 0.2);
  auto left_only = tone(48000, 3, 1000, 0.2, 0.0);
  auto a = integrated_loudness(both.data(), both.size(), 48000);
  auto b = integrated_loudness(left_only.data(), left_only.size(), 48000);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(*a - *b, 10 * std::log10(2.0), 1e-9);
}

TEST(Mastering, ReachesTheTargetWithinTheCeiling) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  std::vector<Case> cases;
  cases.push_back({"quiet tone", tone(48000, 5, 1000, 0.01)});
  cases.push_back({"loud noise", noise(48000, 5, 1.0, 5)});
  // Sparse clicks over a quiet bed: the limiter has to work on each click.
  auto clicky = noise(48000, 6, 0.1, 6);
  for (size_t f = 0; f < clicky.size() / 2; f += 9600) clicky[2 * f] = clicky[2 * f + 1] = 0.9f;
  cases.push_back({"clicks", clicky});
  cases.push_back({"mono-like music", concat(tone(48000, 3, 220, 0.3), tone(48000, 3, 330, 0.05))});
  for (auto& c : cases) {
    master_chain(c.samples.data(), c.samples.size(), 48000);
    EXPECT_LE(max_abs(c.samples), kSampleCeiling) << c.name;
    auto ref = oracle(c.samples, 48000);
    ASSERT_TRUE(ref) << c.name;
    EXPECT_NEAR(*ref, -14.0, 0.05) << c.name;
  }
}

TEST(Mastering, AQuietTrackGetsOneFlatGain) {
  // -30 LUFS-ish tone with a low peak: the gain is flat and no limiting happens.
  auto s = tone(48000, 4, 1000, 0.05);
  auto before = *integrated_loudness(s.data(), s.size(), 48000);
  float g = std::pow(10.0f, float(-14.0 - before) / 20.0f);
  auto gains = limit_gain(s.data(), s.size(), 48000, g);
  for (float x : gains) ASSERT_FLOAT_EQ(x, g);
  auto copy = s;
  master_chain(copy.data(), copy.size(), 48000);
  for (size_t i = 0; i < s.size(); i += 997) EXPECT_NEAR(copy[i], s[i] * g, 1e-6);
}

TEST(Mastering, UnmeasurableBufferIsLeftUntouched) {
  // Too short to measure: even samples above the ceiling stay.
  auto s = tone(48000, 0.3, 1000, 1.0);
  auto copy = s;
  master_chain(copy.data(), copy.size(), 48000);
  EXPECT_EQ(copy, s);
  std::vector<float> silence(48000 * 2, 0.0f);
  silence[10] = 0.95f * 1e-6f;
  auto quiet = silence;
  master_chain(quiet.data(), quiet.size(), 48000);
  EXPECT_EQ(quiet, silence);
}

TEST(Limiter, SilenceKeepsTheGainAndPeaksAreHeldAhead) {
  std::vector<float> silence(2 * 1000, 0.0f);
  for (float x : limit_gain(silence.data(), silence.size(), 48000, 2.5f)) ASSERT_EQ(x, 2.5f);
  // One peak at frame 1000: gain 1, peak 1.782 needs 0.5; the look-ahead starts W = 240
  // frames early and the moving average reaches the full reduction at the peak.
  std::vector<float> s(2 * 4000, 0.0f);
  s[2 * 1000] = 1.782f;
  auto g = limit_gain(s.data(), s.size(), 48000, 1.0f);
  EXPECT_FLOAT_EQ(g[500], 1.0f);
  EXPECT_LT(g[800], 1.0f);
  EXPECT_LE(s[2 * 1000] * g[1000], kSampleCeiling * 1.0001f);
  EXPECT_LT(g[1500], 1.0f);  // released over about 100 ms
  EXPECT_GT(g[3999], g[1500]);
}

TEST(Shaping, ExtendClipCrossfadesOrAppends) {
  // 8 samples (4 frames): one crossfade frame, i.e. a = 0 keeps the output's last frame.
  std::vector<float> clip{1, 2, 3, 4, 5, 6, 7, 8};
  auto out = audio::extend_clip(clip.data(), clip.size(), 48000, 100);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), clip);
  // After the first pass: the clip's frames 1..3 follow.
  EXPECT_EQ(out[8], 3);
  EXPECT_EQ(out[13], 8);
  // 6 samples: X = 0, the clip is appended as it is.
  std::vector<float> six{1, 2, 3, 4, 5, 6};
  auto plain = audio::extend_clip(six.data(), six.size(), 48000, 20);
  ASSERT_EQ(plain.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(plain[i], six[i % 6]);
  auto cut = audio::extend_clip(six.data(), six.size(), 48000, 4);
  EXPECT_EQ(cut, std::vector<float>({1, 2, 3, 4}));
  EXPECT_TRUE(audio::extend_clip(six.data(), 0, 48000, 10).empty());
}

TEST(Shaping, EqualPowerCrossfadeOfALoopedTone) {
  // A 4 s constant clip looped to 10 s stays constant in power through its seams.
  std::vector<float> clip(2 * 4 * 1000, 0.5f);
  auto out = audio::extend_clip(clip.data(), clip.size(), 1000, 2 * 10 * 1000);
  ASSERT_EQ(out.size(), 20000u);
  // Crossfade X = min(1000, 8000 / 8) = 1000 frames; the seam gain cos + sin is >= 1.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_GE(out[i], 0.5f - 1e-6f) << i;
  EXPECT_NEAR(out[2 * 3500],
              0.5f * (std::cos(std::numbers::pi / 4) + std::sin(std::numbers::pi / 4)), 1e-3);
}

TEST(Shaping, RampsAtBothEnds) {
  std::vector<float> s(2 * 10, 1.0f);
  audio::apply_ramps(s.data(), s.size(), 0, 0);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[1], 0.0f);
  EXPECT_EQ(s[18], 0.0f);
  for (size_t i = 2; i < 18; ++i) EXPECT_FLOAT_EQ(s[i], 1.0f) << i;
  std::vector<float> r(2 * 10, 1.0f);
  audio::apply_ramps(r.data(), r.size(), 4, 2);
  EXPECT_FLOAT_EQ(r[2 * 2], 0.5f);
  EXPECT_FLOAT_EQ(r[2 * 8], std::sin(0.5f * std::numbers::pi_v<float> / 2));
  EXPECT_FLOAT_EQ(r[2 * 5], 1.0f);
}

TEST(Shaping, PeakGateTrimsSilenceAtBothEnds) {
  std::vector<float> s(2 * 48000, 0.0f);
  for (size_t f = 10000; f < 30000; ++f) s[2 * f] = s[2 * f + 1] = 0.5f;
  auto g = peak_gate(s.data(), s.size(), 48000);
  EXPECT_EQ(g.begin, 2u * 9600);  // chunk 4 of 2,400 frames
  EXPECT_EQ(g.end, 2u * 31200);   // through chunk 12
  std::vector<float> zero(1000, 0.0f);
  EXPECT_EQ(peak_gate(zero.data(), zero.size(), 48000).size(), 0u);
}

namespace {
void write_raw(const std::filesystem::path& p, const std::vector<float>& s, size_t extra = 0) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(4 * s.size()));
  for (size_t i = 0; i < extra; ++i) out.put('\x7f');
}
audio::WavData read_back(const std::filesystem::path& p) {
  auto w = audio::read_wav(p.string());
  EXPECT_TRUE(w);
  return w ? std::move(*w) : audio::WavData{};
}
}  // namespace

TEST(Finishing, InstrumentalIsLoopedOrCutToExactLength) {
  TempDir d;
  auto raw = d.path / "t.raw", wav = d.path / "t.wav";
  // 30 s asked, 14 s delivered: again on the first attempt, looped on the last.
  write_raw(raw, noise(48000, 14, 0.3, 7));
  EXPECT_TRUE(std::holds_alternative<Again>(
      post_process_music(raw.string(), wav.string(), 48000, 30, false, false)));
  EXPECT_FALSE(std::filesystem::exists(wav));
  auto r = post_process_music(raw.string(), wav.string(), 48000, 30, false, true);
  ASSERT_TRUE(std::holds_alternative<Finished>(r));
  EXPECT_EQ(std::get<Finished>(r).durationMs, 30000u);
  auto w = read_back(wav);
  EXPECT_EQ(w.samples.size(), 2u * 48000 * 30);
  EXPECT_EQ(w.samples.back(), 0.0f);  // faded out to the last frame
  EXPECT_LE(std::get<Finished>(r).peaks.size(), 160u);
  EXPECT_EQ(std::filesystem::file_size(raw), 4u * 2 * 48000 * 14);  // left alone
  // 13 s delivered for 10 s, plus an odd byte tail: cut at once.
  write_raw(raw, noise(48000, 13, 0.3, 8), 5);
  r = post_process_music(raw.string(), wav.string(), 48000, 10, false, false);
  ASSERT_TRUE(std::holds_alternative<Finished>(r));
  EXPECT_EQ(read_back(wav).samples.size(), 2u * 48000 * 10);
  auto lufs = oracle(read_back(wav).samples, 48000);
  ASSERT_TRUE(lufs);
  EXPECT_NEAR(*lufs, -14.0, 0.06);  // after 16-bit rounding
}

TEST(Finishing, HalfFramesNeverSwapTheChannels) {
  TempDir d;
  auto raw = d.path / "t.raw", wav = d.path / "t.wav";
  // Left loud, right silent; a trailing partial frame (one float and a byte).
  std::vector<float> s(2 * 48000 * 6, 0.0f);
  for (size_t f = 0; f < s.size() / 2; ++f) s[2 * f] = 0.4f * std::sin(float(f) * 0.05f);
  s.push_back(0.9f);
  write_raw(raw, s, 1);
  auto r = post_process_music(raw.string(), wav.string(), 48000, 10, false, true);
  ASSERT_TRUE(std::holds_alternative<Finished>(r));
  auto w = read_back(wav);
  float right = 0;
  for (size_t f = 0; f < w.samples.size() / 2; ++f)
    right = std::max(right, std::fabs(w.samples[2 * f + 1]));
  EXPECT_EQ(right, 0.0f);
}

TEST(Finishing, SongTailDecidesAndTooLittleAudioFails) {
  TempDir d;
  auto raw = d.path / "t.raw", wav = d.path / "t.wav";
  auto abrupt = noise(48000, 8, 0.3, 9);  // loud to the very end
  write_raw(raw, abrupt);
  EXPECT_TRUE(std::holds_alternative<Again>(
      post_process_music(raw.string(), wav.string(), 48000, 20, true, false)));
  auto r = post_process_music(raw.string(), wav.string(), 48000, 20, true, true);
  ASSERT_TRUE(std::holds_alternative<Finished>(r));
  EXPECT_EQ(std::get<Finished>(r).durationMs, 8000u);  // keeps its own length
  // A song that ends quietly is finished on the first attempt.
  write_raw(raw, concat(noise(48000, 6, 0.3, 10), noise(48000, 1, 0.01, 11)));
  EXPECT_TRUE(std::holds_alternative<Finished>(
      post_process_music(raw.string(), wav.string(), 48000, 20, true, false)));

  struct Case {
    const char* name;
    std::vector<float> samples;
    bool song;
  };
  std::vector<Case> cases{{"all zero", std::vector<float>(2 * 48000 * 5, 0.0f), false},
                          {"0.9 s", noise(48000, 0.9, 0.3, 12), false},
                          {"0.9 s song", noise(48000, 0.9, 0.3, 12), true},
                          {"empty", {}, true}};
  for (const auto& c : cases) {
    write_raw(raw, c.samples);
    if (!c.song) {
      EXPECT_TRUE(std::holds_alternative<Again>(
          post_process_music(raw.string(), wav.string(), 48000, 10, c.song, false)))
          << c.name;
    }
    auto last = post_process_music(raw.string(), wav.string(), 48000, 10, c.song, true);
    ASSERT_TRUE(std::holds_alternative<MusicError>(last)) << c.name;
    EXPECT_EQ(std::get<MusicError>(last), MusicError::engine) << c.name;
  }
  EXPECT_EQ(std::get<MusicError>(post_process_music((d.path / "none.raw").string(), wav.string(),
                                                    48000, 10, false, true)),
            MusicError::output);
  write_raw(raw, noise(48000, 12, 0.3, 13));
  EXPECT_EQ(std::get<MusicError>(post_process_music(raw.string(), (d.path / "no/t.wav").string(),
                                                    48000, 10, false, true)),
            MusicError::output);
  EXPECT_EQ(
      std::get<MusicError>(post_process_music(raw.string(), wav.string(), 0, 10, false, true)),
      MusicError::engine);
}

// Take names are predictable: a link planted at the WAV's name is replaced,
// and neither the file it points at nor a missing target is written.
TEST(Finishing, LinksPlantedAtTheTakeNameAreNotWrittenThrough) {
  TempDir d;
  auto raw = d.path / "t.raw", wav = d.path / "4242-3.wav";
  auto victim = d.path / "victim.txt", absent = d.path / "absent.txt";
  write_raw(raw, noise(48000, 12, 0.3, 14));
  for (bool dangling : {false, true}) {
    std::ofstream(victim) << "precious";
    std::filesystem::create_symlink(dangling ? absent : victim, wav);
    auto r = post_process_music(raw.string(), wav.string(), 48000, 10, false, true);
    ASSERT_TRUE(std::holds_alternative<Finished>(r)) << dangling;
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious") << dangling;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent))) << dangling;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(wav)));
    EXPECT_EQ(read_back(wav).samples.size(), 2u * 48000 * 10) << dangling;
    std::filesystem::remove(wav);
  }
}
