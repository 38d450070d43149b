/*
 * Drives the recording library at three levels: the job functions called directly, the same
 * commands sent through the bridge with a fake shell answering the dialogs, and the built program
 * run as a child process. The tests work on real files in a scratch folder, mostly by storing
 * takes, changing the index or the files behind the library's back, and then checking replies,
 * files and index together. Failures are injected through the storage fault hook, which is global
 * and is therefore cleared right after the call under test.
 */
#include "library/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include "bridge/areas.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/run.h"
#include "takes.h"

#include "recordings_fixtures.h"
#include "support/library_env.h"

using namespace larkostra;
using namespace larkostra::library;
using fixtures::exists;
using fixtures::slurp;
using fixtures::spit;

namespace {

// A scratch library plus shortcuts for the tests. The counter gives a first take the samples 1, 3,
// 7 and a second 2, 6, 7; relinking tells files apart by content, so equal takes would blur those
// tests.
struct Env : larkostra::testing::LibraryEnv {
  int n = 0;
  // Stores a take with distinct content; gives its id.
  uint64_t add(const std::string& title) {
    ++n;
    std::string take = write_take(std::to_string(n) + ".wav", {int16_t(n), int16_t(n * 3), 7});
    auto r = store_take(take, title, RecordingKind::voice, false, 10, {0.5f}, lib);
    EXPECT_TRUE(r);
    return r ? r->id : 0;
  }
  Entry entry(uint64_t id) {
    for (auto& e : index().entries)
      if (e.id == id) return e;
    // A missing id is recorded as a failure but does not stop the test, which goes on with an
    // empty entry.
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
  std::vector<RecordingSummary> list() { return *list_entries_job(lib); }
};

}  // namespace

TEST(LibraryCommands, ReadRecording) {
  Env env;
  uint64_t id = env.add("Hello");
  std::string path = env.entry(id).path;
  EXPECT_EQ(*read_recording_job(env.lib, id), slurp(path));
  // Ids are handed out upwards, so the one after the only recording is unknown.
  EXPECT_EQ(read_recording_job(env.lib, id + 1).error(), LibraryError::missing);
  // Moved into the default folder under the same name: still found there.
  std::filesystem::create_directories(env.root / "old");
  Index index = *load_index(env.lib.data_dir);
  // Only the recorded path changes; nothing lies at old/Hello.wav. The read must therefore fall
  // back to the file of the same name in the default folder, and once that is removed too the
  // recording is missing.
  index.entries[0].path = env.root / "old/Hello.wav";
  ASSERT_TRUE(save_index(env.lib.data_dir, index));
  EXPECT_EQ(*read_recording_job(env.lib, id), slurp(path));
  std::filesystem::remove(path);
  EXPECT_EQ(read_recording_job(env.lib, id).error(), LibraryError::missing);
}

TEST(LibraryCommands, RenameRecording) {
  Env env;
  uint64_t id = env.add("Hello");
  std::string index_before = slurp(index_path(env.lib.data_dir));
  // A title of nothing but white space is refused as a storage error, and the index bytes stay as
  // they were.
  EXPECT_EQ(rename_recording_job(env.lib, id, " \t \t").error(), LibraryError::storage);
  EXPECT_EQ(slurp(index_path(env.lib.data_dir)), index_before);
  EXPECT_EQ(rename_recording_job(env.lib, 99, "X").error(), LibraryError::missing);
  // White space at the ends is dropped and a run inside, the newline included, becomes one space.
  ASSERT_TRUE(rename_recording_job(env.lib, id, "   Good    morning \n all  "));
  EXPECT_EQ(env.entry(id).title, "Good morning all");
  EXPECT_TRUE(exists(env.lib.default_save_dir + "/Hello.wav"));  // the file keeps its name
}

TEST(LibraryCommands, DeleteRecording) {
  Env env;
  uint64_t a = env.add("A"), b = env.add("B"), c = env.add("C");
  std::string pa = env.entry(a).path, pb = env.entry(b).path, pc = env.entry(c).path;
  EXPECT_EQ(delete_recording_job(env.lib, 99).error(), LibraryError::missing);
  ASSERT_TRUE(delete_recording_job(env.lib, a));
  EXPECT_FALSE(exists(pa));
  // Unavailable: removed from the list, nothing deleted.
  std::filesystem::rename(pb, env.root / "elsewhere.wav");
  ASSERT_TRUE(delete_recording_job(env.lib, b));
  EXPECT_TRUE(exists(env.root / "elsewhere.wav"));
  // Another file now at the recorded path is not this recording's and stays.
  spit(pc, "someone else's file");
  ASSERT_TRUE(delete_recording_job(env.lib, c));
  EXPECT_EQ(slurp(pc), "someone else's file");
  EXPECT_TRUE(env.list().empty());
  // Ids 1 to 3 were used and the count stays at 4 after the deletions, so a deleted id is not
  // given to a later recording.
  EXPECT_EQ(load_index(env.lib.data_dir)->nextId, 4u);
}

TEST(LibraryCommands, FailedDeleteKeepsTheIndex) {
  Env env;
  uint64_t a = env.add("A");
  std::string before = slurp(index_path(env.lib.data_dir));
  // The hook is a plain function pointer and cannot capture, hence a static member. It returns the
  // errno to fail with, or 0 to let the operation go on. The file has to go before the entry does:
  // if removing it fails, the index must still name it.
  struct Hook {
    static int fail(const char* op, const std::string&) {
      return std::string(op) == "remove" ? EBUSY : 0;
    }
  };
  storage::set_fault_hook(Hook::fail);
  auto r = delete_recording_job(env.lib, a);
  storage::set_fault_hook(nullptr);
  EXPECT_EQ(r.error(), LibraryError::storage);
  EXPECT_EQ(slurp(index_path(env.lib.data_dir)), before);
}

TEST(LibraryCommands, RelinkFindsEveryMovedFileInTheFolder) {
  Env env;
  uint64_t a = env.add("A"), b = env.add("B"), c = env.add("C"), d = env.add("D");
  std::string moved = env.root / "moved";
  std::filesystem::create_directories(moved);
  for (uint64_t id : {a, b, c}) {
    std::string p = env.entry(id).path;
    std::filesystem::rename(p, moved + "/" + storage::file_name(p));
  }
  // D's name is in the folder too, but with other content.
  spit(moved + "/D.wav", "not D");
  // D's own file goes elsewhere, which leaves only the impostor in the folder. D must keep its old
  // path and stay unavailable, so three of the four recordings are available at the end.
  std::string d_path = env.entry(d).path;
  std::filesystem::rename(d_path, env.root / "D-away.wav");
  for (auto& s : env.list()) EXPECT_FALSE(s.available) << s.id;

  // The chosen file must hold the recording's own content; a WAV name is not enough.
  EXPECT_EQ(relink_job(env.lib, a, moved + "/D.wav").error(), LibraryError::mismatch);
  EXPECT_EQ(relink_job(env.lib, 99, moved + "/A.wav").error(), LibraryError::missing);
  // Relinking A alone also repairs B and C, whose files lie in the same folder with matching
  // content.
  ASSERT_TRUE(relink_job(env.lib, a, moved + "/A.wav"));
  EXPECT_EQ(env.entry(a).path, moved + "/A.wav");
  EXPECT_EQ(env.entry(b).path, moved + "/B.wav");
  EXPECT_EQ(env.entry(c).path, moved + "/C.wav");
  EXPECT_EQ(env.entry(d).path, d_path);
  auto list = env.list();
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& s) { return s.available; }), 3);
}

