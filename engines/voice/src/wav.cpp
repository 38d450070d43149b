/*
 * Reads and writes 16-bit mono PCM sound and reduces samples to a short row of peaks. Reading
 * loads the whole file into memory, checks a fixed 44-byte header and turns the samples into
 * floats. Writing goes the other way through a small buffer; header and samples are put without a
 * check at each step, and the last flush and close decide the result. Failures come back as an
 * empty optional or false.
 */
#include "wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Little-endian. The bytes go through uint8_t first because a plain char may be signed, and one of
// 0x80 or more would then spoil the upper bits: 0x44 0xAC gives 0xAC44, which is 44100. The caller
// makes sure that at + 1 lies inside the string.
uint16_t read_u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t read_u32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(read_u16(b, at)) | (static_cast<uint32_t>(read_u16(b, at + 2)) << 16);
}

bool read_whole_file(const std::string& path, std::string* out) {
    if (path.find('\0') != std::string::npos) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Buffered writer over a file descriptor; remembers the first failure.
class WavWriter {
public:
    explicit WavWriter(int fd) : fd_(fd) {}

    // There is room on every pass, since a buffer that fills is flushed at once and flush empties
    // it even on failure. After a failure the rest of the data is dropped.
    void put(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0 && ok_) {
            size_t room = sizeof buf_ - used_;
            size_t take = n < room ? n : room;
            std::memcpy(buf_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            if (used_ == sizeof buf_) flush();
        }
    }
    void u16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        put(b, 2);
    }
    void u32(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
        put(b, 4);
    }
    bool flush() {
        size_t done = 0;
        while (ok_ && done < used_) {
            ssize_t n = write(fd_, buf_ + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        used_ = 0;
        return ok_;
    }

private:
    int fd_;
    bool ok_ = true;
    size_t used_ = 0;
    char buf_[8192];
};

// NaN passes both clamps, as its comparisons are false, and must be caught before the cast, which
// is undefined for it. The fraction is cut toward zero: 0.5 gives 16383.5 and so 16383. The lowest
// result is -32767.
int16_t to_pcm16(float x) {
    if (x < -1.0f) x = -1.0f;
    if (x > 1.0f) x = 1.0f;
    if (std::isnan(x)) return 0;
    return static_cast<int16_t>(std::trunc(x * 32767.0f));
}

}  // namespace

std::optional<ReferenceAudio> read_reference_wav(const std::string& path) {
    std::string b;
    if (!read_whole_file(path, &b)) return std::nullopt;
    const size_t len = b.size();
    // The header and at least one sample, which also keeps the fixed offsets below inside the
    // string.
    if (len < 46) return std::nullopt;
    if (b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0) return std::nullopt;
    if (read_u16(b, 20) != 1 || read_u16(b, 22) != 1 || read_u16(b, 34) != 16) return std::nullopt;
    uint32_t rate = read_u32(b, 24);
    // The library takes the rate as a signed 32-bit value: a larger one would
    // reach it as a negative rate.
    if (rate == 0 || rate > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;

    ReferenceAudio audio;
    audio.rate = static_cast<int32_t>(rate);
    // An odd last byte is dropped: 47 bytes give (47 - 44) / 2 = 1 sample.
    size_t count = (len - 44) / 2;
    audio.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        auto v = static_cast<int16_t>(read_u16(b, 44 + 2 * i));
        audio.samples[i] = static_cast<float>(v) / 32767.0f;
    }
    return audio;
}

bool write_wav(const std::string& path, const float* samples, int32_t count, int32_t rate) {
    if (path.find('\0') != std::string::npos) return false;
    // A file of our own: whatever stands at the name goes first and the file
    // is created afresh, so a link planted there is replaced, never written
    // through.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A negative count writes a header with no samples.
    const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
    const uint32_t data_bytes = 2u * n;
    WavWriter w(fd);
    w.put("RIFF", 4);
    w.u32(36u + data_bytes);
    w.put("WAVE", 4);
    w.put("fmt ", 4);
    w.u32(16);
    w.u16(1);
    w.u16(1);
    w.u32(static_cast<uint32_t>(rate));
    w.u32(static_cast<uint32_t>(rate) * 2u);
    w.u16(2);
    w.u16(16);
    w.put("data", 4);
    w.u32(data_bytes);
    for (uint32_t i = 0; i < n; ++i) w.u16(static_cast<uint16_t>(to_pcm16(samples[i])));
    // The writer has no destructor that flushes, so without this call the buffered tail would be
    // lost.
    bool ok = w.flush();
    if (close(fd) != 0) ok = false;
    return ok;
}

std::vector<float> compute_peaks(const float* samples, int32_t count) {
    std::vector<float> peaks;
    if (count <= 0) return peaks;
    const size_t n = static_cast<size_t>(count);
    // Rounded up to stay within 160 peaks: 160 samples give chunks of 1, while 161 give chunks of
    // 2 and so 81 peaks, the last from a single sample.
    size_t chunk = (n + 159) / 160;
    if (chunk < 1) chunk = 1;
    peaks.reserve((n + chunk - 1) / chunk);
    for (size_t begin = 0; begin < n; begin += chunk) {
        size_t end = begin + chunk < n ? begin + chunk : n;
        float peak = 0.0f;
        for (size_t i = begin; i < end; ++i) {
            float m = std::fabs(samples[i]);
            if (m > peak) peak = m;  // NaN compares false and is passed over
        }
        peaks.push_back(peak);
    }
    return peaks;
}
