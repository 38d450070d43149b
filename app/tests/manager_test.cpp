/*
 * Checks how a pack's state and byte counts are worked out from the files on disk, and how the
 * manager's table of running downloads changes that answer. Files laid out by size alone stand in
 * for the models, because the states rest on sizes and not on content. The first tests call the
 * disk functions directly with a folder; the later ones build a manager and run its queries on a
 * runtime. Those queries read the downloads table, so a test that fills the table must let go of
 * it before asking.
 */
#include "models/manager.h"

#include "support/files.h"
#include "support/model_manager.h"
#include "support/run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include "json/read.h"

#include <sys/statvfs.h>

namespace larkostra {
namespace {

namespace fs = std::filesystem;

// Lays out files of `pack` in `folder`: at catalog size, or with a size delta.
void install(const fs::path& folder, const Pack& pack, std::int64_t delta_on_last = 0) {
  for (std::size_t i = 0; i < pack.files.size(); ++i) {
    std::uint64_t size = catalog_size(pack.files[i]);
    // The signed delta is added to an unsigned size and wraps, so a negative delta shortens the
    // file as expected: size 20 with -1 gives 19.
    if (i + 1 == pack.files.size()) size += delta_on_last;
    sparse_file(pack_file_path(folder, pack, pack.files[i]), size);
  }
}

TEST(PackFiles, PathsOfFilesAndPartialFiles) {
  const Pack& voice = *find_pack("voice");
  const ModelFile& phondata = voice.files[5];
  // The index 5 rests on the catalog's order; this stops the test with a clear message if the
  // order changes.
  ASSERT_EQ(phondata.path, "espeak-ng-data/phondata");
  EXPECT_EQ(pack_file_path("/m", voice, phondata), fs::path("/m/voice/espeak-ng-data/phondata"));
  // The suffix is added to the whole file name and does not replace the extension, so voices.bin
  // becomes voices.bin.part.
  EXPECT_EQ(part_path(pack_file_path("/m", voice, phondata)),
            fs::path("/m/voice/espeak-ng-data/phondata.part"));
  EXPECT_EQ(part_path("/m/kitten-mini/voices.bin"), fs::path("/m/kitten-mini/voices.bin.part"));
  EXPECT_EQ(pack_folder("/m", voice), fs::path("/m/voice"));
}

TEST(PackStates, InstalledOnlyWithEveryFileAtItsCatalogSize) {
  testing::TempDir dir;
  const Pack& music = *find_pack("music");
  const std::uint64_t total = pack_total_bytes(music);
  ASSERT_EQ(total, 3277123880u);

  install(dir.path, music);
  // Stray partial files beside complete ones change nothing.
  sparse_file(part_path(pack_file_path(dir.path, music, music.files[2])), 5);
  // The third file is complete, so the 5 bytes of its partial file are not added: downloaded
  // equals total and nothing is left to fetch.
  PackStatus s = disk_status(dir.path, music, std::nullopt);
  EXPECT_EQ(s, (PackStatus{"music", PackState::installed, total, total, 0, std::nullopt}));
  EXPECT_TRUE(pack_complete(dir.path, music));

  // One byte too many in the last file: not installed, and that file is still to fetch.
  testing::TempDir big;
  install(big.path, music, +1);
  s = disk_status(big.path, music, PackError::network);
  EXPECT_EQ(s.state, PackState::paused);
  // A finished file of the wrong size counts for nothing, not even up to its catalog size, so the
  // whole of it is to be fetched again. The error handed in is reported unchanged beside the
  // state.
  EXPECT_EQ(s.downloaded_bytes, total - catalog_size(music.files[4]));
  EXPECT_EQ(s.download_bytes, catalog_size(music.files[4]));
  EXPECT_EQ(s.error, PackError::network);
}

TEST(PackStates, PartialFilesCountUpToTheirCatalogSize) {
  testing::TempDir dir;
  const Pack& sft = *find_pack("ace-step-sft");
  const fs::path& m = dir.path;
  struct Step {
    const char* what;
    std::size_t file;
    std::uint64_t part_size;
    PackState state;
    std::uint64_t downloaded;
  } steps[] = {
      {"nothing on disk", 0, 0, PackState::available, 0},  // empty partial file
      {"a partial file", 1, 1000, PackState::paused, 1000},
      {"an overlong partial file", 0, 5000, PackState::paused, 1000 + 1064},
  };
  // The steps share one folder and add up. The second leaves 1000 bytes for files[1]; the third
  // writes 5000 for files[0], of which only its catalog size of 1064 counts. That makes 2064
  // downloaded and 3277121752 still to fetch.
  for (const Step& st : steps) {
    sparse_file(part_path(pack_file_path(m, sft, sft.files[st.file])), st.part_size);
    PackStatus s = disk_status(m, sft, std::nullopt);
    EXPECT_EQ(s.state, st.state) << st.what;
    EXPECT_EQ(s.downloaded_bytes, st.downloaded) << st.what;
    EXPECT_EQ(s.total_bytes, 3277123816u) << st.what;
    // The two counts add up to the total here, but that is no general rule: a running download
    // reports nothing to fetch, and files linkable from another pack are left out of the amount to
    // fetch.
    EXPECT_EQ(s.download_bytes, s.total_bytes - s.downloaded_bytes) << st.what;
    EXPECT_LE(s.downloaded_bytes, s.total_bytes) << st.what;
  }
  // A file in place but short is not complete, and does not count as present.
  sparse_file(pack_file_path(m, sft, sft.files[4]), 7);
  EXPECT_EQ(disk_status(m, sft, std::nullopt).downloaded_bytes, 1000u + 1064u);
  // Links are followed.
  fs::path target = m / "elsewhere.gguf";
  sparse_file(target, catalog_size(sft.files[4]));
  // The short file has to go first, since a link cannot be created at a name that is taken.
  fs::remove(pack_file_path(m, sft, sft.files[4]));
  fs::create_symlink(target, pack_file_path(m, sft, sft.files[4]));
  EXPECT_TRUE(pack_file_complete(m, sft, sft.files[4]));
  // An absent file measures as 0 rather than as an error, which is why packs in a missing folder
  // can still be listed.
  EXPECT_EQ(file_size_or_zero(m / "absent"), 0u);
}

TEST(PackStates, MissingModelsFolderListsEveryPackAvailable) {
  testing::TempDir dir;
  std::size_t n = 0;
  for (const Pack& p : catalog()) {
    PackStatus s = disk_status(dir / "not" / "there", p, std::nullopt);
    EXPECT_EQ(s.state, PackState::available) << p.id;
    EXPECT_EQ(s.downloaded_bytes, 0u) << p.id;
    EXPECT_EQ(s.download_bytes, s.total_bytes) << p.id;
    ++n;
  }
  // Guards the loop itself: with an empty catalog the checks above would pass without having run.
  EXPECT_EQ(n, 10u);
}

TEST(PackStates, FilesWithUnknownSizeAreNeverComplete) {
  testing::TempDir dir;
  const Pack& nano = *find_pack("kitten-nano");
  for (const ModelFile& f : nano.files) sparse_file(pack_file_path(dir.path, nano, f), 100);
  // The expectation applies as long as the catalog has a file of unknown size in this pack. Such a
  // file cannot be compared with anything, so the pack must not count as installed whatever lies
  // on disk.
  if (std::any_of(nano.files.begin(), nano.files.end(),
                  [](const ModelFile& f) { return !f.size; })) {
    EXPECT_NE(disk_status(dir.path, nano, std::nullopt).state, PackState::installed);
  }
}

// Two packs sharing one file's content, and a file whose digest nobody knows.
std::vector<Pack> sharing_catalog() {
  // Pack a totals 60 bytes and pack b 70. The licence has the same digest under different paths,
  // so a match must come from the digest; voices.bin has the same path and size in both but no
  // digest, so a match there would be wrong.
  auto m = read_manifest(R"({"packs":[
    {"id":"a","kind":"voice","name":"A","author":"","released":"","licence":"","restricted":false,"pageUrl":"",
     "parameters":"","precision":"","languages":[],"recommendedMemory":0,"voice":{"family":"kitten","file":""},
     "sources":[],"files":[{"path":"LICENSE","size":10,"sha256":"11"},{"path":"voices.bin","size":20,"sha256":null},
                           {"path":"model.onnx","size":30,"sha256":"33"}]},
    {"id":"b","kind":"voice","name":"B","author":"","released":"","licence":"","restricted":false,"pageUrl":"",
     "parameters":"","precision":"","languages":[],"recommendedMemory":0,"voice":{"family":"kitten","file":""},
     "sources":[],"files":[{"path":"data/LICENSE","size":10,"sha256":"11"},{"path":"voices.bin","size":20,"sha256":null},
                           {"path":"model.onnx","size":40,"sha256":"44"}]}]})");
  return m->packs;
}

