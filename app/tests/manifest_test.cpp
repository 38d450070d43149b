/*
 * Checks which manifest texts are read and which are refused, and then that the built-in catalog
 * itself is consistent. The reading tests take one valid sample pack, change a fresh copy in one
 * respect, turn it into text and hand that to read_manifest, which gives either the packs or an
 * error message. The later tests walk catalog() or look packs up with find_pack and compare ids,
 * paths, sizes and digests within and across packs. Their expected figures must be changed
 * together with the catalog.
 */
#include "models/manifest.h"

#include <gtest/gtest.h>
#include "json/read.h"

#include <algorithm>
#include <map>
#include <set>

namespace larkostra {
namespace {

using ojson = nlohmann::ordered_json;

// Returns a new value on each call, so an edit made for one case cannot reach another. The second
// file has size 0 and a null digest, which keeps both of these in every case built from the sample
// unless it is edited out.
ojson sample_pack() {
  return ojson::parse(R"({
    "id": "p", "kind": "music", "name": "P", "author": "A", "released": "2026-01-23", "licence": "MIT",
    "restricted": false, "pageUrl": "https://example.invalid/p", "parameters": "2B", "precision": "4-bit",
    "languages": [], "recommendedMemory": 8589934592,
    "music": {"lm": "lm.gguf", "dit": "dit.gguf", "steps": 8, "guidance": false, "graphicsMemory": 3758096384},
    "sources": ["https://example.invalid/resolve/abc/"],
    "files": [{"path": "sub/lm.gguf", "size": 10, "sha256": "00"}, {"path": "dit.gguf", "size": 0, "sha256": null}]
  })");
}

// The array is asked for by name, because nlohmann's brace lists can turn into an object, an array
// or a plain copy depending on what they hold.
ojson catalog_of(ojson pack) {
  return ojson{{"packs", ojson::array({std::move(pack)})}};
}

TEST(Manifest, BuiltInCatalogListsTheTenPacksInOrder) {
  std::vector<std::string> ids;
  for (const Pack& p : catalog()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"voice", "supertonic-3", "kitten-mini", "kitten-micro",
                                           "kitten-nano", "pocket-tts", "music",
                                           "ace-step-turbo-hq", "ace-step-sft", "ace-step-xl"}));
  ASSERT_NE(find_pack("kitten-nano"), nullptr);
  // Comparing addresses shows that the lookup gives the catalog's own entry, so pointers to packs
  // can be compared for identity.
  EXPECT_EQ(find_pack("kitten-nano"), &catalog()[4]);  // references into the one catalog
  // Ids are compared exactly: neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(find_pack("Voice"), nullptr);
  EXPECT_EQ(find_pack("voice "), nullptr);
  EXPECT_EQ(find_pack(""), nullptr);

  const Pack& sft = *find_pack("ace-step-sft");
  EXPECT_EQ(sft.kind, PackKind::music);
  ASSERT_TRUE(sft.music);
  EXPECT_FALSE(sft.voice);
  EXPECT_EQ(sft.music->steps, 50u);
  EXPECT_TRUE(sft.music->guidance);
  const Pack& nano = *find_pack("kitten-nano");
  ASSERT_TRUE(nano.voice);
  EXPECT_EQ(nano.voice->file, "model.fp32.onnx");
  EXPECT_EQ(find_pack("supertonic-3")->languages.size(), 31u);
}

