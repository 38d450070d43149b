// Removing a speech pack while the real speech engine runs on it, through the
// commands the page calls.
#include "storage/files.h"
#include "support/speech_world.h"

#include <gtest/gtest.h>
#include "json/read.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace larkostra {
namespace {

using bridge::Reply;
using testing::speak_args;
using testing::SpeechApp;
using testing::SpeechPacks;

const auto* const packs_env = ::testing::AddGlobalTestEnvironment(new SpeechPacks);

std::atomic<pid_t> g_pid{-1};
std::atomic<int> g_removes{0};
std::atomic<bool> g_alive_at_first_remove{true};

int engine_must_be_gone(const char* op, const std::string&) {
  if (std::string_view(op) == "remove" && g_removes++ == 0)
    g_alive_at_first_remove = !(::kill(g_pid, 0) != 0 && errno == ESRCH);
  return 0;
}

TEST(RemoveSpeechPack, TheWarmEngineIsEndedBeforeTheFirstFileGoes) {
  SpeechApp s;
  auto r = s.call("speak", speak_args("tone-b", "en-1", "Warm the engine up."));
  ASSERT_EQ(r.kind, Reply::Kind::json) << r.text;
  g_pid = s.engine_pid();
  ASSERT_GT(g_pid.load(), 0);
  ASSERT_EQ(::kill(g_pid, 0), 0);  // kept warm in the pack's folder

  storage::set_fault_hook(engine_must_be_gone);
  EXPECT_EQ(s.call("remove_pack", R"({"id":"tone-b"})"), Reply::null());
  storage::set_fault_hook(nullptr);
  EXPECT_GT(g_removes.load(), 0);
  EXPECT_FALSE(g_alive_at_first_remove.load());
  EXPECT_FALSE(std::filesystem::exists(SpeechPacks::models() / "tone-b"));
  for (const auto& p : nlohmann::json::parse(s.call("list_packs").text))
    if (p["id"] == "tone-b") {
      EXPECT_EQ(p["state"], "available");
    }

  // The next request finds the pack gone instead of starting an engine on it.
  EXPECT_EQ(s.call("speak", speak_args("tone-b", "en-1", "Again.")), Reply::reject("notInstalled"));
  EXPECT_EQ(s.engine_pid(), -1);
}

}  // namespace
}  // namespace larkostra