TEST(PackStates, FilesLinkableFromAnotherPackAreNothingToFetch) {
  testing::TempDir dir;
  const auto packs = sharing_catalog();
  const Pack& a = packs[0];
  const Pack& b = packs[1];
  const fs::path& m = dir.path;
  EXPECT_EQ(find_linkable_copy(m, b, b.files[0], packs), std::nullopt);  // a is not on disk yet

  install(m, a);
  EXPECT_EQ(find_linkable_copy(m, b, b.files[0], packs), pack_file_path(m, a, a.files[0]));
  // Unknown digests never match each other.
  EXPECT_EQ(find_linkable_copy(m, b, b.files[1], packs), std::nullopt);
  // A pack never links to itself.
  EXPECT_EQ(find_linkable_copy(m, a, a.files[0], packs), std::nullopt);

  // Pack b has nothing of its own on disk, so it stays available although one file could be
  // linked. The total keeps all 70 bytes; only the amount to fetch drops by the licence's 10.
  PackStatus s = disk_status(m, b, std::nullopt, packs);
  EXPECT_EQ(s.state, PackState::available);
  EXPECT_EQ(s.total_bytes, 70u);
  EXPECT_EQ(s.download_bytes, 60u);  // LICENSE comes from a

  // An incomplete copy in the other pack is no source.
  fs::resize_file(pack_file_path(m, a, a.files[0]), 9);
  // With 9 of its 10 bytes the licence in a is no longer complete, so b has to fetch its own
  // again.
  EXPECT_EQ(disk_status(m, b, std::nullopt, packs).download_bytes, 70u);
}

