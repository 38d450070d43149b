/*
 * Runs the language model over a batch of requests in up to two phases: the first writes missing
 * metadata, lyrics or a caption as text, the second generates audio codes. Loading a handle only
 * checks and records settings; ace_lm_generate fetches the model from the store through HeldModel,
 * which hands it back on return. Between the phases the data travels as AcePrompt records, copied
 * from the requests, completed from the first phase's text and written into the results at the
 * end. Both phases use the same KV sets, so these are reset in between. Making room can replace
 * the model, after which the LmSource must be taken again.
 */
#include "lm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bpe.h"
#include "fsm.h"
#include "qwen3_lm.h"
#include "sampling.h"
#include "saturate.h"
#include "store.h"
#include "timing.h"

// The handle owns neither the store nor the characters behind params.model_path, which
// ace_lm_generate reads again, so both must outlive it.
struct AceLm {
    ModelStore* store = nullptr;
    AceLmParams params{};
    ModelKey key;
};

namespace {

// Serves both as the phase-1 generation limit and as the room reserved for it. The two uses must
// agree, or a long answer would run past the end of its KV set.
constexpr int PHASE1_MAX_NEW_TOKENS = 2048;

// Both modes stop after the text phase. Other values, 0 included, count as the normal mode that
// goes on to audio codes.
enum { MODE_INSPIRE = 1, MODE_FORMAT = 2 };

const char* mode_label(int mode) {
    return mode == MODE_INSPIRE ? "inspire" : mode == MODE_FORMAT ? "format" : "fill";
}

AcePrompt prompt_of(const AceRequest& r) {
    AcePrompt p;
    p.caption = r.caption;
    p.lyrics = r.lyrics;
    p.duration = r.duration;
    p.bpm = r.bpm;
    p.keyscale = r.keyscale;
    p.timesignature = r.timesignature;
    p.vocal_language = r.vocal_language;
    return p;
}

// The vocal language is not required, so its absence alone does not make phase 1 run.
bool metadata_complete(const AceRequest& r) {
    return r.bpm > 0 && r.duration > 0 && !r.keyscale.empty() && !r.timesignature.empty();
}

// The model held for one generation; given back on every way out.
struct HeldModel {
    AceLm* lm;
    ModelKey key;
    Qwen3LM* model = nullptr;

    // The key is a copy, so when ensure_room enlarges it the handle's own key keeps the configured
    // size and the next generation starts from that again.
    HeldModel(AceLm* l) : lm(l), key(l->key) {}
    ~HeldModel() { release(); }
    void release() {
        if (model) store_release(lm->store, model);
        // Clearing the pointer keeps the destructor from giving the model back a second time when
        // ensure_room has released it and the reload then failed.
        model = nullptr;
    }

    bool take() {
        model = store_require_lm(lm->store, key);
        if (!model) return false;
        // These settings live on the model, not on the key, so they are applied after every fetch,
        // including the reload in ensure_room. The partial head is built only if the model does
        // not have one yet.
        if (!lm->params.flash_attn) model->use_flash = false;
        model->fp16_clamp = lm->params.fp16_clamp;
        if (!model->lm_head_phase2) qw3lm_build_partial_head(model);
        return true;
    }

