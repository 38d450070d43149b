// One compose end to end at the real networks' shapes with random weights on
// the CPU backend: a 30 s instrumental with the turbo DiT (Q4_K), the Q8_0
// language model and text encoder and the BF16 VAE decoder. Prints the time
// of every stage and the process's peak memory after it.
//
//   music_compose_bench [--seconds 30] [--keep FOLDER] [--anchors FOLDER|none]
// --keep writes the models into FOLDER once and reuses them on later runs.
// --anchors names the folder of the PyTorch anchor scripts (vae_decode.py and
// dit_step.py; default ../shared/anchors/torch beside the source checkout).
// When they are there and their interpreter (the one their first line names,
// else python3) imports torch and numpy, the same run then times the
// PyTorch decoder and DiT step at this length on the same threads and cores
// and prints our total against the PyTorch float32 decoder (the decoders are
// compared at equal accuracy: bfloat16 activations are audibly off) plus the
// run's steps of the PyTorch DiT (the faster of float32 and bfloat16) plus our
// own language-model, text and detokenizer stages; otherwise it says why it
// skips. It also sums the store's load times ("[Store] Load ...: N ms" on
// standard error, which it passes on after the run) and gives them and the
// detokenizer as shares of the total.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "bench_bounds.h"
#include "bpe.h"
#include "cond.h"
#include "context.h"
#include "dit.h"
#include "host.h"
#include "loaders.h"
#include "ops.h"
#include "qwen3_lm.h"
#include "music_models.h"
#include "pipeline.h"
#include "store.h"
#include "synth.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::peak_rss_mib;
using bench::seconds_since;

struct Row {
    const char* stage;
    double seconds;
    double peak;
    std::string note;
};

// Runs argv (no shell) and returns its standard output; false when it cannot
// start or does not exit with status 0. Standard error is dropped.
bool run_capture(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The words of the first line whose first words are `head`, or none.
std::vector<std::string> line_words(const std::string& text, const std::vector<std::string>& head) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::vector<std::string> words;
        for (size_t i = at; i < end;) {
            while (i < end && text[i] == ' ') ++i;
            size_t j = i;
            while (j < end && text[j] != ' ') ++j;
            if (j > i) words.push_back(text.substr(i, j - i));
            i = j;
        }
        at = end + 1;
        if (words.size() >= head.size() && std::equal(head.begin(), head.end(), words.begin())) return words;
    }
    return {};
}

// Standard error through a file for the run, so that the store's load lines
// can be read back; `finish` passes the text on to the real standard error.
struct ErrorLog {
    int saved = -1;
    FILE* file = nullptr;
    ~ErrorLog() { finish(); }
    bool start() {
        std::fflush(stderr);
        file = std::tmpfile();
        saved = dup(2);
        if (!file || saved < 0 || dup2(fileno(file), 2) < 0) return false;
        return true;
    }
    std::string finish() {
        std::string text;
        if (!file) return text;
        std::fflush(stderr);
        std::rewind(file);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
        std::fclose(file);
        file = nullptr;
        std::fwrite(text.data(), 1, text.size(), stderr);
        return text;
    }
};

// Seconds summed over the "[Store] Load NAME: N ms" lines of a log, and their count.
double store_load_seconds(const std::string& log, int* count) {
    double ms = 0;
    *count = 0;
    const std::string head = "[Store] Load ";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        if (at > 0 && log[at - 1] != '\n') continue;
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t colon = line.rfind(": ");
        if (colon == std::string::npos || line.size() < 3 || line.compare(line.size() - 3, 3, " ms") != 0) continue;
        ms += std::strtod(line.c_str() + colon + 2, nullptr);
        ++*count;
    }
    return ms / 1000.0;
}

// The number after the words `a b` in `words`, or -1.
double number_after(const std::vector<std::string>& words, const char* a, const char* b) {
    for (size_t i = 0; i + 2 < words.size(); ++i)
        if (words[i] == a && words[i + 1] == b) return std::strtod(words[i + 2].c_str(), nullptr);
    return -1;
}

