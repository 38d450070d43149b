/*
 * Turns a raw recording into a levelled clip and holds it as the pending sample. check_sample
 * decodes the body, lets prepare_sample find and cut the speech, and stores the clip only when
 * every step succeeds. read_sample and the store's create_clone then work on copies of it, so a
 * check has to come first. The mutex guards single gets and sets, not a sequence of them.
 */
#include "clones/sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/wav.h"
#include "json/fields.h"

namespace larkostra::clones {

namespace {

// Room for 7,200,000 floats, 300 seconds at 24 kHz. A multiple of 4, so cutting a longer body here
// never splits a float.
constexpr size_t kMaxBytes = 28800000;
constexpr size_t kFrame = 480;
constexpr float kTooQuiet = 0.0056234132f;
constexpr float kSpeechRatio = 0.017782794f;
// In samples, while the window, cut and pause below count frames of 480: 120000 / 480 is 250
// frames, or 5 seconds.
constexpr int64_t kMinSpan = 120000;
constexpr int64_t kWindowFrames = 750;
constexpr int64_t kEarliestCut = 250;
constexpr int64_t kPause = 6;
constexpr int64_t kMargin = 2400;
constexpr float kTargetRms = 0.1f;
constexpr float kMaxPeak = 0.8912509f;
constexpr float kFade = 480.0f;
constexpr size_t kSilenceBefore = 12000;
constexpr size_t kSilenceAfter = 7200;

}  // namespace

std::optional<std::vector<float>> PendingSample::get() const {
  std::lock_guard<std::mutex> g(mutex_);
  return samples_;
}

void PendingSample::set(std::optional<std::vector<float>> samples) {
  std::lock_guard<std::mutex> g(mutex_);
  samples_ = std::move(samples);
}

uint64_t sample_duration_ms(size_t samples) {
  // Multiplies first to keep the milliseconds: 36000 samples give 1500.
  return uint64_t(samples) * 1000 / kSampleRate;
}

std::string sample_summary_json(const SampleSummary& s) {
  std::string out = "{\"durationMs\":" + std::to_string(s.durationMs) + ",\"peaks\":";
  json_read::append_peaks(out, s.peaks);
  out += "}";
  return out;
}

CloneResult<std::vector<float>> prepare_sample(const float* x, size_t n) {
  if (n == 0) return err(CloneError::tooQuiet);
  // Rounds up, so 1000 samples make 3 frames, the last holding 40; its level is divided by its
  // true length.
  const int64_t frames = int64_t((n + kFrame - 1) / kFrame);
  std::vector<float> rms(static_cast<size_t>(frames));
  float loudest = 0.0f;
  for (int64_t f = 0; f < frames; ++f) {
    size_t start = size_t(f) * kFrame, end = std::min(n, start + kFrame);
    float sum = 0.0f;
    for (size_t i = start; i < end; ++i) sum += x[i] * x[i];
    rms[size_t(f)] = std::sqrt(sum / float(end - start));
    loudest = std::max(loudest, rms[size_t(f)]);
  }
  if (loudest < kTooQuiet) return err(CloneError::tooQuiet);
  // Relative to the loudest frame, so a finite loudest level is itself above the threshold and
  // `first` and `last` get set.
  const float threshold = loudest * kSpeechRatio;
  auto speech = [&](int64_t f) { return rms[size_t(f)] > threshold; };
  int64_t first = -1, last = -1;
  for (int64_t f = 0; f < frames; ++f)
    if (speech(f)) {
      if (first < 0) first = f;
      last = f;
    }
  if ((last + 1 - first) * int64_t(kFrame) < kMinSpan) return err(CloneError::tooShort);

  int64_t end;
  // Speech that stops inside the window, with a quiet frame after it, is kept whole. Otherwise it
  // runs past the window or to the recording's end, and a pause is sought to cut at.
  if (last <= first + kWindowFrames - 1 && last != frames - 1) {
    end = last;
  } else {
    int64_t cap = std::min(last, first + kWindowFrames - 1);
    end = cap;
    // Walks back to the latest speech frame followed by six quiet ones. With `first` 10 and a cap
    // of 759, `c` runs from 753 down to 261; if no pause is found, the cut stays at the cap.
    for (int64_t c = cap - kPause; c >= first + kEarliestCut + 1; --c) {
      if (!speech(c - 1)) continue;
      bool quiet = true;
      for (int64_t k = c; k < c + kPause && quiet; ++k) quiet = !speech(k);
      if (quiet) {
        end = c - 1;
        break;
      }
    }
  }

  // Signed until clamped: with `first` 3, 1440 - 2400 is negative and becomes 0.
  size_t clip_start = size_t(std::max<int64_t>(0, first * int64_t(kFrame) - kMargin));
  size_t clip_end = std::min<size_t>(size_t(end * int64_t(kFrame) + int64_t(kFrame) + kMargin), n);
  size_t len = clip_end - clip_start;
  float sum = 0.0f, peak = 0.0f;
  for (size_t i = clip_start; i < clip_end; ++i) {
    sum += x[i] * x[i];
    peak = std::max(peak, std::fabs(x[i]));
  }
  float clip_rms = std::sqrt(sum / float(std::max<size_t>(len, 1)));
  // The smaller gain wins, so peaks stay within kMaxPeak: RMS 0.02 asks for 5, but a peak of 0.3
  // allows about 2.97.
  float gain = std::min(kTargetRms / clip_rms, kMaxPeak / peak);

  std::vector<float> out;
  out.reserve(kSilenceBefore + len + kSilenceAfter);
  out.assign(kSilenceBefore, 0.0f);
  for (size_t k = 0; k < len; ++k) {
    size_t r = len - 1 - k;
    float fade_in = std::min(float(k) / kFade, 1.0f);
    float fade_out = std::min(float(r) / kFade, 1.0f);
    out.push_back(x[clip_start + k] * gain * fade_in * fade_out);
  }
  out.insert(out.end(), kSilenceAfter, 0.0f);
  return out;
}

CloneResult<SampleSummary> check_sample(PendingSample& pending, const uint8_t* body, size_t len) {
  // Cleared first, so a failed check cannot leave an earlier sample pending.
  pending.set(std::nullopt);
  size_t used = std::min(len, kMaxBytes);
  if (used % 4 != 0) return err(CloneError::audio);
  std::vector<float> samples(used / 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint8_t* p = body + 4 * i;
    // Built byte by byte so the host's byte order does not matter: 00 00 80 3F gives 1.0.
    uint32_t bits =
        uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    std::memcpy(&samples[i], &bits, 4);
    if (!std::isfinite(samples[i])) return err(CloneError::audio);
  }
  auto prepared = prepare_sample(samples.data(), samples.size());
  if (!prepared) return err(prepared.error());
  SampleSummary summary;
  summary.durationMs = sample_duration_ms(prepared->size());
  summary.peaks = audio::result_peaks(prepared->data(), prepared->size());
  // Moves the clip away, so the duration and peaks must be taken before this.
  pending.set(std::move(prepared.value()));
  return summary;
}

std::vector<uint8_t> sample_wav_bytes(const std::vector<float>& samples) {
  audio::VectorSink sink;
  sink.bytes.reserve(44 + 2 * samples.size());
  audio::encode_wav(sink, samples.data(), samples.size(), kSampleRate, 1);
  // A member is not moved implicitly on return; without std::move the whole WAV would be copied.
  return std::move(sink.bytes);
}

CloneResult<std::vector<uint8_t>> read_sample(const PendingSample& pending) {
  auto samples = pending.get();
  if (!samples) return err(CloneError::audio);
  return sample_wav_bytes(*samples);
}

}  // namespace larkostra::clones
