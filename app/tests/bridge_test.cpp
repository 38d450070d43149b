/*
 * Sends named calls with payloads through dispatch and compares the replies, including the exact
 * rejection texts the page receives. A call passes through stages in a fixed order: the name is
 * looked up, then the managed state, then the arguments, and the command body runs last. Several
 * tests fail two stages at once to pin that order. Sync commands answer before dispatch returns,
 * while task commands answer later, so most tests go through a helper that waits for the reply.
 */
#include "bridge/areas.h"

#include "clones/sample.h"
#include "clones/store.h"
#include "library/store.h"
#include "models/manager.h"
#include "music/engine.h"
#include "runtime/blocking.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "takes.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

using namespace larkostra;
using namespace larkostra::bridge;
using namespace std::chrono_literals;

namespace {

// Member order matters: app is built from sh and rt, so both must be declared before it, and they
// are destroyed after it.
struct Bridge {
  runtime::Runtime rt{2};
  std::shared_ptr<shell::FakeShell> sh = std::make_shared<shell::FakeShell>();
  App app{sh, rt};
  CommandTable table = command_table();

  // Registers the state the commands ask for, since a command whose state is not managed is
  // rejected before its arguments are looked at. The paths point to places that do not exist, so a
  // call that gets past its arguments fails on storage and does not touch real recordings or
  // models.
  Bridge() {
    app.manage(std::make_shared<ModelManager>("/nonexistent/settings.json", "/nonexistent/models",
                                              "/nonexistent/models"));
    app.manage(std::make_shared<library::Library>());
    app.manage(std::make_shared<takes::Takes>("/nonexistent/takes"));
    app.manage(std::make_shared<clones::Clones>());
    app.manage(std::make_shared<clones::PendingSample>());
    app.manage(std::make_shared<music::MusicEngine>("/nonexistent/larkostra-music"));
    app.manage(std::make_shared<voice::VoiceEngine>("/nonexistent/larkostra-voice"));
  }

  // Turns the callback into a blocking call. The promise is shared with the callback because an
  // answer may come after the wait has timed out and this function has thrown; a promise on the
  // stack would be gone by then.
  Reply call(const std::string& name, Payload p) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto fut = done->get_future();
    dispatch(table, app, name, std::move(p), [done](Reply r) { done->set_value(std::move(r)); });
    if (fut.wait_for(larkostra::testing::hang_guard) != std::future_status::ready)
      throw std::runtime_error("no answer");
    return fut.get();
  }
  // The body read as the shell reads a page's call.
  Reply call(const std::string& name, const char* json) { return call(name, *json_payload(json)); }
};

}  // namespace

TEST(CommandTable, HoldsTheThirtySevenCommandsWithTheirModes) {
  auto t = command_table();
  // The commands expected to run in sync mode. Names that are not in this set must be tasks, so a
  // command that changes mode has to change here too.
  const std::set<std::string> sync = {"list_voices",      "list_models",       "read_preferences",
                                      "save_preferences", "assistant_command", "discard_sample",
                                      "cancel_speech",    "cancel_music"};
  const std::set<std::string> all = {"speak",
                                     "compose",
                                     "cancel_speech",
                                     "cancel_music",
                                     "graphics_name",
                                     "list_voices",
                                     "list_models",
                                     "read_preferences",
                                     "save_preferences",
                                     "assistant_command",
                                     "system_info",
                                     "list_packs",
                                     "download_pack",
                                     "pause_pack",
                                     "remove_pack",
                                     "models_location",
                                     "change_models_location",
                                     "restore_models_location",
                                     "create_mix",
                                     "list_clones",
                                     "check_sample",
                                     "read_sample",
                                     "discard_sample",
                                     "create_clone",
                                     "read_clone",
                                     "rename_clone",
                                     "delete_clone",
                                     "list_recordings",
                                     "read_recording",
                                     "rename_recording",
                                     "delete_recording",
                                     "export_recording",
                                     "relink_recording",
                                     "read_take",
                                     "save_folder",
                                     "change_save_folder",
                                     "restore_save_folder"};
  auto names = t.names();
  // The count is checked besides the set because a set would hide a name that was listed twice.
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), all);
  for (auto& n : names) EXPECT_EQ(t.find(n)->mode, sync.count(n) ? Mode::sync : Mode::task) << n;
  // A name that is already taken is refused even though the handler given here is empty.
  EXPECT_THROW(t.add_task("speak", {}), std::logic_error);
}

