/*
 * Exercises the recording library's store through its public functions against real files: writing
 * and strictly parsing the JSON index, loading with fallback to a backup, saving, fingerprinting,
 * locating moved files, listing, save folder, titles, error mapping and id repair. Tests that need
 * a library build a LibraryEnv of their own, plant files in its data directory with spit or
 * save_index, call the function under test, then check both the returned value and what is left on
 * disk. Shared helpers build entries whose fields follow from the id. Order matters within a test,
 * since later checks often reuse files that earlier steps moved or damaged.
 */
#include "library/store.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "recordings_fixtures.h"
#include "support/library_env.h"
#include "support/temp_dir.h"

using namespace larkostra;
using namespace larkostra::library;
using fixtures::exists;
using fixtures::slurp;
using fixtures::spit;
using larkostra::testing::LibraryEnv;

namespace {

// Computes the expected hash independently of the store, as lower-case hex with two digits per
// byte, so the fingerprint tests can state exactly which bytes must have been hashed.
std::string sha_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  // Two hex digits plus the terminating null that snprintf writes.
  char b[3];
  for (unsigned char c : d) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Derives the title, creation time and cloned flag from the id, so tests can predict them: id 3
// gives "Song 3", createdMs 1700000000003 and cloned false, while an even id gives cloned true.
// Tests that compare exact JSON text depend on these values.
Entry make_entry(uint64_t id, const std::string& path, const Fingerprint& fp) {
  Entry e;
  e.id = id;
  e.kind = RecordingKind::music;
  e.title = "Song " + std::to_string(id);
  e.path = path;
  e.fingerprint = fp;
  e.durationMs = 1234;
  e.peaks = {0.5f, 1.0f, 0.0123f};
  e.createdMs = 1700000000000ull + id;
  e.cloned = id % 2 == 0;
  return e;
}

// A file in `dir` plus an entry that points at it.
Entry recording(const std::string& dir, const std::string& name, uint64_t id,
                const std::string& content) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  spit(path, content);
  auto fp = fingerprint_file(path);
  EXPECT_TRUE(fp);
  // A failed fingerprint is reported by the EXPECT above but does not stop the function, since
  // gtest's ASSERT macros cannot return from a function with a result. The empty Fingerprint
  // avoids dereferencing an error.
  return make_entry(id, path, fp ? *fp : Fingerprint{});
}

// The two sample indexes differ in nextId, 3 here and 8 in the other, so a test can tell from that
// number alone which one was loaded. The other also leaves out "cloned", which parsing accepts.
const char* kIndexA =
    R"({"nextId":3,"entries":[{"id":2,"kind":"voice","title":"A","path":"/x/a.wav","fingerprint":{"bytes":1,"hash":"00"},"durationMs":5,"peaks":[0.5],"createdMs":9,"cloned":false}]})";
const char* kIndexB =
    R"({"nextId":8,"entries":[{"id":7,"kind":"mix","title":"B","path":"/x/b.wav","fingerprint":{"bytes":1,"hash":"00"},"durationMs":5,"peaks":[],"createdMs":9}]})";

}  // namespace

