// Mixing a voice recording over a music recording, through the bridge and on buffers.
#include "mix/commands.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "bridge/areas.h"
#include "library/store.h"
#include "music/master.h"
#include "support/app_fixture.h"

using namespace larkostra;
using namespace larkostra::mix;
using namespace std::chrono_literals;
using bridge::Reply;
using library::RecordingKind;

namespace {

// Speech-like: bursts of noise with short pauses, `channels` at `rate`.
std::vector<float> speechy(uint32_t rate, double seconds, unsigned seed) {
  // The seed is fixed by the caller, so a failing test sees the same samples again on the next
  // run.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.4f, 0.4f);
  size_t frames = size_t(seconds * rate);
  std::vector<float> s(frames);
  // A block is a quarter of a second, and one block in five is silent. At 24000 Hz frames 0 to
  // 23999 are noise, 24000 to 29999 are zero, and then the pattern repeats.
  for (size_t f = 0; f < frames; ++f) s[f] = (f / (rate / 4)) % 5 == 4 ? 0.0f : d(gen);
  return s;
}

// Interleaved samples with the same value left and right, so the result holds 2 * 48000 values per
// second. The rate is fixed: a caller that stores the tone must pass 48000 along with it. `amp` is
// the peak, the same measure amplitude_at() returns.
std::vector<float> stereo_tone(double seconds, double freq, float amp) {
  size_t frames = size_t(seconds * 48000);
  std::vector<float> s(2 * frames);
  for (size_t f = 0; f < frames; ++f)
    s[2 * f] = s[2 * f + 1] =
        amp * float(std::sin(2 * std::numbers::pi * freq * double(f) / 48000));
  return s;
}

// `s.size()` counts samples over all channels, not frames. The assertions need a void function,
// and a failing one leaves just this function: the caller goes on, and the test is marked as
// failed.
void write_wav(const std::string& path, const std::vector<float>& s, uint32_t rate,
               uint16_t channels) {
  auto sink = audio::BufferedFileSink::create(path);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(audio::encode_wav(*sink, s.data(), s.size(), rate, channels));
  ASSERT_TRUE(sink->close());
}

// Made as a local in the test body instead of through TEST_F, so a test without need of the app,
// such as the one on plain buffers, does not set one up.
struct Mixer : larkostra::testing::AppFixture {
  // Numbers the source files, so that two recordings of one test do not overwrite each other
  // before they are stored.
  int made = 0;

  // Puts a recording straight into the library, past the bridge, and returns its id for use in a
  // request. The file is written outside the takes folder, which lets the tests demand that folder
  // be empty afterwards.
  uint64_t add(RecordingKind kind, const std::string& title, const std::vector<float>& s,
               uint32_t rate, uint16_t channels, bool cloned = false) {
    std::string take = (dir.path / ("source-" + std::to_string(++made) + ".wav")).string();
    write_wav(take, s, rate, channels);
    auto stored = library::store_take(take, title, kind, cloned, 0, {}, lib);
    EXPECT_TRUE(stored);
    return stored->id;
  }
  // This name hides the base's two-argument call, so the base has to be named here.
  Reply call(const std::string& args) { return AppFixture::call("create_mix", args); }
  // Sends the request as JSON text, the way the bridge gets it. The ids are unsigned 64-bit values
  // and are therefore written as plain integers, which the argument rules ask for.
  Reply mix(uint64_t voice, uint64_t music, double volume, double intro, double outro) {
    bridge::Json req = {
        {"voice", voice}, {"music", music}, {"volume", volume}, {"intro", intro}, {"outro", outro}};
    return call(bridge::Json{{"request", req}}.dump());
  }
};

// Amplitude of `freq` in the left channel over frames [from, to).
double amplitude_at(const std::vector<float>& s, double freq, size_t from, size_t to) {
  // Correlates the signal with a cosine and a sine, so the phase of the tone does not matter. Over
  // N frames a tone of peak A sums to about A * N / 2, hence the factor 2 / N. Windows that hold
  // whole periods of both tones keep one from leaking into the other: 2 s hold 600 periods of 300
  // Hz and 2000 of 1 kHz. `to` must lie above `from`.
  double re = 0, im = 0;
  for (size_t f = from; f < to; ++f) {
    double ph = 2 * std::numbers::pi * freq * double(f) / 48000;
    re += s[2 * f] * std::cos(ph);
    im += s[2 * f] * std::sin(ph);
  }
  return 2 * std::hypot(re, im) / double(to - from);
}

// Covers both channels: the bounds are frames, so they are doubled to index samples and the sum is
// divided by the number of samples.
double rms(const std::vector<float>& s, size_t from_frame, size_t to_frame) {
  double sum = 0;
  for (size_t i = 2 * from_frame; i < 2 * to_frame; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(2 * (to_frame - from_frame)));
}

}  // namespace