TEST(Dispatch, RejectionTextsForNamesAndArguments) {
  Bridge b;
  // Names match exactly, so a capital letter or a trailing space makes an unknown command. For
  // numbers, a string is a wrong type while -1 is a wrong value, and the two texts differ. An
  // array body reads like an object without the key. The last row gets through the argument checks
  // and is rejected by the command itself with "output", as the takes folder does not exist.
  const struct {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"Speak", "{}", "Command Speak not found"},
      {"speak ", "{}", "Command speak  not found"},
      {"", "{}", "Command  not found"},
      {"read_take", "{}",
       "invalid args `id` for command `read_take`: command read_take missing required key id"},
      {"read_take", R"({"id":"3"})",
       "invalid args `id` for command `read_take`: invalid type: string \"3\", expected u64"},
      {"read_take", R"({"id":-1})",
       "invalid args `id` for command `read_take`: invalid value: integer `-1`, expected u64"},
      {"read_take", R"({"id":1.5})",
       "invalid args `id` for command `read_take`: invalid type: floating point `1.5`, expected "
       "u64"},
      {"read_take", "[]",
       "invalid args `id` for command `read_take`: command read_take missing required key id"},
      {"rename_recording", R"({"id":1})",
       "invalid args `title` for command `rename_recording`: command rename_recording missing "
       "required key title"},
      {"rename_clone", R"({"id":null,"name":"x"})",
       "invalid args `id` for command `rename_clone`: invalid type: null, expected a string"},
      {"create_clone", R"({"name":"Me","consent":7})",
       "invalid args `consent` for command `create_clone`: invalid type: integer `7`, expected a "
       "string"},
      {"speak", R"({"text":"hi"})",
       "invalid args `request` for command `speak`: command speak missing required key request"},
      {"save_preferences", "{}",
       "invalid args `preferences` for command `save_preferences`: command save_preferences "
       "missing required key preferences"},
      // A key given twice, the argument itself or one inside it, refuses the argument.
      {"read_take", R"({"id":1,"id":2})",
       "invalid args `id` for command `read_take`: duplicate field `id`"},
      {"speak",
       R"({"request":{"text":"hi","model":"m","voice":"v","speed":1,"speed":1.5,"preview":false,"pause":1,)"
       R"("threads":0,"steps":0}})",
       "invalid args `request` for command `speak`: duplicate field `speed`"},
      {"compose",
       R"({"request":{"model":"m","prompt":"p","seconds":30,"bpm":0,"key":"","options":{"seed":1,)"
       R"("steps":0,"guidance":0,"creativity":0,"cpuOnly":false,"seed":2}}})",
       "invalid args `request` for command `compose`: duplicate field `seed`"},
      {"save_preferences", R"({"preferences":{"advanced":true,"favourites":[],"advanced":false}})",
       "invalid args `preferences` for command `save_preferences`: duplicate field `advanced`"},
      // One the command does not read is ignored like any unknown key.
      {"read_take", R"({"id":1,"other":1,"other":2})", "output"},
  };
  for (auto& c : cases) {
    auto r = b.call(c.name, c.args);
    EXPECT_EQ(r, Reply::reject(c.text)) << c.name << " " << c.args;
  }
}

TEST(Dispatch, BytesPayloadForACommandThatExpectsKeys) {
  Bridge b;
  // A raw byte body has no keys to look up, so the text names the payload kind and does not call
  // the key missing.
  EXPECT_EQ(b.call("read_recording", Payload::bytes({1, 2, 3})),
            Reply::reject("invalid args `id` for command `read_recording`: command read_recording "
                          "expected a value for key id but the IPC call used a bytes payload"));
}

