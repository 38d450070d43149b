#include "library/commands.h"

#include <gtest/gtest.h>

#include "recordings_fixtures.h"

using namespace larkostra;
using namespace larkostra::library;
using fixtures::exists;
using fixtures::slurp;
using fixtures::spit;

namespace {

struct Env {
    fixtures::TempDir root;
    Library lib;
    std::string takes;
    int n = 0;
    Env() {
        lib.data_dir = root / "data";
        lib.default_save_dir = root / "Music/Larkostra";
        lib.legacy_dir = root / "data/recordings";
        takes = root / "takes";
        std::filesystem::create_directories(lib.data_dir);
        std::filesystem::create_directories(takes);
    }
    // Stores a take with distinct content; gives its id.
    uint64_t add(const std::string &title) {
        std::string take = takes + "/" + std::to_string(++n) + ".wav";
        spit(take, fixtures::mono_wav({int16_t(n), int16_t(n * 3), 7}));
        auto r = store_take(take, title, RecordingKind::voice, false, 10, {0.5f}, lib);
        EXPECT_TRUE(r);
        return r ? r->id : 0;
    }
    Entry entry(uint64_t id) {
        Index index = *load_index(lib.data_dir);
        for (auto &e : index.entries)
            if (e.id == id) return e;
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
    EXPECT_EQ(read_recording_job(env.lib, id + 1).error(), LibraryError::missing);
    // Moved into the default folder under the same name: still found there.
    std::filesystem::create_directories(env.root / "old");
    Index index = *load_index(env.lib.data_dir);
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
    EXPECT_EQ(rename_recording_job(env.lib, id, " \t \t").error(), LibraryError::storage);
    EXPECT_EQ(slurp(index_path(env.lib.data_dir)), index_before);
    EXPECT_EQ(rename_recording_job(env.lib, 99, "X").error(), LibraryError::missing);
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
    EXPECT_EQ(load_index(env.lib.data_dir)->nextId, 4u);
}

TEST(LibraryCommands, FailedDeleteKeepsTheIndex) {
    Env env;
    uint64_t a = env.add("A");
    std::string before = slurp(index_path(env.lib.data_dir));
    struct Hook {
        static int fail(const char *op, const std::string &) {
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
    std::string d_path = env.entry(d).path;
    std::filesystem::rename(d_path, env.root / "D-away.wav");
    for (auto &s : env.list()) EXPECT_FALSE(s.available) << s.id;

    EXPECT_EQ(relink_job(env.lib, a, moved + "/D.wav").error(), LibraryError::mismatch);
    EXPECT_EQ(relink_job(env.lib, 99, moved + "/A.wav").error(), LibraryError::missing);
    ASSERT_TRUE(relink_job(env.lib, a, moved + "/A.wav"));
    EXPECT_EQ(env.entry(a).path, moved + "/A.wav");
    EXPECT_EQ(env.entry(b).path, moved + "/B.wav");
    EXPECT_EQ(env.entry(c).path, moved + "/C.wav");
    EXPECT_EQ(env.entry(d).path, d_path);
    auto list = env.list();
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto &s) { return s.available; }), 3);
}

TEST(LibraryCommands, SaveFolderChangeAndRestore) {
    Env env;
    uint64_t before = env.add("Before");
    std::string chosen = env.root / "Chosen/Deep";
    ASSERT_TRUE(set_save_folder(env.lib, chosen));
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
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
    EXPECT_EQ(set_save_folder(env.lib, env.root / "file/sub").error(), LibraryError::storage);
    EXPECT_EQ(current_save_folder(env.lib).path, chosen);
    struct Hook {
        static int fail(const char *op, const std::string &p) {
            return std::string(op) == "write" && p.find(".larkostra-probe") != std::string::npos
                       ? ENOSPC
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
    ASSERT_TRUE(set_save_folder(env.lib, std::nullopt));
    ASSERT_TRUE(set_save_folder(env.lib, std::nullopt));
    EXPECT_TRUE(current_save_folder(env.lib).isDefault);
    uint64_t after = env.add("After");
    EXPECT_EQ(env.entry(after).path, env.lib.default_save_dir + "/After.wav");
    for (auto &s : env.list()) EXPECT_TRUE(s.available) << s.id;
    (void)before;
}

TEST(LibraryCommands, ExportHelpers) {
    EXPECT_EQ(export_target_path("/a/song"), "/a/song.wav");
    EXPECT_EQ(export_target_path("/a/song.mp3"), "/a/song.mp3");
    EXPECT_EQ(export_target_path("/a/.hidden"), "/a/.hidden.wav");
    EXPECT_EQ(export_target_path("/a/song.wav"), "/a/song.wav");
    EXPECT_TRUE(same_path_components("/a//b/", "/a/b"));
    EXPECT_TRUE(same_path_components("/a/./b", "/a/b"));
    EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
    EXPECT_FALSE(same_path_components("a/b", "/a/b"));

    Env env;
    uint64_t id = env.add("Song");
    std::string src = env.entry(id).path;
    std::string before = slurp(src);
    ASSERT_TRUE(export_copy_job(src, env.root / "out.wav"));
    EXPECT_EQ(slurp(env.root / "out.wav"), before);
    spit(env.root / "out.wav", "old content that is longer than the recording itself, much longer");
    ASSERT_TRUE(export_copy_job(src, env.root / "out.wav"));
    EXPECT_EQ(slurp(env.root / "out.wav"), before);
    // Onto its own file (through another spelling): nothing copied, not truncated.
    ASSERT_TRUE(export_copy_job(src, env.lib.default_save_dir + "/./Song.wav"));
    EXPECT_EQ(slurp(src), before);
    EXPECT_EQ(export_copy_job(src, env.root / "no/such/dir.wav").error(), LibraryError::missing);
}
