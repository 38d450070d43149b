// The built larkostra-voice program, started in a generated pack's folder
// the way the application starts it: request lines in, event lines out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "engine_process.h"
#include "usable_cpus.h"
#include "voice_fixture.h"

using namespace voice_test;

namespace {

std::string supertonic_request(const fs::path& out, const Changes& changes = {}, const std::string& model = "voice-a") {
    return request_line("supertonic", model, out, changes);
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(make_pack("supertonic", pack.path)); }
    TempDir pack{"pack"};
    TempDir out{"out"};
};

uint32_t u32_at(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

}  // namespace

TEST_F(ProgramTest, RequestGivesProgressWavAndDone) {
    EngineProcess engine(pack.path);
    std::vector<std::string> progress;
    fs::path wav_path = out.path / "take.wav";
    std::string done = engine.request(supertonic_request(wav_path), &progress);
    EXPECT_EQ(progress, std::vector<std::string>{"{\"event\":\"progress\",\"value\":1}"});
    // "<en>Hello from the engine.</en>": 31 symbols, 0.31 s at 24 kHz.
    ASSERT_EQ(done.rfind("{\"event\":\"done\",\"durationMs\":310,\"peaks\":[0.5,", 0), 0u) << done;
    size_t commas = std::count(done.begin(), done.end(), ',');
    EXPECT_LE(commas - 2 + 1, 160u);

    std::string wav = read_file(wav_path);
    ASSERT_EQ(wav.size(), 44u + 2u * 7440u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36u + 2u * 7440u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    EXPECT_EQ(u32_at(wav, 28), 48000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 2u * 7440u);
    EXPECT_EQ(u16_at(wav, 44), 16383u);

    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, SameKeyReusesTheEngineAnotherKeyRebuildsIt) {
    EngineProcess engine(pack.path);
    fs::path wav = out.path / "a.wav";
    ASSERT_EQ(engine.request(supertonic_request(wav)).rfind("{\"event\":\"done\"", 0), 0u);

    // With a model file gone only the cached engine can still speak.
    fs::rename(pack.path / "vocoder.int8.onnx", pack.path / "vocoder.keep");
    EXPECT_EQ(engine.request(supertonic_request(wav, {{"speaker", "1"}, {"language", "\"fr\""}, {"steps", "4"}}))
                  .rfind("{\"event\":\"done\"", 0),
              0u);
    EXPECT_EQ(engine.request(supertonic_request(wav, {}, "voice-b")), kError + "model\"}");
    fs::rename(pack.path / "vocoder.keep", pack.path / "vocoder.int8.onnx");
    EXPECT_EQ(engine.request(supertonic_request(wav, {}, "voice-b")).rfind("{\"event\":\"done\"", 0), 0u);
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, FailureTableRowsAndTheCache) {
    EngineProcess engine(pack.path);
    fs::path wav = out.path / "a.wav";
    const std::string done = "{\"event\":\"done\"";
    ASSERT_EQ(engine.request(supertonic_request(wav)).rfind(done, 0), 0u);
    // From here on a rebuilt engine would fail: a done answer proves the
    // cached engine survived the failure before it.
    fs::rename(pack.path / "vocoder.int8.onnx", pack.path / "vocoder.keep");
    auto still_cached = [&] { EXPECT_EQ(engine.request(supertonic_request(wav)).rfind(done, 0), 0u); };

    EXPECT_EQ(engine.request(supertonic_request(wav, {{"text", "\" -- ... \""}})), kError + "noSpeech\"}");
    still_cached();
    EXPECT_EQ(engine.request(supertonic_request(wav, {{"family", "\"pocket\""}})), kError + "request\"}");
    still_cached();
    EXPECT_EQ(engine.request(supertonic_request(wav, {{"family", "\"pocket\""}, {"reference", "\"missing.wav\""}})),
              kError + "reference\"}");
    still_cached();
    EXPECT_EQ(engine.request(supertonic_request(wav, {{"speaker", "2"}})), kError + "request\"}");
    still_cached();
    EXPECT_EQ(engine.request(supertonic_request(wav, {{"speaker", "-1"}})), kError + "request\"}");
    still_cached();
    EXPECT_EQ(engine.request(supertonic_request(out.path / "no-folder" / "a.wav")), kError + "output\"}");
    still_cached();
    // Another key empties the cache even though its engine cannot be built.
    EXPECT_EQ(engine.request(supertonic_request(wav, {}, "voice-b")), kError + "model\"}");
    EXPECT_EQ(engine.request(supertonic_request(wav)), kError + "model\"}");
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, SilentModelIsNoSpeechAndKeepsTheEngine) {
    TempDir silent("silent");
    ASSERT_TRUE(make_pack("supertonic", silent.path, "--amplitude 0"));
    EngineProcess engine(silent.path);
    fs::path wav = out.path / "s.wav";
    EXPECT_EQ(engine.request(supertonic_request(wav)), kError + "noSpeech\"}");
    fs::remove(silent.path / "vocoder.int8.onnx");
    EXPECT_EQ(engine.request(supertonic_request(wav)), kError + "noSpeech\"}");
    EXPECT_FALSE(fs::exists(wav));
}

TEST_F(ProgramTest, LineHandling) {
    EngineProcess engine(pack.path);
    fs::path wav = out.path / "a.wav";
    const std::string request_error = kError + "request\"}";
    EXPECT_EQ(engine.request(""), request_error);
    EXPECT_EQ(engine.request("    "), request_error);
    EXPECT_EQ(engine.request(supertonic_request(wav) + " x"), request_error);
    // A NUL does not end the line: what follows it is text after the value.
    EXPECT_EQ(engine.request(supertonic_request(wav) + std::string("\0garbage", 8)), request_error);
    EXPECT_EQ(engine.request(supertonic_request(wav) + "\r").rfind("{\"event\":\"done\"", 0), 0u);
    // Several lines in one write are answered in order.
    engine.send("\n" + supertonic_request(wav) + "\n[]\n");
    EXPECT_EQ(engine.final_event(), request_error);
    EXPECT_EQ(engine.final_event().rfind("{\"event\":\"done\"", 0), 0u);
    EXPECT_EQ(engine.final_event(), request_error);
    // A last line without a line feed is served before the end.
    engine.send("{}");
    engine.close_input();
    EXPECT_EQ(engine.final_event(), request_error);
    EXPECT_EQ(engine.line(), "");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, LineThatIsNotUtf8EndsTheEngineUnanswered) {
    EngineProcess engine(pack.path);
    engine.send("{}\n{\"text\":\"\xff\"}\n{}\n");
    EXPECT_EQ(engine.final_event(), kError + "request\"}");
    EXPECT_EQ(engine.line(), "");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, ClosedOutputDoesNotStopTheEngine) {
    EngineProcess engine(pack.path);
    engine.close_output();
    fs::path wav = out.path / "after.wav";
    engine.send("{}\n" + supertonic_request(wav) + "\n");
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_TRUE(fs::exists(wav)) << "the request after the failed writes was still served";
}

TEST_F(ProgramTest, CorruptModelFileIsAnsweredNotFatal) {
    write_file(pack.path / "text_encoder.int8.onnx", std::string(300, '\x07'));
    EngineProcess engine(pack.path);
    fs::path wav = out.path / "c.wav";
    EXPECT_EQ(engine.request(supertonic_request(wav)), kError + "model\"}");
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(engine.request("{}"), kError + "request\"}");
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, WhatTheLibraryWritesToStandardOutputGoesToStandardError) {
    // onnxruntime writes a warning to standard output when a model holds an
    // operator ONNX once called experimental; this one then cannot be run.
    TempDir odd("experimental");
    ASSERT_TRUE(make_pack("supertonic", odd.path, "--experimental-op"));
    const fs::path errors = out.path / "errors.txt";
    EngineProcess engine(odd.path, errors);
    EXPECT_EQ(engine.request(supertonic_request(out.path / "e.wav")), kError + "model\"}");
    EXPECT_EQ(engine.request("{}"), kError + "request\"}");
    engine.close_input();
    EXPECT_EQ(engine.line(), "") << "nothing but the answers";
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_NE(read_file(errors).find("Warning: Model contains experimental ops: ImageScaler\n"), std::string::npos);
}

TEST_F(ProgramTest, LinkPlantedAtTheTakeNameIsReplacedNotWrittenThrough) {
    const fs::path victim = out.path / "victim.txt";
    write_file(victim, "precious");
    const fs::path take = out.path / "4242-1.wav";
    fs::create_symlink(victim, take);
    EngineProcess engine(pack.path);
    std::string done = engine.request(supertonic_request(take));
    ASSERT_EQ(done.rfind("{\"event\":\"done\"", 0), 0u) << done;
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(take)));
    EXPECT_EQ(read_file(take).size(), 44u + 2u * 7440u);
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, ThreadCountsBeyondTheUsableCpusAreAnsweredWithThoseCpus) {
    // The library would start that many threads per model; it gets the
    // CPUs the process may use, so every count from there up is one key.
    EngineProcess engine(pack.path);
    const fs::path wav = out.path / "t.wav";
    const std::string done = "{\"event\":\"done\"";
    const std::string usable = std::to_string(usable_cpus());
    ASSERT_EQ(engine.request(supertonic_request(wav, {{"threads", usable}})).rfind(done, 0), 0u);
    // Only the engine built for those CPUs can speak without this file.
    fs::rename(pack.path / "vocoder.int8.onnx", pack.path / "vocoder.keep");
    for (const char* threads : {"100000", "2147483648", "18446744073709551615"}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(engine.request(supertonic_request(wav, {{"threads", threads}})).rfind(done, 0), 0u);
    }
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

namespace {

// The address space a process has mapped, in bytes.
uint64_t mapped_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    uint64_t kb = 0;
    while (status >> key) {
        if (key == "VmSize:" && status >> kb) return kb * 1024;
    }
    return 0;
}

// Sets the soft limit of a process's address space (RLIM_INFINITY: none).
void limit_address_space(pid_t pid, rlim_t bytes) {
    rlimit now{};
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &now), 0);
    now.rlim_cur = bytes == RLIM_INFINITY ? now.rlim_max : bytes;
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &now, nullptr), 0);
}

}  // namespace

