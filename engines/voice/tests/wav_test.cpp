// WAV writing and rounding, reference WAV acceptance, the peak envelope.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "voice_fixture.h"
#include "wav.h"

using namespace voice_test;

namespace {

// Gives the two bytes low byte first whatever the host's order: 22050 is 0x5622 and becomes 22 56.
// The braced list keeps zero bytes, so the result is two bytes long even for 0.
std::string le16(uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
// The first cast drops the upper half, so the low word goes out first: 24000 is 0x5DC0 and becomes
// C0 5D 00 00.
std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

// A header with the given tested fields, followed by the sample bytes.
std::string wav_bytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& samples,
                      const std::string& riff = "RIFF", const std::string& wavefmt = "WAVEfmt ",
                      const std::string& data = "data") {
    // The RIFF size counts what follows its own field, 36 header bytes plus the samples. Byte rate
    // and block size stay those of mono 16-bit even when channels or bits say otherwise, so a
    // table row varies only the fields it names.
    return riff + le32(36 + static_cast<uint32_t>(samples.size())) + wavefmt + le32(16) + le16(format) +
           le16(channels) + le32(rate) + le32(rate * 2) + le16(2) + le16(bits) + data +
           le32(static_cast<uint32_t>(samples.size())) + samples;
}

// Samples start right after the 44-byte header. Nothing checks the bounds, so callers assert the
// file size first. The copy avoids an unaligned read but takes the host's byte order, so the
// expected values hold on a little-endian machine.
int16_t sample_at(const std::string& wav, size_t i) {
    int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    return v;
}

}  // namespace

TEST(WriteWav, HeaderAndRounding) {
    TempDir dir("wav");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float samples[] = {1.5f, -1.5f, 0.99999f, -0.99999f, 0.5f, 0.0f, nan, 1.0f, -1.0f, 1e-9f};
    // Values are clamped to the range -1 to 1, scaled by 32767 and cut toward zero: 0.5 gives
    // 16383.5 and so 16383, and 0.99999 gives 32766 where rounding to nearest would give 32767.
    // NaN becomes silence.
    const int16_t expected[] = {32767, -32767, 32766, -32766, 16383, 0, 0, 32767, -32767, 0};
    fs::path p = dir.path / "a.wav";
    ASSERT_TRUE(write_wav(p.string(), samples, 10, 22050));
    std::string w = read_file(p);
    ASSERT_EQ(w.size(), 64u);
    // Ten samples take 20 bytes, hence 56 (36 + 20) in the RIFF size, 44100 as the byte rate and
    // 20 in the data size.
    EXPECT_EQ(w.substr(0, 44), "RIFF" + le32(56) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(22050) +
                                   le32(44100) + le16(2) + le16(16) + "data" + le32(20));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(sample_at(w, i), expected[i]) << i;

    // Truncating an existing file, and a count larger than one buffer.
    std::vector<float> many(10000, -0.25f);
    ASSERT_TRUE(write_wav(p.string(), many.data(), 10000, 8000));
    w = read_file(p);
    ASSERT_EQ(w.size(), 44u + 20000u);
    // The last sample shows that the tail after the final full buffer arrived too: -0.25 * 32767
    // is -8191.75, cut to -8191.
    EXPECT_EQ(sample_at(w, 9999), -8191);

    EXPECT_FALSE(write_wav((dir.path / "missing" / "a.wav").string(), samples, 1, 8000));
    // The explicit length keeps the zero byte inside the name; as a C string it would end after
    // "a" and name another file.
    EXPECT_FALSE(write_wav(std::string("a\0b", 3), samples, 1, 8000));
    EXPECT_FALSE(write_wav(dir.path.string(), samples, 1, 8000));  // a folder
}