TEST(PackStates, StatusJsonKeysInOrder) {
  PackStatus s{"kitten-mini", PackState::paused, 5, 10, 5, PackError::diskFull};
  EXPECT_EQ(
      pack_status_json(s),
      R"({"id":"kitten-mini","state":"paused","downloadedBytes":5,"totalBytes":10,"downloadBytes":5,"error":"diskFull"})");
  s.error.reset();
  s.state = PackState::downloading;
  EXPECT_EQ(
      pack_status_json(s),
      R"({"id":"kitten-mini","state":"downloading","downloadedBytes":5,"totalBytes":10,"downloadBytes":5,"error":null})");
  const char* codes[] = {"unknownPack", "network",         "corrupt", "diskFull",
                         "storage",     "locationMissing", "paused"};
  // The cast ties each code to its enumerator's position, so the list must follow the order of
  // PackError; a value inserted in the middle would shift the names after it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(error_name(static_cast<PackError>(i)), codes[i]);
  EXPECT_EQ(pack_io_error(std::make_error_code(std::errc::no_space_on_device)),
            PackError::diskFull);
  EXPECT_EQ(pack_io_error(std::make_error_code(std::errc::permission_denied)), PackError::storage);
  EXPECT_EQ(pack_io_error(std::make_error_code(std::errc::read_only_file_system)),
            PackError::storage);
}

