/*
 * Checks the WAV code from both ends: samples encoded to bytes, and bytes decoded to float
 * samples. The helpers put files together chunk by chunk, so a test can misstate a size, swap the
 * chunk order or cut the file short, then pass the result to decode. Decoded audio comes out as
 * interleaved stereo, even from a mono file, so expected sample counts are twice those of a mono
 * source. Refused content is told apart from a file that cannot be opened by the error code.
 */
#include "audio/wav.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "recordings_fixtures.h"
#include "support/temp_dir.h"

using fixtures::put_u16;
using fixtures::put_u32;

using namespace larkostra;

namespace {

// The defaults describe a plain file, mono 16-bit PCM at 24000 Hz, so a case spells out just what
// it changes. The size field is the length the block claims for itself.
struct Fmt {
  uint16_t tag = 1, channels = 1;
  uint32_t rate = 24000;
  uint16_t bits = 16;
  uint32_t size = 16;
};

// The byte rate and frame size are derived from the other fields: the defaults give 24000 * 1 * 16
// / 8 = 48000 and 2. A size above 16 is backed by zero bytes, so size 18 adds two and the chunk
// that follows still starts where the header says.
std::string fmt_chunk(const Fmt& f) {
  std::string s = "fmt ";
  put_u32(s, f.size);
  put_u16(s, f.tag);
  put_u16(s, f.channels);
  put_u32(s, f.rate);
  put_u32(s, f.rate * f.channels * f.bits / 8);
  put_u16(s, uint16_t(f.channels * f.bits / 8));
  put_u16(s, f.bits);
  s.append(f.size > 16 ? f.size - 16 : 0, '\0');
  return s;
}

// UINT32_MAX stands for "use the real length"; another value is written as given, even when the
// body is shorter. No pad byte is added after an odd body, so a caller that puts another chunk
// behind one must add it.
std::string chunk(const std::string& id, const std::string& body, uint32_t claimed = UINT32_MAX) {
  std::string s = id;
  put_u32(s, claimed == UINT32_MAX ? uint32_t(body.size()) : claimed);
  return s + body;
}

std::string riff(const std::string& chunks) {
  std::string s = "RIFF";
  // The RIFF size leaves out its own eight header bytes but counts the four of "WAVE", hence the
  // 4.
  put_u32(s, uint32_t(4 + chunks.size()));
  return s + "WAVE" + chunks;
}

std::string pcm(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) put_u16(s, uint16_t(x));
  return s;
}

// Folds the result into a value and an error code. On failure the returned data is empty, so a
// test must look at ec before it trusts the samples.
audio::WavData decode(const std::string& bytes, std::error_code& ec) {
  auto decoded = audio::decode_wav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ec = decoded ? std::error_code() : decoded.error();
  return decoded ? std::move(*decoded) : audio::WavData{};
}

}  // namespace

// The scale is 32767 in both directions: 0.5 becomes 16383.5 and rounds to 16384, and -1.0 becomes
// -32767, not -32768. Reading -32768 back therefore gives a value just below -1.
TEST(AudioWav, SampleConversionRoundsHalvesAwayAndClamps) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},
               {-1.0f, -32767},
               {0.5f, 16384},
               {-0.5f, -16384},
               {2.0f, 32767},
               {-2.0f, -32767},
               {0.0f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(audio::float_to_i16(c.in), c.out) << c.in;
  EXPECT_FLOAT_EQ(audio::i16_to_float(-32768), -32768.0f / 32767.0f);
}