TEST(Manifest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Applies the edit to a fresh sample and returns the text, so a case differs from the valid base
  // only by what its edit does.
  auto with = [](auto edit) {
    ojson p = sample_pack();
    edit(p);
    return catalog_of(p).dump(2);
  };
  std::string base = catalog_of(sample_pack()).dump(2);
  // The "repeated id" case is finished after the list, since a JSON object built in memory cannot
  // hold a key twice: its marker is replaced in the text by "p" and a second id key. That step
  // finds the case by its index 8, so a case inserted before it means changing the index too.
  std::vector<Case> cases = {
      {"sample", base, true},
      {"extra keys everywhere", with([](ojson& p) {
         // Unknown keys are ignored at the levels of the pack, the file entry and the music part.
         p["extra"] = {1, 2};
         p["files"][0]["mtime"] = "x";
         p["music"]["x"] = nullptr;
       }),
       true},
      {"extra top-level key", R"({"version":3,"packs":[]})", true},
      {"trailing white space", base + "\n\n  \t", true},
      {"steps at the 32-bit limit", with([](ojson& p) { p["music"]["steps"] = 4294967295u; }),
       true},
      {"voice null beside music", with([](ojson& p) { p["voice"] = nullptr; }), true},
      {"unknown size and digest", with([](ojson& p) { p["files"][0]["size"] = nullptr; }), true},
      {"trailing text", base + "x", false},
      {"repeated id", with([](ojson& p) { p["id"] = "ID_MARK"; }), false},
      {"missing top-level packs", R"({"pack":[]})", false},
      {"missing name", with([](ojson& p) { p.erase("name"); }), false},
      {"missing file path", with([](ojson& p) { p["files"][1].erase("path"); }), false},
      {"missing sha256", with([](ojson& p) { p["files"][1].erase("sha256"); }), false},
      {"missing music steps", with([](ojson& p) { p["music"].erase("steps"); }), false},
      {"negative size", with([](ojson& p) { p["files"][0]["size"] = -1; }), false},
      {"fractional size", with([](ojson& p) { p["files"][0]["size"] = 1.5; }), false},
      {"size beyond 64 bits", with([](ojson& p) { p["files"][0]["size"] = 1e20; }), false},
      {"steps beyond 32 bits", with([](ojson& p) { p["music"]["steps"] = 4294967296u; }), false},
      {"unknown kind", with([](ojson& p) { p["kind"] = "speech"; }), false},
      {"restricted as text", with([](ojson& p) { p["restricted"] = "false"; }), false},
      {"null name", with([](ojson& p) { p["name"] = nullptr; }), false},
      {"language not a string", with([](ojson& p) {
         // This brace list becomes an array, because its elements are not all key and value pairs.
         p["languages"] = {"en", 1};
       }),
       false},
      {"voice part not an object", with([](ojson& p) { p["voice"] = "kokoro"; }), false},
      {"voice part without file", with([](ojson& p) {
         // One pair inside outer braces becomes an object, here with the family but without the
         // required file.
         p["voice"] = {{"family", "kokoro"}};
       }),
       false},
      {"file entry not an object", with([](ojson& p) { p["files"][0] = "LICENSE"; }), false},
      {"packs not an array", R"({"packs":{}})", false},
  };
  // A key given twice inside one pack.
  cases[8].text.replace(cases[8].text.find("\"ID_MARK\""), 9, "\"p\", \"id\": \"q\"");
  for (const auto& c : cases) {
    auto m = read_manifest(c.text);
    EXPECT_EQ(m.ok(), c.valid) << c.name << ": " << (m ? "" : m.error());
    // A refusal must also say why, so an empty message fails the case.
    if (!c.valid) {
      EXPECT_FALSE(m.error().empty()) << c.name;
    }
  }

  // An absent voice part reads the same as a null one: a music-only pack.
  auto m = read_manifest(base);
  ASSERT_TRUE(m);
  const Pack& p = m->packs.at(0);
  EXPECT_FALSE(p.voice);
  ASSERT_TRUE(p.music);
  EXPECT_EQ(p.music->graphics_memory, 3758096384u);
  // A known size arrives as a number and a null digest as nullopt, so that an unknown value stays
  // distinct from a size of 0, which the second file has.
  EXPECT_EQ(p.files[0].size, 10u);
  EXPECT_EQ(p.files[1].sha256, std::nullopt);
}