TEST(LibraryCommands, SaveFolderChangeAndRestore) {
  Env env;
  uint64_t before = env.add("Before");
  std::string chosen = env.root / "Chosen/Deep";
  ASSERT_TRUE(set_save_folder(env.lib, chosen));
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  // The folder is tried out by writing a probe file, which must be gone afterwards, as must the
  // temporary file of the setting.
  EXPECT_FALSE(exists(chosen + "/.larkostra-probe"));
  EXPECT_EQ(slurp(saved_folder_path(env.lib.data_dir)), "{\"path\":\"" + chosen + "\"}");
  EXPECT_FALSE(exists(env.lib.data_dir + "/save-folder.part"));
  auto status = current_save_folder(env.lib);
  EXPECT_EQ(status.path, chosen);
  EXPECT_FALSE(status.isDefault);
  uint64_t during = env.add("During");
  EXPECT_EQ(env.entry(during).path, chosen + "/During.wav");

  // A folder that cannot be made keeps the previous setting.
  spit(env.root / "file", "x");
  // A regular file stands where the parent folder would have to be, so the folder cannot be
  // created.
  EXPECT_EQ(set_save_folder(env.lib, env.root / "file/sub").error(), LibraryError::storage);
  EXPECT_EQ(current_save_folder(env.lib).path, chosen);
  // Fails only the write of the probe, with the error of a full device. The folder itself can be
  // made, so this reaches the later step, and the setting must still name the earlier folder.
  struct Hook {
    static int fail(const char* op, const std::string& p) {
      return std::string(op) == "write" && p.find(".larkostra-probe") != std::string::npos ? ENOSPC
                                                                                           : 0;
    }
  };
  storage::set_fault_hook(Hook::fail);
  auto r = set_save_folder(env.lib, env.root / "Full");
  storage::set_fault_hook(nullptr);
  EXPECT_EQ(r.error(), LibraryError::diskFull);
  EXPECT_EQ(current_save_folder(env.lib).path, chosen);

  // Choosing the default folder (even spelled with a trailing slash) removes the setting.
  ASSERT_TRUE(set_save_folder(env.lib, env.lib.default_save_dir + "/"));
  EXPECT_FALSE(exists(saved_folder_path(env.lib.data_dir)));
  EXPECT_TRUE(current_save_folder(env.lib).isDefault);
  ASSERT_TRUE(set_save_folder(env.lib, chosen));
  // Restoring twice shows that it also succeeds when no setting is stored.
  ASSERT_TRUE(set_save_folder(env.lib, std::nullopt));
  ASSERT_TRUE(set_save_folder(env.lib, std::nullopt));
  EXPECT_TRUE(current_save_folder(env.lib).isDefault);
  uint64_t after = env.add("After");
  EXPECT_EQ(env.entry(after).path, env.lib.default_save_dir + "/After.wav");
  // Entries carry their own full path, so recordings made under either folder stay available after
  // the setting changes.
  for (auto& s : env.list()) EXPECT_TRUE(s.available) << s.id;
  (void)before;
}

TEST(LibraryCommands, ExportHelpers) {
  // The extension .wav is added only where the name has none. A leading dot does not start an
  // extension, so .hidden becomes .hidden.wav, while song.mp3 is kept as chosen.
  EXPECT_EQ(export_target_path("/a/song"), "/a/song.wav");
  EXPECT_EQ(export_target_path("/a/song.mp3"), "/a/song.mp3");
  EXPECT_EQ(export_target_path("/a/.hidden"), "/a/.hidden.wav");
  EXPECT_EQ(export_target_path("/a/song.wav"), "/a/song.wav");

  Env env;
  uint64_t id = env.add("Song");
  std::string src = env.entry(id).path;
  std::string before = slurp(src);
  ASSERT_TRUE(export_copy_job(src, env.root / "out.wav"));
  EXPECT_EQ(slurp(env.root / "out.wav"), before);
  // The old file is longer than the recording, so a copy that wrote over it without cutting it
  // would leave a tail behind.
  spit(env.root / "out.wav", "old content that is longer than the recording itself, much longer");
  ASSERT_TRUE(export_copy_job(src, env.root / "out.wav"));
  EXPECT_EQ(slurp(env.root / "out.wav"), before);
  // Onto its own file (through another spelling): nothing copied, not truncated.
  ASSERT_TRUE(export_copy_job(src, env.lib.default_save_dir + "/./Song.wav"));
  EXPECT_EQ(slurp(src), before);
  EXPECT_EQ(export_copy_job(src, env.root / "no/such/dir.wav").error(), LibraryError::missing);
}

