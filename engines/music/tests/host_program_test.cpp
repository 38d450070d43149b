// Runs the built larkostra-music with one request line and checks its event
// lines and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <yyjson.h>

#include "test_files.h"
#include "music_models.h"
#include "tiny_lm.h"

extern char** environ;

namespace {

struct Result {
    std::string out;
    int status = -1;  // -1 when a signal ended the process
    int signal = 0;
};

std::string scratch(const std::string& name) {
    return ::testing::TempDir() + "host_program_" + std::to_string(getpid()) + "_" + name;
}

// stderr_path: where the engine's diagnostics go (empty: discarded); env:
// NAME=value entries added to the engine's environment.
Result run_engine(const std::string& input, const std::string& stderr_path = "",
                  const std::vector<std::string>& env = {}) {
    const std::string in_path = scratch("stdin"), out_path = scratch("stdout");
    std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string bin = std::string(LARKOSTRA_BIN_DIR) + "/larkostra-music";
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) == 0) {
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file_bytes(out_path);
    return r;
}

const std::string kRequest = "{\"event\":\"error\",\"code\":\"request\"}\n";
const std::string kNoGpu = "{\"event\":\"device\",\"gpu\":null}\n";
const std::string kModel = "{\"event\":\"error\",\"code\":\"model\"}\n";
const std::string kEngine = "{\"event\":\"error\",\"code\":\"engine\"}\n";