// Ids name folders that the removal deletes recursively, and file paths name
// files inside them: neither may lead out of the pack's folder.
TEST(Manifest, IdsAndFilePathsStayInsideThePackFolder) {
  auto with = [](auto edit) {
    ojson p = sample_pack();
    edit(p);
    return catalog_of(p).dump();
  };
  // What counts is the whole component between slashes: "." and ".." are refused, while a dot
  // inside a name, as in kitten.nano, is fine. An empty component, from a double slash or one at
  // the end, is refused as well.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"id with a dot inside", with([](ojson& p) { p["id"] = "kitten.nano"; }), true},
      {"path in subfolders",
       with([](ojson& p) { p["files"][0]["path"] = "espeak-ng-data/lang/gmw/en"; }), true},
      {"empty id", with([](ojson& p) { p["id"] = ""; }), false},
      {"id ..", with([](ojson& p) { p["id"] = ".."; }), false},
      {"id .", with([](ojson& p) { p["id"] = "."; }), false},
      {"id with a slash", with([](ojson& p) { p["id"] = "a/b"; }), false},
      {"absolute path", with([](ojson& p) { p["files"][0]["path"] = "/etc/passwd"; }), false},
      {"path climbing out", with([](ojson& p) { p["files"][0]["path"] = "sub/../../x"; }), false},
      {"path ..", with([](ojson& p) { p["files"][0]["path"] = ".."; }), false},
      {"empty path", with([](ojson& p) { p["files"][0]["path"] = ""; }), false},
      {"path with an empty component", with([](ojson& p) { p["files"][0]["path"] = "a//b"; }),
       false},
      {"path ending in a slash", with([](ojson& p) { p["files"][0]["path"] = "a/"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest(c.text).ok(), c.valid) << c.name;

  // The built-in catalog keeps to the rule too.
  auto m = read_manifest(models_json_text());
  // Stops here if the text cannot be read, since the loop below uses the packs.
  ASSERT_TRUE(m);
  for (const Pack& p : m->packs) {
    EXPECT_TRUE(p.id.find('/') == std::string::npos && p.id != "." && p.id != ".." && !p.id.empty())
        << p.id;
    for (const ModelFile& f : p.files) {
      EXPECT_NE(f.path.front(), '/') << f.path;
      // Looks for two dots anywhere in the path, even inside a name such as a..b, and so asks more
      // than a check for ".." components would.
      EXPECT_EQ(f.path.find(".."), std::string::npos) << f.path;
    }
  }
}

TEST(Manifest, DigestCheckRefusesUnknownAndInexactDigests) {
  const std::string hex(64, 'a');
  ModelFile known{"f", 3, hex};
  ModelFile unknown{"f", 3, std::nullopt};
  // The comparison is exact: the same letters in upper case, or 63 of the 64 characters, do not
  // match. A file whose digest is unknown matches neither text tried below, so it cannot pass by
  // lacking one.
  EXPECT_TRUE(digest_matches(known, hex));
  EXPECT_FALSE(digest_matches(known, std::string(64, 'A')));
  EXPECT_FALSE(digest_matches(known, hex.substr(1)));
  EXPECT_FALSE(digest_matches(unknown, hex));
  EXPECT_FALSE(digest_matches(unknown, ""));
}

// Accepts a path that stays below its folder and whose components are all ordinary names. Used for
// pack ids as well, where the caller also rules out a slash.
bool safe_relative(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' ||
      path.find('\\') != std::string::npos)
    return false;
  std::size_t pos = 0;
  // Takes one component per turn. For "a//b" the first is "a" and pos becomes 2, where the next
  // slash stands, so the second is empty and the path is refused.
  while (pos <= path.size()) {
    // Without a further slash, find gives npos, and the minimum turns that into the end of the
    // text. The last component is then read in full, and pos ends one past the size, which stops
    // the loop.
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string part = path.substr(pos, end - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
      return false;
    // A name ending in ".part" would be taken for a partial download.
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".part") return false;
    pos = end + 1;
  }
  return true;
}

// Gives a reference into the catalog, so nothing is copied. The pack id must exist, as the result
// of find_pack is used without a check; a path that is not in the pack throws with both names in
// the message.
const ModelFile& file_of(const std::string& pack, const std::string& path) {
  for (const ModelFile& f : find_pack(pack)->files)
    if (f.path == path) return f;
  throw std::runtime_error(pack + " has no " + path);
}

TEST(Manifest, BuiltInCatalogIsConsistent) {
  std::set<std::string> ids;
  for (const Pack& p : catalog()) {
    // The insertion reports false for an id already seen, which makes a duplicate fail.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_TRUE(safe_relative(p.id) && p.id.find('/') == std::string::npos) << p.id;
    // Kind and part must agree in both directions: a voice pack has a voice part, and a pack of
    // another kind has none. The same goes for music.
    EXPECT_EQ(p.voice.has_value(), p.kind == PackKind::voice) << p.id;
    EXPECT_EQ(p.music.has_value(), p.kind == PackKind::music) << p.id;
    for (const std::string& s : p.sources) {
      EXPECT_NE(s.find("/resolve/"), std::string::npos) << s;
      EXPECT_EQ(s.back(), '/') << s;
    }
    // Begins empty for each pack, since the same path may occur in several packs but only once in
    // one.
    std::set<std::string> paths;
    for (const ModelFile& f : p.files) {
      EXPECT_TRUE(paths.insert(f.path).second) << p.id << " " << f.path;
      EXPECT_TRUE(safe_relative(f.path)) << p.id << " " << f.path;
      if (f.sha256) {
        // Digests are written as 64 lower-case hex digits, because digest_matches compares exactly
        // and an upper-case one would not match the same digest in lower case.
        EXPECT_EQ(f.sha256->size(), 64u) << p.id << " " << f.path;
        EXPECT_EQ(f.sha256->find_first_not_of("0123456789abcdef"), std::string::npos)
            << p.id << " " << f.path;
      }
    }
    // The files the engines load are part of the pack.
    if (p.voice && !p.voice->file.empty()) {
      EXPECT_TRUE(paths.count(p.voice->file)) << p.id;
    }
    if (p.music) {
      // Both files named by the music part must be among the pack's own, or an installed pack
      // would lack something its music part names.
      EXPECT_TRUE(paths.count(p.music->lm) && paths.count(p.music->dit)) << p.id;
    }
  }

  // Files, and pack totals wherever every size is known.
  const std::map<std::string, std::pair<std::size_t, std::uint64_t>> totals = {
      {"voice", {30, 367339638}},        {"supertonic-3", {7, 145295768}},
      {"kitten-mini", {17, 82374386}},   {"kitten-micro", {17, 45491342}},
      {"kitten-nano", {17, 60873475}},   {"pocket-tts", {8, 198310484}},
      {"music", {5, 3277123880}},        {"ace-step-turbo-hq", {5, 5646932520}},
      {"ace-step-sft", {5, 3277123816}}, {"ace-step-xl", {5, 6087327208}},
  };
  for (const auto& [id, expected] : totals) {
    const Pack& p = *find_pack(id);
    EXPECT_EQ(p.files.size(), expected.first) << id;
    // The number of files is checked in any case, but the sum only when no size is missing, since
    // a total with an unknown part has no fixed value to compare.
    bool all_known = std::all_of(p.files.begin(), p.files.end(),
                                 [](const ModelFile& f) { return f.size.has_value(); });
    if (all_known) {
      EXPECT_EQ(pack_total_bytes(p), expected.second) << id;
    }
  }
  // Holds the music packs to known sizes throughout, so that their totals above are really
  // compared and not skipped.
  for (const char* id : {"music", "ace-step-turbo-hq", "ace-step-sft", "ace-step-xl"})
    EXPECT_TRUE(std::all_of(find_pack(id)->files.begin(), find_pack(id)->files.end(),
                            [](const ModelFile& f) { return f.size.has_value(); }))
        << id;

  // Files with the same content carry the same digest and size (unknown alike).
  std::vector<std::string> shared_espeak = {"LICENSE",
                                            "espeak-ng-data/intonations",
                                            "espeak-ng-data/phondata",
                                            "espeak-ng-data/phonindex",
                                            "espeak-ng-data/phontab",
                                            "espeak-ng-data/en_dict"};
  // Adds eight language files to the six paths above, fourteen in all, which the voice pack and
  // the three kitten packs must have in common.
  for (const char* l : {"en", "en-029", "en-GB-scotland", "en-GB-x-gbclan", "en-GB-x-gbcwmd",
                        "en-GB-x-rp", "en-US", "en-US-nyc"})
    shared_espeak.push_back(std::string("espeak-ng-data/lang/gmw/") + l);
  // Every path in a group has to be present in every pack of that group, with the same digest and
  // size.
  struct Group {
    std::vector<std::string> packs;
    std::vector<std::string> paths;
  };
  const std::vector<std::string> music_packs = {"music", "ace-step-turbo-hq", "ace-step-sft",
                                                "ace-step-xl"};
  const std::vector<Group> groups = {
      {{"voice", "kitten-mini", "kitten-micro", "kitten-nano"}, shared_espeak},
      {{"kitten-mini", "kitten-micro", "kitten-nano"}, {"tokens.txt"}},
      {music_packs, {"LICENSE", "vae-BF16.gguf", "Qwen3-Embedding-0.6B-Q8_0.gguf"}},
      {{"music", "ace-step-sft"}, {"acestep-5Hz-lm-0.6B-Q8_0.gguf"}},
      {{"ace-step-turbo-hq", "ace-step-xl"}, {"acestep-5Hz-lm-1.7B-Q8_0.gguf"}},
  };
  for (const Group& g : groups)
    for (const std::string& path : g.paths) {
      // The first pack serves as the reference; if the others equal it, they equal each other. Two
      // unknown values count as equal, but a digest known in one pack and missing in another
      // fails. Equal digests matter because a file can be linked from another pack only when both
      // digests are known and the same.
      const ModelFile& first = file_of(g.packs[0], path);
      for (const std::string& other : g.packs) {
        EXPECT_EQ(file_of(other, path).sha256, first.sha256) << other << " " << path;
        EXPECT_EQ(file_of(other, path).size, first.size) << other << " " << path;
      }
    }
  EXPECT_EQ(file_of("music", "LICENSE").size, 1064u);
  EXPECT_EQ(file_of("ace-step-xl", "acestep-v15-xl-turbo-Q4_K_M.gguf").size, 2989922688u);

  // Known digests: the kitten voices differ, and one digest always comes with one size.
  std::set<std::string> voices;
  for (const char* id : {"kitten-mini", "kitten-micro", "kitten-nano"}) {
    const auto& d = file_of(id, "voices.bin").sha256;
    // Unknown digests are left out, as two of them say nothing about whether the contents differ.
    if (d) {
      EXPECT_TRUE(voices.insert(*d).second) << id << " voices.bin";
    }
  }
  std::map<std::string, std::optional<std::uint64_t>> size_of_digest;
  for (const Pack& p : catalog())
    for (const ModelFile& f : p.files)
      if (f.sha256) {
        // A digest seen before is not inserted again, and the iterator then points to the entry
        // with the size first recorded. Each later file with that digest is compared with this
        // size, across all packs.
        auto [it, fresh] = size_of_digest.emplace(*f.sha256, f.size);
        EXPECT_EQ(it->second, f.size) << p.id << " " << f.path;
      }
}

}  // namespace
}  // namespace larkostra
