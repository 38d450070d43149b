// Speech through the application for tests: generated speech packs installed in
// a models folder under a generated catalog, and an application with every
// managed state, calling commands as the page does.
#pragma once

#include "bridge/areas.h"
#include "call_command.h"
#include "clones/sample.h"
#include "clones/store.h"
#include "fake_shell.h"
#include "library/store.h"
#include "model_manager.h"
#include "models/manifest.h"
#include "music/engine.h"
#include "run.h"
#include "takes.h"
#include "temp_dir.h"
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace larkostra::testing {

// The generated packs and catalog, made once per test process; the catalog
// replaces the built-in one before anything reads it.
class SpeechPacks : public ::testing::Environment {
 public:
  static const std::filesystem::path& root() { return dir().path; }
  static std::filesystem::path models() { return root() / "models"; }

  void SetUp() override {
    std::string script = std::string(LARKOSTRA_SOURCE_DIR) + "/app/tests/support/speech_packs.py";
    std::string cmd = "/usr/bin/python3 '" + script + "' '" + root().string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate speech packs");
    if (auto e = use_catalog_file((root() / "catalog.json").string()); !e)
      throw std::runtime_error(e.error());
  }

 private:
  static TempDir& dir() {
    static TempDir d;
    return d;
  }
};

// An executable script in `folder` standing in for the engine program.
inline std::filesystem::path stand_in(const std::filesystem::path& folder, const std::string& name,
                                      const std::string& body) {
  std::filesystem::create_directories(folder);
  auto path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::filesystem::path real_voice_engine() {
  return std::filesystem::path(LARKOSTRA_BIN_DIR) / "larkostra-voice";
}

struct SpeechApp {
  TempDir data;
  runtime::Runtime rt{3};
  std::shared_ptr<shell::FakeShell> shell = std::make_shared<shell::FakeShell>();
  App app{shell, rt};
  std::shared_ptr<voice::VoiceEngine> engine;
  std::shared_ptr<takes::Takes> takes;
  std::shared_ptr<clones::Clones> clones;
  bridge::CommandTable table = bridge::command_table();

  explicit SpeechApp(std::filesystem::path program = real_voice_engine(),
                     runtime::Duration idle = voice::kVoiceIdleTime,
                     voice::IdleWait idle_wait = runtime::sleep_for) {
    std::filesystem::create_directories(data.path / "takes");
    std::filesystem::create_directories(data.path / "voices");
    app.manage(make_manager(data.path / "settings.json", SpeechPacks::models()));
    app.manage(std::make_shared<library::Library>(library::Library{
        data.path.string(), (data.path / "saved").string(), (data.path / "legacy").string()}));
    takes = std::make_shared<takes::Takes>((data.path / "takes").string());
    app.manage(takes);
    clones = std::make_shared<clones::Clones>(clones::Clones{(data.path / "voices").string()});
    app.manage(clones);
    app.manage(std::make_shared<clones::PendingSample>());
    app.manage(std::make_shared<music::MusicEngine>("/nonexistent/larkostra-music"));
    engine = std::make_shared<voice::VoiceEngine>(std::move(program), idle, std::move(idle_wait));
    app.manage(engine);
  }
  ~SpeechApp() { rt.shutdown(); }

  // Starts a call; the future holds the answer.
  std::future<bridge::Reply> start(const std::string& name, const std::string& args_json) {
    auto done = std::make_shared<std::promise<bridge::Reply>>();
    auto answer = done->get_future();
    bridge::dispatch(table, app, name, body_payload(args_json),
                     [done](bridge::Reply r) { done->set_value(std::move(r)); });
    return answer;
  }
  bridge::Reply call(const std::string& name, const std::string& args_json = "{}") {
    auto answer = start(name, args_json);
    if (answer.wait_for(hang_guard) != std::future_status::ready)
      throw std::runtime_error(name + " did not answer");
    return answer.get();
  }

  // The pid of the warm engine, or -1; waits for the running job to let go.
  pid_t engine_pid() {
    auto slot = run_task(rt, engine->process()->lock());
    return slot->running ? slot->running->child.pid() : -1;
  }
};

// A speak request argument.
inline std::string speak_args(const std::string& model, const std::string& voice,
                              const std::string& text, bool preview = false) {
  nlohmann::json r = {{"text", text},       {"model", model}, {"voice", voice}, {"speed", 1},
                      {"preview", preview}, {"pause", 1},     {"threads", 1},   {"steps", 0}};
  return nlohmann::json{{"request", r}}.dump();
}

}  // namespace larkostra::testing