// Through the command bridge, with the dialogs answered by the test shell.
namespace {

using namespace larkostra::bridge;
using shell::FakeShell;

// The application wired to a fake shell and a scratch library. The member order matters: `app` is
// built from `sh` and `rt`, so they stand before it, and since destruction runs backwards the
// application goes first and `env` last.
struct Bridge {
  Env env;
  runtime::Runtime rt{2};
  std::shared_ptr<FakeShell> sh = std::make_shared<FakeShell>();
  App app{sh, rt};
  CommandTable table = command_table();
  std::shared_ptr<takes::Takes> takes_state;

  // The test keeps its own pointer to the takes state it hands over, so it can change the preview
  // that the commands then see.
  Bridge() {
    app.manage(std::make_shared<Library>(env.lib));
    takes_state = std::make_shared<takes::Takes>(env.takes);
    app.manage(takes_state);
  }
  Reply call(const std::string& name, const std::string& json) {
    // The promise is shared with the callback, so an answer that comes after the wait was given up
    // still has somewhere to go. The wait has a limit because a command that never answers would
    // otherwise hang the whole test run.
    auto done = std::make_shared<std::promise<Reply>>();
    auto fut = done->get_future();
    dispatch(table, app, name, Payload::json(Json::parse(json)),
             [done](Reply r) { done->set_value(std::move(r)); });
    if (fut.wait_for(larkostra::testing::hang_guard) != std::future_status::ready)
      throw std::runtime_error("no answer");
    return fut.get();
  }
};

Reply json_reply(const std::string& text) {
  return Reply::json(text);
}

}  // namespace

TEST(LibraryCommands, ListAndReadThroughTheBridge) {
  Bridge b;
  EXPECT_EQ(b.call("list_recordings", "{}"), json_reply("[]"));
  uint64_t a = b.env.add("First"), c = b.env.add("Second");
  Reply list = b.call("list_recordings", "{}");
  ASSERT_EQ(list.kind, Reply::Kind::json);
  auto parsed = Json::parse(list.text);
  ASSERT_EQ(parsed.size(), 2u);
  // The list has the newest recording first, so the second one stored leads.
  EXPECT_EQ(parsed[0]["id"], c);
  EXPECT_EQ(parsed[1]["id"], a);
  EXPECT_EQ(parsed[0]["available"], true);
  EXPECT_EQ(b.call("read_recording", "{\"id\":" + std::to_string(a) + "}"),
            Reply::raw(slurp(b.env.entry(a).path)));
  // Library errors reach the page as a rejection holding just the name of the code. A command with
  // nothing to return resolves to null.
  EXPECT_EQ(b.call("read_recording", "{\"id\":99}"), Reply::reject("missing"));
  EXPECT_EQ(b.call("rename_recording", "{\"id\":1,\"title\":\"  \"}"), Reply::reject("storage"));
  EXPECT_EQ(b.call("rename_recording", "{\"id\":1,\"title\":\"New\"}"), Reply::null());
  EXPECT_EQ(b.call("delete_recording", "{\"id\":1}"), Reply::null());
  EXPECT_EQ(b.call("delete_recording", "{\"id\":1}"), Reply::reject("missing"));
  EXPECT_TRUE(b.sh->events().empty());  // none of these tells the page anything
}

TEST(LibraryCommands, RelinkAsksForAWavFile) {
  Bridge b;
  uint64_t a = b.env.add("A");
  std::string path = b.env.entry(a).path;
  std::string moved = b.env.root / "moved.wav";
  std::filesystem::rename(path, moved);
  std::string args = "{\"id\":" + std::to_string(a) + "}";
  // With no answer queued the fake dialog counts as cancelled, which is not an error: the reply is
  // null and the path is unchanged.
  EXPECT_EQ(b.call("relink_recording", args), Reply::null());  // cancelled
  EXPECT_EQ(b.env.entry(a).path, path);
  b.sh->queue_answer(std::filesystem::path(b.env.root / "nothing.wav"));
  // A chosen file that does not exist is reported as a mismatch, not as missing, which stands for
  // an unknown recording.
  EXPECT_EQ(b.call("relink_recording", args), Reply::reject("mismatch"));
  b.sh->queue_answer(std::filesystem::path(moved));
  EXPECT_EQ(b.call("relink_recording", args), Reply::null());
  EXPECT_EQ(b.env.entry(a).path, moved);
  auto dialogs = b.sh->dialogs();
  // One dialog for each of the three calls so far: cancelled, wrong file, right file.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].kind, FakeShell::DialogKind::open_file);
  ASSERT_TRUE(dialogs[0].filter);
  EXPECT_EQ(dialogs[0].filter->name, "WAV");
  EXPECT_EQ(dialogs[0].filter->extensions, std::vector<std::string>{"wav"});
  EXPECT_TRUE(dialogs[0].title.empty());
  EXPECT_TRUE(dialogs[0].start_folder.empty());
  b.sh->queue_answer(std::filesystem::path(moved));
  EXPECT_EQ(b.call("relink_recording", "{\"id\":42}"), Reply::reject("missing"));
}

