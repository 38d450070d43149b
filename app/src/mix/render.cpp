/*
 * Mixes a voice recording with music and writes the result as a WAV file. render_mix_job finds
 * both recordings, reads and resamples them, and passes them to mix_buffers, which lays the voice
 * after the intro, fits the music to the full length and lowers it around speech. Samples are
 * interleaved stereo, so sizes count samples and a frame is two of them.
 */
#include "mix/render.h"

#include <algorithm>
#include <cmath>

#include "audio/resample.h"
#include "audio/shape.h"
#include "audio/wav.h"
#include "music/master.h"
#include "storage/files.h"

namespace larkostra::mix {

using library::LibraryError;
using library::RecordingKind;

namespace {
constexpr uint32_t kRate = audio::kMixRate;
constexpr size_t kWindow = 1920;  // samples: 20 ms of stereo
constexpr size_t kWindowFrames = kWindow / 2;
// Counted in windows of 20 ms: music is held down from 300 ms before speech until 600 ms after it.
constexpr size_t kHoldBefore = 15, kHoldAfter = 30;
// Steps per window. The attack needs 15 windows, just the hold before speech, so the music is
// fully lowered when speech starts; the release takes 40 windows, or 800 ms.
constexpr float kAttack = 0.06666667f, kRelease = 0.025f;
constexpr float kDuckDb = 10.0f;
}  // namespace

MixError mix_io_error_kind(const std::error_code& ec) {
  if (audio::is_invalid_data(ec)) return MixError::audio;
  switch (storage::io_failure(ec)) {
    case storage::IoFailure::notFound:
      return MixError::missing;
    case storage::IoFailure::noSpace:
    case storage::IoFailure::quotaExceeded:
      return MixError::diskFull;
    case storage::IoFailure::other:
      return MixError::output;
  }
  return MixError::output;
}

MixError mix_library_error(LibraryError e) {
  switch (e) {
    case LibraryError::missing:
    case LibraryError::mismatch:
      return MixError::missing;
    case LibraryError::diskFull:
      return MixError::diskFull;
    case LibraryError::storage:
      return MixError::output;
  }
  return MixError::output;
}

// An id that exists with another kind is reported as missing, so a music id cannot be used as the
// voice.
library::LibResult<std::pair<std::string, std::string>> find_entry_of_kind(
    const library::Library& lib, uint64_t id, RecordingKind kind) {
  auto lock = library::lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  auto index = library::load_index(lib.data_dir);
  if (!index) return err(index.error());
  for (const auto& e : index->entries) {
    if (e.id != id) continue;
    if (e.kind != kind) return err(LibraryError::missing);
    auto path = library::resolve_entry_file(lib, e);
    if (!path) return err(LibraryError::missing);
    return std::make_pair(*path, e.title);
  }
  return err(LibraryError::missing);
}

library::LibResult<bool> entry_cloned_flag(const library::Library& lib, uint64_t id) {
  auto lock = library::lock_library(lib.data_dir);
  if (!lock) return err(lock.error());
  auto index = library::load_index(lib.data_dir);
  if (!index) return err(index.error());
  for (const auto& e : index->entries)
    if (e.id == id) return e.cloned;
  return err(LibraryError::missing);
}

std::optional<std::vector<float>> mix_buffers(const std::vector<float>& voice_in,
                                              std::vector<float> music, float volume, float intro,
                                              float outro) {
  // An odd last sample is dropped, which keeps left and right paired.
  const size_t voice_n = voice_in.size() & ~size_t(1);
  music.resize(music.size() & ~size_t(1));
  auto lv = music::integrated_loudness(voice_in.data(), voice_n, kRate);
  auto lm = music::integrated_loudness(music.data(), music.size(), kRate);
  if (!lv || !lm) return std::nullopt;

  const size_t intro_frames = size_t(intro * float(kRate));
  const size_t outro_frames = size_t(outro * float(kRate));
  // At 48 kHz, 10 s of voice with intro 2 and outro 3 gives 960000 + 192000 + 288000 = 1440000
  // samples, or 15 s.
  const size_t len = voice_n + 2 * intro_frames + 2 * outro_frames;

  std::vector<float> out(len, 0.0f);
  std::copy(voice_in.begin(), voice_in.begin() + ptrdiff_t(voice_n),
            out.begin() + ptrdiff_t(2 * intro_frames));

  if (music.size() < len) {
    // Twice this amount is left off the end before extending. A 10 s track has 960000 samples, so
    // drop is 60000 and 120000 samples, or 1.25 s, go; the doubling also keeps the count even.
    const size_t drop = std::min<size_t>(music.size() / 16, 96000);
    music = audio::extend_clip(music.data(), music.size() - 2 * drop, kRate, len);
    music.resize(len, 0.0f);
  }
  audio::apply_ramps(music.data(), len, size_t(std::min(intro, 1.0f) * float(kRate)), outro_frames);

  // Speech windows of the voice track, held 15 windows before and 30 after.
  const double threshold = std::pow(10.0, (*lv - 25.0) / 20.0);
  const size_t windows = (len + kWindow - 1) / kWindow;
  std::vector<char> marked(windows, 0);
  for (size_t w = 0; w < windows; ++w) {
    size_t b = w * kWindow, e = std::min(b + kWindow, len);
    double sum = 0;
    for (size_t i = b; i < e; ++i) sum += double(out[i]) * out[i];
    if (std::sqrt(sum / double(e - b)) > threshold) {
      // Clamped at both ends, as the unsigned subtraction would wrap: window 10 marks from 0 up to
      // 40.
      size_t from = w >= kHoldBefore ? w - kHoldBefore : 0;
      size_t to = std::min(w + kHoldAfter, windows - 1);
      std::fill(marked.begin() + ptrdiff_t(from), marked.begin() + ptrdiff_t(to + 1), 1);
    }
  }
  std::vector<float> env(windows);
  // If the first window is already marked the music starts fully lowered instead of sliding down
  // under the voice.
  float e = windows && marked[0] ? 1.0f : 0.0f;
  for (size_t w = 0; w < windows; ++w) {
    e = marked[w] ? std::min(e + kAttack, 1.0f) : std::max(e - kRelease, 0.0f);
    env[w] = e;
  }

  // The bracket is the music's distance below the voice during speech, and the added 10 offsets
  // the ducking applied later. Volume 0.5 gives 20 dB below in speech and 10 dB below elsewhere.
  const float gain =
      float(std::pow(10.0, (*lv - *lm - (28.0 - 16.0 * double(volume)) + 10.0) / 20.0));
  for (size_t f = 0; f < len / 2; ++f) {
    size_t w = f / kWindowFrames;
    float a = env[w];
    float b = w + 1 < windows ? env[w + 1] : a;
    // Slides between neighbouring windows so the gain has no steps; the last window has no
    // neighbour and keeps its value.
    float x = a + (float(f - kWindowFrames * w) / float(kWindowFrames)) * (b - a);
    float m = gain * std::pow(10.0f, -kDuckDb * x / 20.0f);
    out[2 * f] += m * music[2 * f];
    out[2 * f + 1] += m * music[2 * f + 1];
  }
  music::master_chain(out.data(), out.size(), kRate);
  return out;
}

Result<Rendered, MixError> render_mix_job(const library::Library& lib, uint64_t voice_id,
                                          uint64_t music_id, float volume, float intro, float outro,
                                          const std::string& take_path) {
  auto voice_entry = find_entry_of_kind(lib, voice_id, RecordingKind::voice);
  if (!voice_entry) return err(mix_library_error(voice_entry.error()));
  auto music_entry = find_entry_of_kind(lib, music_id, RecordingKind::music);
  if (!music_entry) return err(mix_library_error(music_entry.error()));
  auto voice = audio::read_wav(voice_entry->first);
  if (!voice) return err(mix_io_error_kind(voice.error()));
  auto music = audio::read_wav(music_entry->first);
  if (!music) return err(mix_io_error_kind(music.error()));
  auto voice48 = audio::resample(std::move(voice->samples), voice->rate);
  auto music48 = audio::resample(std::move(music->samples), music->rate);
  auto mixed = mix_buffers(voice48, std::move(music48), volume, intro, outro);
  if (!mixed) return err(MixError::audio);
  if (auto saved = audio::save_wav(take_path, mixed->data(), mixed->size(), kRate); !saved)
    return err(mix_io_error_kind(saved.error()));
  // Read after the render, so a voice recording deleted meanwhile ends the job as missing.
  auto cloned = entry_cloned_flag(lib, voice_id);
  if (!cloned) return err(mix_library_error(cloned.error()));
  Rendered r;
  r.voice_title = voice_entry->second;
  r.cloned = *cloned;
  // Multiplied before dividing to keep the milliseconds: 720000 frames give 15000.
  r.durationMs = uint64_t(mixed->size() / 2) * 1000 / kRate;
  r.peaks = audio::result_peaks(mixed->data(), mixed->size());
  return r;
}

}  // namespace larkostra::mix
