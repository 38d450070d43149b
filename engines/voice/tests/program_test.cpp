// The built larkostra-voice program, started in a generated pack's folder
// the way the application starts it: request lines in, event lines out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "voice_fixture.h"

using namespace voice_test;

namespace {

class EngineProcess {
public:
    // The engine's standard error goes to `errors` (discarded, as the application does, by default).
    explicit EngineProcess(const fs::path& folder, const fs::path& errors = "/dev/null") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::abort();
        std::string program = std::string(LARKOSTRA_BIN_DIR) + "/larkostra-voice";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            if (chdir(folder.c_str()) != 0) _exit(126);
            execl(program.c_str(), "larkostra-voice", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~EngineProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // The next event line without its "\n"; empty at end of output.
    std::string line() {
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0) return "<timeout>";
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Progress lines are collected; the final event line is returned.
    std::string final_event(std::vector<std::string>* progress = nullptr) {
        while (true) {
            std::string l = line();
            if (l.rfind("{\"event\":\"progress\"", 0) == 0) {
                if (progress) progress->push_back(l);
                continue;
            }
            return l;
        }
    }

    std::string request(const std::string& json, std::vector<std::string>* progress = nullptr) {
        send(json + "\n");
        return final_event(progress);
    }

    void close_input() {
        close(to_);
        to_ = -1;
    }
    void close_output() {
        close(from_);
        from_ = -1;
    }

    // The exit status, or -signal.
    int wait_exit() {
        int status = 0;
        if (pid_ <= 0) return exit_;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exit_;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, exit_ = 0;
    std::string buffer_;
};

// A supertonic request line; `changes` replaces values by key, as in
// {{"speaker", "2"}} (values are JSON text).
std::string supertonic_request(const fs::path& out,
                               const std::vector<std::pair<std::string, std::string>>& changes = {},
                               const std::string& model = "voice-a") {
    std::vector<std::pair<std::string, std::string>> fields = {{"family", "\"supertonic\""},
                                                               {"model", "\"" + model + "\""},
                                                               {"text", "\"Hello from the engine.\""},
                                                               {"language", "\"en\""},
                                                               {"speaker", "0"},
                                                               {"speed", "1.0"},
                                                               {"pause", "1.0"},
                                                               {"threads", "1"},
                                                               {"steps", "0"},
                                                               {"reference", "null"},
                                                               {"output", "\"" + out.string() + "\""}};
    for (const auto& [key, value] : changes) {
        for (auto& f : fields) {
            if (f.first == key) f.second = value;
        }
    }
    std::string line = "{";
    for (const auto& [key, value] : fields) {
        if (line.size() > 1) line += ",";
        line += "\"" + key + "\":" + value;
    }
    return line + "}";
}

const std::string kError = "{\"event\":\"error\",\"code\":\"";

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

TEST_F(ProgramTest, PackThatMakesTheLibraryExitLeavesNoFile) {
    // The library ends the process itself on some malformed files (here a
    // voice file of the wrong size); nothing is written and no final event
    // comes, which the application reads as an engine failure.
    std::string voice = read_file(pack.path / "voice.bin");
    write_file(pack.path / "voice.bin", voice.substr(0, voice.size() - 4));
    EngineProcess engine(pack.path);
    fs::path wav = out.path / "x.wav";
    engine.send(supertonic_request(wav) + "\n");
    EXPECT_EQ(engine.final_event(), "");
    EXPECT_NE(engine.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(wav));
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
