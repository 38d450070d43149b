/*
 * Runs the voice clone commands through dispatch against a real temporary folder. A sample is
 * checked and held as pending, can be read back as WAV, and is then either discarded or turned
 * into a stored clone. That one pending slot is shared by the sample commands and create_clone, so
 * the order of calls decides whether "audio" is the answer. The lifecycle test follows one clone
 * from creation to its removal.
 */
#include "clones/store.h"

#include <cmath>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "bridge/areas.h"
#include "recordings_fixtures.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

using namespace larkostra;
using namespace larkostra::bridge;

namespace {

// The temporary folder is declared first and so removed last, after the app and the runtime that
// may still use it. The pending sample is also kept as a member so a test can look into the slot
// without a command.
struct Bridge {
  larkostra::testing::TempDir root;
  runtime::Runtime rt{2};
  std::shared_ptr<shell::FakeShell> sh = std::make_shared<shell::FakeShell>();
  App app{sh, rt};
  CommandTable table = command_table();
  std::shared_ptr<clones::PendingSample> pending = std::make_shared<clones::PendingSample>();
  std::string folder = root / "voices";

  Bridge() {
    std::filesystem::create_directories(folder);
    app.manage(std::make_shared<clones::Clones>(clones::Clones{folder}));
    app.manage(pending);
  }
  // Waits for the answer with a time limit. The callback owns a share of the promise, which keeps
  // a late answer valid after a timeout.
  Reply call(const std::string& name, Payload p) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto fut = done->get_future();
    dispatch(table, app, name, std::move(p), [done](Reply r) { done->set_value(std::move(r)); });
    if (fut.wait_for(larkostra::testing::hang_guard) != std::future_status::ready)
      throw std::runtime_error("no answer");
    return fut.get();
  }
  Reply call(const std::string& name, const std::string& json) {
    return call(name, Payload::json(Json::parse(json)));
  }
};

// Seven seconds with speech from 1 s to 6 s, as raw little-endian floats.
Bytes speech_body() {
  // 168000 samples at 24000 Hz. Samples 24000 up to 144000 carry a quiet sine, five seconds in
  // all, and the rest is silence.
  std::vector<float> v(7 * 24000, 0.0f);
  for (size_t i = 24000; i < 144000; ++i) v[i] = 0.3f * float(std::sin(0.115 * double(i)));
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace

TEST(ClonesCommands, SampleCheckReadAndDiscard) {
  Bridge b;
  Reply r = b.call("check_sample", Payload::bytes(speech_body()));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  auto summary = Json::parse(r.text);
  // The seven seconds are trimmed to six: the five of speech plus one second of the silence around
  // it. At 24000 Hz that is 144000 samples, the count behind the WAV size below.
  EXPECT_EQ(summary["durationMs"], 6000);
  EXPECT_EQ(summary["peaks"].size(), 160u);
  Reply wav = b.call("read_sample", "{}");
  ASSERT_EQ(wav.kind, Reply::Kind::bytes);
  EXPECT_EQ(wav.bytes.size(), 44u + 2 * 144000);
  // A JSON body is refused as unusable audio and drops the sample.
  EXPECT_EQ(b.call("check_sample", "{}"), Reply::reject("audio"));
  EXPECT_FALSE(b.pending->get());
  EXPECT_EQ(b.call("read_sample", "{}"), Reply::reject("audio"));
  // Ten bytes are not a whole number of 4-byte floats, so this is unusable audio. An empty body is
  // a whole number, zero, and is judged too quiet instead.
  EXPECT_EQ(b.call("check_sample", Payload::bytes(Bytes(10))), Reply::reject("audio"));
  EXPECT_EQ(b.call("check_sample", Payload::bytes({})), Reply::reject("tooQuiet"));
  ASSERT_EQ(b.call("check_sample", Payload::bytes(speech_body())).kind, Reply::Kind::json);
  EXPECT_EQ(b.call("discard_sample", "{}"), Reply::null());
  EXPECT_EQ(b.call("read_sample", "{}"), Reply::reject("audio"));
}

TEST(ClonesCommands, CloneLifecycle) {
  Bridge b;
  EXPECT_EQ(b.call("list_clones", "{}"), Reply::json("[]"));
  // No sample is pending yet either, so this answer shows that consent is checked before the
  // sample. With consent given, the next rejection is "audio".
  EXPECT_EQ(b.call("create_clone", "{\"name\":\"Me\"}"), Reply::reject("consent"));
  EXPECT_EQ(b.call("create_clone", "{\"name\":\"Me\",\"consent\":null}"), Reply::reject("consent"));
  EXPECT_EQ(b.call("create_clone", "{\"name\":\"Me\",\"consent\":\"own\"}"),
            Reply::reject("audio"));
  for (const char* bad :
       {"{\"name\":\"Me\",\"consent\":\"maybe\"}", "{\"name\":\"Me\",\"consent\":3}"}) {
    // An unknown consent word or a number is refused while the arguments are read, unlike an
    // absent one, which the command itself rejects.
    Reply r = b.call("create_clone", bad);
    EXPECT_EQ(r.kind, Reply::Kind::rejection);
    EXPECT_EQ(r.text.rfind("invalid args `consent` for command `create_clone`: ", 0), 0u) << r.text;
  }
  ASSERT_EQ(b.call("check_sample", Payload::bytes(speech_body())).kind, Reply::Kind::json);
  Reply sample = b.call("read_sample", "{}");
  // The blank name must not use up the sample, because the next call creates the clone from it.
  EXPECT_EQ(b.call("create_clone", "{\"name\":\"  \",\"consent\":\"own\"}"), Reply::reject("name"));
  Reply made = b.call("create_clone", "{\"name\":\" My  voice \",\"consent\":\"permission\"}");
  ASSERT_EQ(made.kind, Reply::Kind::json) << made.text;
  auto clone = Json::parse(made.text);
  // Outer spaces are trimmed and the double space inside is reduced to one.
  EXPECT_EQ(clone["name"], "My voice");
  EXPECT_EQ(clone["consent"], "permission");
  EXPECT_EQ(clone["durationMs"], 6000);
  std::string id = clone["id"];
  // Creating the clone emptied the pending slot.
  EXPECT_EQ(b.call("read_sample", "{}"), Reply::reject("audio"));
  EXPECT_EQ(b.call("list_clones", "{}"), Reply::json("[" + made.text + "]"));
  // The closing brace is left off so that a call can add more keys.
  std::string id_arg = "{\"id\":\"" + id + "\"";
  // The stored clone is the same WAV, byte for byte, that was offered for listening before it was
  // created.
  EXPECT_EQ(b.call("read_clone", id_arg + "}"), Reply::raw(sample.bytes));
  EXPECT_EQ(b.call("rename_clone", id_arg + ",\"name\":\"Other\"}"), Reply::null());
  EXPECT_EQ(Json::parse(b.call("list_clones", "{}").text)[0]["name"], "Other");
  EXPECT_EQ(b.call("rename_clone", "{\"id\":\"1\",\"name\":\"X\"}"), Reply::reject("missing"));
  EXPECT_EQ(b.call("delete_clone", id_arg + "}"), Reply::null());
  EXPECT_EQ(b.call("read_clone", id_arg + "}"), Reply::reject("missing"));
  // Unlike discard_sample, deleting a second time is an error.
  EXPECT_EQ(b.call("delete_clone", id_arg + "}"), Reply::reject("missing"));
}
