// 16-bit PCM WAV writing and reading, sample conversion and peak envelopes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "util/result.h"

namespace larkostra::audio {

// Where encode_wav puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<Unit, std::error_code> write(const void* data, size_t len) = 0;
  virtual Result<Unit, std::error_code> flush() = 0;
};

class VectorSink : public ByteSink {
 public:
  std::vector<uint8_t> bytes;
  Result<Unit, std::error_code> write(const void* data, size_t len) override;
  Result<Unit, std::error_code> flush() override { return ok(); }
};

// A file written through one 8,192-byte buffer; the descriptor is closed on destruction.
class BufferedFileSink : public ByteSink {
 public:
  // Creates the file afresh (0666 before the umask): whatever stands at the
  // name is removed first and a link there is never written through.
  static Result<BufferedFileSink, std::error_code> create(const std::string& path);
  BufferedFileSink() = default;
  BufferedFileSink(BufferedFileSink&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) {
    o.fd_ = -1;
  }
  BufferedFileSink(const BufferedFileSink&) = delete;
  BufferedFileSink& operator=(const BufferedFileSink&) = delete;
  ~BufferedFileSink() override;
  Result<Unit, std::error_code> write(const void* data, size_t len) override;
  Result<Unit, std::error_code> flush() override;
  // Flushes and closes; the first error wins.
  Result<Unit, std::error_code> close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_;
};

int16_t float_to_i16(float x);
inline float i16_to_float(int16_t s) {
  return float(s) / 32767.0f;
}

Result<Unit, std::error_code> encode_wav(ByteSink& sink, const float* samples, size_t n,
                                         uint32_t rate, uint16_t channels);
// Stereo file; no sync to disk. A partial file is left on failure.
Result<Unit, std::error_code> save_wav(const std::string& path, const float* samples, size_t n,
                                       uint32_t rate);

struct WavData {
  std::vector<float> samples;  // interleaved stereo
  uint32_t rate = 0;
};
// Any 16-bit PCM mono or stereo file becomes stereo. Format problems are
// std::errc::illegal_byte_sequence (invalid data).
using WavResult = Result<WavData, std::error_code>;
WavResult read_wav(const std::string& path);
WavResult decode_wav(const uint8_t* data, size_t len);
bool is_invalid_data(const std::error_code& ec);

std::vector<float> sample_peaks(const float* samples, size_t n, size_t chunk);
// The envelope every result carries: at most 160 values over the whole buffer.
size_t peak_chunk(size_t n);
std::vector<float> result_peaks(const float* samples, size_t n);

}  // namespace larkostra::audio