TEST(LibraryCommands, ExportAsksWhereAndCopies) {
  Bridge b;
  uint64_t a = b.env.add("Tune");
  std::string src = b.env.entry(a).path;
  std::string args = "{\"id\":" + std::to_string(a) + ",\"name\":\"Tune.wav\"}";
  // The reply tells the page whether anything was exported: false when the dialog is cancelled,
  // true after a copy.
  EXPECT_EQ(b.call("export_recording", args), json_reply("false"));
  ASSERT_EQ(b.sh->dialogs().size(), 1u);
  EXPECT_EQ(b.sh->dialogs()[0].kind, FakeShell::DialogKind::save_file);
  EXPECT_EQ(b.sh->dialogs()[0].suggested_name, "Tune.wav");
  EXPECT_EQ(b.sh->dialogs()[0].filter->name, "WAV");
  b.sh->queue_answer(std::filesystem::path(b.env.root / "exported"));
  EXPECT_EQ(b.call("export_recording", args), json_reply("true"));
  // The chosen name had no extension, so the copy is written with .wav added and nothing appears
  // under the bare name.
  EXPECT_EQ(slurp(b.env.root / "exported.wav"), slurp(src));
  EXPECT_FALSE(exists(b.env.root / "exported"));
  // Choosing the recording's own file counts as a success and must leave its content whole.
  b.sh->queue_answer(std::filesystem::path(src));
  EXPECT_EQ(b.call("export_recording", args), json_reply("true"));
  EXPECT_EQ(slurp(src), slurp(b.env.root / "exported.wav"));
  // An unknown recording is refused before any dialog opens.
  b.sh->clear();
  EXPECT_EQ(b.call("export_recording", "{\"id\":9,\"name\":\"x\"}"), Reply::reject("missing"));
  EXPECT_TRUE(b.sh->dialogs().empty());
}

TEST(LibraryCommands, SaveFolderCommands) {
  Bridge b;
  const std::string def = b.env.lib.default_save_dir;
  // The reply is compared as text, so the names and the order of its fields are fixed here too.
  EXPECT_EQ(b.call("save_folder", "{}"),
            json_reply("{\"path\":\"" + def + "\",\"isDefault\":true,\"available\":true}"));
  EXPECT_EQ(b.call("change_save_folder", "{}"), json_reply("false"));
  EXPECT_EQ(b.sh->dialogs().back().kind, FakeShell::DialogKind::pick_folder);
  std::string chosen = b.env.root / "Chosen";
  b.sh->queue_answer(std::filesystem::path(chosen));
  EXPECT_EQ(b.call("change_save_folder", "{}"), json_reply("true"));
  EXPECT_EQ(b.call("save_folder", "{}"),
            json_reply("{\"path\":\"" + chosen + "\",\"isDefault\":false,\"available\":true}"));
  spit(b.env.root / "file", "x");
  b.sh->queue_answer(std::filesystem::path(b.env.root / "file/sub"));
  EXPECT_EQ(b.call("change_save_folder", "{}"), Reply::reject("storage"));
  // Picking the default folder in the dialog removes the stored setting rather than storing that
  // path.
  b.sh->queue_answer(std::filesystem::path(def));
  EXPECT_EQ(b.call("change_save_folder", "{}"), json_reply("true"));
  EXPECT_FALSE(exists(saved_folder_path(b.env.lib.data_dir)));
  b.sh->queue_answer(std::filesystem::path(chosen));
  EXPECT_EQ(b.call("change_save_folder", "{}"), json_reply("true"));
  EXPECT_EQ(b.call("restore_save_folder", "{}"), Reply::null());
  EXPECT_TRUE(current_save_folder(b.env.lib).isDefault);
  EXPECT_TRUE(b.sh->events().empty());
}

// Both takes are on disk, but a take is served only while its number is the current preview;
// otherwise the reply is the output error. Take 5 is refused, then served once it is the preview,
// then refused again when its file is gone although the preview still names it.
TEST(LibraryCommands, ReadTakeServesOnlyThePreview) {
  Bridge b;
  for (uint64_t n : {4, 5})
    spit(takes::take_file_name(*b.takes_state, n), "take " + std::to_string(n));
  EXPECT_EQ(b.call("read_take", "{\"id\":5}"), Reply::reject("output"));
  b.takes_state->preview = 5;
  EXPECT_EQ(b.call("read_take", "{\"id\":5}"), Reply::raw(std::string("take 5")));
  EXPECT_EQ(b.call("read_take", "{\"id\":4}"), Reply::reject("output"));
  takes::remove_take_file(*b.takes_state, 5);
  // Take 77 was never written; removing it must do no harm.
  takes::remove_take_file(*b.takes_state, 77);
  EXPECT_EQ(b.call("read_take", "{\"id\":5}"), Reply::reject("output"));
  // An id sent as a string is rejected while the arguments are read. Only the start of the message
  // is compared, since the rest describes the details.
  Reply bad = b.call("read_take", "{\"id\":\"5\"}");
  EXPECT_EQ(bad.kind, Reply::Kind::rejection);
  EXPECT_EQ(bad.text.rfind("invalid args `id` for command `read_take`", 0), 0u);
  // The process id is part of the name, so two running programs that share a takes folder do not
  // write the same file.
  EXPECT_EQ(takes::take_file_name(takes::Takes("/t"), 7),
            "/t/" + std::to_string(::getpid()) + "-7.wav");
}