// Pins the exact bytes of a written index: no white space, a fixed key order, and floats in their
// shortest form that reads back unchanged. A change in any of these shows up as a text difference.
TEST(LibraryStore, WritesCompactIndexWithShortestFloats) {
  Index index;
  index.nextId = 4;
  Fingerprint fp{100, std::string(64, 'a')};
  // The quotes, backslash and tab must come out escaped in the JSON, while the space stays as it
  // is.
  Entry e = make_entry(3, "/m/\"q\"\\ \t.wav", fp);
  // Covers the forms a peak can take in the text: whole values keep a decimal point (1.0, 0.0), a
  // very small one uses an exponent (3e-7), and NaN and infinity, which JSON cannot express,
  // become 0.0.
  e.peaks = {0.5f,
             1.0f,
             0.0123f,
             0.1f,
             0.0f,
             3e-7f,
             std::numeric_limits<float>::quiet_NaN(),
             std::numeric_limits<float>::infinity()};
  index.entries.push_back(e);
  auto text = index_to_json(index);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"nextId\":4,\"entries\":[{\"id\":3,\"kind\":\"music\",\"title\":\"Song 3\","
            "\"path\":\"/m/\\\"q\\\"\\\\ \\t.wav\",\"fingerprint\":{\"bytes\":100,\"hash\":\"" +
                std::string(64, 'a') +
                "\"},\"durationMs\":1234,\"peaks\":[0.5,1.0,0.0123,0.1,0.0,3e-7,0.0,0.0],"
                "\"createdMs\":1700000000003,\"cloned\":false}]}");
  // Non-finite peaks are stored as 0, so the index reads back instead of being set aside.
  auto back = index_from_json(*text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0].path, e.path);
  // Exact float equality is intended: the short text 0.0123 must parse to the very same float, not
  // to a near one.
  EXPECT_EQ(back->entries[0].peaks[2], 0.0123f);
  EXPECT_EQ(back->entries[0].peaks[5], 3e-7f);
  EXPECT_EQ(back->entries[0].peaks[6], 0.0f);

  // Round trip over sizes where the notation may change, from 2.5e-6 to 1e20, including 16777216,
  // which is 2^24, the point above which a float can no longer hold every integer.
  for (float v : {1e-5f, 123456.7f, 1e20f, 0.3f, 2.5e-6f, 16777216.0f}) {
    Index one;
    one.entries.push_back(make_entry(1, "/a.wav", fp));
    one.entries[0].peaks = {v};
    auto t = index_to_json(one);
    auto r = index_from_json(*t);
    ASSERT_TRUE(r) << *t;
    EXPECT_EQ(r->entries[0].peaks[0], v) << *t;
  }

  // The byte 0xff never occurs in valid UTF-8, so the index cannot be written as JSON and the call
  // returns an error instead of text that could not be read back.
  index.entries[0].path = "/bad\xff.wav";
  EXPECT_FALSE(index_to_json(index));
}