TEST_F(ProgramTest, MemoryRunningOutWhileLoadingIsAModelFailure) {
    EngineProcess engine(pack.path);
    const fs::path wav = out.path / "m.wav";
    ASSERT_EQ(engine.request("{}"), kError + "request\"}");
    // Room for the loop, not for an engine: the child it starts inherits the limit.
    limit_address_space(engine.pid(), mapped_bytes(engine.pid()) + (2u << 20));
    EXPECT_EQ(engine.request(supertonic_request(wav)), kError + "model\"}");
    EXPECT_FALSE(fs::exists(wav));
    limit_address_space(engine.pid(), RLIM_INFINITY);
    if (engine.worker() > 0) limit_address_space(engine.worker(), RLIM_INFINITY);
    const std::string second = engine.request(supertonic_request(wav));
    EXPECT_EQ(second.rfind("{\"event\":\"done\"", 0), 0u) << second;
    engine.close_input();
    EXPECT_EQ(engine.line(), "");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, MemoryRunningOutWhileGeneratingIsNoSpeech) {
    EngineProcess engine(pack.path);
    const fs::path wav = out.path / "g.wav";
    const std::string done = "{\"event\":\"done\"";
    ASSERT_EQ(engine.request(supertonic_request(wav)).rfind(done, 0), 0u);
    const pid_t worker = engine.worker();
    ASSERT_GT(worker, 0);
    // The engine is loaded; 100 s of audio do not fit in what is left.
    limit_address_space(worker, mapped_bytes(worker) + (2u << 20));
    std::string text;
    while (text.size() < 9000) text += "Hello there. ";
    std::vector<std::string> progress;
    EXPECT_EQ(engine.request(supertonic_request(out.path / "long.wav", {{"text", "\"" + text + "\""}}), &progress),
              kError + "noSpeech\"}");
    if (engine.worker() > 0) limit_address_space(engine.worker(), RLIM_INFINITY);
    EXPECT_EQ(engine.request(supertonic_request(wav)).rfind(done, 0), 0u);
    engine.close_input();
    EXPECT_EQ(engine.line(), "");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, ChildKilledBetweenRequestsIsReplacedUnnoticed) {
    // The system ends the biggest process when memory runs out: the one
    // holding the engine.
    EngineProcess engine(pack.path);
    const fs::path wav = out.path / "k.wav";
    const std::string done = "{\"event\":\"done\"";
    ASSERT_EQ(engine.request(supertonic_request(wav)).rfind(done, 0), 0u);
    const pid_t first = engine.worker();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_EQ(engine.request(supertonic_request(wav)).rfind(done, 0), 0u);
    EXPECT_NE(engine.worker(), first);
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(ProgramTest, KilledEngineTakesItsChildWithIt) {
    EngineProcess engine(pack.path);
    ASSERT_EQ(engine.request(supertonic_request(out.path / "a.wav")).rfind("{\"event\":\"done\"", 0), 0u);
    const pid_t worker = engine.worker();
    ASSERT_GT(worker, 0);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(kill(engine.pid(), SIGKILL), 0);
    EXPECT_EQ(engine.wait_exit(), -SIGKILL);
    // Readable once the child has ended.
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 60000), 1);
    close(pidfd);
    EXPECT_EQ(engine.line(), "") << "no process holds the event channel open";
}
