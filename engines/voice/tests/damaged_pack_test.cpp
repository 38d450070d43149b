// Damaged files of a pack through the real program. The library exits, or
// crashes, on many files it cannot read; whatever a pack's files hold, the
// request is answered, the next line is served, standard output carries
// nothing but event lines and the engine ends with status 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "engine_process.h"
#include "voice_fixture.h"

using namespace voice_test;

namespace {

// The damaged contents made from the sound ones.
using Damage = std::string (*)(const std::string& sound);

std::string empty(const std::string&) {
    return "";
}
std::string half(const std::string& b) {
    return b.substr(0, b.size() / 2);
}
std::string one_byte_short(const std::string& b) {
    return b.substr(0, b.size() - 1);
}
// A char is appended, since the literal "\0" would count as an empty string and add nothing.
std::string one_byte_more(const std::string& b) {
    return b + '\0';
}
std::string four_bytes_more(const std::string& b) {
    return b + std::string(4, '\0');
}
// The same size, the same bytes from one run to the next.
std::string random_bytes(const std::string& b) {
    // Seeded with the size alone, and the standard fixes this generator's output, so a failing row
    // can be repeated. Two files of equal size get the same bytes.
    std::mt19937 gen(static_cast<uint32_t>(b.size()));
    std::string r(b.size(), '\0');
    for (char& c : r) c = static_cast<char>(gen());
    return r;
}

// The supertonic pack's configuration with the values given as JSON text.
std::string tts_json(const char* rate, const char* chunk, const char* compress) {
    // The values are pasted in unquoted, so 1e20 reaches the parser as written, and each row can
    // change one of the three while the others stay at 24000, 64 and 1.
    return std::string("{\"ae\": {\"sample_rate\": ") + rate + ", \"base_chunk_size\": " + chunk +
           "}, \"ttl\": {\"chunk_compress_factor\": " + compress + ", \"latent_dim\": 4}}";
}

// The supertonic voice file: its six dimensions, then the sound file's values.
std::string voice_dims(const std::string& sound, int64_t first, int64_t third) {
    // Six 8-byte integers take the place of the sound file's first 48 bytes, so the length stays
    // the same and the values after them are untouched. The sound content must hold at least 48
    // bytes, or substr throws.
    const int64_t dims[6] = {first, 3, third, 2, 2, 2};
    return std::string(reinterpret_cast<const char*>(dims), sizeof dims) + sound.substr(sizeof dims);
}

// One damaged file and the answer it must give. The test looks at donor first, then at damage;
// with both null the file is absent during the first request.
struct Row {
    const char* label;
    const char* family;
    const char* file;  // in the pack's folder
    Damage damage;     // null: the file is taken away
    // "done" or the error code the first request is answered with.
    const char* answer;
    // When set, the file comes from a pack made with these generator options.
    const char* donor = nullptr;
};

// Damage does not have to end in an error: the rows with "done" pin the cases where the engine
// still speaks, such as a halved lexicon. The lambdas capture nothing, which lets them convert to
// the plain function pointer in Row.
const Row kRows[] = {
    {"supertonic_tts_json_empty", "supertonic", "tts.json", empty, "model"},
    {"supertonic_tts_json_half", "supertonic", "tts.json", half, "model"},
    {"supertonic_tts_json_one_byte_short", "supertonic", "tts.json", one_byte_short, "model"},
    {"supertonic_tts_json_random", "supertonic", "tts.json", random_bytes, "model"},
    {"supertonic_tts_json_open_brace", "supertonic", "tts.json", [](const std::string&) { return std::string("{"); },
     "model"},
    {"supertonic_tts_json_rate_0", "supertonic", "tts.json",
     [](const std::string&) { return tts_json("0", "64", "1"); }, "model"},
    {"supertonic_tts_json_rate_minus_1", "supertonic", "tts.json",
     [](const std::string&) { return tts_json("-1", "64", "1"); }, "model"},
    {"supertonic_tts_json_rate_1e20", "supertonic", "tts.json",
     [](const std::string&) { return tts_json("1e20", "64", "1"); }, "model"},
    {"supertonic_tts_json_chunk_0", "supertonic", "tts.json",
     [](const std::string&) { return tts_json("24000", "0", "1"); }, "model"},
    {"supertonic_tts_json_compress_0", "supertonic", "tts.json",
     [](const std::string&) { return tts_json("24000", "64", "0"); }, "model"},
    {"supertonic_indexer_empty", "supertonic", "unicode_indexer.bin", empty, "model"},
    {"supertonic_indexer_half", "supertonic", "unicode_indexer.bin", half, "done"},
    {"supertonic_indexer_one_byte_short", "supertonic", "unicode_indexer.bin", one_byte_short, "model"},
    {"supertonic_indexer_one_byte_more", "supertonic", "unicode_indexer.bin", one_byte_more, "model"},
    {"supertonic_indexer_random", "supertonic", "unicode_indexer.bin", random_bytes, "done"},
    {"supertonic_voice_empty", "supertonic", "voice.bin", empty, "model"},
    {"supertonic_voice_half", "supertonic", "voice.bin", half, "model"},
    {"supertonic_voice_one_byte_short", "supertonic", "voice.bin", one_byte_short, "model"},
    {"supertonic_voice_random", "supertonic", "voice.bin", random_bytes, "model"},
    {"supertonic_voice_dimensions_off", "supertonic", "voice.bin",
     [](const std::string& b) { return voice_dims(b, 2, 5); }, "model"},
    {"supertonic_voice_dimensions_huge", "supertonic", "voice.bin",
     [](const std::string& b) { return voice_dims(b, int64_t{1} << 40, 4); }, "model"},
    {"supertonic_voice_dimensions_negative", "supertonic", "voice.bin",
     [](const std::string& b) { return voice_dims(b, -2, 4); }, "model"},

    {"kitten_voices_empty", "kitten", "voices.bin", empty, "model"},
    {"kitten_voices_half", "kitten", "voices.bin", half, "model"},
    {"kitten_voices_one_byte_short", "kitten", "voices.bin", one_byte_short, "model"},
    {"kitten_voices_four_bytes_more", "kitten", "voices.bin", four_bytes_more, "model"},
    {"kitten_voices_random", "kitten", "voices.bin", random_bytes, "done"},
    {"kitten_tokens_empty", "kitten", "tokens.txt", empty, "done"},
    {"kitten_tokens_half", "kitten", "tokens.txt", half, "done"},
    {"kitten_tokens_one_byte_short", "kitten", "tokens.txt", one_byte_short, "done"},
    {"kitten_tokens_random", "kitten", "tokens.txt", random_bytes, "model"},
    {"kitten_model_without_sample_rate", "kitten", "model.onnx", nullptr, "model", "--without-metadata sample_rate"},
    {"kitten_espeak_data_missing", "kitten", "espeak-ng-data", nullptr, "model"},
    {"kitten_espeak_phondata_random", "kitten", "espeak-ng-data/phondata", random_bytes, "model"},
    {"kitten_espeak_phontab_random", "kitten", "espeak-ng-data/phontab", random_bytes, "noSpeech"},
    {"kitten_espeak_phonindex_random", "kitten", "espeak-ng-data/phonindex", random_bytes, "noSpeech"},

    {"kokoro_voices_empty", "kokoro", "voices.bin", empty, "model"},
    {"kokoro_voices_half", "kokoro", "voices.bin", half, "model"},
    {"kokoro_voices_one_byte_short", "kokoro", "voices.bin", one_byte_short, "model"},
    {"kokoro_voices_four_bytes_more", "kokoro", "voices.bin", four_bytes_more, "model"},
    {"kokoro_voices_random", "kokoro", "voices.bin", random_bytes, "done"},
    {"kokoro_tokens_empty", "kokoro", "tokens.txt", empty, "done"},
    {"kokoro_tokens_half", "kokoro", "tokens.txt", half, "done"},
    {"kokoro_tokens_one_byte_short", "kokoro", "tokens.txt", one_byte_short, "done"},
    {"kokoro_tokens_random", "kokoro", "tokens.txt", random_bytes, "model"},
    {"kokoro_lexicon_empty", "kokoro", "lexicon-us-en.txt", empty, "done"},
    {"kokoro_lexicon_half", "kokoro", "lexicon-us-en.txt", half, "done"},
    {"kokoro_lexicon_one_byte_short", "kokoro", "lexicon-us-en.txt", one_byte_short, "done"},
    {"kokoro_lexicon_random", "kokoro", "lexicon-us-en.txt", random_bytes, "done"},
    {"kokoro_model_without_style_dim", "kokoro", "model.onnx", nullptr, "model", "--without-metadata style_dim"},

    {"pocket_vocab_empty", "pocket", "vocab.json", empty, "model"},
    {"pocket_vocab_half", "pocket", "vocab.json", half, "model"},
    {"pocket_vocab_one_byte_short", "pocket", "vocab.json", one_byte_short, "model"},
    {"pocket_vocab_random", "pocket", "vocab.json", random_bytes, "model"},
    {"pocket_scores_empty", "pocket", "token_scores.json", empty, "model"},
    {"pocket_scores_half", "pocket", "token_scores.json", half, "model"},
    {"pocket_scores_one_byte_short", "pocket", "token_scores.json", one_byte_short, "model"},
    {"pocket_scores_random", "pocket", "token_scores.json", random_bytes, "model"},
};

// A line of standard output must be one event object.
void expect_event_line(const std::string& line) {
    // With exceptions off, a line that does not parse gives a discarded value, which is no object,
    // so stray output or an empty line fails the expectation instead of throwing out of the test.
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object() && event.contains("event")) << line;
}