TEST(LibraryStore, ParsingIsStrict) {
  // The closing brace is left off so that a case can append further keys before adding it. The
  // offsets used below rely on this text: the id digit sits at position 6, so substr(0, 6) + "-1"
  // + substr(7) turns id 1 into -1. The integer 1 among the peaks is valid, although a float where
  // an integer belongs is not.
  const std::string entry =
      R"({"id":1,"kind":"song","title":"t","path":"/p","fingerprint":{"bytes":0,"hash":"h"},"durationMs":1,"peaks":[0.25,1],"createdMs":2)";
  // The nextId digit lands at position 10 of the wrapped text, which is what the "fractional" case
  // replaces with 2.5. Changing this prefix breaks that case.
  auto wrap = [](const std::string& e) { return "{\"nextId\":2,\"entries\":[" + e + "]}"; };
  // The rules the table fixes: unknown keys are ignored, yet a key repeated within one object is
  // refused at every depth tried, even inside ignored values. Integers must be plain unsigned
  // digits that fit 64 bits, so -0, 1.0 and 1e2 fail. The largest 64-bit nextId passes here,
  // because the lower limit for ids is applied by load_index and not by the parser.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"no cloned key", wrap(entry + "}"), true},
      {"unknown keys", wrap(entry + ",\"x\":[1,{}]}") + "", true},
      {"cloned true", wrap(entry + ",\"cloned\":true}"), true},
      {"null", "null", false},
      {"no createdMs",
       wrap(
           R"({"id":1,"kind":"song","title":"t","path":"/p","fingerprint":{"bytes":0,"hash":"h"},"durationMs":1,"peaks":[]})"),
       false},
      {"repeated key", wrap(entry + ",\"id\":1}"), false},
      {"repeated nested key",
       wrap(
           R"({"id":1,"kind":"song","title":"t","path":"/p","fingerprint":{"bytes":0,"bytes":0,"hash":"h"},"durationMs":1,"peaks":[],"createdMs":2})"),
       false},
      {"negative id", wrap(entry.substr(0, 6) + "-1" + entry.substr(7) + "}"), false},
      {"fractional", wrap(entry + "}").replace(10, 1, "2.5"), false},
      {"integer as float", "{\"nextId\":1.0,\"entries\":[]}", false},
      {"unknown kind", wrap(entry + "}").replace(wrap(entry + "}").find("song"), 4, "poem"), false},
      {"cloned null", wrap(entry + ",\"cloned\":null}"), false},
      {"null peak", wrap(entry + "}").replace(wrap(entry + "}").find("0.25"), 4, "null"), false},
      {"trailing data", wrap(entry + "}") + "x", false},
      {"nextId string", "{\"nextId\":\"1\",\"entries\":[]}", false},
      {"entries missing", "{\"nextId\":1}", false},
      {"huge integer", "{\"nextId\":18446744073709551616,\"entries\":[]}", false},
      {"max integer", "{\"nextId\":18446744073709551615,\"entries\":[]}", true},
      {"unknown nested values",
       "{\"x\":{\"a\":[1,{\"b\":null}],\"c\":true},\"nextId\":0,\"entries\":[]}", true},
      {"repeated key inside unknown value", "{\"x\":{\"a\":1,\"a\":2},\"nextId\":0,\"entries\":[]}",
       false},
      {"repeated unknown key", "{\"x\":1,\"x\":1,\"nextId\":0,\"entries\":[]}", false},
      {"number in entries", "{\"nextId\":0,\"entries\":[1]}", false},
      {"root array", "[]", false},
      {"entries object", "{\"nextId\":0,\"entries\":{}}", false},
      {"string peak", wrap(entry + "}").replace(wrap(entry + "}").find("0.25"), 4, "\"a\""), false},
      {"kind number", wrap(entry + "}").replace(wrap(entry + "}").find("\"song\""), 6, "2"), false},
      {"cloned number", wrap(entry + ",\"cloned\":1}"), false},
      {"fingerprint string",
       wrap(
           R"({"id":1,"kind":"song","title":"t","path":"/p","fingerprint":"h","durationMs":1,"peaks":[],"createdMs":2})"),
       false},
      {"fingerprint without hash",
       wrap(
           R"({"id":1,"kind":"song","title":"t","path":"/p","fingerprint":{"bytes":0},"durationMs":1,"peaks":[],"createdMs":2})"),
       false},
      {"negative peak", wrap(entry + "}").replace(wrap(entry + "}").find("0.25"), 4, "-2"), true},
      {"minus zero", "{\"nextId\":-0,\"entries\":[]}", false},
      {"integer with exponent", "{\"nextId\":1e2,\"entries\":[]}", false},
      {"lone surrogate",
       wrap(entry + "}").replace(wrap(entry + "}").find("\"t\""), 3, "\"\\ud800\""), false},
      {"escaped pair",
       wrap(entry + "}").replace(wrap(entry + "}").find("\"t\""), 3, "\"\\ud83d\\ude00\""), true},
      {"raw bad UTF-8", wrap(entry + "}").replace(wrap(entry + "}").find("\"t\""), 3, "\"\xff\""),
       false},
      {"comment", "{\"nextId\":0,\"entries\":[]}/**/", false},
      {"byte order mark", "\xef\xbb\xbf{\"nextId\":0,\"entries\":[]}", false},
      {"trailing comma", "{\"nextId\":0,\"entries\":[],}", false},
      {"NaN peak", wrap(entry + "}").replace(wrap(entry + "}").find("0.25"), 4, "NaN"), false},
      {"repeated key in an unknown array",
       "{\"x\":[[{\"a\":1,\"a\":1}]],\"nextId\":0,\"entries\":[]}", false},
      {"repeated key among many",
       "{" +
           [] {
             // Builds k0 to k39, after which k7 appears again, so the duplicate is far from its
             // first occurrence and has to be found among many keys.
             std::string k;
             for (int i = 0; i < 40; ++i) k += "\"k" + std::to_string(i) + "\":0,";
             return k;
           }() +
           "\"k7\":1,\"nextId\":0,\"entries\":[]}",
       false},
      {"many distinct keys",
       "{" +
           [] {
             // The same forty keys without the repeat must be accepted, which shows that the case
             // above fails for its duplicate and not for the number of keys.
             std::string k;
             for (int i = 0; i < 40; ++i) k += "\"k" + std::to_string(i) + "\":0,";
             return k;
           }() +
           "\"nextId\":0,\"entries\":[]}",
       true},
      {"white space around", " \n{\"nextId\":0,\"entries\":[]}\t\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(index_from_json(c.text).has_value(), c.ok) << c.name;
  auto ok = index_from_json(wrap(entry + "}"));
  ASSERT_TRUE(ok);
  // A missing "cloned" key reads as false, whereas a null or a number in its place fails the whole
  // index.
  EXPECT_FALSE(ok->entries[0].cloned);
  EXPECT_EQ(ok->entries[0].kind, RecordingKind::song);
}

// Every combination of a missing, valid and unparseable index and backup.
TEST(LibraryStore, LoadFallsBackToTheBackupAndSetsDamageAside) {
  // The numeric values appear in the failure label: "2/1" means a bad index with a valid backup.
  enum State { absent, valid, bad };
  for (State json : {absent, valid, bad}) {
    for (State bak : {absent, valid, bad}) {
      LibraryEnv d;
      const std::string& dd = d.lib.data_dir;
      // "null" is well-formed JSON but not an index, so damage is judged by content as well as by
      // syntax. The bad backup below is cut off in the middle instead.
      if (json != absent) spit(index_path(dd), json == valid ? kIndexA : "null");
      if (bak != absent) spit(backup_path(dd), bak == valid ? kIndexB : "{\"nextId\":");
      auto index = load_index(dd);
      // The load succeeds in all nine combinations. With neither file usable the result is an
      // empty index, not an error.
      ASSERT_TRUE(index);
      std::string label = std::to_string(json) + "/" + std::to_string(bak);
      // The index wins over the backup when both are valid: 3 comes from kIndexA, 8 from kIndexB,
      // and 0 is the nextId of an empty index.
      uint64_t expect_next = json == valid ? 3 : bak == valid ? 8 : 0;
      EXPECT_EQ(index->nextId, expect_next) << label;
      EXPECT_EQ(index->entries.size(), expect_next ? 1u : 0u) << label;
      // Falling back to a valid backup does not write a new index file. With the index absent or
      // bad, none exists after the load, even though entries were returned.
      EXPECT_EQ(exists(index_path(dd)), json == valid) << label;
      EXPECT_EQ(exists(damaged_path(dd)), json == bad) << label;
      if (json == bad) {
        EXPECT_EQ(slurp(damaged_path(dd)), "null");
      }
      // The backup is never renamed or rewritten by loading.
      EXPECT_EQ(exists(backup_path(dd)), bak != absent) << label;
      if (bak == bad) {
        EXPECT_EQ(slurp(backup_path(dd)), "{\"nextId\":");
      }
    }
  }
}

// An index too large to be read in whole is damaged like any other: set
// aside, the backup read in its place, and the library goes on working. The
// files are sparse: nothing of them is written to the disk, nor read.
TEST(LibraryStore, AnIndexOverTheReadLimitIsSetAsideAsDamaged) {
  struct Case {
    const char* what;
    uintmax_t json_bytes, bak_bytes;  // 0: the small valid index B as the backup
  } cases[] = {
      {"index over the limit, backup valid", kMaxIndexBytes + 1, 0},
      {"index and backup over the limit", kMaxIndexBytes + 1, kMaxIndexBytes + 1},
  };
  for (const auto& c : cases) {
    LibraryEnv d;
    const std::string& dd = d.lib.data_dir;
    spit(index_path(dd), "");
    // Growing the empty file sets its size without writing data, one byte beyond kMaxIndexBytes.
    std::filesystem::resize_file(index_path(dd), c.json_bytes);
    spit(backup_path(dd), kIndexB);
    // The valid JSON still stands at the start of the enlarged backup, so it is the size that
    // rules it out.
    if (c.bak_bytes) std::filesystem::resize_file(backup_path(dd), c.bak_bytes);
    auto index = load_index(dd);
    ASSERT_TRUE(index) << c.what << ": " << error_name(index.error());
    // With the backup also over the limit the library starts empty, otherwise the one entry of
    // index B is there.
    EXPECT_EQ(index->entries.size(), c.bak_bytes ? 0u : 1u) << c.what;
    EXPECT_FALSE(exists(index_path(dd))) << c.what;
    EXPECT_EQ(std::filesystem::file_size(damaged_path(dd)), c.json_bytes) << c.what;
    // The backup is left as it is, over the limit or not.
    EXPECT_EQ(std::filesystem::file_size(backup_path(dd)),
              c.bak_bytes ? c.bak_bytes : std::string(kIndexB).size())
        << c.what;
    // Listing and storing work again.
    EXPECT_TRUE(list_entries_job(d.lib)) << c.what;
    const std::string take = d.root / "take.wav";
    spit(take, fixtures::mono_wav({1, 2, 3}));
    auto stored = store_take(take, "After", RecordingKind::voice, false, 1, {}, d.lib);
    ASSERT_TRUE(stored) << c.what;
    // The new id continues from the index that was loaded: 8 is the nextId of index B. An empty
    // library has nextId 0, yet its first recording gets id 1, since 0 is not a usable id.
    EXPECT_EQ(stored->id, c.bak_bytes ? 1u : 8u) << c.what;
  }
}

// Separates a file that cannot be read from one that is missing or damaged. Treating a read
// failure as an empty library would let the next save replace an index that may still be good, so
// the load has to fail.
TEST(LibraryStore, LoadFailsOnUnreadableFiles) {
  LibraryEnv d;
  // A folder in place of the file cannot be read: not "missing", not damaged.
  std::filesystem::create_directories(index_path(d.lib.data_dir));
  auto r = load_index(d.lib.data_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LibraryError::storage);
  std::filesystem::remove(index_path(d.lib.data_dir));
  std::filesystem::create_directories(backup_path(d.lib.data_dir));
  // The index is now missing, which sends the load to the backup. A backup that exists but cannot
  // be read fails the load too, instead of giving an empty library.
  EXPECT_FALSE(load_index(d.lib.data_dir));
  std::filesystem::remove(backup_path(d.lib.data_dir));

  // A damaged index that cannot be set aside fails the load and stays where it is.
  spit(index_path(d.lib.data_dir), "{broken");
  // The hook returns the errno to inject, or 0 to let the operation through, so here renames alone
  // fail. The unary plus turns the lambda into a plain function pointer.
  storage::set_fault_hook(
      +[](const char* op, const std::string&) { return std::string(op) == "rename" ? EROFS : 0; });
  auto failed = load_index(d.lib.data_dir);
  // Cleared before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the hook set for the tests that follow.
  storage::set_fault_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LibraryError::storage);
  EXPECT_EQ(slurp(index_path(d.lib.data_dir)), "{broken");
  EXPECT_FALSE(exists(damaged_path(d.lib.data_dir)));
}