TEST(AudioWav, EncodesTheExactLayout) {
  audio::VectorSink empty;
  // A null pointer is accepted with a count of zero. The RIFF size is then 4 for "WAVE", 24 for
  // the fmt chunk and 8 for the data header, 36 in total.
  ASSERT_TRUE(audio::encode_wav(empty, nullptr, 0, 48000, 2));
  std::string expected = "RIFF";
  put_u32(expected, 36);
  expected += "WAVEfmt ";
  put_u32(expected, 16);
  put_u16(expected, 1);
  put_u16(expected, 2);
  put_u32(expected, 48000);
  put_u32(expected, 192000);
  put_u16(expected, 4);
  put_u16(expected, 16);
  expected += "data";
  put_u32(expected, 0);
  EXPECT_EQ(std::string(empty.bytes.begin(), empty.bytes.end()), expected);

  const float samples[] = {0.5f, -1.0f, 1.0f, 0.25f};
  audio::VectorSink sink;
  ASSERT_TRUE(audio::encode_wav(sink, samples, 4, 24000, 1));
  // 0.25 * 32767 is 8191.75, which rounds up to 8192.
  std::string mono = fixtures::mono_wav({16384, -32767, 32767, 8192}, 24000);
  EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), mono);
}

TEST(AudioWav, SaveWritesStereoThatReadsBack) {
  larkostra::testing::TempDir dir;
  std::vector<float> samples(20000);
  // A ramp from -1.00 to 0.99 in steps of 0.01, repeated every 200 samples.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(int(i % 200) - 100) / 100.0f;
  std::string path = dir / "out.wav";
  ASSERT_TRUE(audio::save_wav(path, samples.data(), samples.size(), 48000));
  std::string bytes = fixtures::slurp(path);
  ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
  EXPECT_EQ(fixtures::get_u32(bytes, 4), 36 + 2 * samples.size());
  // Byte 22 is the low byte of the channel count. The 20000 values are thus 10000 stereo frames.
  EXPECT_EQ(uint8_t(bytes[22]), 2);
  auto read = audio::read_wav(path);
  ASSERT_TRUE(read);
  audio::WavData back = std::move(*read);
  EXPECT_EQ(back.rate, 48000u);
  ASSERT_EQ(back.samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_NEAR(back.samples[i], samples[i], 1.0 / 32767) << i;

  auto missing = audio::save_wav(dir / "missing/out.wav", samples.data(), 2, 48000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(AudioWav, ReadsMonoAsStereoAtItsOwnRate) {
  std::error_code ec;
  // Two mono samples come back as four, with left and right equal. The lowest one is not clamped:
  // -32768 / 32767 is about -1.0000305.
  auto d = decode(fixtures::mono_wav({32767, -32768}, 22050), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(d.rate, 22050u);
  ASSERT_EQ(d.samples.size(), 4u);
  EXPECT_EQ(d.samples[0], 1.0f);
  EXPECT_EQ(d.samples[1], 1.0f);
  EXPECT_FLOAT_EQ(d.samples[2], -1.0000305f);
  EXPECT_EQ(d.samples[3], d.samples[2]);
}

TEST(AudioWav, ToleratesChunkOrderExtraChunksAndShortData) {
  Fmt f;
  std::string data = pcm({100, 200, 300});
  // The junk chunk has a one-byte body, so a zero byte follows to bring the next chunk to an even
  // offset. The odd data chunk has 7 bytes, which make three samples with one byte left over. The
  // 1000-byte claim covers 6 real bytes, and those are still read.
  struct Case {
    const char* name;
    std::string file;
    std::vector<int16_t> expect;
  } cases[] = {
      {"data before fmt", riff(chunk("data", data) + fmt_chunk(f)), {100, 200, 300}},
      {"LIST after data",
       riff(fmt_chunk(f) + chunk("data", data) + chunk("LIST", "INFOabcd")),
       {100, 200, 300}},
      {"odd chunk before fmt",
       riff(chunk("junk", "x") + std::string(1, '\0') + fmt_chunk(f) + chunk("data", data)),
       {100, 200, 300}},
      {"odd data drops last byte",
       riff(fmt_chunk(f) + chunk("data", data + "\x7f")),
       {100, 200, 300}},
      {"data longer than file", riff(fmt_chunk(f) + chunk("data", data, 1000)), {100, 200, 300}},
      {"long fmt block",
       riff(fmt_chunk(Fmt{1, 1, 24000, 16, 18}) + chunk("data", data)),
       {100, 200, 300}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    auto d = decode(c.file, ec);
    ASSERT_FALSE(ec) << c.name;
    ASSERT_EQ(d.samples.size(), 2 * c.expect.size()) << c.name;
    // Index 2 * i picks the left channel of frame i.
    for (size_t i = 0; i < c.expect.size(); ++i)
      EXPECT_EQ(d.samples[2 * i], float(c.expect[i]) / 32767.0f) << c.name;
  }
}

TEST(AudioWav, RejectsWhatItCannotRead) {
  std::string data = pcm({1, 2, 3, 4});
  auto with = [&](Fmt f) { return riff(fmt_chunk(f) + chunk("data", data)); };
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  } cases[] = {
      {"8-bit", with(Fmt{1, 1, 24000, 8}), false},
      {"24-bit", with(Fmt{1, 1, 24000, 24}), false},
      {"float", with(Fmt{3, 1, 24000, 32}), false},
      {"extensible", with(Fmt{0xFFFE, 2, 48000, 16, 40}), false},
      {"three channels", with(Fmt{1, 3, 48000, 16}), false},
      {"7999 Hz", with(Fmt{1, 1, 7999, 16}), false},
      {"192001 Hz", with(Fmt{1, 1, 192001, 16}), false},
      {"8000 Hz", with(Fmt{1, 1, 8000, 16}), true},
      {"192000 Hz", with(Fmt{1, 2, 192000, 16}), true},
      {"short fmt block", riff(chunk("fmt ", fmt_chunk(Fmt{}).substr(8, 14)) + chunk("data", data)),
       false},
      {"no data", riff(fmt_chunk(Fmt{})), false},
      {"no fmt", riff(chunk("data", data)), false},
      {"not RIFF", "RIFX" + with(Fmt{}).substr(4), false},
      {"not WAVE", with(Fmt{}).replace(8, 4, "AVI "), false},
      {"three bytes", "RIF", false},
      {"header only", "RIFF\x04\0\0\0WAVE", false},
      {"cut inside fmt", with(Fmt{}).substr(0, 30), false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    decode(c.file, ec);
    if (c.ok) {
      EXPECT_FALSE(ec) << c.name;
    } else {
      EXPECT_TRUE(audio::is_invalid_data(ec)) << c.name << ": " << ec.message();
    }
  }
  larkostra::testing::TempDir dir;
  // A missing file keeps its system error and is not reported as invalid data.
  auto absent = audio::read_wav(dir / "absent.wav");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

TEST(AudioWav, PeakEnvelope) {
  std::vector<float> v(161);
  // Odd samples are negative and even ones have half the weight, so the expected peaks show that
  // the sign is dropped. The first pair holds 0 and -1/160 and peaks at 1/160; the 81st chunk has
  // just sample 160, which is 0.5.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 2 ? -1.0f : 0.5f) * float(i) / 160.0f;
  auto peaks = audio::sample_peaks(v.data(), v.size(), 2);
  ASSERT_EQ(peaks.size(), 81u);
  EXPECT_FLOAT_EQ(peaks[0], 1.0f / 160.0f);
  EXPECT_FLOAT_EQ(peaks[80], 0.5f);
  EXPECT_TRUE(audio::sample_peaks(nullptr, 0, 4).empty());

  // A NaN must not swallow its chunk: the peak comes from the -0.25 beside it.
  const float with_nan[] = {std::numeric_limits<float>::quiet_NaN(), -0.25f, 0.0f, 0.0f};
  auto p = audio::sample_peaks(with_nan, 4, 2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], 0.25f);
  EXPECT_EQ(p[1], 0.0f);

  // With 625 samples to a peak, 100001 samples would need 161 peaks; 626 brings them to 160. Short
  // input gets one peak per sample.
  std::vector<float> long_buf(100001, 0.1f);
  EXPECT_EQ(audio::result_peaks(long_buf.data(), long_buf.size()).size(), 160u);
  EXPECT_EQ(audio::result_peaks(long_buf.data(), 7).size(), 7u);
  EXPECT_EQ(audio::peak_chunk(0), 1u);
  EXPECT_EQ(audio::peak_chunk(161), 2u);
}
