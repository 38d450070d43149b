// One compose end to end at the real networks' shapes with random weights on
// the CPU backend: a 30 s instrumental with the turbo DiT (Q4_K), the Q8_0
// language model and text encoder and the BF16 VAE decoder. Prints the time
// of every stage and the process's peak memory after it.
//
//   music_compose_bench [--seconds 30] [--keep FOLDER]
// --keep writes the models into FOLDER once and reuses them on later runs.
#include <sys/stat.h>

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
#include "host.h"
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

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    std::string keep;
    bool usage = argc % 2 == 0;
    for (int i = 1; !usage && i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = std::atoi(argv[i + 1]);
            usage = seconds < 1 || seconds > 600;
        } else if (!std::strcmp(argv[i], "--keep")) {
            keep = argv[i + 1];
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s [--seconds 1..600] [--keep FOLDER]\n", argv[0]);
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

    std::vector<Row> rows;
    ModelStore* store = store_create(STRICT);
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
    rows.push_back({"text encoder", seconds_since(t0), peak_rss_mib(), std::to_string(tt.size()) + "+" + std::to_string(lt.size()) + " tokens"});
    t0 = Clock::now();
    CondGGML* ce = store_require_cond_enc(store, synth->key_cond_enc);
    std::vector<float> enc;
    int enc_rows = 0;
    cond_ggml_forward(ce, th.data(), (int)tt.size(), le.data(), (int)lt.size(), job->timbre_feats.data(), 1, &enc, &enc_rows);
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

    std::printf("\ncompose benchmark: %d s instrumental, CPU backend (%d threads)\n", seconds,
                backend_thread_count(std::thread::hardware_concurrency()));
    std::printf("%-28s %10s %10s  %s\n", "stage", "seconds", "peak MiB", "");
    double total = 0;
    for (const Row& r : rows) {
        std::printf("%-28s %10.2f %10.0f  %s\n", r.stage, r.seconds, r.peak, r.note.c_str());
        if (std::strcmp(r.stage, "text encoder") && std::strcmp(r.stage, "condition encoder")) total += r.seconds;
    }
    std::printf("%-28s %10.2f %10.0f\n", "total (one compose)", total, peak_rss_mib());
    ace_audio_free(&audio);
    ace_synth_job_free(job);
    ace_synth_free(synth);
    store_free(store);
    if (keep.empty())
        for (const std::string& p : {lm_path, dit_path, text_path, vae_path}) std::remove(p.c_str());
    return 0;
}