TEST(LibraryStore, SavesKeepTheIndexBeforeTheLastSaveAsBackup) {
  LibraryEnv d;
  const std::string& dd = d.lib.data_dir;
  Index first;
  first.nextId = 2;
  first.entries.push_back(make_entry(1, "/a.wav", Fingerprint{1, "x"}));
  ASSERT_TRUE(save_index(dd, first));
  // The first save has no earlier index to keep, so no backup appears.
  EXPECT_FALSE(exists(backup_path(dd)));
  std::string first_text = slurp(index_path(dd));
  Index second = first;
  second.nextId = 3;
  second.entries.push_back(make_entry(2, "/b.wav", Fingerprint{1, "y"}));
  ASSERT_TRUE(save_index(dd, second));
  // The backup holds the previous index byte for byte, and the part file is gone once the save
  // succeeds.
  EXPECT_EQ(slurp(backup_path(dd)), first_text);
  EXPECT_EQ(slurp(index_path(dd)), *index_to_json(second));
  EXPECT_FALSE(exists(part_path(dd)));

  Index bad = second;
  // A lone 0xc3 is a UTF-8 lead byte without its continuation, so the index cannot be turned into
  // JSON. The save must then fail with the stored index untouched and no part file left over.
  bad.entries[0].title = "\xc3";
  auto r = save_index(dd, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LibraryError::storage);
  EXPECT_FALSE(exists(part_path(dd)));
  EXPECT_EQ(slurp(index_path(dd)), *index_to_json(second));
}