TEST(Dispatch, MissingStateIsRejectedBeforeArguments) {
  runtime::Runtime rt(1);
  App app(std::make_shared<shell::FakeShell>(), rt);
  auto t = command_table();
  std::promise<Reply> p;
  // The empty object also lacks the id, so two things are wrong with this call. The text about the
  // state shows which check comes first.
  dispatch(t, app, "read_take", Payload::json(Json::object()), [&](Reply r) { p.set_value(r); });
  EXPECT_EQ(p.get_future().get(),
            Reply::reject("invalid args `takes` for command `read_take`: state not managed"));
}

TEST(Dispatch, ArgumentsAreCheckedBeforeTheBodyRuns) {
  Bridge b;
  // The unknown key beside the request is ignored, and the empty request is reported by its first
  // missing field, text.
  auto r = b.call("speak", R"({"request":{},"extra":1})");
  EXPECT_EQ(r, Reply::reject("invalid args `request` for command `speak`: missing field `text`"));
  // Optional argument absent or null is fine.
  EXPECT_EQ(b.call("create_clone", R"({"name":"Me"})").text,
            b.call("create_clone", R"({"name":"Me","consent":null})").text);
}

TEST(Dispatch, CancelCommandsAnswerNullAtOnce) {
  // Nothing is being spoken or composed here: cancelling with no job running still answers null
  // and is not an error.
  Bridge b;
  EXPECT_EQ(b.call("cancel_speech", "{}"), Reply::null());
  EXPECT_EQ(b.call("cancel_music", R"({"ignored":true})"), Reply::null());
}

TEST(Dispatch, SyncCommandsAnswerBeforeDispatchReturns) {
  Bridge b;
  // A plain bool read with no wait is enough because a sync command calls back before dispatch
  // returns. If the command became a task, this would fail or race.
  bool answered = false;
  dispatch(b.table, b.app, "cancel_music", Payload::json(Json::object()),
           [&](Reply) { answered = true; });
  EXPECT_TRUE(answered);
}

TEST(Dispatch, TaskAnswersArriveInAnyOrder) {
  runtime::Runtime rt(2);
  App app(std::make_shared<shell::FakeShell>(), rt);
  CommandTable t;
  std::promise<void> release;
  // Shared so that the future can be copied, first into the handler and then into the closure that
  // waits on it.
  auto released = release.get_future().share();
  t.add_task("slow", [released](Call) -> asio::awaitable<Reply> {
    auto wait = [released] { released.wait(); };
    // The wait goes to the blocking pool, so the slow command does not hold a runtime thread while
    // it waits for its release.
    co_await runtime::run_blocking(wait);
    co_return Reply::json("1");
  });
  t.add_task("fast", [](Call) -> asio::awaitable<Reply> { co_return Reply::json("2"); });
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> both;
  auto record = [&](Reply r) {
    // The two answers may arrive on different runtime threads, so the list needs the lock.
    std::lock_guard lk(mu);
    order.push_back(r.text);
    if (order.size() == 2) both.set_value();
  };
  dispatch(t, app, "slow", Payload::json(Json::object()), record);
  dispatch(t, app, "fast", Payload::json(Json::object()), record);
  // The slow call is released only once the fast one has answered.
  EXPECT_TRUE(larkostra::testing::eventually([&] {
    std::lock_guard lk(mu);
    return !order.empty();
  }));
  release.set_value();
  // The promise is set after the second push, so once this wait ends the list can be read without
  // the lock.
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"2", "1"}));
}

TEST(Dispatch, ThrowingBodyStillAnswers) {
  runtime::Runtime rt(1);
  App app(std::make_shared<shell::FakeShell>(), rt);
  CommandTable t;
  // The co_return after the throw is not reached, but it makes the lambda a coroutine. Without it
  // the exception would leave the plain call that creates the task and not the awaited body, which
  // is the case tested here.
  t.add_task("boom", [](Call) -> asio::awaitable<Reply> {
    throw std::runtime_error("bad");
    co_return Reply::null();
  });
  std::promise<Reply> p;
  dispatch(t, app, "boom", Payload::json(Json::object()), [&](Reply r) { p.set_value(r); });
  auto r = p.get_future().get();
  EXPECT_EQ(r.kind, Reply::Kind::rejection);
}

