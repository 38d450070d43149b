// Runs the built larkostra-music with one request line and checks its event
// lines and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "music_models.h"
#include "test_files.h"
#include "tiny_lm.h"
#include "yyjson.h"

extern char** environ;

namespace {

struct Result {
    std::string out;
    int status = -1;  // -1: ended by a signal
    int signal = 0;   // the signal that ended it, 0 for none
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

namespace {

// One change to one file of a working models folder.
struct FileChange {
    enum Kind { drop, retype, reshape, key_u32, key_str } kind = drop;
    const char* file = nullptr;
    std::string name;  // the tensor or key
    ggml_type type = GGML_TYPE_COUNT;
    std::vector<int64_t> ne;  // reshape
    uint32_t value = 0;       // key_u32
    std::string text;         // key_str
};

FileChange change(FileChange::Kind kind, const char* file, std::string name) {
    FileChange c;
    c.kind = kind;
    c.file = file;
    c.name = std::move(name);
    return c;
}
FileChange drop(const char* file, std::string tensor) {
    return change(FileChange::drop, file, std::move(tensor));
}
FileChange retype(const char* file, std::string tensor, ggml_type type) {
    FileChange c = change(FileChange::retype, file, std::move(tensor));
    c.type = type;
    return c;
}
FileChange reshape(const char* file, std::string tensor, std::vector<int64_t> ne) {
    FileChange c = change(FileChange::reshape, file, std::move(tensor));
    c.ne = std::move(ne);
    return c;
}
FileChange key_u32(const char* file, std::string key, uint32_t value) {
    FileChange c = change(FileChange::key_u32, file, std::move(key));
    c.value = value;
    return c;
}
FileChange key_str(const char* file, std::string key, std::string text) {
    FileChange c = change(FileChange::key_str, file, std::move(key));
    c.text = std::move(text);
    return c;
}

// The file's writer with the change made (the tensor's values are not
// looked at: zeros, or small integers for an integer type).
void apply(fixture::GGUFWriter* w, const FileChange& c) {
    ggml_type type;
    std::vector<int64_t> ne;
    if (c.kind == FileChange::key_u32) return w->set_u32(c.name, c.value);
    if (c.kind == FileChange::key_str) return w->set_str(c.name, c.text);
    ASSERT_TRUE(w->tensor_info(c.name, &type, &ne)) << c.name;
    ASSERT_TRUE(w->remove_tensor(c.name));
    if (c.kind == FileChange::drop) return;
    if (c.kind == FileChange::retype) type = c.type;
    if (c.kind == FileChange::reshape) ne = c.ne;
    ne.resize(GGML_MAX_DIMS, 1);
    std::vector<uint8_t> bytes(ggml_row_size(type, ne[0]) * size_t(ne[1] * ne[2] * ne[3]));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 3);
    w->add_tensor_bytes(c.name, type, ne, std::move(bytes));
}

// Lines of standard output that are not one JSON object each.
std::vector<std::string> non_json_lines(const std::string& out) {
    std::vector<std::string> bad;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        yyjson_doc* doc = yyjson_read(line.data(), line.size(), 0);
        if (!doc || !yyjson_is_obj(yyjson_doc_get_root(doc))) bad.push_back(line);
        yyjson_doc_free(doc);
    }
    if (!out.empty() && out.back() != '\n') bad.push_back("(no line feed at the end)");
    return bad;
}

}  // namespace