TEST(FreeSpace, MeasuresTheNearestExistingAncestor) {
  testing::TempDir dir;
  struct statvfs v;
  ASSERT_EQ(::statvfs(dir.path.c_str(), &v), 0);
  // Not created yet: the parent's volume. Blocks move between the two reads, so compare loosely.
  auto bytes = free_space(dir / "Larkostra Models");
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The available blocks are counted in units of f_frsize. Widening before the multiplication
  // keeps the product in 64 bits even where the fields are narrower.
  std::uint64_t expected = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  // Other programs may write to the volume between the two reads, so a difference of up to 64 MiB
  // is accepted.
  EXPECT_NEAR(static_cast<double>(*bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);

  // A folder on a drive that is gone: measured on "/" at worst.
  auto gone = free_space("/media/no-such-user/Disconnected/Larkostra Models");
  EXPECT_TRUE(gone) << gone.error().message();
  // Longer than any path the system accepts at once.
  fs::path deep = dir.path;
  // Each component stays within the usual limit of 255 bytes for a name, while forty of them with
  // their slashes add 8040 bytes to the path.
  for (int i = 0; i < 40; ++i) deep /= std::string(200, 'd');
  auto long_path = free_space(deep);
  EXPECT_TRUE(long_path) << long_path.error().message();

  // The explicit length of 8 keeps the zero byte and the b after it; without it the text would end
  // at /tmp/a, which is a valid path.
  auto with_nul = free_space(fs::path(std::string("/tmp/a\0b", 8)));
  EXPECT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), std::errc::invalid_argument);

  // A product that does not fit stops at the maximum instead of wrapping. 2^20 times 4096 is 2^32
  // and fits; 2^63 times 2 is 2^64, one past the largest value, and would wrap to 0.
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
  EXPECT_EQ(saturating_mul(1u << 20, 4096), 4294967296u);
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2 + 1, 2), UINT64_MAX);
  EXPECT_EQ(saturating_mul(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(ModelManagerRecord, StartsInTheFolderOfTheSetting) {
  testing::TempDir dir;
  auto settings = dir / "settings.json";
  auto def = dir / "models";
  EXPECT_EQ(make_manager(settings, def)->current_folder(), def);
  // The setting is read when a manager is made, so a second one is needed to see the new text. The
  // folder it names is not created here, and free space must still be answered.
  write_text(settings, "{\n  \"modelsDir\": \"/Volumes/Drive/Larkostra Models\"\n}");
  auto m = make_manager(settings, def);
  EXPECT_EQ(m->current_folder(), fs::path("/Volumes/Drive/Larkostra Models"));
  EXPECT_EQ(m->settings_path, settings);
  EXPECT_EQ(m->default_folder, def);
  auto space = models_free_space(*m);
  EXPECT_TRUE(space.ok());
}

}  // namespace
}  // namespace larkostra