TEST(LibraryCommands, HandingOverATakeTellsThePageOnce) {
  Bridge b;
  std::string take = takes::take_file_name(*b.takes_state, 1);
  spit(take, fixtures::mono_wav({1, 2, 3}));
  takes::HandOver h{take, RecordingKind::voice, "Spoken words", false, 777, {0.25f, 0.5f}};
  // The work is a task, so it is run to its end on the bridge's runtime before anything is
  // checked. The take's file is gone afterwards, and the page gets a single change event without
  // data.
  auto r = larkostra::testing::run_task(b.rt, takes::add_take_to_library(b.app, h));
  ASSERT_TRUE(r);
  EXPECT_EQ(takes::generation_result_json(*r),
            "{\"id\":1,\"durationMs\":777,\"peaks\":[0.25,0.5]}");
  EXPECT_FALSE(exists(take));
  EXPECT_EQ(b.sh->events_named("library://changed").size(), 1u);
  EXPECT_EQ(b.sh->events().at(0).payload, "null");
  EXPECT_EQ(Json::parse(b.call("list_recordings", "{}").text)[0]["id"], 1);

  b.sh->clear();
  // The same hand-over again has no file left to store. It fails as missing, and no event is sent
  // because the list did not change.
  auto failed = larkostra::testing::run_task(b.rt, takes::add_take_to_library(b.app, h));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LibraryError::missing);
  EXPECT_TRUE(b.sh->events().empty());
}

namespace {
// Name of the storage operation to fail. It lives outside the test because the hook cannot
// capture; a name that matches no operation lets them all through.
std::string g_export_fail;
int fail_export_op(const char* op, const std::string&) {
  return g_export_fail == op ? EIO : 0;
}
}  // namespace

// Another name for the recording's file is the same file, found by device and
// inode: exporting onto it copies nothing and empties nothing. A copy that
// fails at any step leaves the file the user chose to replace as it was.
TEST(LibraryCommands, ExportNeverEmptiesOrLosesAFile) {
  Env env;
  uint64_t id = env.add("Song");
  const std::string src = env.entry(id).path, before = slurp(src);
  const std::string hard = env.root / "hard.wav", soft = env.root / "soft.wav";
  ASSERT_EQ(::link(src.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(src.c_str(), soft.c_str()), 0);
  // The two names differ from the source as text, and even when links are not followed the hard
  // link does not resolve to it; only comparing the files themselves shows that they are one.
  for (const std::string& other : {hard, soft}) {
    ASSERT_TRUE(export_copy_job(src, other)) << other;
    EXPECT_EQ(slurp(src), before) << other;
  }
  ASSERT_TRUE(export_copy_job(hard, src));
  EXPECT_EQ(slurp(src), before);

  const std::string out = env.root / "out.wav", kept = "the file the user chose to replace";
  // Lists the names directly in the scratch folder, sorted because the directory gives them in no
  // fixed order. Two equal lists mean that no temporary file was left.
  auto names = [&] {
    std::vector<std::string> n;
    for (auto& e : std::filesystem::directory_iterator(env.root.path))
      n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  spit(out, kept);
  const auto files = names();
  // One pass for each step of an export. The old target must survive a failure even at the last
  // one, so the copy has to be complete under another name before the rename puts it in place.
  for (const char* op : {"create", "copy", "sync", "rename"}) {
    g_export_fail = op;
    storage::set_fault_hook(fail_export_op);
    auto r = export_copy_job(src, out);
    storage::set_fault_hook(nullptr);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), LibraryError::storage) << op;
    EXPECT_EQ(slurp(out), kept) << op;
    EXPECT_EQ(names(), files) << op;  // no partial copy left beside it
  }
  // A replaced file keeps its permission bits.
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  ASSERT_TRUE(export_copy_job(src, out));
  EXPECT_EQ(slurp(out), before);
  EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(names(), files);
}

// An index whose "nextId" is at or below its ids (or whose ids repeat, or lie
// past what the page holds) still gives every new recording an id of its own.
TEST(LibraryCommands, NewIdsStayAboveEveryStoredId) {
  // With ids 1, 1 and a count of 1, the second entry becomes 2 and the new recording gets 3. With
  // ids 5, 3 and a count of 0 the new id is 6, one above the largest. A count already above the
  // ids is used as it stands: 12 with the id 9 gives 12.
  struct Case {
    const char* what;
    uint64_t next_id;
    std::vector<uint64_t> ids;
    uint64_t expect;               // 0: no id is left, the store is refused
    std::vector<uint64_t> kept{};  // the earlier ids afterwards, when not `ids`
  } cases[] = {
      {"nextId equal to the only id", 1, {1}, 2},
      {"ids repeated", 1, {1, 1}, 3, {1, 2}},
      {"nextId 0 with entries", 0, {5, 3}, 6},
      {"nextId below the largest id", 4, {9, 2}, 10},
      {"nextId above every id", 12, {9}, 12},
      {"the largest id taken", 3, {kMaxRecordingId}, 0},
      // An id the page cannot hold is renumbered first.
      {"an id past the page's", 3, {UINT64_MAX}, 4, {3}},
  };
  for (const auto& c : cases) {
    Env env;
    uint64_t kept = env.add("Kept");
    Index index = *load_index(env.lib.data_dir);
    // The made-up entries are copies of one real entry, so they share its file; only their ids
    // matter here.
    const Entry model = index.entries[0];
    index.entries.clear();
    for (uint64_t id : c.ids) {
      Entry e = model;
      e.id = id;
      index.entries.push_back(e);
    }
    index.nextId = c.next_id;
    ASSERT_TRUE(save_index(env.lib.data_dir, index)) << c.what;
    std::string take = env.takes + "/next.wav";
    // The sample 99 plus the first id gives the new take content unlike that of the stored
    // recording, so reading by id shows which of the two was found.
    spit(take, fixtures::mono_wav({int16_t(99 + kept), 1, 2}));
    auto r = store_take(take, "Next", RecordingKind::music, false, 10, {}, env.lib);
    // When no id is left, the refusal must cost nothing: the take stays on disk for another try
    // and no entry is added.
    if (c.expect == 0) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), LibraryError::storage) << c.what;
      EXPECT_TRUE(exists(take)) << c.what;
      EXPECT_EQ(load_index(env.lib.data_dir)->entries.size(), c.ids.size()) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->id, c.expect) << c.what;
    Index after = *load_index(env.lib.data_dir);
    ASSERT_EQ(after.entries.size(), c.ids.size() + 1) << c.what;
    EXPECT_EQ(after.entries.back().id, c.expect) << c.what;
    EXPECT_EQ(after.nextId, c.expect + 1) << c.what;
    // Every earlier entry is kept, a repeated id renumbered.
    const std::vector<uint64_t>& earlier = c.kept.empty() ? c.ids : c.kept;
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(after.entries[i].id, earlier[i]) << c.what;
    // The new id names the new recording alone.
    EXPECT_EQ(*read_recording_job(env.lib, c.expect),
              fixtures::mono_wav({int16_t(99 + kept), 1, 2}))
        << c.what;
  }
}