// Model files changed in one place each, from the generated models: a tensor
// of each network dropped, given other extents, or stored in a type the
// network cannot compute with (integers and doubles as matrix-product
// operands, norms, modulation tables, embedding tables), and header integers
// that do not fit their fields. Each runs a compose through the program and is
// refused at load with its line, status 1, no signal, and nothing but JSON
// lines on standard output: the error line "engine" where the loader gives
// up, none where it ends the process.
TEST(HostProgram, ChangedModelFilesAreRefusedAtLoad) {
    using fixture::kDitFile;
    using fixture::kLmFile;
    using fixture::kTextEncoderFile;
    using fixture::kVaeFile;
    fixture::MusicModelsSpec spec;
    spec.lm_end_bias = 1.0f;  // a few codes: the rows reach the later networks soon
    ModelsFolder base("models_base");
    ASSERT_TRUE(fixture::write_music_models(base.dir, spec));
    const std::string lm_json =
        fixture::tiny_lm_config(fixture::tiny_lm_steered(spec.lm_seed, spec.lm_end_bias, spec.lm_first_code));
    // The language model's configuration text with one value replaced.
    auto lm_config = [&](const std::string& key, const std::string& value) {
        std::string j = lm_json;
        const size_t at = j.find("\"" + key + "\": ") + key.size() + 4;
        j.replace(at, j.find_first_of(",}", at) - at, value);
        return key_str(kLmFile, "acestep.config_json", j);
    };
    const std::string dit_lines = "[Load] FATAL: DiT: tensor '";
    auto refused = [](const std::string& tag, const std::string& tensor, const char* file, const char* type,
                      const char* use) {
        return tag + "tensor '" + tensor + "' in " + file + " is " + type + ", which does not serve as " + use;
    };
    const char* product = "a matrix-product operand";
    const char* rows = "a table read by rows";
    const char* cast = "values cast to F32";
    const char* widened = "values converted to F32";
    auto as_is = [](int type, const std::string& tensor) {
        return "[GGUF] WARNING: gf_load_tensor_f32 unsupported type " + std::to_string(type) + " for '" + tensor +
               "', loading as-is\n";
    };
    const std::string bad_dit = "[Load] FATAL: invalid DiT config in dit.gguf\n[Store] FATAL: DiT config cannot open";
    struct Row {
        const char* what;
        FileChange change;
        std::string line;  // what the engine writes on standard error
        bool error_line;   // the compose ends with the "engine" error line (else the loader ends the process)
    };
    const Row rows_[] = {
        // A tensor dropped: the loaders that stop the process on a missing tensor, and those that give up.
        {"LM: a projection dropped", drop(kLmFile, "model.layers.0.mlp.down_proj.weight"),
         "[GGUF] FATAL: tensor 'model.layers.0.mlp.down_proj.weight' not found", false},
        {"text encoder: a projection dropped", drop(kTextEncoderFile, "layers.0.self_attn.o_proj.weight"),
         "[Load] FATAL: TextEncoder: tensor 'layers.0.self_attn.o_proj.weight' not found", true},
        {"condition encoder: a bias dropped", drop(kDitFile, "encoder.lyric_encoder.embed_tokens.bias"),
         "[Load] FATAL: CondEncoder: tensor 'encoder.lyric_encoder.embed_tokens.bias' not found", true},
        {"detokenizer: its output projection dropped", drop(kDitFile, "detokenizer.proj_out.weight"),
         "[Load] FATAL: Detokenizer: tensor 'detokenizer.proj_out.weight' not found", true},
        {"DiT: a norm dropped", drop(kDitFile, "decoder.layers.1.mlp_norm.weight"),
         "[GGUF] FATAL: tensor 'decoder.layers.1.mlp_norm.weight' not found", false},
        {"VAE: a gain dropped", drop(kVaeFile, "decoder.block.2.res_unit1.conv1.weight_g"),
         "[VAE] FATAL: tensor 'decoder.block.2.res_unit1.conv1.weight_g' not found\n[VAE] FATAL: cannot load "
         "vae-BF16.gguf",
         false},
        // Other extents.
        {"LM: a head norm of another width", reshape(kLmFile, "model.layers.1.self_attn.k_norm.weight", {4}),
         "[LM-Load] FATAL: tensor 'model.layers.1.self_attn.k_norm.weight' is [4, 1, 1, 1], expected [8]", true},
        {"text encoder: another MLP width in one layer",
         reshape(kTextEncoderFile, "layers.1.mlp.gate_proj.weight", {32, 40}),
         "[Load] FATAL: TextEncoder: tensor 'layers.1.mlp.gate_proj.weight' is [32, 40, 1, 1], expected [32, 48]",
         true},
        {"condition encoder: a narrower text projector", reshape(kDitFile, "encoder.text_projector.weight", {16, 2048}),
         "[Load] FATAL: CondEncoder: tensor 'encoder.text_projector.weight' is [16, 2048, 1, 1], expected [32, 2048]",
         true},
        {"detokenizer: four special tokens", reshape(kDitFile, "detokenizer.special_tokens", {2048, 4}),
         "[Load] FATAL: Detokenizer: tensor 'detokenizer.special_tokens' is [2048, 4, 1, 1], expected [2048, 5]", true},
        {"DiT: a short modulation table", reshape(kDitFile, "decoder.layers.0.scale_shift_table", {32, 5}),
         dit_lines + "decoder.layers.0.scale_shift_table' holds 160 values, expected 192", true},
        {"VAE: a narrower upsampling", reshape(kVaeFile, "decoder.block.0.conv_t1.weight_v", {20, 12, 15}),
         "[VAE] FATAL: tensor 'decoder.block.0.conv_t1.weight_v' is [20, 12, 15, 1], expected [20, any, 16]", false},
        // Types the network cannot compute with.
        {"DiT: an I8 MLP projection", retype(kDitFile, "decoder.layers.0.mlp.down_proj.weight", GGML_TYPE_I8),
         refused("[Load] FATAL: DiT: ", "decoder.layers.0.mlp.down_proj.weight", kDitFile, "i8", product), true},
        {"DiT: an I16 attention output", retype(kDitFile, "decoder.layers.1.self_attn.o_proj.weight", GGML_TYPE_I16),
         refused("[Load] FATAL: DiT: ", "decoder.layers.1.self_attn.o_proj.weight", kDitFile, "i16", product), true},
        {"DiT: an I32 time embedding", retype(kDitFile, "decoder.time_embed.linear_1.weight", GGML_TYPE_I32),
         refused("[Load] FATAL: DiT: ", "decoder.time_embed.linear_1.weight", kDitFile, "i32", product), true},
        {"DiT: an F64 condition embedder", retype(kDitFile, "decoder.condition_embedder.weight", GGML_TYPE_F64),
         refused("[Load] FATAL: DiT: ", "decoder.condition_embedder.weight", kDitFile, "f64", product), true},
        {"DiT: an I8 modulation table", retype(kDitFile, "decoder.layers.0.scale_shift_table", GGML_TYPE_I8),
         as_is(GGML_TYPE_I8, "decoder.layers.0.scale_shift_table") +
             refused("[Load] FATAL: DiT: ", "decoder.layers.0.scale_shift_table", kDitFile, "i8", cast),
         true},
        {"DiT: an F64 output modulation table", retype(kDitFile, "decoder.scale_shift_table", GGML_TYPE_F64),
         as_is(GGML_TYPE_F64, "decoder.scale_shift_table") +
             refused("[Load] FATAL: DiT: ", "decoder.scale_shift_table", kDitFile, "f64", cast),
         true},
        {"DiT: an I16 norm", retype(kDitFile, "decoder.layers.1.self_attn_norm.weight", GGML_TYPE_I16),
         as_is(GGML_TYPE_I16, "decoder.layers.1.self_attn_norm.weight") +
             refused("[Load] FATAL: DiT: ", "decoder.layers.1.self_attn_norm.weight", kDitFile, "i16", cast),
         true},
        {"DiT: an I8 unconditional row", retype(kDitFile, "null_condition_emb", GGML_TYPE_I8),
         "[Store] FATAL: null_condition_emb unexpected type 24", true},
        {"LM: an F64 MLP projection", retype(kLmFile, "model.layers.0.mlp.down_proj.weight", GGML_TYPE_F64),
         refused("[LM-Load] FATAL: ", "model.layers.0.mlp.down_proj.weight", kLmFile, "f64", product), true},
        {"LM: an I32 token embedding", retype(kLmFile, "model.embed_tokens.weight", GGML_TYPE_I32),
         refused("[LM-Load] FATAL: ", "model.embed_tokens.weight", kLmFile, "i32", rows), true},
        {"LM: an I8 output head", retype(kLmFile, "lm_head.weight", GGML_TYPE_I8),
         refused("[LM-Load] FATAL: ", "lm_head.weight", kLmFile, "i8", product), true},
        {"LM: an I8 final norm", retype(kLmFile, "model.norm.weight", GGML_TYPE_I8),
         as_is(GGML_TYPE_I8, "model.norm.weight") +
             refused("[LM-Load] FATAL: ", "model.norm.weight", kLmFile, "i8", cast),
         true},
        {"LM: an F64 head norm", retype(kLmFile, "model.layers.1.self_attn.q_norm.weight", GGML_TYPE_F64),
         as_is(GGML_TYPE_F64, "model.layers.1.self_attn.q_norm.weight") +
             refused("[LM-Load] FATAL: ", "model.layers.1.self_attn.q_norm.weight", kLmFile, "f64", cast),
         true},
        {"text encoder: an I16 attention output",
         retype(kTextEncoderFile, "layers.0.self_attn.o_proj.weight", GGML_TYPE_I16),
         refused("[Load] FATAL: TextEncoder: ", "layers.0.self_attn.o_proj.weight", kTextEncoderFile, "i16", product),
         true},
        {"text encoder: an I32 token embedding", retype(kTextEncoderFile, "embed_tokens.weight", GGML_TYPE_I32),
         refused("[Load] FATAL: TextEncoder: ", "embed_tokens.weight", kTextEncoderFile, "i32", rows), true},
        {"text encoder: an I8 norm", retype(kTextEncoderFile, "layers.1.input_layernorm.weight", GGML_TYPE_I8),
         as_is(GGML_TYPE_I8, "layers.1.input_layernorm.weight") +
             refused("[Load] FATAL: TextEncoder: ", "layers.1.input_layernorm.weight", kTextEncoderFile, "i8", cast),
         true},
        {"condition encoder: an I32 MLP projection",
         retype(kDitFile, "encoder.lyric_encoder.layers.0.mlp.down_proj.weight", GGML_TYPE_I32),
         refused("[Load] FATAL: LyricEncoder: ", "encoder.lyric_encoder.layers.0.mlp.down_proj.weight", kDitFile, "i32",
                 product),
         true},
        {"condition encoder: an F64 embedding bias",
         retype(kDitFile, "encoder.lyric_encoder.embed_tokens.bias", GGML_TYPE_F64),
         as_is(GGML_TYPE_F64, "encoder.lyric_encoder.embed_tokens.bias") +
             refused("[Load] FATAL: CondEncoder: ", "encoder.lyric_encoder.embed_tokens.bias", kDitFile, "f64",
                     widened),
         true},
        {"condition encoder: an I16 special token",
         retype(kDitFile, "encoder.timbre_encoder.special_token", GGML_TYPE_I16),
         as_is(GGML_TYPE_I16, "encoder.timbre_encoder.special_token") +
             refused("[Load] FATAL: CondEncoder: ", "encoder.timbre_encoder.special_token", kDitFile, "i16", widened),
         true},
        {"detokenizer: an I8 embedding", retype(kDitFile, "detokenizer.embed_tokens.weight", GGML_TYPE_I8),
         refused("[Load] FATAL: Detokenizer: ", "detokenizer.embed_tokens.weight", kDitFile, "i8", product), true},
        {"detokenizer: an F64 bias", retype(kDitFile, "detokenizer.embed_tokens.bias", GGML_TYPE_F64),
         refused("[Load] FATAL: Detokenizer: ", "detokenizer.embed_tokens.bias", kDitFile, "f64", cast), true},
        {"detokenizer: I32 special tokens", retype(kDitFile, "detokenizer.special_tokens", GGML_TYPE_I32),
         refused("[Load] FATAL: Detokenizer: ", "detokenizer.special_tokens", kDitFile, "i32", cast), true},
        {"detokenizer: an I16 norm",
         retype(kDitFile, "detokenizer.layers.1.post_attention_layernorm.weight", GGML_TYPE_I16),
         as_is(GGML_TYPE_I16, "detokenizer.layers.1.post_attention_layernorm.weight") +
             refused("[Load] FATAL: Detokenizer: ", "detokenizer.layers.1.post_attention_layernorm.weight", kDitFile,
                     "i16", cast),
         true},
        {"VAE: an I16 snake", retype(kVaeFile, "decoder.block.0.snake1.alpha", GGML_TYPE_I16),
         "[VAE] FATAL: tensor 'decoder.block.0.snake1.alpha' is i16, expected bf16", false},
        // Header integers that do not fit their fields, or widths they make that overflow.
        {"DiT: 2^31 heads", key_u32(kDitFile, "acestep-dit.attention.head_count", 2147483648u), bad_dit, true},
        {"DiT: 4,000,000,000 heads", key_u32(kDitFile, "acestep-dit.attention.head_count", 4000000000u), bad_dit, true},
        {"DiT: heads times head width", key_u32(kDitFile, "acestep-dit.attention.key_length", 2147483647u), bad_dit,
         true},
        {"DiT: six modulation rows of a huge width", key_u32(kDitFile, "acestep-dit.embedding_length", 400000000u),
         bad_dit, true},
        {"LM: a layer count past int32", lm_config("num_hidden_layers", "4294967297"),
         "[LM-Load] FATAL: invalid n_layers=2147483647 (max 64)", true},
        {"LM: heads past int32", lm_config("num_attention_heads", "4294967296"),
         "[LM-Load] FATAL: tensor 'model.layers.0.self_attn.q_proj.weight' is [16, 16, 1, 1], expected [16, "
         "17179869176]",
         true},
        {"LM: a vocabulary past int32", lm_config("vocab_size", "2147483648"),
         "[LM-Load] FATAL: tensor 'model.embed_tokens.weight' is [16, 217204, 1, 1], expected [16, 2147483647]", true},
    };

    // The four files as written, read once.
    std::map<std::string, fixture::GGUFWriter> files;
    for (const char* f : {kLmFile, kTextEncoderFile, kDitFile, kVaeFile}) {
        std::string why;
        ASSERT_TRUE(files[f].read(base.dir + "/" + f, &why)) << why;
    }
    const std::string dir = scratch("changed_models");
    mkdir(dir.c_str(), 0755);
    for (const Row& row : rows_) {
        SCOPED_TRACE(row.what);
        for (const char* f : {kLmFile, kTextEncoderFile, kDitFile, kVaeFile}) {
            const std::string path = dir + "/" + f;
            std::remove(path.c_str());
            if (f != std::string(row.change.file)) {
                ASSERT_EQ(symlink((base.dir + "/" + f).c_str(), path.c_str()), 0);
            }
        }
        fixture::GGUFWriter changed = files[row.change.file];
        apply(&changed, row.change);
        ASSERT_TRUE(changed.write(dir + "/" + row.change.file));

        const std::string err = scratch("stderr_changed");
        const Result r = run_engine(
            "{\"op\":\"compose\",\"prompt\":\"warm synth pads\",\"seconds\":1,\"steps\":1,\"seed\":7,"
            "\"output\":\"out.raw\",\"lm\":\"lm.gguf\",\"dit\":\"dit.gguf\",\"models\":\"" +
                dir + "\"}\n",
            err);
        const std::string log = read_file_bytes(err);
        std::remove(err.c_str());
        EXPECT_EQ(r.signal, 0) << log;
        EXPECT_EQ(r.status, 1) << log;
        EXPECT_NE(log.find(row.line), std::string::npos) << row.line << "\n---\n" << log;
        EXPECT_EQ(log.find("GGML_ASSERT"), std::string::npos) << log;
        EXPECT_EQ(non_json_lines(r.out), std::vector<std::string>{}) << r.out;
        ASSERT_EQ(r.out.rfind(kNoGpu, 0), 0u) << r.out;
        const bool ends_with_error = r.out.size() >= kEngine.size() &&
                                     r.out.compare(r.out.size() - kEngine.size(), kEngine.size(), kEngine) == 0;
        EXPECT_EQ(ends_with_error, row.error_line) << r.out;
        EXPECT_EQ(r.out.find("\"done\""), std::string::npos) << r.out;
    }
    for (const char* f : {kLmFile, kTextEncoderFile, kDitFile, kVaeFile}) std::remove((dir + "/" + f).c_str());
    std::remove((dir + "/out.raw").c_str());
    rmdir(dir.c_str());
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

namespace {

// The engine with its address space capped at cap_mib MiB (RLIMIT_AS, set in
// the child before it starts the program), standard input from in_path, its
// diagnostics in *log. With `until`, a run whose diagnostics come to that
// text is ended there (by SIGKILL). An exception that reached ggml's
// terminate handler would have it start a debugger, which spins under the
// same cap: GGML_NO_BACKTRACE leaves that to the end by SIGABRT.
Result run_engine_capped(const std::string& in_path, rlim_t cap_mib, std::string* log, const char* until,
                         bool* stopped) {
    const std::string out_path = scratch("stdout_capped");
    const std::string bin = std::string(LARKOSTRA_BIN_DIR) + "/larkostra-music";
    Result r;
    log->clear();
    *stopped = false;
    const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err[2] = {-1, -1};
    if (in < 0 || out < 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the run";
        return r;
    }
    const rlimit cap{cap_mib << 20, cap_mib << 20};
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    std::string no_backtrace = "GGML_NO_BACKTRACE=1";
    std::vector<char*> envp = {no_backtrace.data()};
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing that allocates between the fork and the exec.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err[1], 2) < 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
        execve(bin.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in);
    close(out);
    close(err[1]);
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        log->append(buf, size_t(n));
        if (pid > 0 && until && log->find(until) != std::string::npos) {
            kill(pid, SIGKILL);
            *stopped = true;
            break;
        }
    }
    close(err[0]);
    int ws = 0;
    if (pid > 0 && waitpid(pid, &ws, 0) == pid) {
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    }
    r.out = read_file_bytes(out_path);
    std::remove(out_path.c_str());
    return r;
}