TEST(LibraryStore, FingerprintHashesTheFirstAndMiddleSpans) {
  larkostra::testing::TempDir dir;
  std::string small(100, '\0');
  // Multiplying by 7, which is odd, makes the 100 bytes all different, so hashing from a wrong
  // offset would change the result.
  for (size_t i = 0; i < small.size(); ++i) small[i] = char(i * 7);
  spit(dir / "small", small);
  auto fp = fingerprint_file(dir / "small");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->bytes, 100u);
  // Short files are hashed with overlap: the first span takes all 100 bytes and the middle span,
  // starting at 100 / 2, adds bytes 50 to 99 again, making 150 bytes of input.
  EXPECT_EQ(fp->hash, sha_hex(small + small.substr(50)));

  spit(dir / "empty", "");
  fp = fingerprint_file(dir / "empty");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->bytes, 0u);
  EXPECT_EQ(fp->hash, sha_hex(""));

  // Same size, same first and middle 64 KiB: same fingerprint, whatever lies between.
  std::string big(400000, 'a');
  std::string other = big;
  // For 400000 bytes the spans are 0 to 65535 and 200000 to 265535. Offsets 100000 and 399999 fall
  // outside both, so these edits leave the fingerprint equal, while the later edit at 200001 falls
  // inside the middle span and changes it.
  other[100000] = 'b';
  other[399999] = 'c';
  spit(dir / "big", big);
  spit(dir / "other", other);
  auto a = fingerprint_file(dir / "big"), b = fingerprint_file(dir / "other");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash, sha_hex(big.substr(0, 65536) + big.substr(200000, 65536)));
  other[200001] = 'z';
  spit(dir / "other", other);
  EXPECT_FALSE(file_matches_fingerprint(*a, dir / "other"));
  EXPECT_TRUE(file_matches_fingerprint(*a, dir / "big"));
  // A file that is missing, or a folder in its place, counts as no match and not as an error.
  EXPECT_FALSE(file_matches_fingerprint(*a, dir / "absent"));
  EXPECT_FALSE(file_matches_fingerprint(*a, dir.path));
  auto absent = fingerprint_file(dir / "absent");
  ASSERT_FALSE(absent);
  // Fingerprinting reports the system's error code itself. Translation to a LibraryError is the
  // work of library_error_kind.
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