// A write the system refuses part way (the file size limit stands in for a
// full disk: the file is created afresh, so a device node cannot serve).
TEST(WriteWav, RefusedWriteIsAFailure) {
    TempDir dir("wav");
    const std::string path = (dir.path / "a.wav").string();
    // One sample makes a file of 46 bytes, just past the limit of 40, and 10000 make 20044, so the
    // refusal is met both by a tiny file and by one larger than the buffer.
    for (const int32_t count : {1, 10000}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default this signal kills the process that exceeds the limit. Ignored, it lets
            // the write return an error that write_wav can report. Signal setting and limit are
            // changed in the child only, so later tests keep theirs.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                40, 40
            };
            setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<float> samples(static_cast<size_t>(count), 0.5f);
            // Exit code 0 means that write_wav reported the failure. _exit skips destructors, so
            // the child does not delete the folder its parent still uses.
            _exit(write_wav(path, samples.data(), count, 8000) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << count << " samples written past the limit";
    }
}

// Take names are predictable: whatever stands at the name is replaced by a
// new file, and what a link there points at is never touched or created.
TEST(WriteWav, PlantedLinksAreReplacedNotWrittenThrough) {
    TempDir dir("wav");
    const float samples[] = {0.5f, -0.5f};
    const fs::path victim = dir.path / "victim";
    const fs::path absent = dir.path / "absent";
    struct Case {
        const char* what;
        void (*plant)(const fs::path& victim, const fs::path& absent, const fs::path& at);
    };
    const Case cases[] = {
        {"symbolic link to a file",
         [](const fs::path& v, const fs::path&, const fs::path& at) { fs::create_symlink(v, at); }},
        {"dangling symbolic link",
         [](const fs::path&, const fs::path& a, const fs::path& at) { fs::create_symlink(a, at); }},
        {"hard link", [](const fs::path& v, const fs::path&, const fs::path& at) { fs::create_hard_link(v, at); }},
        {"plain file", [](const fs::path&, const fs::path&, const fs::path& at) { write_file(at, "old"); }},
    };
    for (const Case& c : cases) {
        // Written afresh each round, so a victim damaged in one case cannot affect the next.
        write_file(victim, "precious");
        const fs::path take = dir.path / "4242-7.wav";
        c.plant(victim, absent, take);
        ASSERT_TRUE(write_wav(take.string(), samples, 2, 8000)) << c.what;
        EXPECT_EQ(read_file(victim), "precious") << c.what;
        // symlink_status does not follow links, so this sees the name itself. For the dangling
        // link it shows that the target was not created.
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent))) << c.what;
        // A link left in place would show up here as a link. A surviving hard link would still
        // count as a regular file; the victim's content check covers that case.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(take))) << c.what;
        std::string w = read_file(take);
        ASSERT_EQ(w.size(), 48u) << c.what;
        EXPECT_EQ(sample_at(w, 0), 16383) << c.what;
        // The next case plants at the same name, and creating a link fails where something already
        // stands.
        fs::remove(take);
    }
}

TEST(ReadReferenceWav, AcceptanceTable) {
    TempDir dir("ref");
    const std::string two = le16(16383) + le16(static_cast<uint16_t>(-32768));
    struct Case {
        std::string bytes;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {wav_bytes(1, 1, 24000, 16, two), true, "plain mono 16-bit"},
        {wav_bytes(1, 1, 24000, 16, two, "RIFF", "XXXXXXXX"), true, "WAVEfmt not checked"},
        {wav_bytes(1, 1, 24000, 16, two + "\x01"), true, "odd last byte ignored"},
        {wav_bytes(1, 2, 24000, 16, two), false, "stereo"},
        {wav_bytes(1, 1, 24000, 8, two), false, "8-bit"},
        {wav_bytes(3, 1, 24000, 16, two), false, "float format"},
        {wav_bytes(1, 1, 0, 16, two), false, "rate 0"},
        {wav_bytes(1, 1, 0x7FFFFFFFu, 16, two), true, "largest signed 32-bit rate"},
        {wav_bytes(1, 1, 0x80000000u, 16, two), false, "rate past signed 32 bits"},
        {wav_bytes(1, 1, 0xFFFFFFFFu, 16, two), false, "rate of all ones"},
        {wav_bytes(1, 1, 24000, 16, ""), false, "44 bytes only"},
        {wav_bytes(1, 1, 24000, 16, "\x01"), false, "45 bytes"},
        {wav_bytes(1, 1, 24000, 16, two, "RIFX"), false, "not RIFF"},
        {wav_bytes(1, 1, 24000, 16, two, "RIFF", "WAVEfmt ", "LIST"), false, "no data at 36"},
        {"", false, "empty file"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Files are numbered by row, and r2.wav is read again below, so a new row belongs after
        // the third one.
        fs::path p = dir.path / ("r" + std::to_string(i++) + ".wav");
        write_file(p, c.bytes);
        EXPECT_EQ(read_reference_wav(p.string()).has_value(), c.accepted) << c.why;
    }
    std::optional<ReferenceAudio> a = read_reference_wav((dir.path / "r2.wav").string());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rate, 24000);
    ASSERT_EQ(a->samples.size(), 2u);
    EXPECT_EQ(a->samples[0], 16383.0f / 32767.0f);
    // The divisor is 32767, so the lowest 16-bit value lands slightly below -1 and is not clamped.
    EXPECT_EQ(a->samples[1], -32768.0f / 32767.0f);
    EXPECT_LT(a->samples[1], -1.0f);

    // The size field at 40 is not trusted: the samples run to the end of file.
    std::string lying = wav_bytes(1, 1, 16000, 16, two + two);
    // The field now claims 2 bytes, one sample, while 8 bytes follow; four samples are expected.
    lying.replace(40, 4, le32(2));
    write_file(dir.path / "lying.wav", lying);
    EXPECT_EQ(read_reference_wav((dir.path / "lying.wav").string())->samples.size(), 4u);

    EXPECT_FALSE(read_reference_wav((dir.path / "none.wav").string()));
    EXPECT_FALSE(read_reference_wav(std::string("r0\0.wav", 7)));
    EXPECT_FALSE(read_reference_wav(dir.path.string()));
}

TEST(ComputePeaks, ChunksAndValues) {
    auto peaks_of = [](size_t n) {
        std::vector<float> s(n);
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i % 7) / 10.0f * (i % 2 ? -1.0f : 1.0f);
        return compute_peaks(s.data(), static_cast<int32_t>(n));
    };
    EXPECT_TRUE(compute_peaks(nullptr, 0).empty());
    EXPECT_EQ(peaks_of(1).size(), 1u);
    EXPECT_EQ(peaks_of(160).size(), 160u);
    // The chunk length is the count divided by 160, rounded up, which keeps the result at 160
    // peaks or fewer: 161 samples need chunks of 2, giving 80 full ones and a last one of a single
    // sample.
    EXPECT_EQ(peaks_of(161).size(), 81u);
    EXPECT_EQ(peaks_of(320).size(), 160u);
    EXPECT_EQ(peaks_of(321).size(), 107u);  // chunks of 3
    EXPECT_EQ(peaks_of(24000).size(), 160u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float s[] = {0.0f, 0.0f, -0.75f, 0.5f, nan, nan, 0.25f};
    // 7 samples: chunks of 1.
    EXPECT_EQ(compute_peaks(s, 7), (std::vector<float>{0.0f, 0.0f, 0.75f, 0.5f, 0.0f, 0.0f, 0.25f}));
    std::vector<float> long_clip(322, 0.0f);
    // Index 4 and the NaN at 5 share the second chunk (3 to 5): the peak is the largest magnitude,
    // and the NaN neither replaces nor spoils it.
    long_clip[4] = -0.9f;
    long_clip[5] = nan;
    long_clip[321] = 0.3f;
    std::vector<float> p = compute_peaks(long_clip.data(), 322);  // chunks of 3
    ASSERT_EQ(p.size(), 108u);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.9f);
    // 322 samples fill 107 chunks of 3, leaving index 321 alone in the last one.
    EXPECT_EQ(p[107], 0.3f);
}