// A recorded path that is not absolute names no file: the recording is
// missing (a file of that name in the working folder or a save folder is not
// it), deleting it deletes nothing, and relinking finds it again.
TEST(LibraryCommands, RelativePathsNameNoFile) {
  Env env;
  uint64_t id = env.add("Hello");
  const std::string stored = env.entry(id).path;
  const std::string bytes = slurp(stored);
  const std::string cwd = env.root / "cwd";
  std::filesystem::create_directories(cwd);
  // A file with the right name and the right bytes lies in the working folder. Any code that
  // opened the relative path as it stands would find it and wrongly call the recording available.
  spit(cwd + "/Hello.wav", bytes);
  // Puts the working folder back however the test ends, also when an assertion returns early. The
  // old folder is read when the object is made, so it must stand before the change below, and it
  // is restored before the scratch library is destroyed.
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(cwd);
  for (const char* rel : {"Hello.wav", "./Hello.wav", "sub/../Hello.wav"}) {
    Index index = *load_index(env.lib.data_dir);
    index.entries[0].path = rel;
    ASSERT_TRUE(save_index(env.lib.data_dir, index));
    EXPECT_FALSE(resolve_entry_file(env.lib, env.entry(id))) << rel;
    EXPECT_FALSE(env.list()[0].available) << rel;
    EXPECT_EQ(read_recording_job(env.lib, id).error(), LibraryError::missing) << rel;
  }
  // Relinking to the recording's own file makes it available again.
  ASSERT_TRUE(relink_job(env.lib, id, stored));
  EXPECT_EQ(env.entry(id).path, stored);
  EXPECT_TRUE(env.list()[0].available);
  // Deleting a recording whose path is relative removes the entry only.
  Index index = *load_index(env.lib.data_dir);
  index.entries[0].path = "Hello.wav";
  ASSERT_TRUE(save_index(env.lib.data_dir, index));
  // The entry goes, but neither the file in the working folder nor the one in the save folder may
  // be touched, since the entry names neither.
  ASSERT_TRUE(delete_recording_job(env.lib, id));
  EXPECT_TRUE(load_index(env.lib.data_dir)->entries.empty());
  EXPECT_EQ(slurp(cwd + "/Hello.wav"), bytes);
  EXPECT_EQ(slurp(stored), bytes);
}

// Recordings whose entries share an id (a restored backup, a hand edit) are
// told apart again: each command acts on one recording and its file only.
TEST(LibraryCommands, RecordingsThatShareAnIdAreToldApart) {
  Bridge b;
  uint64_t a = b.env.add("A"), keep = b.env.add("B"), c = b.env.add("C");
  const std::string a_path = b.env.entry(a).path, c_path = b.env.entry(c).path;
  const std::string c_bytes = slurp(c_path);
  Index index = *load_index(b.env.lib.data_dir);
  // The entries are in the order they were stored, so position 2 is C, which now has the id 1 like
  // A. B keeps 2 and the count stays at 4.
  index.entries[2].id = a;  // C now claims A's id
  ASSERT_TRUE(save_index(b.env.lib.data_dir, index));

  ::testing::internal::CaptureStderr();
  Reply list = b.call("list_recordings", "{}");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("gave new ids to 1 recording(s)"), std::string::npos) << log;
  ASSERT_EQ(list.kind, Reply::Kind::json);
  auto listed = Json::parse(list.text);
  ASSERT_EQ(listed.size(), 3u);
  // A keeps its id; C gets the next free one, above every id.
  const uint64_t renumbered = c + 1;
  EXPECT_EQ(listed[0]["id"], renumbered);
  EXPECT_EQ(listed[0]["title"], "C");
  EXPECT_EQ(listed[2]["id"], a);
  EXPECT_EQ(listed[2]["title"], "A");
  // Reading by the new id must give C's bytes, and renaming by it must leave A's title alone.
  EXPECT_EQ(b.call("read_recording", "{\"id\":" + std::to_string(renumbered) + "}"),
            Reply::raw(c_bytes));
  EXPECT_EQ(
      b.call("rename_recording", "{\"id\":" + std::to_string(renumbered) + ",\"title\":\"C2\"}"),
      Reply::null());
  EXPECT_EQ(b.env.entry(a).title, "A");

  // Deleting A deletes A's entry and file, and nothing of C.
  EXPECT_EQ(b.call("delete_recording", "{\"id\":" + std::to_string(a) + "}"), Reply::null());
  EXPECT_FALSE(exists(a_path));
  EXPECT_EQ(slurp(c_path), c_bytes);
  auto after = Json::parse(b.call("list_recordings", "{}").text);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["id"], renumbered);
  EXPECT_EQ(after[0]["title"], "C2");
  EXPECT_EQ(after[0]["available"], true);
  EXPECT_EQ(after[1]["id"], keep);
  // The next recording gets an id of its own.
  EXPECT_EQ(b.env.add("D"), renumbered + 1);
}