    // The caption and lyrics decide how long the prompts are, and a phase-1
    // caption can run on; a set too short for what a phase needs is replaced by
    // a larger one rather than overflowing mid-generation.
    bool ensure_room(int64_t needed) {
        if (needed <= model->max_seq) return true;
        if (needed > LM_MAX_POSITIONS) {
            std::fprintf(stderr, "[Rer-ID] ERROR: generation needs %lld positions (max %d)\n", (long long)needed,
                         LM_MAX_POSITIONS);
            return false;
        }
        // Rounds up to a multiple of QW3LM_PAD, then caps at the limit. With a pad of 256, a need
        // of 9000 positions gives 9216. The need itself was checked against the limit above, so
        // the cap cannot fall below it.
        const int32_t grown =
            int32_t(std::min<int64_t>((needed + QW3LM_PAD - 1) / QW3LM_PAD * QW3LM_PAD, LM_MAX_POSITIONS));
        std::fprintf(stderr, "[Rer-ID] KV sets hold %d positions, %lld needed: reloading with max_seq=%d\n",
                     model->max_seq, (long long)needed, grown);
        // The old model is given back before the larger one is requested, so this holder does not
        // keep both at once. Whatever its KV sets contained is no longer available, hence the
        // calls come before a phase's generation and not during it.
        release();
        key.max_seq = grown;
        if (!take()) {
            std::fprintf(stderr, "[Rer-ID] ERROR: store_require_lm failed\n");
            return false;
        }
        return true;
    }
};

// Gives 0 for an empty list, which phase 1 relies on when there are no unconditional prompts.
size_t longest(const std::vector<std::vector<int32_t>>& prompts) {
    size_t n = 0;
    for (const auto& p : prompts) n = std::max(n, p.size());
    return n;
}

void dump_tokens(const char* path, const std::vector<int32_t>& ids) {
    FILE* f = std::fopen(path, "w");
    // A dump that cannot be opened is skipped without failing the generation.
    if (!f) return;
    for (size_t i = 0; i < ids.size(); ++i) std::fprintf(f, i ? ",%d" : "%d", ids[i]);
    std::fputc('\n', f);
    std::fclose(f);
    std::fprintf(stderr, "[LM-Debug] Tokens -> %s (%zu)\n", path, ids.size());
}

void dump_logits(const char* path, Qwen3LM* m, const std::vector<int32_t>& ids) {
    std::vector<float> logits(size_t(m->vocab_size));
    m->kv_len[0] = 0;  // a model kept from an earlier generation may still hold a sequence there
    qw3lm_forward(m, ids.data(), int(ids.size()), 0, logits.data());
    FILE* f = std::fopen(path, "wb");
    if (f) {
        std::fwrite(logits.data(), sizeof(float), logits.size(), f);
        std::fclose(f);
        const int argmax = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        std::fprintf(stderr, "[LM-Debug] Logits -> %s (%d floats, argmax=%d)\n", path, m->vocab_size, argmax);
    }
    // Otherwise the dumped prompt would still sit in set 0 when phase 2 starts there.
    m->kv_len[0] = 0;
}

}  // namespace

AceLmParams* ace_lm_default_params(AceLmParams* p) {
    // The path has no usable default: ace_lm_load refuses a null one, so the caller must set it.
    p->model_path = nullptr;
    p->max_seq = 8192;
    p->max_batch = 1;
    p->fsm = true;
    p->flash_attn = true;
    p->batched_cfg = true;
    p->fp16_clamp = false;
    return p;
}

// Does not touch the model file, so a wrong path shows up only when ace_lm_generate asks the store
// for the model. Returns null on bad arguments.
AceLm* ace_lm_load(ModelStore* store, const AceLmParams* p) {
    if (!store || !p || !p->model_path) {
        std::fprintf(stderr, "[Rer-ID] ERROR: store and model_path are required\n");
        return nullptr;
    }
    // Two KV sets per request (conditional and unconditional).
    if (p->max_batch > QW3LM_MAX_SETS / 2) {
        std::fprintf(stderr, "[Rer-ID] ERROR: max_batch %d > %d\n", p->max_batch, QW3LM_MAX_SETS / 2);
        return nullptr;
    }
    auto* lm = new AceLm();
    lm->store = store;
    lm->params = *p;
    lm->key.kind = STORE_KIND_LM;
    lm->key.path = p->model_path;
    lm->key.max_seq = p->max_seq;
    // Two sets per request are reserved even if guidance later turns out to be off, since the
    // guidance scale is known only once requests arrive.
    lm->key.kv_sets = 2 * p->max_batch;
    lm->key.adapter.clear();
    lm->key.adapter_scale = 1.0f;
    std::fprintf(stderr, "[Rer-ID] Ready: path=%s, max_seq=%d, max_batch=%d, fa=%s, fsm=%s\n", p->model_path,
                 p->max_seq, p->max_batch, p->flash_attn ? "yes" : "no", p->fsm ? "yes" : "no");
    if (!p->batched_cfg) std::fprintf(stderr, "[Rer-ID] Batched CFG disabled (split N=1 forwards)\n");
    if (p->fp16_clamp) std::fprintf(stderr, "[Rer-ID] FP16 clamp enabled\n");
    return lm;
}