TEST(LibraryStore, ResolvesMovedFilesByFingerprint) {
  LibraryEnv d;
  std::string elsewhere = d.root / "elsewhere";
  Entry e = recording(elsewhere, "take.wav", 1, "RIFF content one");
  EXPECT_EQ(resolve_entry_file(d.lib, e), e.path);

  // The file travels through the chosen, default and legacy folders in turn, keeping its name,
  // while the entry's own path is never updated. The saved setting still names the first folder
  // during the later moves, so a search that finds nothing there has to go on to the others.
  struct Move {
    std::string dir;
    bool saved;
  } moves[] = {
      {d.root / "Chosen", true}, {d.lib.default_save_dir, false}, {d.lib.legacy_dir, false}};
  for (const auto& m : moves) {
    std::filesystem::create_directories(m.dir);
    // Finding the file where the previous round left it gives the source of the next move.
    std::string current = *resolve_entry_file(d.lib, e);
    std::filesystem::rename(current, m.dir + "/take.wav");
    if (m.saved) spit(saved_folder_path(d.lib.data_dir), "{\"path\":\"" + m.dir + "\"}");
    EXPECT_EQ(resolve_entry_file(d.lib, e), m.dir + "/take.wav");
    EXPECT_TRUE(summarize_entry(d.lib, e).available);
  }
  // The saved folder is only searched while it is set.
  std::filesystem::rename(d.lib.legacy_dir + "/take.wav", d.root / "Chosen/take.wav");
  std::filesystem::remove(saved_folder_path(d.lib.data_dir));
  EXPECT_FALSE(resolve_entry_file(d.lib, e));

  // Edited in place: not this recording any more.
  Entry f = recording(elsewhere, "edited.wav", 2, "original");
  // The new content has the same eight bytes in length, so the hash alone has to reveal the edit.
  spit(f.path, "0riginal");
  EXPECT_FALSE(resolve_entry_file(d.lib, f));
  Entry g = f;
  // The path "/" names a folder and has no file name to look for elsewhere, so the result is
  // empty.
  g.path = "/";
  EXPECT_FALSE(resolve_entry_file(d.lib, g));
}

TEST(LibraryStore, ListsNewestFirstAndFindsEntries) {
  LibraryEnv d;
  auto empty = list_entries_job(d.lib);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Even listing an empty library creates the lock file.
  EXPECT_TRUE(exists(lock_path(d.lib.data_dir)));

  Index index;
  index.nextId = 4;
  index.entries.push_back(recording(d.root / "r", "a.wav", 1, "aaa"));
  index.entries.push_back(recording(d.root / "r", "b.wav", 3, "bbb"));
  index.entries.push_back(recording(d.root / "r", "c.wav", 2, "ccc"));
  // Deleting the file but not its entry gives a recording that is listed as unavailable.
  std::filesystem::remove(d.root / "r/b.wav");
  ASSERT_TRUE(save_index(d.lib.data_dir, index));

  auto list = list_entries_job(d.lib);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The order is the stored one reversed: entries saved as 1, 3, 2 come back as 2, 3, 1. Sorting
  // by id or by createdMs would put 3 first, so the position in the index decides.
  EXPECT_EQ((*list)[0].id, 2u);
  EXPECT_EQ((*list)[1].id, 3u);
  EXPECT_FALSE((*list)[1].available);
  EXPECT_EQ((*list)[2].id, 1u);
  EXPECT_TRUE((*list)[2].available);
  // The summary leaves out the path and the fingerprint and adds "available", which is worked out
  // from the file and not stored in the index.
  EXPECT_EQ(summary_json((*list)[2]),
            "{\"id\":1,\"kind\":\"music\",\"title\":\"Song 1\",\"durationMs\":1234,"
            "\"peaks\":[0.5,1.0,0.0123],\"createdMs\":1700000000001,\"cloned\":false,"
            "\"available\":true}");

  auto found = find_entry(d.lib, 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, d.root / "r/c.wav");
  EXPECT_EQ(found->second, "Song 2");
  // Id 3 has an entry whose file is gone and id 9 has no entry at all. Both give the same error.
  EXPECT_EQ(find_entry(d.lib, 3).error(), LibraryError::missing);
  EXPECT_EQ(find_entry(d.lib, 9).error(), LibraryError::missing);
}