namespace {
// The page reads an id as a JavaScript number and sends back what it read.
uint64_t as_the_page_reads(const Json& id) {
  // A double holds whole numbers exactly up to 2^53; beyond that the cast rounds to a neighbour,
  // as a JavaScript number does.
  return static_cast<uint64_t>(static_cast<double>(id.get<uint64_t>()));
}
}  // namespace

// Ids above 2^53 - 1 (a hand edit, another tool) are one number to the page:
// 9007199254740993 reads as 9007199254740992. They get ids the page holds, so
// deleting one recording deletes its entry and file only.
TEST(LibraryCommands, IdsThePageCannotHoldAreGivenNewOnes) {
  Bridge b;
  const uint64_t first = b.env.add("First"), second = b.env.add("Second");
  const std::string first_path = b.env.entry(first).path, second_path = b.env.entry(second).path;
  const std::string first_bytes = slurp(first_path);
  Index index = *load_index(b.env.lib.data_dir);
  // These are 2^53 and 2^53 + 1, different as integers but equal once read as doubles. The count
  // lies beyond the limit as well, so new ids cannot simply be taken from it.
  index.entries[0].id = 9007199254740992u;
  index.entries[1].id = 9007199254740993u;
  index.nextId = 9007199254740994u;
  ASSERT_TRUE(save_index(b.env.lib.data_dir, index));

  ::testing::internal::CaptureStderr();
  Reply list = b.call("list_recordings", "{}");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("gave new ids to 2 recording(s)"), std::string::npos) << log;
  ASSERT_EQ(list.kind, Reply::Kind::json);
  auto listed = Json::parse(list.text);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed[0]["title"], "Second");
  const uint64_t page_second = as_the_page_reads(listed[0]["id"]);
  const uint64_t page_first = as_the_page_reads(listed[1]["id"]);
  // After the repair the two ids differ for the page, and both come through the double unchanged,
  // so what it sends back names the recording it meant.
  EXPECT_NE(page_first, page_second);
  EXPECT_EQ(page_first, listed[1]["id"].get<uint64_t>());
  EXPECT_EQ(page_second, listed[0]["id"].get<uint64_t>());

  EXPECT_EQ(b.call("delete_recording", "{\"id\":" + std::to_string(page_second) + "}"),
            Reply::null());
  EXPECT_FALSE(exists(second_path));
  EXPECT_EQ(slurp(first_path), first_bytes);
  auto after = Json::parse(b.call("list_recordings", "{}").text);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["title"], "First");
  EXPECT_EQ(after[0]["id"], page_first);
  EXPECT_EQ(after[0]["available"], true);
}

// The save folder never is, nor lies inside, a folder where the application
// deletes on its own: the cache (old takes), the clone store and the models
// folder. The folders compare as resolved paths.
TEST(LibraryCommands, ASaveFolderIsNeverWhereTheApplicationDeletes) {
  Env env;
  const std::string data = env.lib.data_dir;
  std::filesystem::create_directories(data + "/cache/takes");
  std::filesystem::create_directories(data + "/voices");
  // These links give the forbidden folders a second spelling, which a comparison of the plain text
  // would miss.
  std::filesystem::create_directory_symlink(data + "/cache", env.root / "to-cache");
  std::filesystem::create_directory_symlink(data, env.root / "to-data");
  const std::string previous = env.root / "Previous";
  // A valid folder is stored first, so a refusal has a setting to preserve and its bytes can be
  // compared.
  ASSERT_TRUE(set_save_folder(env.lib, previous));
  const std::string stored = slurp(saved_folder_path(data));

  // Expects a refusal that leaves no trace. Whether the folder existed is noted beforehand,
  // because a new folder must be checked before it is created, not made and then turned down.
  auto refused = [&](const std::string& folder, const char* what) {
    const bool was_there = std::filesystem::exists(folder);
    auto r = set_save_folder(env.lib, folder);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), LibraryError::storage) << what;
    EXPECT_EQ(std::filesystem::exists(folder), was_there) << what;  // nothing made there
    EXPECT_EQ(slurp(saved_folder_path(data)), stored) << what;
  };
  auto allowed = [&](const std::string& folder, const char* what) {
    EXPECT_TRUE(set_save_folder(env.lib, folder)) << what;
    EXPECT_EQ(current_save_folder(env.lib).path, folder) << what;
    // Puts the earlier folder back, since a later `refused` compares the setting with the bytes
    // stored for it.
    ASSERT_TRUE(set_save_folder(env.lib, previous));
  };
  refused(data + "/cache", "the cache folder");
  refused(data + "/cache/takes", "the takes folder");
  refused(data + "/cache/takes/new/deeper", "a new folder inside the takes");
  refused(data + "/cache/", "with a trailing separator");
  refused(data + "/recordings/../cache/takes", "spelled through another folder");
  refused(env.root / "to-cache/takes", "reached through a link");
  refused(env.root / "to-data/voices/mine", "inside the clone store, through a link");
  refused(data + "/voices", "the clone store's folder");
  refused(data + "/models", "the default models folder before it exists");
  refused(data + "/models/music", "a pack's folder");
  // The rule works in one direction: a folder that merely contains the cache, the clones or the
  // models may be chosen.
  allowed(data, "the data folder, which holds them");
  allowed(env.root.path, "a folder that holds them all");
  allowed(data + "/recordings", "the legacy folder");
  // Paths are compared by whole parts; cached begins with the same letters as cache but is a
  // different folder.
  allowed(data + "/cached", "a name that only starts like one");

  // The models folder is the one the setting names.
  const std::string models = env.root / "Drive/Larkostra Models";
  // From here on the settings name another models folder. The ban moves with it, so the default
  // place, refused above, becomes an ordinary folder.
  spit(data + "/settings.json", "{\n  \"modelsDir\": \"" + models + "\"\n}");
  refused(models + "/music", "a pack's folder in the chosen models folder");
  refused(env.root / "Drive/Larkostra Models/", "the chosen models folder");
  allowed(env.root / "Drive", "the folder that holds the models folder");
  allowed(data + "/models/music", "the default models folder while another is in use");
}