// The voice is mono at 24 kHz and the music stereo at 48 kHz, so the mix has to convert the
// voice's rate and channels before adding the two.
TEST(Mix, VoiceOverMusicIsExactlyAsLongAsAskedAndStored) {
  Mixer m;
  uint64_t voice = m.add(RecordingKind::voice, "Hello there", speechy(24000, 10, 1), 24000, 1);
  uint64_t music = m.add(RecordingKind::music, "Calm piano", stereo_tone(20, 220, 0.3f), 48000, 2);
  Reply r = m.mix(voice, music, 0.5, 2, 3);
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto j = bridge::Json::parse(r.text);
  // 2 s of intro, 10 s of voice and 3 s of outro; the music's own 20 s do not count.
  EXPECT_EQ(j["durationMs"], 15000);
  auto e = m.entry(j["id"].get<uint64_t>());
  EXPECT_EQ(e.kind, RecordingKind::mix);
  // The title comes from the voice, not from the music.
  EXPECT_EQ(e.title, "Hello there");
  EXPECT_FALSE(e.cloned);
  auto read = audio::read_wav(e.path);
  ASSERT_TRUE(read);
  audio::WavData w = std::move(*read);
  EXPECT_EQ(w.rate, 48000u);
  // 15 s at 48000 frames, two samples to a frame.
  EXPECT_EQ(w.samples.size(), 2u * 720000);
  EXPECT_EQ(w.samples[w.samples.size() - 2], 0.0f);  // faded out to the last frame
  // One event, though three recordings were stored: the other two went into the library through
  // add().
  EXPECT_EQ(m.sh->events_named("library://changed").size(), 1u);
  // The take the mix was written to has left the takes folder by the time the reply arrives.
  EXPECT_EQ(m.files_in_takes(), 0u);
  // Measured over the whole file, intro and outro included.
  auto lufs = music::integrated_loudness(w.samples.data(), w.samples.size(), 48000);
  ASSERT_TRUE(lufs);
  EXPECT_NEAR(*lufs, -14.0, 0.1);
}

// The mix lasts 2 + 10 + 3 = 15 s, so the 4 s track has to start over three times to reach its
// end.
TEST(Mix, AShortMusicTrackIsLoopedUnderTheWholeMix) {
  Mixer m;
  uint64_t voice = m.add(RecordingKind::voice, "Words", speechy(24000, 10, 2), 24000, 1);
  uint64_t music = m.add(RecordingKind::music, "Loop", stereo_tone(4, 500, 0.3f), 48000, 2);
  Reply r = m.mix(voice, music, 1, 2, 3);
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto read = audio::read_wav(m.entry(bridge::Json::parse(r.text)["id"]).path);
  ASSERT_TRUE(read);
  audio::WavData w = std::move(*read);
  ASSERT_EQ(w.samples.size(), 2u * 720000);
  // After the voice (12 s on) only the looped music sounds, well past its 4 s.
  EXPECT_GT(amplitude_at(w.samples, 500, 12 * 48000 + 9600, 13 * 48000), 0.01);
  // The window runs from 12.2 s to 13 s, clear of the voice's end and early in the 3 s fade.
  EXPECT_GT(rms(w.samples, 12 * 48000 + 9600, 13 * 48000), 0.01);
}

TEST(Mix, MusicIsLevelledAndDuckedUnderSpeech) {
  // Voice: a steady 1 kHz tone; music: 300 Hz. Both at 48 kHz already.
  auto voice_tone = stereo_tone(6, 1000, 0.3f);
  auto music_tone = stereo_tone(30, 300, 0.3f);
  // The voice lies from 3 s to 9 s in a mix of 11 s. The music is longer than that, so no loop
  // seam falls into a measured window.
  auto loud = mix_buffers(voice_tone, music_tone, 1.0f, 3, 2);
  auto quiet = mix_buffers(voice_tone, music_tone, 0.0f, 3, 2);
  ASSERT_TRUE(loud && quiet);
  // Intro (1.2 to 2.6 s: faded in, before the hold of the first speech window) against
  // the middle of the speech: the envelope's full 10 dB.
  double intro = amplitude_at(*loud, 300, 57600, 124800);
  // From 5 s to 7 s the voice has sounded for 2 s and has 2 s left, so the ducking is neither
  // setting in nor letting go.
  double under = amplitude_at(*loud, 300, 5 * 48000, 7 * 48000);
  EXPECT_NEAR(20 * std::log10(intro / under), 10.0, 0.1);
  // Volume 0 sits 16 dB under volume 1, measured against the voice in the same mix.
  auto ratio = [](const std::vector<float>& s) {
    // A gain applied to the mix as a whole drops out of this quotient. Without it, a different
    // final level in the two mixes would be read as a difference in the music's volume.
    return amplitude_at(s, 300, 5 * 48000, 7 * 48000) / amplitude_at(s, 1000, 5 * 48000, 7 * 48000);
  };
  // In amplitude, 16 dB is a factor of about 6.3.
  EXPECT_NEAR(20 * std::log10(ratio(*loud) / ratio(*quiet)), 16.0, 0.1);
  // With intro 0 the voice starts at the first frame.
  auto direct = mix_buffers(voice_tone, music_tone, 0.5f, 0, 1);
  ASSERT_TRUE(direct);
  // 6 s of voice and 1 s of outro. Both sizes are in samples, so the extra second counts 2 *
  // 48000.
  EXPECT_EQ(direct->size(), voice_tone.size() + 2 * 48000);
  // The first 0.1 s, a hundred periods of the voice's tone.
  EXPECT_GT(amplitude_at(*direct, 1000, 0, 4800), 0.05);
}