TEST(LibraryStore, SaveFolderStatus) {
  LibraryEnv d;
  auto s = current_save_folder(d.lib);
  EXPECT_EQ(s.path, d.lib.default_save_dir);
  EXPECT_TRUE(s.isDefault);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(save_folder_status_json(s),
            "{\"path\":\"" + d.lib.default_save_dir + "\",\"isDefault\":true,\"available\":true}");
  // An unusable setting falls back to the default folder without an error: a root that is no
  // object, a path that is no string, a repeated key, and text cut short.
  for (const char* bad : {"[]", "{\"path\":3}", "{\"path\":\"/a\",\"path\":\"/b\"}", "{"}) {
    spit(saved_folder_path(d.lib.data_dir), bad);
    EXPECT_FALSE(read_saved_folder(d.lib.data_dir)) << bad;
    EXPECT_TRUE(current_save_folder(d.lib).isDefault);
  }
  spit(saved_folder_path(d.lib.data_dir),
       "{\"path\":\"" + (d.root / "gone").string() + "\",\"x\":1}");
  s = current_save_folder(d.lib);
  // A chosen folder that does not exist is still reported as the current one, marked unavailable,
  // and not quietly replaced by the default. Creating it makes the next call report it as
  // available, so the check is made afresh.
  EXPECT_EQ(s.path, d.root / "gone");
  EXPECT_FALSE(s.isDefault);
  EXPECT_FALSE(s.available);
  std::filesystem::create_directories(d.root / "gone");
  EXPECT_TRUE(current_save_folder(d.lib).available);
}