// A models folder holding the four files, empty, so nothing can load them.
struct ModelsFolder {
    std::string dir;
    explicit ModelsFolder(const std::string& name = "models") : dir(scratch(name)) {
        mkdir(dir.c_str(), 0755);
        for (const char* f : {"lm.gguf", "dit.gguf", "Qwen3-Embedding-0.6B-Q8_0.gguf", "vae-BF16.gguf"})
            std::ofstream(dir + "/" + f).flush();
    }
    ~ModelsFolder() {
        for (const char* f : {"lm.gguf", "dit.gguf", "Qwen3-Embedding-0.6B-Q8_0.gguf", "vae-BF16.gguf"})
            std::remove((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
};

std::string compose_line(const std::string& extra) {
    return "{\"op\":\"compose\",\"prompt\":\"warm synth pads\",\"seconds\":10,\"steps\":8,\"output\":\"out.raw\","
           "\"lm\":\"lm.gguf\",\"dit\":\"dit.gguf\"" +
           extra + "}\n";
}

}  // namespace

TEST(HostProgram, DevicesAndMalformedLines) {
    struct Case {
        const char* what;
        std::string input;
        std::string out;
        int status;
    } cases[] = {
        {"devices", "{\"op\":\"devices\"}\n", kNoGpu, 0},
        {"devices without a line feed", "{\"op\":\"devices\"}", kNoGpu, 0},
        {"devices with cpuOnly", "{\"op\":\"devices\",\"cpuOnly\":true}\n", kNoGpu, 0},
        {"only the first line is read", "{\"op\":\"devices\"}\nnot json\n", kNoGpu, 0},
        {"the first op counts", "{\"op\":\"devices\",\"op\":\"compose\"}\n", kNoGpu, 0},
        {"empty input", "", kRequest, 1},
        {"empty line", "\n{\"op\":\"devices\"}\n", kRequest, 1},
        {"not JSON", "devices\n", kRequest, 1},
        {"not an object", "[{\"op\":\"devices\"}]\n", kRequest, 1},
        {"text after the object", "{\"op\":\"devices\"} x\n", kRequest, 1},
        {"a NUL and more after the object", std::string("{\"op\":\"devices\"}\0x\n", 19), kRequest, 1},
        {"a NUL after the object", std::string("{\"op\":\"devices\"}\0\n", 18), kRequest, 1},
        {"a byte-order mark", "\xEF\xBB\xBF{\"op\":\"devices\"}\n", kRequest, 1},
        {"trailing comma", "{\"op\":\"devices\",}\n", kRequest, 1},
        {"no op", "{}\n", kRequest, 1},
        {"op not text", "{\"op\":1}\n", kRequest, 1},
        {"unknown op", "{\"op\":\"Devices\"}\n", kRequest, 1},
        {"a wrong first op hides a later one", "{\"op\":null,\"op\":\"devices\"}\n", kRequest, 1},
    };
    for (const Case& c : cases) {
        Result r = run_engine(c.input);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

TEST(HostProgram, ComposeChecksComeBeforeTheDeviceLine) {
    ModelsFolder models;
    const std::string m = ",\"models\":\"" + models.dir + "\"";
    const char* cases[] = {
        "{\"op\":\"compose\"}",
        "{\"op\":\"compose\",\"prompt\":\"\",\"seconds\":10,\"steps\":8,\"output\":\"o\",\"lm\":\"lm.gguf\",\"dit\":"
        "\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":0,\"steps\":8,\"output\":\"o\",\"lm\":\"lm.gguf\",\"dit\":"
        "\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":12.5,\"steps\":8,\"output\":\"o\",\"lm\":\"lm.gguf\",\"dit\":"
        "\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":10,\"output\":\"o\",\"lm\":\"lm.gguf\",\"dit\":\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":-5,\"steps\":8,\"output\":\"o\",\"lm\":\"lm.gguf\",\"dit\":"
        "\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":10,\"steps\":8,\"lm\":\"lm.gguf\",\"dit\":\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":10,\"steps\":8,\"output\":\"o\",\"dit\":\"dit.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":\"p\",\"seconds\":10,\"steps\":8,\"output\":\"o\",\"lm\":\"lm.gguf\"}",
        "{\"op\":\"compose\",\"prompt\":7,\"seconds\":10,\"steps\":8,\"output\":\"o\",\"lm\":\"lm.gguf\",\"dit\":\"dit."
        "gguf\"}",
    };
    for (const char* line : cases) {
        std::string input = std::string(line, std::strlen(line) - 1) + m + "}\n";
        Result r = run_engine(input);
        EXPECT_EQ(r.out, kRequest) << input;
        EXPECT_EQ(r.status, 1) << input;
    }
    // A song needs lyrics; an instrumental ignores them.
    Result song = run_engine(compose_line(",\"song\":true,\"language\":\"en\"" + m));
    EXPECT_EQ(song.out, kRequest);
    Result song_as_number = run_engine(compose_line(",\"song\":1" + m));
    EXPECT_EQ(song_as_number.out, kNoGpu + kEngine) << "song must be the literal true";
}

TEST(HostProgram, ModelFolderAndFiles) {
    ModelsFolder models;
    struct Case {
        const char* what;
        std::string extra;
        std::string out;
    } cases[] = {
        {"no models value", "", kNoGpu + kModel},
        {"empty models value", ",\"models\":\"\"", kNoGpu + kModel},
        {"missing folder", ",\"models\":\"" + models.dir + "/absent\"", kNoGpu + kModel},
        {"models names a file", ",\"models\":\"" + models.dir + "/lm.gguf\"", kNoGpu + kModel},
        {"missing language model", ",\"lm\":\"other.gguf\",\"models\":\"" + models.dir + "\"", kNoGpu + kModel},
        {"missing DiT", ",\"dit\":\"other.gguf\",\"models\":\"" + models.dir + "\"", kNoGpu + kModel},
        // Every file is there but none loads: the language-model stage fails.
        {"all present", ",\"models\":\"" + models.dir + "\"", kNoGpu + kEngine},
        {"all present, song", ",\"song\":true,\"lyrics\":\"[verse] la\",\"models\":\"" + models.dir + "\"",
         kNoGpu + kEngine},
    };
    for (const Case& c : cases) {
        // Keys later in the line than a first occurrence are ignored, so the
        // overrides go first.
        std::string line = compose_line("");
        line.insert(line.find('{') + 1, c.extra.empty() ? "" : c.extra.substr(1) + ",");
        Result r = run_engine(line);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
    }
    for (const char* fixed : {"Qwen3-Embedding-0.6B-Q8_0.gguf", "vae-BF16.gguf"}) {
        std::string path = models.dir + "/" + fixed;
        std::remove(path.c_str());
        Result r = run_engine(compose_line(",\"models\":\"" + models.dir + "\""));
        EXPECT_EQ(r.out, kNoGpu + kModel) << fixed;
        std::ofstream(path).flush();
    }
    struct stat st;
    EXPECT_NE(stat((models.dir + "/out.raw").c_str(), &st), 0) << "no output without music";
}

TEST(HostProgram, ComposePlansThePieceWithTheLanguageModel) {
    ModelsFolder models;
    // A real (tiny) language model; the synthesis files stay empty.
    fixture::write_tiny_lm(fixture::tiny_lm_steered(5, 1.0f), {}, models.dir, "lm.gguf");
    const std::string err = scratch("stderr");
    Result r = run_engine(
        "{\"op\":\"compose\",\"prompt\":\"warm synth pads\",\"seconds\":1,\"steps\":8,\"seed\":7,"
        "\"output\":\"out.raw\",\"lm\":\"lm.gguf\",\"dit\":\"dit.gguf\",\"models\":\"" +
            models.dir + "\"}\n",
        err);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.out.rfind(kNoGpu, 0), 0u) << r.out;
    const std::string tail = r.out.substr(kNoGpu.size());
    ASSERT_GE(tail.size(), kEngine.size());
    EXPECT_EQ(tail.substr(tail.size() - kEngine.size()), kEngine) << "synthesis is the stage that fails";
    std::istringstream lines(tail.substr(0, tail.size() - kEngine.size()));
    std::string line;
    int progress = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("{\"event\":\"progress\",\"value\":", 0), 0u) << line;
        EXPECT_LE(std::stod(line.substr(line.find(':', 10) + 1)), 0.25) << "only the language model's span";
        progress++;
    }
    EXPECT_GT(progress, 1);

    const std::string log = read_file_bytes(err);
    std::remove(err.c_str());
    EXPECT_NE(log.find("[LM-Generate] mode=fill lyrics=keep metas=fill gaps"), std::string::npos) << log;
    const size_t codes = log.find("[LM-Phase2 Batch0] seed=7, ");
    ASSERT_NE(codes, std::string::npos) << log;
    EXPECT_GT(std::stoi(log.substr(codes + 27)), 0) << "the run produced codes";
    EXPECT_NE(log.find("[Synth-Load] FATAL: DiT metadata unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("[LM-Forward] FATAL"), std::string::npos);
    EXPECT_EQ(log.find("[LM-Batch] FATAL"), std::string::npos);
}

TEST(HostProgram, ComposeMakesTheRawFileAndEndsWithDone) {
    ModelsFolder models, top_codes("models_top_codes");
    ASSERT_TRUE(fixture::write_music_models(models.dir));
    // A language model that samples only codes 65,279 .. 65,534: the vocabulary's
    // codes above the FSQ codebook's 64,000 decode like any other.
    fixture::MusicModelsSpec top;
    top.lm_first_code = 65279;
    ASSERT_TRUE(fixture::write_music_models(top_codes.dir, top));
    struct Case {
        const char* what;
        const ModelsFolder& models;
        std::string fields;
        bool three_spans;  // long enough for a tiled decode, which reports progress
    } cases[] = {
        {"instrumental", models, "\"seconds\":12", true},
        {"song", models, "\"seconds\":4,\"song\":true,\"lyrics\":\"[verse] la la la\",\"language\":\"en\"", false},
        {"instrumental of codes above 64,000", top_codes, "\"seconds\":4", false},
    };
    for (const Case& c : cases) {
        const std::string err = scratch("stderr_compose");
        Result r = run_engine("{\"op\":\"compose\",\"prompt\":\"warm synth pads\"," + c.fields +
                                  ",\"steps\":3,\"seed\":7,\"output\":\"out.raw\",\"lm\":\"lm.gguf\","
                                  "\"dit\":\"dit.gguf\",\"models\":\"" +
                                  c.models.dir + "\"}\n",
                              err);
        const std::string log = read_file_bytes(err);
        std::remove(err.c_str());
        EXPECT_EQ(r.status, 0) << c.what << "\n" << log;
        ASSERT_EQ(r.out.rfind(kNoGpu, 0), 0u) << r.out;
        const std::string kDone = "{\"event\":\"done\",\"rate\":48000}\n";
        ASSERT_GE(r.out.size(), kNoGpu.size() + kDone.size());
        EXPECT_EQ(r.out.substr(r.out.size() - kDone.size()), kDone) << r.out;

        // Progress only rises, through the language model's, the sampling's and the decoding's spans.
        std::istringstream lines(r.out.substr(kNoGpu.size(), r.out.size() - kNoGpu.size() - kDone.size()));
        std::string line;
        double last = -1;
        int spans[3] = {0, 0, 0};
        while (std::getline(lines, line)) {
            ASSERT_EQ(line.rfind("{\"event\":\"progress\",\"value\":", 0), 0u) << line;
            const double v = std::stod(line.substr(line.find(':', 10) + 1));
            EXPECT_GE(v, last) << line;
            last = v;
            spans[v < 0.25 ? 0 : v < 0.6 ? 1 : 2]++;
        }
        EXPECT_GT(spans[0], 0) << c.what << "\n" << r.out;
        EXPECT_GT(spans[1], 0) << c.what << "\n" << r.out;
        if (c.three_spans) {
            EXPECT_GT(spans[2], 0) << c.what << "\n" << r.out;
        }

        // Exactly the planned length: T latent frames of 1,920 stereo float samples.
        const size_t at = log.find("[Resolve-T] T=");
        ASSERT_NE(at, std::string::npos) << log;
        const long T = std::stol(log.substr(at + 14));
        EXPECT_GT(T, 0);
        struct stat st;
        ASSERT_EQ(stat((c.models.dir + "/out.raw").c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_size, T * 1920 * 2 * 4) << c.what;
        std::remove((c.models.dir + "/out.raw").c_str());
    }
}

TEST(HostProgram, StandardOutputHoldsEventLinesOnlyWhateverEndsTheProcess) {
    // A hook preloaded into the program ends it from inside a graph
    // computation of the language model: a failing ggml check on the
    // computing thread or on another one (as in ggml's workers) ends it as the
    // stages' fatal conditions do, status 1 with ggml's message on standard
    // error; an exception that nothing catches still ends it by a signal, and
    // the backtrace ggml then has a debugger write goes to standard error too.
    ModelsFolder models;
    fixture::write_tiny_lm(fixture::tiny_lm_steered(5, 1.0f), {}, models.dir, "lm.gguf");
    struct Case {
        const char* how;
        int status;
        int signal;
        const char* message;
    } cases[] = {
        {"abort", 1, 0, ": GGML_ASSERT(!end) failed\n"},
        {"thread", 1, 0, ": GGML_ASSERT(!end && \"on another thread\") failed\n"},
        {"throw", -1, SIGABRT, "what():  the test hook's exception"},
    };
    const bool debugger = std::system("command -v gdb >/dev/null 2>&1") == 0;
    for (const Case& c : cases) {
        const std::string err = scratch("stderr_end");
        Result r = run_engine(
            compose_line(",\"models\":\"" + models.dir + "\""), err,
            {std::string("LD_PRELOAD=") + MUSIC_GGML_END_HOOK, std::string("LARKOSTRA_TEST_GGML_END=") + c.how});
        const std::string log = read_file_bytes(err);
        std::remove(err.c_str());
        EXPECT_EQ(r.status, c.status) << c.how << "\n" << log;
        EXPECT_EQ(r.signal, c.signal) << c.how;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.how << "\n" << log;
        if (debugger && c.signal) {
            EXPECT_NE(log.find("ggml_print_backtrace"), std::string::npos) << "the debugger's backtrace\n" << log;
        }
        // The device line, the progress of the runs so far, and no final line.
        ASSERT_EQ(r.out.rfind(kNoGpu, 0), 0u) << c.how << "\n" << r.out;
        std::istringstream lines(r.out.substr(kNoGpu.size()));
        std::string line;
        int progress = 0;
        while (std::getline(lines, line)) {
            yyjson_doc* doc = yyjson_read(line.data(), line.size(), 0);
            EXPECT_TRUE(doc && yyjson_is_obj(yyjson_doc_get_root(doc))) << c.how << ": " << line;
            yyjson_doc_free(doc);
            EXPECT_EQ(line.rfind("{\"event\":\"progress\",\"value\":", 0), 0u) << c.how << ": " << line;
            progress++;
        }
        EXPECT_GT(progress, 0) << c.how;
        EXPECT_EQ(r.out.back(), '\n') << c.how;
    }
}