// A save folder stored before such folders were refused is left as it is
// but not used: recordings go to the default folder, and nothing stored in
// it is deleted.
TEST(LibraryCommands, AStoredSaveFolderWhereTheApplicationDeletesIsNotUsed) {
  Bridge b;
  const std::string data = b.env.lib.data_dir;
  const std::string def = b.env.lib.default_save_dir;
  for (const std::string& bad : {data + "/cache/takes", data + "/models/music/recordings"}) {
    std::filesystem::create_directories(bad);
    spit(bad + "/Earlier.wav", "earlier");
    const std::string stored = "{\"path\":\"" + bad + "\"}";
    // Written straight to disk, because `set_save_folder` would refuse the folder and the state
    // could not be set up through it.
    spit(saved_folder_path(data), stored);
    // The page is told of the folder really in use, the default one, and not of the path that is
    // stored.
    EXPECT_EQ(b.call("save_folder", "{}"),
              json_reply("{\"path\":\"" + def + "\",\"isDefault\":true,\"available\":true}"))
        << bad;
    uint64_t id = b.env.add("New");
    EXPECT_EQ(storage::parent_dir(b.env.entry(id).path), def) << bad;
    // Ignoring the setting must not rewrite it, and the recording already lying in that folder
    // must survive.
    EXPECT_EQ(slurp(saved_folder_path(data)), stored) << bad;
    EXPECT_EQ(slurp(bad + "/Earlier.wav"), "earlier") << bad;
    // Choosing it again is refused through the command as well.
    b.sh->queue_answer(std::filesystem::path(bad));
    EXPECT_EQ(b.call("change_save_folder", "{}"), Reply::reject("storage")) << bad;
  }
}

// The running program repairs an index whose entries share an id before it
// lists it: the assistant's listing names each recording by an id and a file
// of its own, and the repair is on disk with a line on standard error.
TEST(LibraryProgram, RepeatedIdsAreRepairedBeforeTheFirstListing) {
  larkostra::testing::TempDir root;
  const std::string data = root / "xdg/com.larkostra.app";
  const std::string saved = root / "home/Music/Larkostra";
  // Both entries get the id 1 with the count at 2, so B should become 2 and the count 3. The first
  // sample is the letter's code, 65 or 66, so the two files differ.
  Index index;
  index.nextId = 2;
  for (const char* name : {"A", "B"}) {
    std::filesystem::create_directories(saved);
    std::string path = saved + "/" + name + ".wav";
    spit(path, fixtures::mono_wav({int16_t(name[0]), 1, 2}));
    Entry e;
    e.id = 1;
    e.title = name;
    e.path = path;
    // Taken from the file itself, so the entry matches what is on disk.
    e.fingerprint = *fingerprint_file(path);
    index.entries.push_back(e);
  }
  std::filesystem::create_directories(data);
  ASSERT_TRUE(save_index(data, index));

  // Close-on-exec keeps the original pipe ends out of the child; only the copies made for its
  // standard streams lose the flag. If the child inherited the writing end of its own input, it
  // would not see that input end when the test closes it.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string err_path = root / "stderr";
  // The test's own environment with the program's folders in the scratch folder.
  std::vector<std::string> env{"XDG_DATA_HOME=" + (root / "xdg").string(),
                               "HOME=" + (root / "home").string(),
                               "XDG_CONFIG_HOME=" + (root / "config").string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    // Here rfind gives 0 when the variable starts with the prefix, so a variable is copied only if
    // it matches none of the three. Copying them too would put a second value beside the one set
    // above.
    if (v.rfind("XDG_DATA_HOME=", 0) && v.rfind("HOME=", 0) && v.rfind("XDG_CONFIG_HOME=", 0))
      env.emplace_back(v);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, so they are taken only after the list is
  // complete; adding to it later could move the strings. The list must end with a null pointer.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::string(LARKOSTRA_BIN_DIR) + "/larkostra", mode = "mcp";
  char* argv[] = {exe.data(), mode.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error goes to a file, which can be read at leisure after the program has ended and
  // cannot fill up like a pipe nobody reads.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  ::close(in[0]);
  ::close(out[1]);
  // One request on one line; the newline ends the message.
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_recordings","arguments":{}}})"
      "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
  // The reply line; the input stays open until it has come.
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    // Waiting with a limit keeps a silent program from hanging the test. On a timeout, an error or
    // the end of the output the loop stops with what has come so far, and the checks below fail on
    // it.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(larkostra::testing::hang_guard).count())) <= 0)
      break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ::close(in[1]);
  // With its input closed the program is expected to end by itself with status 0, and it is waited
  // for so that its error output is complete when it is read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto answer = Json::parse(reply.substr(0, reply.find('\n')));
  // The tool's result is JSON held in a string inside the JSON reply, so it takes a second parse.
  auto listed = Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(listed.size(), 2u) << reply;
  EXPECT_EQ(listed[0]["id"], 2);
  EXPECT_EQ(listed[0]["path"], saved + "/B.wav");
  EXPECT_EQ(listed[1]["id"], 1);
  EXPECT_EQ(listed[1]["path"], saved + "/A.wav");
  // The bytes on disk are parsed directly, which shows that the program saved its repair and did
  // not only list repaired ids.
  Index repaired = *index_from_json(slurp(index_path(data)));
  ASSERT_EQ(repaired.entries.size(), 2u);
  EXPECT_EQ(repaired.entries[1].id, 2u);
  EXPECT_EQ(repaired.nextId, 3u);
  EXPECT_NE(slurp(err_path).find("gave new ids to 1 recording(s)"), std::string::npos)
      << slurp(err_path);
}