void ace_lm_free(AceLm* lm) {
    // Only the handle goes away. Models were already given back to the store at the end of each
    // generation.
    delete lm;
}

const void* ace_lm_lm_key(const AceLm* lm) {
    // The pointer leads into the handle and is valid only until ace_lm_free.
    return lm ? &lm->key : nullptr;
}

void parse_phase1_into_aces(const std::vector<std::string>& texts, const std::vector<AcePrompt>& base,
                            std::vector<AcePrompt>& out, const std::vector<uint32_t>& seeds, const char* label,
                            bool take_lyrics, bool take_caption) {
    out.resize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::fprintf(stderr, "[%s Batch%zu] seed=%u:\n%s\n", label, i, i < seeds.size() ? seeds[i] : 0u,
                     texts[i].c_str());
        AcePrompt parsed;
        parse_cot_and_lyrics(texts[i], &parsed);
        if (!(parsed.duration > 0) && parsed.bpm < 1)
            std::fprintf(stderr, "WARNING: batch %zu CoT parse incomplete\n", i);
        // Values already in base win and the model's text fills the gaps: with a bpm of 120 in
        // base and 95 in the text, 120 stays. Caption and lyrics work the other way round, as the
        // text replaces them when the matching flag is set.
        AcePrompt o = i < base.size() ? base[i] : AcePrompt{};
        if (parsed.bpm > 0 && o.bpm < 1) o.bpm = parsed.bpm;
        if (parsed.duration > 0 && !(o.duration > 0)) o.duration = parsed.duration;
        if (!parsed.keyscale.empty() && o.keyscale.empty()) o.keyscale = parsed.keyscale;
        if (!parsed.timesignature.empty() && o.timesignature.empty()) o.timesignature = parsed.timesignature;
        // The word "unknown" counts as no language, so a parsed one may replace it.
        if (!parsed.vocal_language.empty() && (o.vocal_language.empty() || o.vocal_language == "unknown"))
            o.vocal_language = parsed.vocal_language;
        if (!parsed.caption.empty() && take_caption) o.caption = parsed.caption;
        if (take_lyrics && !parsed.lyrics.empty()) o.lyrics = parsed.lyrics;
        // Applies to the merged value, so a requested 700 seconds is also cut to 600, and a
        // missing length becomes 120. Requests that skip phase 1 do not pass through here and keep
        // their duration.
        if (o.duration <= 0) o.duration = 120.0f;
        if (o.duration > 600) o.duration = 600.0f;
        out[i] = std::move(o);
    }
}

