// libFuzzer target: GGUF files through the networks' loaders and their checks,
// as the model store runs them for the pipeline. The first byte of an input
// picks the module kind (its value modulo the number of kinds, in the store's
// numbering); the rest is the file. Each kind is required from a store, run
// once on a few inputs shaped as the pipeline gives them when it loads (a file
// a loader takes must be one its network can compute with), and released
// again, with the CPU caches its callers build from the same file: the
// tokenizer and metadata state machine of a language model, the tokenizer of
// a text encoder, the metadata record and silence latent of a DiT file.
//
// A file's tensor data matter to no check, and the seeds are headers only: a
// file whose tensors lie beyond its end (up to kMaxFile bytes in all) is
// lengthened with zeros to hold them, so the fuzzer spends its mutations on
// keys, names, types and shapes; a file that would need more stays short and
// is refused as truncated.
//
// Every input is loaded in a child process of its own, as the engine loads
// its models in one process per request: a loader that ends the process on a
// fatal condition (a missing tensor, a network that cannot be built) ends the
// child with status 1, and nothing a load leaves behind reaches the next
// input. In this build engine_fatal_exit (the engine's one way to end on such
// a condition) is the one below, which hands the child's coverage counters to
// the fuzzer first; a child that finishes hands them over too. A child that
// ends in any other way (a sanitizer's report, a signal, an abort in ggml) is
// a crash of this target, and its standard error is shown.
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend.h"
#include "cond.h"
#include "context.h"
#include "dit.h"
#include "dit_sample.h"
#include "fatal.h"
#include "gguf_reader.h"
#include "loaders.h"
#include "qwen3_lm.h"
#include "store.h"
#include "vae.h"

// The inline 8-bit counters of everything instrumented in this program (the
// whole engine is linked into it), and their number (coverage_counters.cpp).
uint8_t* coverage_counters(size_t* count);