// The PyTorch anchors' times at this length on `threads` threads: the decoder
// (median decode) and one DiT forward at `batch` items (median), each the faster
// of float32 and bfloat16; negative where a script gave no figure.
struct Anchors {
    double decoder[2] = {-1, -1};  // f32, bf16
    double dit[2] = {-1, -1};
    double best_decoder() const { return best(decoder); }
    double best_dit() const { return best(dit); }
    static double best(const double* v) {
        if (v[0] < 0) return v[1];
        return v[1] < 0 ? v[0] : std::min(v[0], v[1]);
    }
};

// The interpreter a script names on its first line ("#!/usr/bin/python3": the one
// that has the Debian packages), else python3 from the search path.
std::string interpreter(const std::string& script) {
    std::string first;
    if (FILE* f = std::fopen(script.c_str(), "r")) {
        char line[256];
        if (std::fgets(line, sizeof line, f)) first = line;
        std::fclose(f);
    }
    const std::vector<std::string> words =
        first.compare(0, 2, "#!") == 0 ? line_words(first.substr(2), {}) : std::vector<std::string>{};
    if (words.empty()) return "python3";
    // "#!/usr/bin/env python3" names it through env.
    const std::string& w0 = words[0];
    if (words.size() > 1 && w0.size() >= 4 && w0.compare(w0.size() - 4, 4, "/env") == 0) return words[1];
    return w0;
}

Anchors time_anchors(const std::string& dir, int seconds, int threads, int batch, int enc_rows) {
    Anchors a;
    const std::string th = std::to_string(threads), sec = std::to_string(seconds);
    const std::string vae_py = dir + "/vae_decode.py", dit_py = dir + "/dit_step.py";
    std::string vae, dit;
    // Without BF16 instructions PyTorch emulates bfloat16, many times slower
    // than float32: that figure would never be the faster one.
    const std::string dtypes = __builtin_cpu_supports("avx512bf16") ? "f32,bf16" : "f32";
    run_capture({interpreter(vae_py), vae_py, "--threads", th, "--seconds", sec, "--dtype", dtypes, "--repeats", "2"},
                &vae);
    run_capture({interpreter(dit_py), dit_py, "--threads", th, "--seconds", sec, "--dtypes", dtypes, "--batches",
                 std::to_string(batch), "--enc-rows", std::to_string(enc_rows)},
                &dit);
    // "f32  weights ... decode median 11.10 s ..." and "bf16  1  1.342 ..." (type, batch, seconds per step).
    const char* names[2] = {"f32", "bf16"};
    for (int i = 0; i < 2; ++i) {
        a.decoder[i] = number_after(line_words(vae, {names[i], "weights"}), "decode", "median");
        const std::vector<std::string> row = line_words(dit, {names[i], std::to_string(batch)});
        a.dit[i] = row.size() > 2 ? std::strtod(row[2].c_str(), nullptr) : -1;
    }
    return a;
}