bool has(const std::string& log, const char* text) {
    return log.find(text) != std::string::npos;
}

// How far a run got, as the rank of the step in which it ended.
using Progress = int (*)(const Result& r, const std::string& log);

// The language model's load and the start of its first run: 1 its file's
// reader, 2 the rest of the network's load, 3 the tokenizer the run builds
// from the same file; 0 before, 4 after.
int lm_progress(const Result&, const std::string& log) {
    if (has(log, "[BPE] Loaded from GGUF")) return 4;
    if (has(log, "[Store] Load LM:")) return 3;
    if (has(log, "[GGUF] lm.gguf: ")) return 2;
    if (has(log, "[GGUF] ERROR: lm.gguf: out of memory")) return 1;
    return 0;
}

// Reading a request line: 1 holding the line, 2 parsing it and loading ggml's
// backends, 3 taking the compose fields out of it; 0 before, 4 after.
int request_progress(const Result& r, const std::string& log) {
    if (has(log, "[Store] Created")) return 4;
    if (has(log, "[Host] ERROR: out of memory")) return 3;
    if (has(log, "[Host] ERROR: the request line does not fit in memory")) return 1;
    return r.out.empty() ? 0 : 2;
}

struct CappedRun {
    rlim_t cap_mib = 0;  // 0: none found
    Result r;
    std::string log;
};

