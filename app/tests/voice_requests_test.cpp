// The speech request reader, speech error codes, the voice tables, the preview
// cut, the engine's request and event lines.
#include "voice/commands.h"

#include <gtest/gtest.h>

#include <string>

using namespace larkostra;
using namespace larkostra::voice;
using Json = nlohmann::json;

namespace {

// A complete request with all eight keys and acceptable values, so a test can change one field and
// know that any refusal comes from that change.
const char* const full =
    R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":false,"pause":2.5,"threads":4,"steps":0})";

// Folds both outcomes into one string, "ok" or the reader's error text, so a table can compare
// either with a plain equality. `out` is written after a successful read and is left as it was
// when the read fails. `text` must be well-formed JSON, since `Json::parse` throws before the
// reader is reached.
std::string read_detail(const std::string& text, SpeechRequest* out = nullptr) {
  SpeechRequest r;
  auto read = read_value(Json::parse(text), r);
  if (read && out) *out = r;
  return read ? "ok" : read.error();
}

// The id is built before `family` is moved into the voice model; the other order would read a
// moved-from string. The kind stays at the default of `Pack`, so a test that needs a music pack
// sets it itself.
Pack voice_pack(std::string family, std::vector<std::string> languages) {
  Pack p;
  p.id = "p-" + family;
  p.languages = std::move(languages);
  p.voice = VoiceModel{std::move(family), ""};
  return p;
}

}  // namespace

// Goes from one good object and one good array to a table of refusals whose exact wording is
// pinned, which means that rewording an error in the reader breaks this test.
TEST(SpeechRequestReader, AcceptsObjectsAndArraysAndRefusesWhatBreaksItsRules) {
  SpeechRequest r;
  ASSERT_EQ(read_detail(full, &r), "ok");
  EXPECT_EQ(r.text, "Hi");
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.voice, "v");
  EXPECT_EQ(r.speed, 1.0f);  // an integer reads as a float
  EXPECT_FALSE(r.preview);
  EXPECT_EQ(r.pause, 2.5f);
  EXPECT_EQ(r.threads, 4u);
  EXPECT_EQ(r.steps, 0u);

  // An array is read by position: text, model, voice, speed, preview, pause, threads, steps. Here
  // 0.75 is the speed, 1 the pause, 0 the threads and 32 the steps.
  ASSERT_EQ(read_detail(R"(["T","m","v",0.75,true,1,0,32])", &r), "ok");
  EXPECT_EQ(r.text, "T");
  EXPECT_TRUE(r.preview);
  EXPECT_EQ(r.speed, 0.75f);
  EXPECT_EQ(r.steps, 32u);

  // The wording separates a wrong JSON type ("invalid type", as for 2.5 threads) from a number of
  // the right kind outside the range ("invalid value"). 4294967296 is 2^32, one more than a u32
  // holds. Arrays that are too short and too long also differ in their text: 7 elements name the
  // struct and its 8 fields, 9 elements do not.
  const struct {
    const char* json;
    const char* detail;
  } cases[] = {
      // Unknown keys are skipped with their values, whatever they hold.
      {R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":false,"pause":1,"threads":0,"steps":0,"extra":{"a":[1]}})",
       "ok"},
      {R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":false,"pause":1,"threads":0})",
       "missing field `steps`"},
      {R"({"model":"m"})", "missing field `text`"},
      {R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":false,"pause":1,"threads":2.5,"steps":0})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":false,"pause":1,"threads":-1,"steps":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":false,"pause":1,"threads":0,"steps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"Hi","model":"m","voice":"v","speed":1,"preview":0,"pause":1,"threads":0,"steps":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"text":"Hi","model":"m","voice":"v","speed":"1","preview":false,"pause":1,"threads":0,"steps":0})",
       "invalid type: string \"1\", expected f32"},
      {R"({"text":7,"model":"m","voice":"v","speed":1,"preview":false,"pause":1,"threads":0,"steps":0})",
       "invalid type: integer `7`, expected a string"},
      {R"(["T","m","v",1,true,1,0])",
       "invalid length 7, expected struct SpeechRequest with 8 elements"},
      {R"(["T","m","v",1,true,1,0,0,9])", "invalid length 9, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct SpeechRequest"},
      {"null", "invalid type: null, expected struct SpeechRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_detail(c.json), c.detail) << c.json;
}

