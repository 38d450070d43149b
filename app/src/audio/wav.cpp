/*
 * Writes float samples as 16-bit PCM WAV, reads such files back as stereo floats and reduces
 * buffers to peak envelopes. Encoding goes through a ByteSink, so the same code fills memory or a
 * file; save_wav creates the file sink, encodes and closes it. Reading loads the whole file, finds
 * its chunks and converts the samples. Failures come back as error codes, with one code kept for
 * malformed content so that callers can tell it from a failed read.
 */
#include "audio/wav.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "storage/files.h"

namespace larkostra::audio {

namespace {

constexpr size_t kBufferSize = 8192;

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint16_t get_u16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::error_code invalid_data() {
  return std::make_error_code(std::errc::illegal_byte_sequence);
}

// Walks the chunk list from offset 12 for one chunk id; gives its body's
// offset and its size clamped to what the file holds.
bool find_chunk(const uint8_t* data, size_t len, const char* id, size_t& body, size_t& size) {
  // Needs len of at least 12, or the subtraction wraps; decode_wav checks for 20 first. Each
  // search starts again from the first chunk, so "fmt " and "data" may come in either order.
  size_t pos = 12;
  size_t remaining = len - 12;
  while (remaining > 7) {
    const uint8_t* h = data + pos;
    size_t claimed = get_u32(h + 4);
    pos += 8;
    remaining -= 8;
    size_t clamped = claimed < remaining ? claimed : remaining;
    if (std::memcmp(h, id, 4) == 0) {
      body = pos;
      size = clamped;
      return true;
    }
    // Chunks are padded to an even length: a 5-byte body moves the walk on by 6. The cap below
    // covers a last chunk whose pad byte is absent.
    size_t advance = clamped + (clamped % 2);
    if (advance > remaining) advance = remaining;
    pos += advance;
    remaining -= advance;
  }
  return false;
}

}  // namespace

Result<Unit, std::error_code> VectorSink::write(const void* data, size_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + len);
  return ok();
}

Result<BufferedFileSink, std::error_code> BufferedFileSink::create(const std::string& path) {
  auto fd = storage::create_fresh(path);
  if (!fd) return err(fd.error());
  BufferedFileSink out;
  out.fd_ = *fd;
  out.buf_.reserve(kBufferSize);
  return out;
}

// An error from this last flush is lost, so a caller that must know whether the file was written
// calls close() first.
BufferedFileSink::~BufferedFileSink() {
  if (fd_ >= 0) {
    flush();
    ::close(fd_);
  }
}

Result<Unit, std::error_code> BufferedFileSink::write(const void* data, size_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  // Buffered bytes go out before anything that does not fit beside them. That also leaves the
  // buffer empty before a large block is written directly, so the bytes stay in order.
  if (buf_.size() + len > kBufferSize) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (len >= kBufferSize) return storage::write_all(fd_, p, len);
  buf_.insert(buf_.end(), p, p + len);
  return ok();
}

Result<Unit, std::error_code> BufferedFileSink::flush() {
  if (buf_.empty()) return ok();
  auto written = storage::write_all(fd_, buf_.data(), buf_.size());
  // Emptied even when the write failed, so the destructor does not write the same bytes a second
  // time.
  buf_.clear();
  return written;
}

Result<Unit, std::error_code> BufferedFileSink::close() {
  auto flushed = flush();
  // The descriptor is closed even if the flush failed, but a close error is reported only when the
  // flush succeeded. Setting fd_ to -1 stops the destructor from closing it again.
  if (fd_ >= 0 && ::close(fd_) != 0 && flushed) flushed = err(storage::last_error());
  fd_ = -1;
  return flushed;
}

// Full scale is 32767 both ways, matching i16_to_float: -1.0 gives -32767 and 0.5 gives 16384. NaN
// passes both clamps, since its comparisons are false, and becomes 0.
int16_t float_to_i16(float x) {
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  float r = std::round(x * 32767.0f);
  if (std::isnan(r)) return 0;
  if (r >= 32767.0f) return 32767;
  if (r <= -32768.0f) return -32768;
  return int16_t(r);
}

// n counts samples over all channels, not frames. The RIFF size is 36 plus the data because it
// leaves out its own first 8 bytes of the 44-byte header. At 48 kHz stereo the byte rate is
// 192,000 and a frame takes 4 bytes.
Result<Unit, std::error_code> encode_wav(ByteSink& sink, const float* samples, size_t n,
                                         uint32_t rate, uint16_t channels) {
  uint8_t h[44];
  uint32_t data_bytes = uint32_t(2 * n);
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * (2u * channels));
  put_u16(h + 32, uint16_t(2 * channels));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  if (auto written = sink.write(h, sizeof h); !written) return written;
  uint8_t block[4096];
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    put_u16(block + used, uint16_t(float_to_i16(samples[i])));
    used += 2;
    // The block size is even and each sample adds 2 bytes, so the block fills exactly, after 2,048
    // samples.
    if (used == sizeof block) {
      if (auto written = sink.write(block, used); !written) return written;
      used = 0;
    }
  }
  if (used)
    if (auto written = sink.write(block, used); !written) return written;
  return sink.flush();
}

Result<Unit, std::error_code> save_wav(const std::string& path, const float* samples, size_t n,
                                       uint32_t rate) {
  auto sink = BufferedFileSink::create(path);
  if (!sink) return err(sink.error());
  if (auto encoded = encode_wav(*sink, samples, n, rate, 2); !encoded) return encoded;
  // Closing here rather than in the destructor passes late write errors to the caller.
  return sink->close();
}

WavResult decode_wav(const uint8_t* data, size_t len) {
  if (len < 4 || std::memcmp(data, "RIFF", 4) != 0) return err(invalid_data());
  if (len < 12) return err(invalid_data());
  if (len < 20 || std::memcmp(data + 8, "WAVE", 4) != 0) return err(invalid_data());
  size_t fmt = 0, fmt_size = 0, body = 0, body_size = 0;
  if (!find_chunk(data, len, "fmt ", fmt, fmt_size)) return err(invalid_data());
  if (!find_chunk(data, len, "data", body, body_size)) return err(invalid_data());
  // The size is already clamped to the bytes present, so this also keeps the field reads below, up
  // to offset 15, inside the buffer.
  if (fmt_size < 16) return err(invalid_data());
  const uint8_t* f = data + fmt;
  uint16_t tag = get_u16(f), channels = get_u16(f + 2), bits = get_u16(f + 14);
  uint32_t rate = get_u32(f + 4);
  if (tag != 1 || (channels != 1 && channels != 2) || rate < 8000 || rate > 192000 || bits != 16)
    return err(invalid_data());
  // An odd last byte is dropped. A data chunk that claims more than the file holds was clamped, so
  // a cut-off recording yields the samples it has.
  size_t count = (body_size & ~size_t(1)) / 2;
  const uint8_t* s = data + body;
  WavData out;
  out.rate = rate;
  out.samples.reserve(channels == 2 ? count : 2 * count);
  for (size_t i = 0; i < count; ++i) {
    float v = i16_to_float(int16_t(get_u16(s + 2 * i)));
    out.samples.push_back(v);
    if (channels == 1) out.samples.push_back(v);
  }
  return out;
}

WavResult read_wav(const std::string& path) {
  auto bytes = storage::read_file(path);
  if (!bytes) return err(bytes.error());
  return decode_wav(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

bool is_invalid_data(const std::error_code& ec) {
  return ec == std::errc::illegal_byte_sequence;
}

std::vector<float> sample_peaks(const float* samples, size_t n, size_t chunk) {
  std::vector<float> peaks;
  // A zero step would never advance the loop.
  if (chunk == 0) chunk = 1;
  peaks.reserve(n / chunk + 1);
  for (size_t start = 0; start < n; start += chunk) {
    size_t end = n - start < chunk ? n : start + chunk;
    float peak = 0.0f;
    for (size_t i = start; i < end; ++i) {
      float a = std::fabs(samples[i]);
      if (a > peak) peak = a;  // NaN compares false and never wins
    }
    peaks.push_back(peak);
  }
  return peaks;
}

// Rounds n / 160 up, which caps the envelope at 160 values: 1,000 samples give chunks of 7 and 143
// peaks. An empty buffer gives chunk 1 and no peaks.
size_t peak_chunk(size_t n) {
  size_t c = (n + 159) / 160;
  return c < 1 ? 1 : c;
}

std::vector<float> result_peaks(const float* samples, size_t n) {
  return sample_peaks(samples, n, peak_chunk(n));
}

}  // namespace larkostra::audio