namespace larkostra {
namespace {

using testing::run_task;

TEST(PackQueries, DownloadingWhileTheTableHoldsARunningTask) {
  testing::TempDir dir;
  runtime::Runtime rt(2);
  auto m = make_manager(dir / "settings.json", dir / "models");
  const Pack& music = *find_pack("music");
  const fs::path folder = m->current_folder();
  sparse_file(part_path(pack_file_path(folder, music, music.files[1])), 4096);

  auto [join, done] = join_channel();
  // Held by pointer so that the test can choose the moment at which the task ends, by destroying
  // the completion.
  auto completion = std::make_unique<TaskCompletion>(std::move(done));
  {
    // The inner scope gives the table back before pack_status below has to read it.
    auto table = run_task(rt, m->downloads.lock());
    table->emplace("music", DownloadHandle{pause_channel().first, join});
  }
  // The 4096 bytes of the partial file still count as downloaded, but while the task runs the
  // amount to fetch is reported as 0. Once it has ended, the remaining 3277119784 bytes show
  // again.
  PackStatus s = run_task(rt, pack_status(*m, music));
  EXPECT_EQ(s, (PackStatus{"music", PackState::downloading, 4096, 3277123880u, 0, std::nullopt}));

  completion.reset();  // the task has ended; its entry stays but counts as absent
  s = run_task(rt, pack_status(*m, music));
  EXPECT_EQ(s.state, PackState::paused);
  EXPECT_EQ(s.download_bytes, 3277123880u - 4096);
}

TEST(PackQueries, ListPacksCoversTheCatalogWithoutAModelsFolder) {
  testing::TempDir dir;
  runtime::Runtime rt(2);
  auto m = make_manager(dir / "settings.json", dir / "models");
  auto list = nlohmann::json::parse(run_task(rt, list_packs(*m)));
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front()["id"], "voice");
  EXPECT_EQ(list[1]["id"], "supertonic-3");
  EXPECT_EQ(list.back()["id"], "ace-step-xl");
  for (const auto& item : list) EXPECT_EQ(item["state"], "available");
  // The keys come out in alphabetical order because nlohmann::json sorts them when parsing; the
  // text from list_packs itself is not compared here.
  EXPECT_EQ(
      list[6].dump(),
      R"({"downloadBytes":3277123880,"downloadedBytes":0,"error":null,"id":"music","state":"available","totalBytes":3277123880})");
}

TEST(PackQueries, ResolveInstalledPackChecksKindAndFiles) {
  testing::TempDir dir;
  runtime::Runtime rt(2);
  auto m = make_manager(dir / "settings.json", dir / "models");
  const Pack& music = *find_pack("music");
  EXPECT_FALSE(run_task(rt, resolve_installed_pack(*m, "music", PackKind::music)));
  install(m->current_folder(), music);
  auto found = run_task(rt, resolve_installed_pack(*m, "music", PackKind::music));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, dir / "models" / "music");
  // The result points into the catalog and is not a copy.
  EXPECT_EQ(found->pack, &music);
  EXPECT_FALSE(run_task(rt, resolve_installed_pack(*m, "music", PackKind::voice)));
  EXPECT_FALSE(run_task(rt, resolve_installed_pack(*m, "Music", PackKind::music)));
  // The files are measured on each call: shortening one after a success makes the next call fail.
  fs::resize_file(pack_file_path(m->current_folder(), music, music.files[0]), 1063);
  EXPECT_FALSE(run_task(rt, resolve_installed_pack(*m, "music", PackKind::music)));
  // The lock is not kept: the table is free afterwards.
  EXPECT_TRUE(m->downloads.try_lock());
}

TEST(PackQueries, CallbacksCarryTheRecordsAsJson) {
  testing::TempDir dir;
  std::vector<std::string> got;
  // The callbacks hold a reference to got, so got is declared before the manager and outlives it.
  auto m = make_manager(
      dir / "settings.json", dir / "models", [&](std::string j) { got.push_back("status " + j); },
      [&](std::string j) { got.push_back("location " + j); });
  m->send_status(PackStatus{"voice", PackState::available, 0, 0, 0, std::nullopt});
  // A move at 0 percent is written as 0, which differs from null for no move percentage at all.
  m->send_location(location_status(*m, 0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"(status {"id":"voice","state":"available","downloadedBytes":0,"totalBytes":0,"downloadBytes":0,"error":null})");
  EXPECT_EQ(got[1], "location {\"path\":\"" + (dir / "models").string() +
                        R"(","isDefault":true,"available":true,"movePercent":0})");
}

}  // namespace
}  // namespace larkostra