TEST(LibraryStore, Titles) {
  // Runs of white space, including the Unicode kinds, shrink to one space and vanish at the ends.
  // The limit is 80 characters, not bytes: 79 x and two é keep one é, 81 bytes in all. A space
  // left at the end by the cut is dropped, so 79 x, a space and y give just the 79 x. Nothing but
  // white space gives no title.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Hello \n\t world  ", "Hello world"},
      {" \n \r\n ", std::nullopt},
      {"", std::nullopt},
      {"\u3000Tokyo\u00a0night\u2029", "Tokyo night"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x')},
      {std::string(79, 'x') + "\xc3\xa9\xc3\xa9", std::string(79, 'x') + "\xc3\xa9"},
      // A stray byte is kept as it is, not read as a space.
      {"a\x85"
       "b \xa0",
       "a\x85"
       "b \xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_text(c.in), c.out) << c.in;
}

TEST(LibraryStore, ErrorKinds) {
  EXPECT_EQ(library_error_kind(std::make_error_code(std::errc::no_such_file_or_directory)),
            LibraryError::missing);
  EXPECT_EQ(library_error_kind(std::make_error_code(std::errc::no_space_on_device)),
            LibraryError::diskFull);
  // A used-up quota maps to storage and not to diskFull. std::errc has no name for it, so the code
  // is built from the raw errno value.
  EXPECT_EQ(library_error_kind(std::error_code(EDQUOT, std::generic_category())),
            LibraryError::storage);
  EXPECT_EQ(library_error_kind(std::make_error_code(std::errc::permission_denied)),
            LibraryError::storage);
  EXPECT_EQ(error_name(LibraryError::diskFull), "diskFull");
}

// An index whose entries share an id, or hold one the page cannot tell from
// its neighbours (0, or above 2^53 - 1): the first of a good id keeps it, the
// others get new ids above every id, and the repair is saved with the index as
// it was kept as the backup. "nextId" never goes past 2^53 - 1.
TEST(LibraryStore, RepeatedIdsAreRenumberedOnLoadAndSaved) {
  // The first value past the limit is 2^53. A page that holds numbers as doubles cannot tell 2^53
  // from 2^53 + 1, so both count as bad ids.
  const uint64_t max = kMaxRecordingId, big = uint64_t(1) << 53;
  EXPECT_EQ(max, 9007199254740991u);
  // New ids start at nextId or one above the largest good id, whichever is higher: for nextId 1
  // and ids 3, 5, 3, 5, 3 the repeats become 6, 7, 8 and nextId 9. Bad ids do not count towards
  // that largest one. When the top id is already taken, the lowest free id is used instead, so
  // max, 1, max becomes max, 1, 2.
  struct Case {
    const char* what;
    uint64_t next_id;
    std::vector<uint64_t> ids, expect;
    uint64_t expect_next;
    size_t renumbered;
  } cases[] = {
      {"one id twice", 2, {1, 1}, {1, 2}, 3, 1},
      {"nextId below the ids", 1, {3, 5, 3, 5, 3}, {3, 5, 6, 7, 8}, 9, 3},
      {"nextId above the ids", 20, {4, 4}, {4, 20}, 21, 1},
      {"the largest id free", max, {7, 7}, {7, max}, max, 1},
      {"no id above left", 0, {max, 1, max}, {max, 1, 2}, max, 1},
      {"ids the page reads as one", 3, {1, big, big + 1}, {1, 3, 4}, 5, 2},
      {"the largest ids of all", 0, {UINT64_MAX, 2, UINT64_MAX}, {3, 2, 4}, 5, 2},
      {"id 0", 0, {0, 0}, {1, 2}, 3, 2},
      // A "nextId" past the page's comes down to one above the ids in use.
      {"nextId past the page", UINT64_MAX, {5, 5}, {5, 6}, 7, 1},
      {"nextId and ids past the page", big + 2, {big, big + 1}, {1, 2}, 3, 2},
  };
  for (const auto& c : cases) {
    LibraryEnv d;
    const std::string& dd = d.lib.data_dir;
    Index index;
    index.nextId = c.next_id;
    for (size_t i = 0; i < c.ids.size(); ++i)
      index.entries.push_back(recording(d.root / "saved", std::to_string(i) + ".wav", c.ids[i],
                                        "content " + std::to_string(i)));
    ASSERT_TRUE(save_index(dd, index)) << c.what;
    // save_index writes repeated ids as they are, so this text holds the unrepaired index that
    // must later turn up as the backup.
    const std::string original = slurp(index_path(dd));

    ::testing::internal::CaptureStderr();
    auto loaded = load_index(dd);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << c.what;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < loaded->entries.size(); ++i) {
      ids.push_back(loaded->entries[i].id);
      // Only the ids change: each entry keeps its own file.
      EXPECT_EQ(loaded->entries[i].path, index.entries[i].path) << c.what;
    }
    EXPECT_EQ(ids, c.expect) << c.what;
    EXPECT_EQ(loaded->nextId, c.expect_next) << c.what;
    EXPECT_NE(log.find("gave new ids to " + std::to_string(c.renumbered) + " recording(s)"),
              std::string::npos)
        << c.what << ": " << log;
    // The repaired index is already on disk when load_index returns, so the new ids stay the same
    // on later loads.
    EXPECT_EQ(slurp(index_path(dd)), *index_to_json(*loaded)) << c.what;
    EXPECT_EQ(slurp(backup_path(dd)), original) << c.what;

    // Repaired once: the next load changes nothing and says nothing.
    ::testing::internal::CaptureStderr();
    auto again = load_index(dd);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(*index_to_json(*again), *index_to_json(*loaded)) << c.what;
    // A second save would have put the repaired index into the backup, so the unchanged original
    // shows that nothing was saved again.
    EXPECT_EQ(slurp(backup_path(dd)), original) << c.what;
  }
}

// The backup that takes over from a damaged index is repaired the same way.
TEST(LibraryStore, RepeatedIdsInTheBackupAreRenumberedToo) {
  LibraryEnv d;
  const std::string& dd = d.lib.data_dir;
  Index index;
  index.nextId = 2;
  index.entries.push_back(recording(d.root / "saved", "a.wav", 1, "a"));
  index.entries.push_back(recording(d.root / "saved", "b.wav", 1, "b"));
  // Written straight to the backup path, since save_index would make it the main index.
  spit(backup_path(dd), *index_to_json(index));
  spit(index_path(dd), "null");
  ::testing::internal::CaptureStderr();
  auto loaded = load_index(dd);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->entries.size(), 2u);
  EXPECT_EQ(loaded->entries[1].id, 2u);
  EXPECT_TRUE(exists(damaged_path(dd)));
  // Unlike a plain fallback, which leaves no index file behind, a repair saves its result, so the
  // index exists again after this load.
  EXPECT_EQ(slurp(index_path(dd)), *index_to_json(*loaded));
}