TEST(SpeechRequestReader, MapsKeysToFields) {
  // Each key fills its own field, so a sequence there is refused with that
  // field's type; any other key, however close, is skipped.
  const std::pair<const char*, const char*> cases[] = {
      {"text", "a string"},     {"model", "a string"}, {"voice", "a string"}, {"speed", "f32"},
      {"preview", "a boolean"}, {"pause", "f32"},      {"threads", "u32"},    {"steps", "u32"},
      {"Text", nullptr},        {"", nullptr},         {"stepsx", nullptr}};
  for (auto [key, type] : cases) {
    Json v = Json::parse(full);
    // Replaces the value of a known key but adds a new member for an unknown one, so the last
    // three cases still hold a complete request and read as "ok".
    v[key] = Json::array();
    EXPECT_EQ(read_detail(v.dump()),
              type ? std::string("invalid type: sequence, expected ") + type : std::string("ok"))
        << key;
  }
}

// The position in `names` is the numeric value of the code, so the order of the enum is part of
// what the engine and the program agree on. An engine may send either form, and both must lead to
// the same code.
TEST(SpeechErrors, EveryCodeByNameAndByNumber) {
  const char* const names[] = {"notInstalled", "noSpeech", "tooLong", "model",    "output",
                               "reference",    "request",  "engine",  "cancelled"};
  for (int i = 0; i < 9; ++i) {
    auto e = static_cast<SpeechError>(i);
    EXPECT_EQ(error_name(e), names[i]);
    EXPECT_EQ(speech_error_from_name(names[i]), e);
    auto by_number = decode_speech_event(R"({"event":"error","code":)" + std::to_string(i) + "}");
    ASSERT_TRUE(by_number) << i;
    EXPECT_EQ(std::get<VoiceFailed>(*by_number).code, e);
  }
  // Names match by exact case, and an unknown name gives no value instead of a fallback code.
  EXPECT_EQ(speech_error_from_name("Engine"), std::nullopt);
  EXPECT_EQ(speech_error_from_name("busy"), std::nullopt);
}

TEST(SpeechEvents, DecodesTheThreeEventsAndSkipsEverythingElse) {
  // The event key need not come first, and the unknown key `x` does not spoil the line.
  auto progress = decode_speech_event(R"({"value":0.25,"event":"progress","x":1})");
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<VoiceProgress>(*progress).value, 0.25f);
  auto done = decode_speech_event(R"({"event":"done","durationMs":1500,"peaks":[0,0.5,1]})");
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<VoiceDone>(*done).durationMs, 1500u);
  EXPECT_EQ(std::get<VoiceDone>(*done).peaks, (std::vector<float>{0, 0.5f, 1}));
  auto error = decode_speech_event(R"({"event":"error","code":"noSpeech"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<VoiceFailed>(*error).code, SpeechError::noSpeech);

  // Each line must decode to nothing: text that is not JSON, JSON that is not an object, a known
  // event with a missing or badly typed field, an unknown code, an unknown event. Number 9 is the
  // first past the nine codes, 0 to 8.
  const char* const skipped[] = {
      "loading model...",
      "",
      "[1,2]",
      R"({"event":"Progress","value":0.5})",
      R"({"event":"progress"})",
      R"({"event":"progress","value":"0.5"})",
      R"({"event":"done","peaks":[]})",
      R"({"event":"done","durationMs":-1,"peaks":[]})",
      R"({"event":"done","durationMs":10,"peaks":[0,"x"]})",
      R"({"event":"error","code":"busy"})",
      R"({"event":"error","code":9})",
      R"({"event":"error"})",
      R"({"event":"device","gpu":null})",
  };
  for (const char* line : skipped) EXPECT_FALSE(decode_speech_event(line)) << line;
}

TEST(VoiceRequestLine, HasItsKeysInOrderWithShortestFloats) {
  // Filled by position in the order of the keys expected below. 1.1f is not exactly 1.1, and
  // widened to a double it would print as 1.10000002…; the line must carry the shortest text that
  // reads back as the same float.
  VoiceLine l{"supertonic", "",           "Say \"hi\"\n", "en", 7, 1.0f, 1.1f, 0,
              32,           std::nullopt, "/t/1-2.wav"};
  EXPECT_EQ(
      voice_request_line(l),
      R"({"family":"supertonic","model":"","text":"Say \"hi\"\n","language":"en","speaker":7,"speed":1.0,"pause":1.1,"threads":0,"steps":32,"reference":null,"output":"/t/1-2.wav"})"
      "\n");
  l.reference = "/v/a b.wav";
  l.speaker = -1;
  auto with_ref = voice_request_line(l);
  ASSERT_TRUE(with_ref);
  EXPECT_NE(with_ref->find(R"("speaker":-1,)"), std::string::npos);
  EXPECT_NE(with_ref->find(R"("reference":"/v/a b.wav","output")"), std::string::npos);
  // A path that is not UTF-8 cannot be written.
  l.output = "/t/\xff.wav";
  EXPECT_EQ(voice_request_line(l), std::nullopt);
}

TEST(VoiceTables, EachFamilyListsItsVoices) {
  // Kokoro: the same 41 voices whatever languages the pack names.
  for (auto languages : {std::vector<std::string>{}, std::vector<std::string>{"fr"}}) {
    // Speaker numbers do not follow list positions: entry 0 is speaker 3 and entry 30 is speaker
    // 53. Sorting or renumbering the table would pick other voices.
    auto k = voices_of_pack(voice_pack("kokoro", languages));
    ASSERT_EQ(k.size(), 41u);
    EXPECT_EQ(k.front(), (VoiceEntry{"af_heart", "p-kokoro", "Heart", "en-us", 3}));
    EXPECT_EQ(k[20], (VoiceEntry{"bf_emma", "p-kokoro", "Emma", "en-gb", 21}));
    EXPECT_EQ(k[30], (VoiceEntry{"em_santa", "p-kokoro", "Santa", "es", 53}));
    EXPECT_EQ(k.back(), (VoiceEntry{"pm_santa", "p-kokoro", "Santa", "pt-br", 44}));
  }

  std::vector<std::string> many = {"en", "ar"};
  // Adds l0 to l28 after "en" and "ar", making 31 languages. With ten voices each that gives 310
  // entries, grouped by language: entry 10 is speaker 0 of "ar", and the last is "l28-9".
  for (int i = 0; many.size() < 31; ++i) many.push_back("l" + std::to_string(i));
  auto s = voices_of_pack(voice_pack("supertonic", many));
  ASSERT_EQ(s.size(), 310u);
  EXPECT_EQ(s[0], (VoiceEntry{"en-0", "p-supertonic", "Female 1", "en", 0}));
  EXPECT_EQ(s[9], (VoiceEntry{"en-9", "p-supertonic", "Male 5", "en", 9}));
  EXPECT_EQ(s[10], (VoiceEntry{"ar-0", "p-supertonic", "Female 1", "ar", 0}));
  EXPECT_EQ(s.back().id, "l28-9");

  // The list order is again not the speaker order: Bella, speaker 1, comes before Jasper, speaker
  // 0. The id ends in the speaker number, not in the position.
  auto kit = voices_of_pack(voice_pack("kitten", {"en-us"}));
  ASSERT_EQ(kit.size(), 8u);
  EXPECT_EQ(kit.front(), (VoiceEntry{"en-us-1", "p-kitten", "Bella", "en-us", 1}));
  EXPECT_EQ(kit[1], (VoiceEntry{"en-us-0", "p-kitten", "Jasper", "en-us", 0}));
  EXPECT_EQ(kit.back(), (VoiceEntry{"en-us-6", "p-kitten", "Leo", "en-us", 6}));

  EXPECT_TRUE(voices_of_pack(voice_pack("kitten", {})).empty());
  EXPECT_TRUE(voices_of_pack(voice_pack("supertonic", {})).empty());
  EXPECT_TRUE(voices_of_pack(voice_pack("pocket", {"en-us"})).empty());
  // An empty language list does not empty a "kokoro" pack, as shown above, so the capital letter
  // alone makes this one unknown.
  EXPECT_TRUE(voices_of_pack(voice_pack("Kokoro", {})).empty());
  Pack music;
  music.kind = PackKind::music;
  EXPECT_TRUE(voices_of_pack(music).empty());
  EXPECT_FALSE(is_cloning_pack(music));
  EXPECT_TRUE(is_cloning_pack(voice_pack("pocket", {})));
  EXPECT_FALSE(is_cloning_pack(voice_pack("Pocket", {})));
}