TEST(Mix, FailuresAndLevelBounds) {
  Mixer m;
  // 22050 Hz does not divide 48000: the ratio is 320 to 147, unlike the factor of two for the 24
  // kHz voices.
  uint64_t voice = m.add(RecordingKind::voice, "Voice", speechy(22050, 3, 3), 22050, 1);
  uint64_t music = m.add(RecordingKind::music, "Music", stereo_tone(8, 300, 0.2f), 48000, 2);
  uint64_t song = m.add(RecordingKind::song, "Song", stereo_tone(8, 300, 0.2f), 48000, 2);
  uint64_t mixed = m.add(RecordingKind::mix, "Mix", stereo_tone(8, 300, 0.2f), 48000, 2);
  uint64_t silent =
      m.add(RecordingKind::voice, "Silent", std::vector<float>(24000 * 3, 0.0f), 24000, 1);
  struct Case {
    const char* name;
    uint64_t voice, music;
    double volume, intro, outro;
    const char* code;  // nullptr: accepted
  };
  // The accepted rows sit on the limits: volume 0 to 1, intro 0 to 10 s, outro 1 to 10 s. A
  // recording of the wrong kind gets the same code as an unknown id, and a voice of pure silence
  // is a valid WAV that still counts as bad audio.
  const Case cases[] = {
      {"volume 1.5", voice, music, 1.5, 2, 3, "request"},
      {"intro -1", voice, music, 0.5, -1, 3, "request"},
      {"intro 10.5", voice, music, 0.5, 10.5, 3, "request"},
      {"outro 0.5", voice, music, 0.5, 2, 0.5, "request"},
      {"outro 11", voice, music, 0.5, 2, 11, "request"},
      {"volume 0, intro 0, outro 1", voice, music, 0, 0, 1, nullptr},
      {"volume 1, intro 10, outro 10", voice, music, 1, 10, 10, nullptr},
      {"a song as the music", voice, song, 0.5, 1, 1, "missing"},
      {"a music recording as the voice", music, music, 0.5, 1, 1, "missing"},
      {"a mix as the voice", mixed, music, 0.5, 1, 1, "missing"},
      {"no such recording", 999, music, 0.5, 1, 1, "missing"},
      {"a silent voice", silent, music, 0.5, 1, 1, "audio"},
  };
  for (const auto& c : cases) {
    // Read anew for each case, as accepted mixes move the counter on.
    uint64_t before = m.takes_state->next.load();
    Reply r = m.mix(c.voice, c.music, c.volume, c.intro, c.outro);
    if (c.code) {
      EXPECT_EQ(r, Reply::reject(c.code)) << c.name;
      // Levels are checked before a take number is drawn.
      if (std::string(c.code) == "request") {
        EXPECT_EQ(m.takes_state->next.load(), before) << c.name;
      }
    } else {
      EXPECT_EQ(r.kind, Reply::Kind::json) << c.name << ": " << r.text;
    }
    // Holds for success and failure alike: a finished mix has moved to the library, and a failed
    // one leaves no partial take.
    EXPECT_EQ(m.files_in_takes(), 0u) << c.name;
  }
  // A source that is no WAV: "audio".
  std::string text_take = (m.dir.path / "text.wav").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the library reads it.
  std::ofstream(text_take) << "not a wav file at all, just text";
  uint64_t text =
      library::store_take(text_take, "Text", RecordingKind::voice, false, 0, {}, m.lib)->id;
  // The library stored the text without looking at its format, so it is the mix that finds out.
  EXPECT_EQ(m.mix(text, music, 0.5, 1, 1), Reply::reject("audio"));
  // A source whose file changed under the library: no longer found.
  std::ofstream(m.entry(music).path, std::ios::trunc) << "changed";
  EXPECT_EQ(m.mix(voice, music, 0.5, 1, 1), Reply::reject("missing"));
  // The bridge's argument rules: ids must be unsigned integers, levels numbers, all keys present.
  for (const char* args :
       {R"({"request":{"voice":-1,"music":2,"volume":0.5,"intro":1,"outro":1}})",
        R"({"request":{"voice":1.0,"music":2,"volume":0.5,"intro":1,"outro":1}})",
        R"({"request":{"voice":1,"music":2,"volume":"loud","intro":1,"outro":1}})",
        R"({"request":{"voice":1,"music":2,"volume":0.5,"intro":1}})"}) {
    Reply r = m.call(args);
    // Parsing fails before an id is looked up, so the literal ids 1 and 2 need not match
    // particular recordings.
    EXPECT_EQ(r.kind, Reply::Kind::rejection);
    // A prefix test: rfind from position 0 matches at the start or not at all. The reason that
    // follows differs from case to case.
    EXPECT_EQ(r.text.rfind("invalid args `request` for command `create_mix`", 0), 0u) << r.text;
  }
  // A key given twice: no telling which was meant, so no mix.
  const uint64_t before = m.takes_state->next.load();
  // Built as text because a JSON object in memory holds a key once.
  const std::string twice = R"({"request":{"voice":)" + std::to_string(voice) + R"(,"voice":)" +
                            std::to_string(voice) + R"(,"music":)" + std::to_string(music) +
                            R"(,"volume":0.5,"intro":1,"outro":1}})";
  EXPECT_EQ(
      m.call(twice),
      Reply::reject("invalid args `request` for command `create_mix`: duplicate field `voice`"));
  EXPECT_EQ(m.takes_state->next.load(), before);
}