std::string figure(double v, int decimals = 2) {
    if (v < 0) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Why the anchors cannot run, or empty when they can.
std::string anchors_missing(const std::string& dir) {
    struct stat st;
    if (dir == "none") return "not asked for (--anchors none)";
    for (const char* f : {"/vae_decode.py", "/dit_step.py"})
        if (stat((dir + f).c_str(), &st) != 0) return "no " + dir + f;
    std::string out;
    const std::string python = interpreter(dir + "/dit_step.py");
    if (!run_capture({python, "-c", "import torch, numpy"}, &out)) return python + " cannot import torch and numpy";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    std::string keep, anchors = std::string(LARKOSTRA_SOURCE_DIR) + "/../shared/anchors/torch";
    bool usage = argc % 2 == 0;
    for (int i = 1; !usage && i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::atoi(argv[i + 1]);
            usage = seconds < 1 || seconds > 600;
        } else if (!std::strcmp(argv[i], "--keep")) {
            keep = argv[i + 1];
        } else if (!std::strcmp(argv[i], "--anchors")) {
            anchors = argv[i + 1];
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s [--seconds 1..600] [--keep FOLDER] [--anchors FOLDER|none]\n", argv[0]);
        return 2;
    }
    const std::string dir = keep.empty() ? fixture::make_temp_dir("compose-bench") : keep;
    mkdir(dir.c_str(), 0755);
    struct stat st;
    const std::string lm_path = dir + "/" + fixture::kLmFile, dit_path = dir + "/" + fixture::kDitFile,
                      text_path = dir + "/" + fixture::kTextEncoderFile, vae_path = dir + "/" + fixture::kVaeFile;
    const auto tw = Clock::now();
    if (stat(vae_path.c_str(), &st) != 0 &&
        !bench::in_child([&] { return fixture::write_music_models(dir, fixture::real_shape_models()); })) {
        std::fprintf(stderr, "cannot write the models into %s\n", dir.c_str());
        return 1;
    }
    std::printf("models written in %.1f s (%s)\n", seconds_since(tw), dir.c_str());

    ErrorLog errlog;
    const bool captured = errlog.start();
    std::vector<Row> rows;
    ModelStore* store = store_create(STRICT, engine_store_table());
    AceRequest req;
    request_init(&req);
    req.caption = "warm synth pads over a slow beat";
    req.lyrics = "[Instrumental]";
    req.duration = (float)seconds;
    req.seed = req.lm_seed = 7;

    // Language model. Random weights plan nothing that ends, so both phases run
    // the work a real plan of this length does: phase 1 a prompt and a metadata
    // block at batch 1 over the whole vocabulary, phase 2 the code prompt for
    // the guided and unguided sets and one code per 5 Hz step at batch 2 over
    // the audio-code head.
    {
        constexpr int P1_PROMPT = 170, P1_TOKENS = 100, P2_PROMPT = 260;
        const int codes = 5 * seconds;
        ModelKey key;
        key.kind = STORE_KIND_LM;
        key.path = lm_path;
        key.max_seq = lm_max_seq(req);
        key.kv_sets = 2;
        auto t0 = Clock::now();
        Qwen3LM* m = store_require_lm(store, key);
        if (!m || !qw3lm_build_partial_head(m)) return 1;
        rows.push_back({"LM load", seconds_since(t0), peak_rss_mib(), ""});
        std::vector<int32_t> prompt(P2_PROMPT);
        for (int i = 0; i < P2_PROMPT; ++i) prompt[(size_t)i] = (int32_t)((i * 7919) % 151643);
        std::vector<float> logits((size_t)LM_FULL_VOCAB * 2);
        t0 = Clock::now();
        qw3lm_forward(m, prompt.data(), P1_PROMPT, 0, logits.data());
        for (int i = 0; i < P1_TOKENS; ++i) {
            const int32_t tok = prompt[(size_t)i];
            const int32_t set = 0;
            qw3lm_forward_batch(m, &tok, &set, 1, logits.data(), 0, 0);
        }
        rows.push_back({"LM phase 1 (metadata)", seconds_since(t0), peak_rss_mib(),
                        std::to_string(P1_PROMPT) + " prompt + " + std::to_string(P1_TOKENS) + " tokens"});
        t0 = Clock::now();
        const int32_t sets[2] = {0, 1};
        for (int set : {0, 1}) {
            qw3lm_reset_set(m, set);
            qw3lm_forward(m, prompt.data(), P2_PROMPT, set, logits.data());
        }
        const int part = LM_FULL_VOCAB - TOKEN_IM_END;
        for (int i = 0; i < codes; ++i) {
            const int32_t toks[2] = {TOKEN_AUDIO_CODE0 + i % 64000, TOKEN_AUDIO_CODE0 + i % 64000};
            qw3lm_forward_batch(m, toks, sets, 2, logits.data(), TOKEN_IM_END, part);
        }
        rows.push_back({"LM phase 2 (codes, CFG)", seconds_since(t0), peak_rss_mib(),
                        "2 x " + std::to_string(P2_PROMPT) + " prompt + " + std::to_string(codes) + " steps"});
        store_release(store, m);
    }

    // Synthesis of the planned length with codes of our own.
    std::string codes;
    for (int i = 0; i < 5 * seconds; ++i) codes += (i ? "," : "") + std::to_string((i * 7919) % 64000);
    req.audio_codes = codes;
    AceSynthParams sp;
    ace_synth_default_params(&sp);
    sp.text_encoder_path = text_path.c_str();
    sp.dit_path = dit_path.c_str();
    sp.vae_path = vae_path.c_str();
    sp.vae_chunk = 256;
    AceSynth* synth = ace_synth_load(store, &sp);
    if (!synth) return 1;
    SynthState* job = synth_job_create(synth, &req, 1);
    job->use_source_context = true;
    job->instruction = "Generate audio semantic tokens based on the given conditions:";
    ops_encode_timbre(synth, nullptr, 0, nullptr, 0, *job);
    if (ops_resolve_params(synth, &req, 1, *job) != 0 || ops_resolve_T(synth, *job) != 0) return 1;
    ops_build_schedule(synth, *job);

    auto t0 = Clock::now();
    // The two encoders on their own (load, forward, unload), then the text stage as the pipeline runs it.
    std::string text_prompt, lyric_prompt;
    build_prompt_strings(req, job->instruction, job->duration_s, &text_prompt, &lyric_prompt);
    const BPETokenizer* tok = store_bpe(store, text_path.c_str());
    const std::vector<int32_t> tt = bpe_encode(tok, text_prompt), lt = bpe_encode(tok, lyric_prompt);
    t0 = Clock::now();
    Qwen3GGML* te = store_require_text_enc(store, synth->key_text_enc);
    const int H = te->config.hidden_size;
    std::vector<float> th(tt.size() * H), le(lt.size() * H);
    qwen3_forward(te, tt.data(), (int)tt.size(), th.data());
    qwen3_embed_lookup(te, lt.data(), (int)lt.size(), le.data());
    store_release(store, te);
    rows.push_back({"text encoder", seconds_since(t0), peak_rss_mib(),
                    std::to_string(tt.size()) + "+" + std::to_string(lt.size()) + " tokens"});
    t0 = Clock::now();
    CondGGML* ce = store_require_cond_enc(store, synth->key_cond_enc);
    std::vector<float> enc;
    int enc_rows = 0;
    cond_ggml_forward(ce, th.data(), (int)tt.size(), le.data(), (int)lt.size(), job->timbre_feats.data(), 1, &enc,
                      &enc_rows);
    store_release(store, ce);
    rows.push_back({"condition encoder", seconds_since(t0), peak_rss_mib(), std::to_string(enc_rows) + " rows"});
    t0 = Clock::now();
    const int text_rc = ops_encode_text(synth, &req, 1, *job);
    rows.push_back({"text stage (both encoders)", seconds_since(t0), peak_rss_mib(), text_rc == 0 ? "" : "failed"});

    t0 = Clock::now();
    const int ctx_rc = ops_build_context(synth, &req, 1, *job);
    rows.push_back({"detokenizer (context)", seconds_since(t0), peak_rss_mib(),
                    ctx_rc == 0 ? std::to_string(job->max_codes) + " codes" : "failed"});
    ops_build_context_silence(synth, 1, *job);
    ops_init_noise(synth, &req, 1, *job);

    t0 = Clock::now();
    const int dit_rc = ops_dit_generate(synth, *job, nullptr, nullptr);
    rows.push_back({"DiT sampling", seconds_since(t0), peak_rss_mib(),
                    dit_rc == 0 ? std::to_string(job->steps) + " steps, T=" + std::to_string(job->T) : "failed"});

    AceAudio audio{nullptr, 0, 0};
    t0 = Clock::now();
    const int vae_rc = ace_synth_job_run_vae(synth, job, &audio, nullptr, nullptr);
    rows.push_back({"VAE decode", seconds_since(t0), peak_rss_mib(),
                    vae_rc == 0 ? std::to_string(audio.n_samples) + " samples" : "failed"});

    const std::string log = errlog.finish();
    int loads = 0;
    const double load_s = captured ? store_load_seconds(log, &loads) : -1;

    // The PyTorch anchors, after our stages, on the same threads and cores.
    const int threads = backend_threads();
    const bool guided = job->guidance_scale > 1.0f && sp.batch_cfg;
    const std::string missing = anchors_missing(anchors);
    Anchors torch;
    if (missing.empty()) torch = time_anchors(anchors, seconds, threads, guided ? 2 : 1, job->max_enc_S);

    std::printf("\ncompose benchmark: %d s instrumental, CPU backend (%d threads)\n", seconds, threads);
    std::printf("%-28s %10s %10s  %s\n", "stage", "seconds", "peak MiB", "");
    double total = 0;
    for (const Row& r : rows) {
        std::printf("%-28s %10.2f %10.0f  %s\n", r.stage, r.seconds, r.peak, r.note.c_str());
        if (std::strcmp(r.stage, "text encoder") && std::strcmp(r.stage, "condition encoder")) total += r.seconds;
    }
    std::printf("%-28s %10.2f %10.0f\n", "total (one compose)", total, peak_rss_mib());
    double detok = 0;
    for (const Row& r : rows)
        if (!std::strcmp(r.stage, "detokenizer (context)")) detok = r.seconds;
    if (load_s >= 0) {
        std::printf("%-28s %10.2f  %.1f %% of the total (%d \"[Store] Load\" lines)\n", "store loads", load_s,
                    100.0 * load_s / total, loads);
    }
    std::printf("%-28s %10.2f  %.1f %% of the total\n", "detokenizer", detok, 100.0 * detok / total);
    if (!missing.empty() || torch.best_decoder() < 0 || torch.best_dit() < 0) {
        std::printf("PyTorch comparison skipped: %s\n",
                    missing.empty() ? ("the scripts in " + anchors + " gave no times").c_str() : missing.c_str());
    } else {
        double ours_dit = 0, ours_vae = 0;
        for (const Row& r : rows) {
            if (!std::strcmp(r.stage, "DiT sampling")) ours_dit = r.seconds;
            if (!std::strcmp(r.stage, "VAE decode")) ours_vae = r.seconds;
        }
        const double other = total - ours_dit - ours_vae;
        // The decoder at equal accuracy: PyTorch's float32 one (its bfloat16 one only where there is no float32
        // figure).
        const double decoder = torch.decoder[0] >= 0 ? torch.decoder[0] : torch.best_decoder();
        const double dit = job->steps * torch.best_dit(), sum = decoder + dit + other;
        std::printf("\nagainst PyTorch (%s, %d threads, same cores, run after our stages):\n", anchors.c_str(),
                    threads);
        std::printf("%-28s %10.2f  f32 %s, bf16 %s (median decode)\n", "PyTorch decoder", decoder,
                    figure(torch.decoder[0]).c_str(), figure(torch.decoder[1]).c_str());
        std::printf("%-28s %10.2f  %d steps of %.3f s (f32 %s, bf16 %s; batch %d)\n", "PyTorch DiT steps", dit,
                    job->steps, torch.best_dit(), figure(torch.dit[0], 3).c_str(), figure(torch.dit[1], 3).c_str(),
                    guided ? 2 : 1);
        std::printf("%-28s %10.2f  LM, text stage, detokenizer\n", "our other stages", other);
        std::printf("%-28s %10.2f  PyTorch f32 decoder + PyTorch DiT steps + our other stages\n", "sum", sum);
        std::printf("%-28s %10.2f  (decoder %.2f, DiT %.2f)\n", "ours / sum", total / sum, ours_vae / decoder,
                    ours_dit / dit);
    }
    ace_audio_free(&audio);
    ace_synth_job_free(job);
    ace_synth_free(synth);
    store_free(store);
    if (keep.empty())
        for (const std::string& p : {lm_path, dit_path, text_path, vae_path}) std::remove(p.c_str());
    return 0;
}