TEST(VoiceTables, FindVoiceIsExactAndClonesTakeThePacksFirstLanguage) {
  auto pack = voice_pack("kokoro", {});
  ASSERT_TRUE(find_voice(pack, "af_heart"));
  EXPECT_EQ(find_voice(pack, "af_heart")->speaker, 3);
  EXPECT_FALSE(find_voice(pack, "AF_heart"));
  EXPECT_FALSE(find_voice(pack, "af_heart "));

  clones::ClonedVoice c;
  c.id = "c1";
  c.name = "Me";
  // A clone takes its id and name from the recording's entry, its model from the pack and speaker
  // 0. With no languages in the pack the language is empty.
  EXPECT_EQ(clone_voice_entry(c, voice_pack("pocket", {"en-us", "fr"})),
            (VoiceEntry{"c1", "p-pocket", "Me", "en-us", 0}));
  EXPECT_EQ(clone_voice_entry(c, voice_pack("pocket", {})).language, "");
}

TEST(ListVoices, WalksTheCatalogWithClonedVoicesUnderTheCloningPack) {
  Pack kit = voice_pack("kitten", {"en-us"});
  Pack clone = voice_pack("pocket", {});
  Pack music;
  music.id = "m";
  music.kind = PackKind::music;
  clones::ClonedVoice a, b;
  a.id = "a";
  a.name = "Ann \"A\"";
  b.id = "b";
  b.name = "Bo";
  // The music pack adds nothing, the cloning pack its two clones and the kitten pack its eight
  // voices, ten in all, in catalog order.
  auto text = list_voices_json({a, b}, {music, clone, kit});
  auto j = Json::parse(text);
  ASSERT_EQ(j.size(), 10u);
  // Compares raw text up to the first closing brace, because parsing would hide the order of the
  // keys. The speaker number is not part of this list.
  EXPECT_EQ(text.substr(0, text.find('}') + 1),
            R"([{"id":"a","model":"p-pocket","name":"Ann \"A\"","language":""})");
  EXPECT_EQ(j[1]["id"], "b");
  EXPECT_EQ(j[2], Json::parse(
                      R"({"id":"en-us-1","model":"p-kitten","name":"Bella","language":"en-us"})"));
  EXPECT_EQ(list_voices_json({}, {music, clone}), "[]");
}

// The limit counts characters, not bytes, and applies after the surrounding white space is
// trimmed. A sentence mark is kept in the result, while a space that is cut at is dropped.
TEST(PreviewText, CutsAtTheLastSentenceMarkOrSpaceWithinTheFirst160Characters) {
  std::string first = "Hello there.";  // 12 characters
  std::string long_tail(188, 'a');
  std::string no_break(170, 'x');
  // 80 + 1 + 79 is exactly 160 characters, so the text stays whole; a limit one lower would cut it
  // at the space after the 80th.
  std::string exact = std::string(80, 'b') + " " + std::string(79, 'c');
  std::string words;
  while (words.size() < 200) words += "word ";
  // 160 three-byte characters and a danda.
  std::string devanagari;
  // 100 letters, a danda and 100 more letters make 201 characters of three bytes each. The cut
  // comes after the danda, at 101 characters or 303 bytes; counting bytes would stop inside the
  // 54th letter.
  for (int i = 0; i < 100; ++i) devanagari += "\u0915";
  devanagari += "\u0964";
  for (int i = 0; i < 100; ++i) devanagari += "\u0916";

  // In `words`, 32 groups of five fill the 160 characters and the last of them is a space, so 159
  // remain. "Line one" shows that a line break counts as a sentence mark and is kept, since a cut
  // at the last space would leave "Line".
  const struct {
    std::string text;
    std::string spoken;
  } cases[] = {
      {first + long_tail, first},
      {no_break, std::string(160, 'x')},
      {"  \n" + exact + "\t ", exact},
      {words, words.substr(0, 159)},
      {"One! Two? " + std::string(200, 'z'), "One! Two?"},
      {"Line one\n" + std::string(200, 'z'), "Line one\n"},
      {devanagari, devanagari.substr(0, 101 * 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.text), c.spoken) << c.text.substr(0, 40);
}
