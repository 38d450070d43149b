// The speech request reader, the voice tables and the preview cut.
#include "voice/commands.h"

#include "bridge/command.h"
#include "json/record.h"
#include "json/write.h"
#include "util/text.h"

namespace larkostra::voice {

namespace {

// A row with a fixed id of its own. The speaker number is independent of the row's position, so
// rows can be reordered for display without changing which voice speaks.
struct TableRow {
  const char* id;
  const char* name;
  const char* language;
  std::int32_t speaker;
};

// The model's own voice indices are not in list order.
constexpr TableRow kokoro_table[] = {
    {"af_heart", "Heart", "en-us", 3},
    {"af_alloy", "Alloy", "en-us", 0},
    {"af_aoede", "Aoede", "en-us", 1},
    {"af_bella", "Bella", "en-us", 2},
    {"af_jessica", "Jessica", "en-us", 4},
    {"af_kore", "Kore", "en-us", 5},
    {"af_nicole", "Nicole", "en-us", 6},
    {"af_nova", "Nova", "en-us", 7},
    {"af_river", "River", "en-us", 8},
    {"af_sarah", "Sarah", "en-us", 9},
    {"af_sky", "Sky", "en-us", 10},
    {"am_adam", "Adam", "en-us", 11},
    {"am_echo", "Echo", "en-us", 12},
    {"am_eric", "Eric", "en-us", 13},
    {"am_fenrir", "Fenrir", "en-us", 14},
    {"am_liam", "Liam", "en-us", 15},
    {"am_michael", "Michael", "en-us", 16},
    {"am_onyx", "Onyx", "en-us", 17},
    {"am_puck", "Puck", "en-us", 18},
    {"am_santa", "Santa", "en-us", 19},
    {"bf_emma", "Emma", "en-gb", 21},
    {"bf_alice", "Alice", "en-gb", 20},
    {"bf_isabella", "Isabella", "en-gb", 22},
    {"bf_lily", "Lily", "en-gb", 23},
    {"bm_daniel", "Daniel", "en-gb", 24},
    {"bm_fable", "Fable", "en-gb", 25},
    {"bm_george", "George", "en-gb", 26},
    {"bm_lewis", "Lewis", "en-gb", 27},
    {"ef_dora", "Dora", "es", 28},
    {"em_alex", "Alex", "es", 29},
    {"em_santa", "Santa", "es", 53},
    {"ff_siwis", "Siwis", "fr", 30},
    {"hf_alpha", "Alpha", "hi", 31},
    {"hf_beta", "Beta", "hi", 32},
    {"hm_omega", "Omega", "hi", 33},
    {"hm_psi", "Psi", "hi", 34},
    {"if_sara", "Sara", "it", 35},
    {"im_nicola", "Nicola", "it", 36},
    {"pf_dora", "Dora", "pt-br", 42},
    {"pm_alex", "Alex", "pt-br", 43},
    {"pm_santa", "Santa", "pt-br", 44},
};

// A voice without an id or a language: per_language supplies both, once for each language of the
// pack.
struct NamedSpeaker {
  const char* name;
  std::int32_t speaker;
};

constexpr NamedSpeaker supertonic_table[] = {
    {"Female 1", 0}, {"Female 2", 1}, {"Female 3", 2}, {"Female 4", 3}, {"Female 5", 4},
    {"Male 1", 5},   {"Male 2", 6},   {"Male 3", 7},   {"Male 4", 8},   {"Male 5", 9},
};

// Each pair is swapped in the model.
constexpr NamedSpeaker kitten_table[] = {
    {"Bella", 1}, {"Jasper", 0}, {"Luna", 3}, {"Bruno", 2},
    {"Rosie", 5}, {"Hugo", 4},   {"Kiki", 7}, {"Leo", 6},
};

// The id is built from the speaker number, not the row's position: the first kitten row under a
// language "en" becomes "en-1". Changing a speaker number therefore changes the id that find_voice
// matches. A pack with two languages and the ten supertonic rows yields twenty entries, and one
// with no languages yields none.
template <std::size_t N>
void per_language(const Pack& pack, const NamedSpeaker (&table)[N], std::vector<VoiceEntry>& out) {
  for (const auto& language : pack.languages)
    for (const auto& row : table)
      out.push_back(
          {language + "-" + std::to_string(row.speaker), pack.id, row.name, language, row.speaker});
}

// The speaker number is left out of the JSON; the id and model are what identify a voice to the
// reader of the list.
void append_voice_info(std::string& out, const std::string& id, const std::string& model,
                       const std::string& name, const std::string& language) {
  out += "{\"id\":";
  json_text::append_quoted(out, id);
  out += ",\"model\":";
  json_text::append_quoted(out, model);
  out += ",\"name\":";
  json_text::append_quoted(out, name);
  out += ",\"language\":";
  json_text::append_quoted(out, language);
  out += "}";
}

}  // namespace

record_read::ReadResult read_value(const nlohmann::json& v, SpeechRequest& out) {
  using bridge::field;
  // Fields are read into a local record and moved to out only on success, so a failed read leaves
  // the caller's request untouched. The order of the fields below is also the order of the array
  // form, so it must not be rearranged.
  SpeechRequest r;
  auto read = record_read::read_record(
      v, "SpeechRequest",
      {field("text", r.text), field("model", r.model), field("voice", r.voice),
       field("speed", r.speed), field("preview", r.preview), field("pause", r.pause),
       field("threads", r.threads), field("steps", r.steps)});
  if (read) out = std::move(r);
  return read;
}

bool is_cloning_pack(const Pack& pack) {
  // The voice check comes first because a pack may have no voice part; such a pack is not a
  // cloning pack.
  return pack.voice && pack.voice->family == "pocket";
}

// The family picks the table. The cloning family has none, so its packs come back empty here and
// their voices come from clone_voice_entry instead.
std::vector<VoiceEntry> voices_of_pack(const Pack& pack) {
  std::vector<VoiceEntry> out;
  if (!pack.voice) return out;
  const std::string& family = pack.voice->family;
  if (family == "kokoro") {
    for (const auto& row : kokoro_table)
      out.push_back({row.id, pack.id, row.name, row.language, row.speaker});
  } else if (family == "supertonic") {
    per_language(pack, supertonic_table, out);
  } else if (family == "kitten") {
    per_language(pack, kitten_table, out);
  }
  return out;
}

std::optional<VoiceEntry> find_voice(const Pack& pack, std::string_view id) {
  // The pack's list is built anew for each lookup and the match is copied out of it. The id of a
  // cloned voice is not found this way.
  for (auto& v : voices_of_pack(pack))
    if (v.id == id) return v;
  return std::nullopt;
}

VoiceEntry clone_voice_entry(const clones::ClonedVoice& clone, const Pack& pack) {
  // A clone is listed under the pack's first language, or an empty one if the pack names none. Its
  // speaker is 0 for every clone, so only the id tells clones apart.
  return {clone.id, pack.id, clone.name, pack.languages.empty() ? std::string() : pack.languages[0],
          0};
}

std::string list_voices_json(const std::vector<clones::ClonedVoice>& clones,
                             const std::vector<Pack>& packs) {
  std::string out = "[";
  auto add = [&](const std::string& id, const std::string& model, const std::string& name,
                 const std::string& language) {
    // The opening bracket makes the size 1, so anything longer already holds an entry and needs a
    // comma. With no entries the result is "[]".
    if (out.size() > 1) out += ",";
    append_voice_info(out, id, model, name, language);
  };
  for (const auto& pack : packs) {
    if (pack.kind != PackKind::voice) continue;
    if (is_cloning_pack(pack)) {
      for (const auto& c : clones) {
        auto e = clone_voice_entry(c, pack);
        add(e.id, e.model, e.name, e.language);
      }
      continue;
    }
    for (const auto& e : voices_of_pack(pack)) add(e.id, e.model, e.name, e.language);
  }
  out += "]";
  return out;
}

std::string preview_text(std::string_view text) {
  constexpr std::size_t limit = 160;
  std::string trimmed = text::trim_whitespace(text);
  // The limit counts characters, not bytes, so text in any script gets the same length. Text that
  // fits is returned whole, even if it ends without a mark.
  if (text::count_chars(trimmed) <= limit) return trimmed;
  std::string head = text::take_chars(trimmed, limit);
  std::optional<std::size_t> mark_end, space_at;
  for (std::size_t i = 0; i < head.size();) {
    // The position before the character is kept because next_char advances i. A sentence mark
    // stores the position after it and stays in the preview; a space stores its own position and
    // is cut off. Line breaks are tested first and so count as sentence marks.
    std::size_t at = i;
    char32_t c = text::next_char(head, i);
    if (c == U'.' || c == U'!' || c == U'?' || c == U'\n' || c == U'\u0964')
      mark_end = i;
    else if (text::is_white_space(c))
      space_at = at;
  }
  // The last sentence mark wins even over a later space: a head of "Hi. One two" gives "Hi.",
  // while "Hi One two" is cut at the space at 6 and gives "Hi One". With neither, the head is used
  // at its full length.
  if (mark_end) return head.substr(0, *mark_end);
  if (space_at) return head.substr(0, *space_at);
  return head;
}

}  // namespace larkostra::voice