namespace {

constexpr size_t kMaxFile = size_t(96) << 20;

// Shared with the children: how the last one ended, and its counters.
struct Handover {
    enum : uint32_t { running = 0, finished = 1, fatal = 2 };
    volatile uint32_t state;
    uint8_t counters[1];
};

Handover* g_handover = nullptr;
uint8_t* g_counter = nullptr;
size_t g_counters = 0;
bool g_in_child = false;
std::string g_file, g_log;

[[noreturn]] void end_child(uint32_t state, int status) {
    std::memcpy(g_handover->counters, g_counter, g_counters);
    g_handover->state = state;
    std::fflush(stderr);
    _exit(status);
}

ModelKey key_of(int32_t kind, const char* path) {
    ModelKey k;
    k.kind = kind;
    k.path = path;
    if (kind == STORE_KIND_LM) {
        // As a compose's language-model run asks: room for its prompt and codes, two sets for one request.
        k.max_seq = 3400;
        k.kv_sets = 2;
    }
    return k;
}

// One small run of a module that loaded, with inputs shaped as the pipeline
// gives them: a file the loader takes must be one the network can compute with.
std::vector<float> values(size_t n) {
    return std::vector<float>(n, 0.25f);
}

void run_lm(Qwen3LM* m) {
    const int32_t tokens[3] = {1, 2, 3};
    std::vector<float> logits(size_t(m->vocab_size));
    qw3lm_forward(m, tokens, 3, 0, logits.data());
}

void run_text_encoder(Qwen3GGML* m) {
    const int32_t ids[3] = {1, 2, 3};
    std::vector<float> out(3 * size_t(m->config.hidden_size));
    qwen3_forward(m, ids, 3, out.data());
}

void run_cond_encoder(CondGGML* m) {
    const int X = 2, L = 3, M = 5;
    const std::vector<float> text = values(size_t(X) * m->text_width), lyric = values(size_t(L) * m->text_width),
                             timbre = values(size_t(M) * DIT_LATENT_CHANNELS);
    std::vector<float> out;
    int rows = 0;
    cond_ggml_forward(m, text.data(), X, lyric.data(), L, timbre.data(), M, &out, &rows);
}

void run_dit(DiTGGML* m) {
    // Two patches of frames, three encoder rows, two Euler steps without guidance.
    if (m->cfg.patch_size > 64) return;
    const int32_t T = 2 * m->cfg.patch_size, enc_S = 3;
    const std::vector<float> noise = values(size_t(T) * DIT_LATENT_CHANNELS),
                             context = values(size_t(T) * DIT_CONTEXT_CHANNELS),
                             enc = values(size_t(enc_S) * DIT_ENCODER_WIDTH);
    const std::vector<float> schedule = {1.0f, 0.5f};
    const int64_t seeds[1] = {1};
    const int32_t lens[1] = {enc_S};
    std::vector<float> out(noise.size());
    dit_ggml_generate(m, noise.data(), context.data(), enc.data(), enc_S, T, 1, 2, schedule.data(), out.data(), 1.0f,
                      nullptr, nullptr, -1, nullptr, nullptr, lens, nullptr, nullptr, seeds, false, 0.0f, 0.0f, "low",
                      "euler", 10);
}

void run_vae_decoder(VAEGGML* m) {
    const int32_t T = 4;
    const std::vector<float> latents = values(size_t(T) * VAE_LATENT_CHANNELS);
    std::vector<float> work(2 * size_t(VAE_HOP) * T);
    vae_decode_tiles(vae_ggml_decode_ops(), m, latents.data(), T, 256, 64, work.data(), VAE_HOP * T, nullptr, nullptr);
}

void run_vae_encoder(VAEEncoder* m) {
    const int32_t frames = 4, samples = VAE_HOP * frames;
    const std::vector<float> audio = values(2 * size_t(samples));
    std::vector<float> out(size_t(frames + 64) * VAE_LATENT_CHANNELS);
    vae_enc_encode_tiled(m, audio.data(), samples, out.data(), frames + 64, 256, 64);
}

void run_fsq_tokenizer(TokGGML* m) {
    const std::vector<float> latents = values(size_t(DETOK_FRAMES_PER_CODE) * DIT_LATENT_CHANNELS);
    int32_t code = 0;
    tok_ggml_encode(m, latents.data(), 1, &code);
}

void run_fsq_detokenizer(DetokGGML* m) {
    const int32_t codes[2] = {0, 4242};
    std::vector<float> out(2 * size_t(DETOK_FRAMES_PER_CODE) * DIT_LATENT_CHANNELS);
    detok_ggml_decode(m, codes, 2, out.data());
}

template <class Module>
void require_run_release(ModelStore* store, Module* m, void (*run)(Module*)) {
    if (!m) return;
    run(m);
    store_release(store, m);
}

// The kind's module required, run once when it loads, and released, with the
// caches its callers build from the same file, in their order.
void load(int32_t kind, const char* path) {
    ModelStore* store = store_create(STRICT, engine_store_table());
    const ModelKey key = key_of(kind, path);
    switch (kind) {
        case STORE_KIND_LM:
            if (Qwen3LM* lm = store_require_lm(store, key)) {
                if (store_bpe(store, path)) store_fsm(store, path, lm->vocab_size);
                require_run_release(store, lm, run_lm);
            }
            break;
        case STORE_KIND_TEXT_ENC:
            store_bpe(store, path);
            require_run_release(store, store_require_text_enc(store, key), run_text_encoder);
            break;
        case STORE_KIND_COND_ENC:
            require_run_release(store, store_require_cond_enc(store, key), run_cond_encoder);
            break;
        case STORE_KIND_DIT:
            store_dit_meta(store, path);
            store_silence(store, path);
            require_run_release(store, store_require_dit(store, key), run_dit);
            break;
        case STORE_KIND_VAE_ENC:
            require_run_release(store, store_require_vae_enc(store, key), run_vae_encoder);
            break;
        case STORE_KIND_VAE_DEC:
            require_run_release(store, store_require_vae_dec(store, key), run_vae_decoder);
            break;
        case STORE_KIND_FSQ_TOK:
            require_run_release(store, store_require_fsq_tok(store, key), run_fsq_tokenizer);
            break;
        default:
            require_run_release(store, store_require_fsq_detok(store, key), run_fsq_detokenizer);
            break;
    }
    store_free(store);
}

// The file as the loaders will open it: the input, lengthened with zeros
// when its tensors need more and fit in kMaxFile.
bool write_file(const uint8_t* data, size_t size) {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    GGUFHeader h;
    std::string why;
    if (ok && gf_read_header(data, size, &h, &why, false)) {
        size_t end = h.data_offset;
        for (const GGUFTensor& t : h.tensors) {
            if (t.offset > kMaxFile || t.nbytes > kMaxFile) {
                end = SIZE_MAX;
                break;
            }
            end = std::max(end, h.data_offset + size_t(t.offset) + t.nbytes);
        }
        if (end > size && end <= kMaxFile) ok = ftruncate(fd, off_t(end)) == 0;
        gguf_free(h.kv);
    }
    return close(fd) == 0 && ok;
}

// The end of the child's standard error, onto this process's.
void show_log() {
    const int fd = open(g_log.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[4096];
    for (off_t at = std::max<off_t>(0, lseek(fd, 0, SEEK_END) - 16384);;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        (void)!write(STDERR_FILENO, buf, size_t(n));
        at += n;
    }
    close(fd);
}

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

void engine_fatal_exit() {
    if (!g_in_child) std::abort();  // only loaders end the process, and they run in the children
    end_child(Handover::fatal, 1);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_counter = coverage_counters(&g_counters);
    if (g_counters == 0) {
        std::fprintf(stderr, "gguf_loaders_fuzz: no coverage counters (build with -fsanitize=fuzzer)\n");
        std::exit(1);
    }
    void* shared =
        mmap(nullptr, sizeof(Handover) + g_counters, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) std::abort();
    g_handover = static_cast<Handover*>(shared);
    const char* dir = std::getenv("FUZZ_TMP");
    if (!dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string stem = std::string(dir) + "/gguf_loaders_fuzz-" + std::to_string(getpid());
    g_file = stem + ".gguf";
    g_log = stem + ".log";
    static const pid_t parent = getpid();
    std::atexit([] {
        if (getpid() != parent) return;
        unlink(g_file.c_str());
        unlink(g_log.c_str());
    });
    // One CPU, so one compute thread in the backends and the VAE's OpenMP
    // loops: the loads are small, and the fuzzer shares its machine.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(sched_getcpu(), 0), &one);
    sched_setaffinity(0, sizeof one, &one);
    // ggml's abort reports without starting a debugger; the loaders' lines go to each child's log.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    ggml_log_set(quiet, nullptr);
    // Loaded once here, not in every child.
    if (!backend_set_device("CPU")) std::abort();
    // Inputs (paths, colon-separated) loaded once in this process before any
    // child: what a load builds once per process and keeps is then there for
    // every child (oneDNN's primitive cache makes a VAE's second load of the
    // same shapes fast).
    if (const char* warm = std::getenv("GGUF_LOADERS_WARM")) {
        for (const char *p = warm, *end; *p; p = *end ? end + 1 : end) {
            end = std::strchr(p, ':');
            if (!end) end = p + std::strlen(p);
            const std::string path(p, size_t(end - p));
            std::ifstream in(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            if (bytes.empty() || !write_file(reinterpret_cast<const uint8_t*>(bytes.data()) + 1, bytes.size() - 1)) {
                std::fprintf(stderr, "gguf_loaders_fuzz: cannot warm up with %s\n", path.c_str());
                std::exit(1);
            }
            load(uint8_t(bytes[0]) % STORE_KIND_COUNT, g_file.c_str());
        }
        // What the loads freed goes back to the system: every child's fork copies the mappings.
        __sanitizer_purge_allocator();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !write_file(data + 1, size - 1)) return 0;
    const int32_t kind = data[0] % STORE_KIND_COUNT;
    g_handover->state = Handover::running;
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        g_in_child = true;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only what the child runs counts, added to what the parent ran before.
        std::memset(g_counter, 0, g_counters);
        const int log = open(g_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) dup2(log, STDERR_FILENO);
        load(kind, g_file.c_str());
        end_child(Handover::finished, 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // OpenMP's runtime registers every process that uses it in /dev/shm and
    // takes the entry back only at a normal exit, which no child makes.
    shm_unlink(("/__KMP_REGISTERED_LIB_" + std::to_string(pid) + "_" + std::to_string(getuid())).c_str());
    const uint32_t state = g_handover->state;
    if (state != Handover::running) {
        for (size_t i = 0; i < g_counters; ++i) {
            const unsigned sum = unsigned(g_counter[i]) + g_handover->counters[i];
            g_counter[i] = uint8_t(std::min(sum, 255u));
        }
    }
    const bool clean = (state == Handover::finished && WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                       (state == Handover::fatal && WIFEXITED(status) && WEXITSTATUS(status) == 1);
    if (!clean) {
        show_log();
        unlink(g_file.c_str());  // abort skips the handler that removes them at exit
        unlink(g_log.c_str());
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "gguf_loaders_fuzz: the load of kind %d ended by signal %d\n", kind, WTERMSIG(status));
        else
            std::fprintf(stderr, "gguf_loaders_fuzz: the load of kind %d ended with status %d before finishing\n", kind,
                         WEXITSTATUS(status));
        std::abort();
    }
    return 0;
}