// A run that ends in step `step`, found by bisection on the cap between lo
// MiB (too little to get there) and hi MiB (enough to get past it). What
// each machine and build needs is its own, so the caps are searched, not
// fixed. A run that gets past the step is ended at `past`; one that ends by a
// signal of its own ends the search, as what it found.
CappedRun run_ending_in(const std::string& in_path, Progress progress, int step, const char* past, rlim_t lo,
                        rlim_t hi) {
    while (hi - lo > 1) {
        CappedRun run;
        run.cap_mib = lo + (hi - lo) / 2;
        bool stopped = false;
        run.r = run_engine_capped(in_path, run.cap_mib, &run.log, past, &stopped);
        const int p = progress(run.r, run.log);
        if (p == step || (run.r.signal && !stopped)) return run;
        (p < step ? lo : hi) = run.cap_mib;
    }
    return {};
}

}  // namespace

// Memory that runs out while the engine loads or plans a piece ends the step
// it runs out in, never the process by a signal: under address-space caps
// found for this machine, memory runs out in the GGUF reader of the language
// model's file, in the rest of that network's load, in the tokenizer its first
// run builds from the file, and (for a line of 32 MiB) while the request line
// is read and while its fields are taken. Each run ends with status 1, its line
// on standard error, no exception that reaches a terminate handler, and
// nothing but JSON lines on standard output.
TEST(HostProgram, MemoryThatRunsOutEndsTheStepItRunsOutIn) {
    ModelsFolder models("models_capped");
    fixture::write_tiny_lm(fixture::tiny_lm_steered(5, 1.0f), {}, models.dir, "lm.gguf");
    const std::string line_path = scratch("stdin_line"), long_path = scratch("stdin_long");
    const std::string line = compose_line(",\"models\":\"" + models.dir + "\"");
    std::ofstream(line_path, std::ios::binary | std::ios::trunc) << line;
    std::string long_line = line;
    long_line.insert(long_line.find("warm synth pads"), std::string(size_t(32) << 20, 'a'));
    std::ofstream(long_path, std::ios::binary | std::ios::trunc) << long_line;
    long_line.clear();
    long_line.shrink_to_fit();

    struct Row {
        const char* what;
        const std::string& input;
        Progress progress;
        int step;
        const char* past;                // where a run that got past the step is ended
        std::vector<const char*> lines;  // one of them on standard error
        std::vector<std::string> outs;   // standard output, one of these
    } rows[] = {
        {"the GGUF reader",
         line_path,
         lm_progress,
         1,
         "[GGUF] lm.gguf: ",
         {"[GGUF] ERROR: lm.gguf: out of memory (std::bad_alloc)\n[GGUF] Failed to parse lm.gguf\n"
          "[LM-Load] FATAL: cannot load lm.gguf\n"},
         {kNoGpu + kEngine}},
        {"the network's load",
         line_path,
         lm_progress,
         2,
         "[Store] Load LM:",
         {"[WeightCtx] FATAL: failed to allocate backend buffer\n", "[Store] FATAL: out of memory loading LM",
          "[LM-KV] FATAL: failed to allocate KV cache\n", "[GraphArena] FATAL: ggml_init failed"},
         {kNoGpu + kEngine, kNoGpu}},
        {"the first run's tokenizer",
         line_path,
         lm_progress,
         3,
         "[BPE] Loaded from GGUF",
         {"[Rer-ID] ERROR: store_bpe failed\n", "[Store] FATAL: out of memory loading the tokenizer"},
         {kNoGpu + kEngine, kNoGpu}},
        {"reading the line",
         long_path,
         request_progress,
         1,
         "[Store] Created",
         {"[Host] ERROR: the request line does not fit in memory\n"},
         {kRequest}},
        {"taking the fields",
         long_path,
         request_progress,
         3,
         "[Store] Created",
         {"[Host] ERROR: out of memory (std::bad_alloc)\n"},
         {kEngine}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CappedRun run = run_ending_in(row.input, row.progress, row.step, row.past, 16, 16384);
        if (run.cap_mib == 0) {
            ADD_FAILURE() << "no cap ends the run there";
            continue;
        }
        SCOPED_TRACE("cap " + std::to_string(run.cap_mib) + " MiB");
        EXPECT_EQ(run.r.signal, 0) << run.log;
        EXPECT_EQ(run.r.status, 1) << run.log;
        EXPECT_TRUE(std::any_of(row.lines.begin(), row.lines.end(), [&](const char* l) { return has(run.log, l); }))
            << run.log;
        EXPECT_FALSE(has(run.log, "terminate called")) << run.log;
        EXPECT_EQ(non_json_lines(run.r.out), std::vector<std::string>{}) << run.r.out;
        EXPECT_NE(std::find(row.outs.begin(), row.outs.end(), run.r.out), row.outs.end()) << run.r.out;
    }
    std::remove(line_path.c_str());
    std::remove(long_path.c_str());
}