// The mix takes its cloned mark from the voice, both in the library entry and in the file.
TEST(Mix, ACloneVoicedMixCarriesTheComment) {
  Mixer m;
  uint64_t voice =
      m.add(RecordingKind::voice, "Cloned words", speechy(24000, 3, 4), 24000, 1, true);
  uint64_t music = m.add(RecordingKind::music, "Music", stereo_tone(6, 300, 0.2f), 48000, 2);
  Reply r = m.mix(voice, music, 0.5, 1, 1);
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto e = m.entry(bridge::Json::parse(r.text)["id"]);
  EXPECT_TRUE(e.cloned);
  std::ifstream in(e.path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("LIST"), std::string::npos);
  // In a RIFF file the INFO list type is followed directly by its first entry, so the two
  // identifiers stand side by side when the comment comes first.
  EXPECT_NE(bytes.find("INFOICMT"), std::string::npos);
}

TEST(Mix, ErrorMappings) {
  EXPECT_EQ(mix_io_error_kind(std::make_error_code(std::errc::illegal_byte_sequence)),
            MixError::audio);
  EXPECT_EQ(mix_io_error_kind(std::make_error_code(std::errc::no_such_file_or_directory)),
            MixError::missing);
  EXPECT_EQ(mix_io_error_kind(std::make_error_code(std::errc::no_space_on_device)),
            MixError::diskFull);
  EXPECT_EQ(mix_io_error_kind(std::make_error_code(std::errc::permission_denied)),
            MixError::output);
  // A file that no longer matches its library entry counts as not found, the result the truncated
  // music gives above.
  EXPECT_EQ(mix_library_error(library::LibraryError::mismatch), MixError::missing);
  EXPECT_EQ(mix_library_error(library::LibraryError::storage), MixError::output);
  // JSON has no NaN, so this value is tried on the check itself. Comparisons with NaN are false,
  // so a check that just asks whether the volume is below 0 or above 1 would let it pass.
  MixRequest nan{1, 2, NAN, 1, 1};
  EXPECT_FALSE(mix_levels_valid(nan));
}

// Take names are predictable: a link planted at the next one is passed over
// (a name that exists is never used again), and the file it points at keeps
// its content.
TEST(Mix, ALinkPlantedAtTheTakeNameIsNotWrittenThrough) {
  Mixer m;
  uint64_t voice = m.add(RecordingKind::voice, "Voice", speechy(24000, 3, 5), 24000, 1);
  uint64_t music = m.add(RecordingKind::music, "Music", stereo_tone(6, 300, 0.2f), 48000, 2);
  const std::string victim = (m.dir.path / "victim.txt").string();
  std::ofstream(victim) << "precious";
  // Loading the counter does not advance it, so this is the name the next mix would draw.
  const std::string take = takes::take_file_name(*m.takes_state, m.takes_state->next.load());
  std::filesystem::create_symlink(victim, take);
  Reply r = m.mix(voice, music, 0.5, 1, 1);
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  std::ifstream in(victim, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
  auto read = audio::read_wav(m.entry(bridge::Json::parse(r.text)["id"]).path);
  ASSERT_TRUE(read);
  audio::WavData w = std::move(*read);
  // 1 s of intro, 3 s of voice, 1 s of outro.
  EXPECT_EQ(w.samples.size(), 2u * 48000 * 5);
  // The link was neither followed, replaced nor removed.
  EXPECT_EQ(std::filesystem::read_symlink(take), victim);
  EXPECT_EQ(m.files_in_takes(), 1u);  // the link alone
}
