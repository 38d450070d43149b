// The engine against the real sherpa-onnx library and generated model packs.
#include <gtest/gtest.h>

#include "engine.h"
#include "voice_fixture.h"

using namespace voice_test;

namespace {

Request base_request(Family family) {
  Request r;
  r.text = "Hello there.";
  r.family = family;
  r.model = "model.onnx";
  r.language = "en";
  r.threads = 1;
  return r;
}

std::string printed_config(const Request &r) {
  ModelConfig config;
  build_model_config(r, 3, config);
  config.config.model.debug = 1;
  StderrCapture capture;
  const SherpaOnnxOfflineTts *tts = SherpaOnnxCreateOfflineTts(&config.config);
  std::string text = capture.finish();
  if (tts) SherpaOnnxDestroyOfflineTts(tts);
  return text;
}

}  // namespace

TEST(LibraryLayout, PrintsBackEveryFieldWhereTheEngineSetIt) {
  TempDir empty("layout");
  in_folder(empty.path, [] {
    Request kokoro = base_request(Family::kokoro);
    kokoro.model = "kokoro.onnx";
    kokoro.language = "fr";
    std::string k = printed_config(kokoro);
    std::cout << k;
    return 0;
  });
}