TEST(AssistantCommand, PathIsQuotedForAShell) {
  // The path goes in single quotes, where $HOME and double quotes stay literal. A single quote
  // inside it closes the string, adds an escaped quote and opens it again, so it's becomes
  // it'\''s. The byte ff is not valid UTF-8 and is replaced by ef bf bd, the replacement
  // character.
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"/opt/Larkostra/larkostra",
       "claude mcp add --scope user larkostra '/opt/Larkostra/larkostra' mcp"},
      {"/a b/it's \"x\" $HOME/l",
       "claude mcp add --scope user larkostra '/a b/it'\\''s \"x\" $HOME/l' mcp"},
      {"/bad\xff/l", "claude mcp add --scope user larkostra '/bad\xef\xbf\xbd/l' mcp"},
  };
  for (auto& c : cases)
    EXPECT_EQ(assistant_command_text(std::filesystem::path(c.path)), std::string(c.text));
  // With no known path there is no command text at all.
  EXPECT_EQ(assistant_command_text(std::nullopt), std::nullopt);
  Bridge b;
  auto r = b.call("assistant_command", "{}");
  ASSERT_EQ(r.kind, Reply::Kind::json);
  auto text = Json::parse(r.text).get<std::string>();
  // The real path depends on where the test program lies, so just the fixed start is compared.
  EXPECT_EQ(text.rfind("claude mcp add --scope user larkostra '", 0), 0u) << text;
}

TEST(CoreCommands, PreferencesRoundTripAndStorageRejection) {
  larkostra::testing::TempDir d;
  setenv("XDG_DATA_HOME", d.path.c_str(), 1);
  Bridge b;
  EXPECT_EQ(b.call("read_preferences", "{}"),
            Reply::json(R"({"advanced":false,"voiceModel":"","musicModel":"","favourites":[]})"));
  // The model fields are left out and read back as empty strings, the unknown key x is ignored,
  // and the repeated favourite is kept twice.
  EXPECT_EQ(b.call("save_preferences",
                   R"({"preferences":{"advanced":true,"favourites":["a","a"]},"x":1})"),
            Reply::null());
  EXPECT_EQ(
      b.call("read_preferences", "{}"),
      Reply::json(R"({"advanced":true,"voiceModel":"","musicModel":"","favourites":["a","a"]})"));
  // A field of the wrong type fails while the arguments are read, so the earlier preferences are
  // not replaced by a partial set.
  auto bad = b.call("save_preferences", R"({"preferences":{"advanced":"yes"}})");
  EXPECT_EQ(bad.kind, Reply::Kind::rejection);
  EXPECT_EQ(bad.text.rfind("invalid args `preferences` for command `save_preferences`: ", 0), 0u)
      << bad.text;

  // A data folder that cannot be made: the single storage code.
  std::ofstream(d.path / "file") << "x";
  // The variable now names a regular file, and no folder can be created beneath one. The same
  // Bridge is still in use, so the rejection also shows that the location is looked up again when
  // saving.
  setenv("XDG_DATA_HOME", (d.path / "file").c_str(), 1);
  // An empty preferences object is valid because its fields have defaults, so this rejection comes
  // from the storage and not from the argument.
  EXPECT_EQ(b.call("save_preferences", R"({"preferences":{}})"), Reply::reject("storage"));
}

TEST(CoreCommands, DiscardSampleAndListModels) {
  Bridge b;
  // The sample is put in through the app's state, the same object the command reaches, so no audio
  // has to be checked first.
  auto pending = b.app.state<clones::PendingSample>();
  pending->set(std::vector<float>{0.5f});
  EXPECT_EQ(b.call("discard_sample", "{}"), Reply::null());
  EXPECT_FALSE(pending->get());
  // Discarding twice is fine: with no sample left the answer is still null.
  EXPECT_EQ(b.call("discard_sample", "{}"), Reply::null());

  auto r = b.call("list_models", "{}");
  ASSERT_EQ(r.kind, Reply::Kind::json);
  auto packs = Json::parse(r.text);
  ASSERT_TRUE(packs.is_array());
  ASSERT_FALSE(packs.empty());
  // The page gets a reduced view of a pack, and these two keys must stay out of it.
  for (auto& p : packs) {
    EXPECT_FALSE(p.contains("sources"));
    EXPECT_FALSE(p.contains("files"));
  }
}