std::string lm_bound_caption(const std::string& caption) {
    if (caption.size() <= LM_CAPTION_MAX_BYTES) return caption;
    // The byte at cut is the first one dropped. If it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back to that character's first byte.
    size_t cut = LM_CAPTION_MAX_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(caption[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    // Prefers to end at a word. With a limit of 8 bytes, "slow piano ballad" would be cut inside
    // "piano", so it ends at the space before and gives "slow". Text without a space, or with one
    // only at the very start, keeps the plain cut, so the caption does not become empty.
    const size_t space = caption.rfind(' ', cut);
    if (space != std::string::npos && space > 0) cut = space;
    std::string out = caption.substr(0, cut);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Returns 0 on success and -1 on failure. The results are written in the last loop alone, so outs
// is untouched when a phase fails.
int ace_lm_generate(AceLm* lm, const AceRequest* reqs, int n, AceRequest* outs, const char* logits_dump_path,
                    const char* tokens_dump_path, bool (*callback)(void*), void* user, int mode) {
    if (n < 1 || !lm || !reqs || !outs) return -1;
    if (n > lm->params.max_batch) {
        std::fprintf(stderr, "[Rer-ID] ERROR: n_req %d > max_batch %d\n", n, lm->params.max_batch);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (reqs[i].caption.empty()) {
            std::fprintf(stderr, "[Rer-ID] ERROR: caption is empty (batch %d)\n", i);
            return -1;
        }
    }

    HeldModel held(lm);
    if (!held.take()) {
        std::fprintf(stderr, "[Rer-ID] ERROR: store_require_lm failed\n");
        return -1;
    }
    BPETokenizer* bpe = store_bpe(lm->store, lm->params.model_path);
    if (!bpe) {
        std::fprintf(stderr, "[Rer-ID] ERROR: store_bpe failed\n");
        return -1;
    }
    MetadataFSM* fsm = nullptr;
    if (lm->params.fsm) {
        // Needs the vocabulary size of the loaded model, so the model must be taken first.
        fsm = store_fsm(lm->store, lm->params.model_path, held.model->vocab_size);
        if (!fsm) {
            std::fprintf(stderr, "[Rer-ID] ERROR: store_fsm failed\n");
            return -1;
        }
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<uint32_t> seeds(static_cast<size_t>(n));
    std::vector<AcePrompt> inputs(static_cast<size_t>(n)), outputs;
    for (int i = 0; i < n; ++i) {
        // Sampling uses the low 32 bits of the seed: 4294967298 becomes 2, and -1 becomes
        // 4294967295.
        seeds[size_t(i)] = static_cast<uint32_t>(static_cast<uint64_t>(reqs[i].lm_seed) & 0xFFFFFFFFu);
        inputs[size_t(i)] = prompt_of(reqs[i]);
    }
    // The whole batch is sampled with the first request's temperature, top_p, top_k, guidance
    // scale and negative prompt; differing values in later requests have no effect.
    const AceRequest& r0 = reqs[0];
    const float temperature = r0.lm_temperature, top_p = r0.lm_top_p, cfg_scale = r0.lm_cfg_scale;
    const int top_k = r0.lm_top_k;
    const std::string& negative = r0.lm_negative_prompt;

    const bool has_codes = !r0.audio_codes.empty();
    const bool has_lyrics = !r0.lyrics.empty();
    const bool complete = metadata_complete(r0);
    const bool cot_caption = r0.use_cot_caption;
    // The choice of phases is made once for the batch, so all requests must agree on what they
    // bring. Completeness is compared only where there are lyrics, because without them phase 1
    // runs in normal mode whatever the metadata, unless codes are given.
    for (int i = 1; i < n; ++i) {
        const AceRequest& r = reqs[i];
        const bool codes_i = !r.audio_codes.empty(), lyrics_i = !r.lyrics.empty();
        if (codes_i != has_codes || lyrics_i != has_lyrics ||
            (lyrics_i && metadata_complete(r)) != (has_lyrics && complete) || r.use_cot_caption != cot_caption) {
            std::fprintf(stderr, "[Rer-ID] ERROR: incompatible request shape (batch %d)\n", i);
            return -1;
        }
    }

    const bool normal = mode != MODE_INSPIRE && mode != MODE_FORMAT;
    const bool text_only = !normal;
    // Phase 1 is skipped only in normal mode, either because codes are already given or because
    // lyrics and metadata leave nothing to fill in. The inputs then serve as outputs unchanged.
    bool phase1 = true;
    if (normal && has_codes) {
        std::fprintf(stderr, "[LM-Generate] audio_codes present, skip LM\n");
        outputs = inputs;
        phase1 = false;
    } else if (normal && has_lyrics && complete) {
        outputs = inputs;
        phase1 = false;
    }

    LmSource src = qw3lm_source(held.model);
    if (phase1) {
        const bool gen_lyrics = !has_lyrics || text_only;
        // Guidance applies only when the phase just fills in metadata. If it also writes lyrics or
        // a caption, the scale is 1 and no unconditional prompts are built.
        const bool guided = !(text_only || !has_lyrics || cot_caption);
        const float scale = guided ? cfg_scale : 1.0f;
        const bool with_uncond = guided && scale > 1.0f;
        std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(n)), uncond;
        for (int i = 0; i < n; ++i) {
            const AcePrompt& a = inputs[size_t(i)];
            // In mode 0 a request without lyrics uses the inspire prompt too, since lyrics must be
            // written before the codes can be generated.
            if (mode == MODE_INSPIRE || (mode == 0 && a.lyrics.empty()))
                prompts[size_t(i)] = build_inspire_prompt(*bpe, a.caption, a.lyrics);
            else if (mode == MODE_FORMAT)
                prompts[size_t(i)] = build_format_prompt(*bpe, a.caption, a.lyrics);
            else
                prompts[size_t(i)] = build_lm_prompt(*bpe, a);
            if (with_uncond) uncond.push_back(build_phase1_uncond_prompt(*bpe, a.lyrics, negative));
        }
        std::vector<MetadataFSM> machines;
        std::vector<MetadataFSM*> fsms;
        if (fsm) {
            // Each sequence gets its own copy of the store's machine, because resetting and
            // forcing fields changes it and the sequences advance separately.
            machines.assign(size_t(n), *fsm);
            for (int i = 0; i < n; ++i) {
                MetadataFSM& f = machines[size_t(i)];
                const AceRequest& r = reqs[i];
                f.reset(mode != MODE_INSPIRE && !cot_caption);
                // Fields the caller filled in are forced, so the model's text carries the same
                // values as the request: a bpm of 120 is fed in as the text "120". Fields left
                // empty stay for the model to choose.
                if (r.bpm > 0) f.force_field(bpe, MetadataFSM::BPM_VALUE, std::to_string(r.bpm));
                if (r.duration > 0)
                    f.force_field(bpe, MetadataFSM::DURATION_VALUE, std::to_string(saturate_i32(r.duration)));
                if (!r.keyscale.empty()) f.force_field(bpe, MetadataFSM::KEYSCALE_VALUE, r.keyscale);
                if (!r.vocal_language.empty() && r.vocal_language != "unknown")
                    f.force_field(bpe, MetadataFSM::LANGUAGE_VALUE, r.vocal_language);
                if (!r.timesignature.empty()) f.force_field(bpe, MetadataFSM::TIMESIG_VALUE, r.timesignature);
            }
            // The pointers are taken once the vector has its final size; growing it later would
            // leave them dangling.
            for (MetadataFSM& f : machines) fsms.push_back(&f);
        }
        std::fprintf(stderr, "[LM-Generate] mode=%s lyrics=%s metas=%s | %zu tokens, CFG: %.2f, N=%d\n",
                     mode_label(mode), gen_lyrics ? "generate" : "keep", complete ? "complete" : "fill gaps",
                     prompts[0].size(), double(scale), n);

        // Conditional and unconditional sequences live in sets of the same length, so the longer
        // prompt decides. A longest prompt of 900 tokens needs 900 + 2048 = 2948 positions.
        if (!held.ensure_room(int64_t(std::max(longest(prompts), longest(uncond))) + PHASE1_MAX_NEW_TOKENS)) return -1;
        // The model may have been replaced by a larger one, so the source taken earlier could
        // refer to the one given back.
        src = qw3lm_source(held.model);
        std::vector<std::string> texts = generate_phase1_batch(
            src, bpe, prompts, PHASE1_MAX_NEW_TOKENS, temperature, top_p, top_k, seeds, fsm ? &fsms : nullptr,
            gen_lyrics, scale, with_uncond ? &uncond : nullptr, !gen_lyrics, callback, user);
        if (texts.empty()) return -1;
        // Inspire mode merges into blank records, so its metadata and lyrics come from the model's
        // text. The other modes start from the request and keep what it already says.
        const std::vector<AcePrompt> base = mode == MODE_INSPIRE ? std::vector<AcePrompt>(size_t(n)) : inputs;
        parse_phase1_into_aces(texts, base, outputs, seeds, mode_label(mode), gen_lyrics,
                               cot_caption || mode == MODE_INSPIRE);
        const bool model_caption = cot_caption || mode == MODE_INSPIRE;
        for (int i = 0; i < n; ++i) {
            AcePrompt& o = outputs[size_t(i)];
            // A blank base may leave no caption when the text has none, so the request's own is
            // put back. Only a caption the model really changed is shortened; the caller's text
            // keeps its full length.
            if (o.caption.empty())
                o.caption = inputs[size_t(i)].caption;
            else if (model_caption && o.caption != inputs[size_t(i)].caption)
                o.caption = lm_bound_caption(o.caption);
        }
        // Clears every set phase 1 used, n of them or 2n with guidance, so that phase 2 does not
        // continue after the old text.
        for (int s = 0; s < (with_uncond ? 2 * n : n); ++s) qw3lm_reset_set(held.model, s);
    }

    const bool run_phase2 = normal && !has_codes;
    // Room for the phase-2 prompts, whose chain of thought repeats the caption.
    if (run_phase2 || ((logits_dump_path || tokens_dump_path) && !has_codes)) {
        std::vector<std::vector<int32_t>> p2;
        int64_t steps = 0;
        for (const AcePrompt& a : outputs) {
            p2.push_back(build_lm_prompt_with_cot(*bpe, a, build_cot_yaml(a)));
            // Five codes per second plus a margin of 100, so 90 seconds reserve 550 steps. The
            // longest request of the batch decides.
            steps = std::max<int64_t>(steps, int64_t(saturate_i32(5.0f * a.duration)) + 100);
        }
        // This prompt depends on the negative text alone, so measuring it once covers the whole
        // batch.
        if (run_phase2 && cfg_scale > 1.0f) p2.push_back(build_phase2_uncond_prompt(*bpe, negative));
        // When only a dump was asked for, nothing is generated afterwards, so the prompt's own
        // length is enough.
        if (!held.ensure_room(int64_t(longest(p2)) + (run_phase2 ? steps : 0))) return -1;
        src = qw3lm_source(held.model);
        // Only the first request of a batch is dumped. Its prompt must already fit, so this stands
        // after ensure_room.
        if (tokens_dump_path) dump_tokens(tokens_dump_path, p2[0]);
        if (logits_dump_path) dump_logits(logits_dump_path, held.model, p2[0]);
    }

    std::vector<std::string> codes;
    if (!normal) {
        std::fprintf(stderr, "[LM-Generate] %s mode, no audio code generation\n",
                     mode == MODE_INSPIRE ? "Inspire" : "Format");
    } else if (has_codes) {
        std::fprintf(stderr, "[LM-Generate] User audio_codes present, no code generation\n");
    } else {
        codes = run_phase2_batch(src, *bpe, outputs, temperature, top_p, top_k, seeds, cfg_scale, negative.c_str(),
                                 lm->params.batched_cfg, callback, user);
        if (codes.empty()) return -1;
    }

    for (int i = 0; i < n; ++i) {
        AceRequest& o = outs[i];
        const AcePrompt& p = outputs[size_t(i)];
        // Starts from the full request, so fields the language model does not handle, such as the
        // synthesis seed and step count, reach the next stage unchanged.
        o = reqs[i];
        o.caption = p.caption;
        o.lyrics = p.lyrics;
        o.bpm = p.bpm;
        o.duration = p.duration;
        o.keyscale = p.keyscale;
        o.timesignature = p.timesignature;
        o.vocal_language = p.vocal_language;
        // Without newly generated codes the copy made above stands, so codes supplied by the
        // caller are passed through.
        if (size_t(i) < codes.size() && !codes[size_t(i)].empty()) o.audio_codes = codes[size_t(i)];
        o.lm_batch_size = 1;
        if (mode == MODE_INSPIRE) o.use_cot_caption = true;
    }
    std::fprintf(stderr, "[Rer-ID] Total %.0fms | N=%d seed=%lld\n", ms_since(t0), n, (long long)r0.seed);
    return 0;
}
