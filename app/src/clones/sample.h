// Voice samples: finding the speech in a raw 24 kHz recording, cutting,
// levelling and padding it, and the one pending sample of the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/code_names.h"
#include "util/result.h"

namespace larkostra::clones {

enum class CloneError : uint8_t {
  tooShort = 0,
  tooQuiet = 1,
  audio = 2,
  consent = 3,
  name = 4,
  missing = 5,
  storage = 6,
};
inline constexpr auto kCloneErrors = code_names(CloneError::storage, "tooShort", "tooQuiet",
                                                "audio", "consent", "name", "missing", "storage");
constexpr std::string_view error_name(CloneError e) {
  return kCloneErrors.name(e);
}

template <class T>
using CloneResult = Result<T, CloneError>;

constexpr uint32_t kSampleRate = 24000;

// The managed state: at most one checked sample, mono at 24 kHz.
class PendingSample {
 public:
  std::optional<std::vector<float>> get() const;
  void set(std::optional<std::vector<float>> samples);

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<float>> samples_;
};

struct SampleSummary {
  uint64_t durationMs = 0;
  std::vector<float> peaks;
};
std::string sample_summary_json(const SampleSummary& s);
uint64_t sample_duration_ms(size_t samples);

// The clip the raw samples give, levelled, faded and padded.
CloneResult<std::vector<float>> prepare_sample(const float* samples, size_t n);
// The command body: clears the pending sample, checks the raw little-endian
// float body and stores the result.
CloneResult<SampleSummary> check_sample(PendingSample& pending, const uint8_t* body, size_t len);
// The pending sample as a mono 24 kHz WAV built in memory.
CloneResult<std::vector<uint8_t>> read_sample(const PendingSample& pending);
std::vector<uint8_t> sample_wav_bytes(const std::vector<float>& samples);

}  // namespace larkostra::clones