// Each row gets a fresh fixture and so folders of its own; no damage carries over from one row to
// the next.
class DamagedPack : public ::testing::TestWithParam<Row> {
protected:
    // The first final event, its progress lines checked too.
    std::string answer(EngineProcess& engine, const std::string& request) {
        std::vector<std::string> progress;
        const std::string final_line = engine.request(request, &progress);
        for (const std::string& line : progress) expect_event_line(line);
        expect_event_line(final_line);
        return final_line;
    }

    TempDir pack{"damaged"};
    TempDir donor{"donor"};
    TempDir out{"out"};
};

// rfind from position 0 can match only at the very start, so the event key must come first and
// without spaces. The fields after it are not looked at.
bool is_done(const std::string& line) {
    return line.rfind("{\"event\":\"done\"", 0) == 0;
}

}  // namespace

// Two identical requests go to one engine process: the first with one file of the pack damaged or
// missing, the second with the sound file put back. The row fixes the first answer; the second
// must be "done" in every row, so a failure may leave nothing behind that spoils the next line.
TEST_P(DamagedPack, IsAnsweredAndTheNextLineServed) {
    const Row& row = GetParam();
    ASSERT_TRUE(make_pack(row.family, pack.path));
    const fs::path file = pack.path / row.file;
    // The generator links the system's espeak data; a damaged file of it
    // needs a copy of its own.
    const fs::path espeak = pack.path / "espeak-ng-data";
    // The slash matters: the row that takes away espeak-ng-data itself does not match, so there
    // the link is moved aside and no copy is made.
    if (std::string(row.file).rfind("espeak-ng-data/", 0) == 0) {
        // The target is read before the link goes, as it is needed for the copy. Without that copy
        // the rename below would go through the link and move a file out of the system's own data.
        const fs::path system = fs::read_symlink(espeak);
        fs::remove(espeak);
        fs::copy(system, espeak, fs::copy_options::recursive);
    }
    // The sound file stays beside the pack, to be put back.
    const fs::path sound = out.path / "sound";
    // Moved rather than copied: a row with neither donor nor damage then needs nothing more, and
    // copy_file below would fail on a name already taken.
    fs::rename(file, sound);
    // The donor pack is made with the row's options in its own folder and just the one file is
    // taken from it, so the rest of the tested pack stays as generated.
    if (row.donor) {
        ASSERT_TRUE(make_pack(row.family, donor.path, row.donor));
        fs::copy_file(donor.path / row.file, file);
    } else if (row.damage) {
        write_file(file, row.damage(read_file(sound)));
    }

    const fs::path wav = out.path / "take.wav";
    const Changes changes = std::string(row.family) == "pocket"
                                ? Changes{{"reference", "\"reference.wav\""}, {"text", "\"Hello there.\""}}
                                : Changes{{"text", "\"Hello there.\""}};
    const std::string request = request_line(row.family, "model.onnx", wav, changes);
    // Started once the damage is in place, so the first request meets the damaged file.
    EngineProcess engine(pack.path);
    const std::string first = answer(engine, request);
    if (std::string(row.answer) == "done") {
        EXPECT_TRUE(is_done(first)) << first;
    } else {
        // The whole line is compared, so an error event with another code or a further field fails
        // too.
        EXPECT_EQ(first, kError + row.answer + "\"}");
        EXPECT_FALSE(fs::exists(wav));
    }

    // With the sound file back the next line speaks.
    fs::remove_all(file);
    fs::rename(sound, file);
    const std::string second = answer(engine, request);
    EXPECT_TRUE(is_done(second)) << second;
    EXPECT_TRUE(fs::exists(wav));

    // The input is closed first, since an engine still waiting for requests would not end. An
    // empty line is then taken as the end of output; an extra event would show up in its place.
    engine.close_input();
    EXPECT_EQ(engine.line(), "") << "nothing but the answers";
    EXPECT_EQ(engine.wait_exit(), 0);
}

// The label ends the test's full name, as in
// Files/DamagedPack.IsAnsweredAndTheNextLineServed/kokoro_voices_half, so a filter can pick a
// single row. Labels must therefore be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, DamagedPack, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });
