/*
 * Turns language-model logits into tokens for two generation passes: phase 1 produces text and
 * phase 2 produces comma-joined audio codes. Both clear the cache sets, prefill them, sample a
 * first token per sequence from the prefill rows, then loop feeding each sequence's last token
 * back through the model. Conditional prompts live in sets 0 to n-1 and, under guidance, the
 * matching unconditional ones in sets n to 2n-1, so set i always pairs with n + i. Each sequence
 * owns its random generator, so one sequence's draws never shift another's. Guidance and sampling
 * overwrite the logits row they are given.
 */
#include "sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "timing.h"

// Finite rather than infinite: after the maximum is subtracted, exp still underflows to 0, so a
// masked id has no weight in a draw.
static constexpr float MASKED = -1e9f;
static constexpr int PHASE2_ROW = 1 + AUDIO_CODE_COUNT;  // <|im_end|> then the codes

using Clock = std::chrono::steady_clock;

// Returns an index into logits, which are overwritten with sampling weights unless temperature is
// 0 or below; that greedy path leaves them alone, draws nothing from rng and takes the first
// maximum. Otherwise the steps run in order: temperature, top-k, top-p, then one draw.
int sample_top_k_p(float* logits, int n, float temperature, float top_p, int top_k, std::mt19937& rng) {
    if (n <= 0) return 0;
    if (temperature <= 0.0f) return int(std::max_element(logits, logits + n) - logits);

    const float inv_t = 1.0f / temperature;
    for (int i = 0; i < n; i++) logits[i] *= inv_t;

    const float neg_inf = -std::numeric_limits<float>::infinity();
    // Kept per thread so that repeated calls reuse the allocations. The contents are leftovers
    // from earlier calls until a branch below refills them.
    thread_local std::vector<float> scratch;
    thread_local std::vector<TokenProb> cands;
    thread_local std::vector<float> weights;
    float nucleus_max = 0.0f;

    // A top_k of 0 or below, or of n and above, turns this filter off. The k-th value is found in
    // a copy, because nth_element reorders its input and positions in logits are token ids. Ties
    // with it survive: for {3, 2, 2, 1} and top_k 2 the threshold is 2 and three entries stay.
    if (top_k > 0 && top_k < n) {
        scratch.assign(logits, logits + n);
        std::nth_element(scratch.begin(), scratch.begin() + (top_k - 1), scratch.end(), std::greater<float>());
        const float kth = scratch[size_t(top_k - 1)];
        for (int i = 0; i < n; i++)
            if (logits[i] < kth) logits[i] = neg_inf;
    }

    if (top_p > 0.0f && top_p < 1.0f) {
        // Subtracting the maximum makes the largest weight exp(0) = 1, so no exponential
        // overflows.
        const float m = *std::max_element(logits, logits + n);
        weights.resize(size_t(n));
        float sum = 0.0f;
        for (int i = 0; i < n; i++) {
            weights[size_t(i)] = std::exp(logits[i] - m);
            sum += weights[size_t(i)];
        }
        const float inv_sum = 1.0f / sum;
        cands.clear();
        for (int i = 0; i < n; i++) {
            // An entry 16 below the maximum weighs about 1.1e-7 of the top one. Dropping
            // everything further down keeps the list to be sorted short; the weights dropped here
            // still count in sum.
            if (logits[i] >= m - 16.0f)
                cands.push_back({i, inv_sum * weights[size_t(i)]});
            else
                logits[i] = neg_inf;
        }
        nucleus_max = m;
        // Only the head of the ranking up to the cut matters: sort it in growing
        // chunks instead of ranking a flat row's every candidate.
        auto by_prob = [](const TokenProb& a, const TokenProb& b) { return a.prob > b.prob; };
        size_t sorted = 0, k = 0;
        float cum = 0.0f;
        bool cut = false;
        // Chunk ends grow as 256, 1024, 4096 and so on, capped at the candidate count; 300
        // candidates give 256, then 300.
        for (size_t want = std::min<size_t>(cands.size(), 256); !cut; want = std::min(cands.size(), want * 4)) {
            // Moves the next-best candidates in front of want without touching the chunks already
            // sorted, so the sort that follows extends one descending ranking.
            if (want < cands.size())
                std::nth_element(cands.begin() + long(sorted), cands.begin() + long(want), cands.end(), by_prob);
            std::sort(cands.begin() + long(sorted), cands.begin() + long(want), by_prob);
            sorted = want;
            for (; k < sorted; k++) {
                // The test comes before the addition, so the candidate that crosses top_p is kept,
                // and k > 0 keeps the first one in every case. With probabilities 0.5, 0.3, 0.2
                // and top_p 0.7, the sum reaches 0.8 after two and the third is cut.
                if (k > 0 && cum >= top_p) {
                    cut = true;
                    break;
                }
                cum += cands[k].prob;
            }
            if (sorted == cands.size()) break;
        }
        // Covers the rest of the sorted part and the unsorted tail alike. If no cut was made, k
        // equals the candidate count and nothing is removed.
        for (size_t j = k; j < cands.size(); j++) logits[cands[j].id] = neg_inf;
    }

    const float m = *std::max_element(logits, logits + n);
    // The nucleus keeps the top logit, so its exponentials are the ones needed here.
    const bool reuse = top_p > 0.0f && top_p < 1.0f && m == nucleus_max;
    // The weights are not normalised; the draw is scaled by their sum s instead. Reuse depends on
    // top-p having run in this very call, since weights may otherwise hold an earlier row.
    float s = 0.0f;
    for (int i = 0; i < n; i++) {
        logits[i] = reuse ? (logits[i] == neg_inf ? 0.0f : weights[size_t(i)]) : std::exp(logits[i] - m);
        s += logits[i];
    }
    const uint32_t u = rng();
    // Rounding a large u to float can give r = 1 exactly. The target is then s, which run still
    // reaches because it adds the same weights in the same order.
    const float r = float(u) * (1.0f / 4294967296.0f);
    const float target = s * r;
    float run = 0.0f;
    for (int i = 0; i < n; i++) {
        run += logits[i];
        // a zero draw must not land on a leading index of zero weight (a masked token)
        if (run >= target && logits[i] > 0.0f) return i;
    }
    return 0;
}

// Computes uncond + scale * (cond - uncond) in place. For cond 2, uncond 1 and scale 3 the result
// is 4; a scale of 1 gives back cond, up to rounding.
void lm_guide(float* cond, const float* uncond, int n, float scale) {
    for (int i = 0; i < n; i++) cond[i] = std::fmaf(scale, cond[i] - uncond[i], uncond[i]);
}

// The two think tokens are tested first and written as literal tags. Ids above TOKEN_THINK_END,
// where the audio codes lie, and the im_start and im_end markers leave no text; the remaining ids
// go through the byte decoder.
std::string lm_phase1_text(const BPETokenizer& bpe, const std::vector<int32_t>& tokens) {
    const BPEByteDecoder& dec = bpe_shared_byte_decoder();
    std::string out;
    for (int32_t t : tokens) {
        if (t == TOKEN_THINK_END)
            out += "</think>";
        else if (t == TOKEN_THINK)
            out += "<think>";
        else if (t > TOKEN_THINK_END || t == TOKEN_IM_START || t == TOKEN_IM_END)
            continue;
        else
            bpe_decode_append(bpe, dec, t, out);
    }
    return out;
}

// True for an empty or single-element list as well. A true result lets prefill run the model once
// for the whole batch.
static bool all_identical(const std::vector<std::vector<int32_t>>& p) {
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] != p[0]) return false;
    return true;
}

// Prefills prompts[j] into set base + j; a shared batch runs prompt 0 once and
// copies its cache. rows receives one full logits row per prompt.
static void prefill(const LmSource& lm, const std::vector<std::vector<int32_t>>& prompts, int base, bool shared,
                    std::vector<float>& rows) {
    // The shared path reads prompts[0], so the batch must not be empty. Rows are laid out one
    // after another, V floats each, and the shared path duplicates row 0, so callers can index row
    // j in either case.
    const size_t V = size_t(lm.vocab_size);
    const int n = int(prompts.size());
    rows.assign(V * size_t(n), 0.0f);
    if (shared) {
        lm.forward(lm.model, prompts[0].data(), int(prompts[0].size()), base, rows.data());
        for (int j = 1; j < n; j++) {
            lm.copy_set(lm.model, base, base + j);
            std::copy(rows.begin(), rows.begin() + long(V), rows.begin() + long(V * size_t(j)));
        }
    } else {
        for (int j = 0; j < n; j++)
            lm.forward(lm.model, prompts[size_t(j)].data(), int(prompts[size_t(j)].size()), base + j,
                       rows.data() + V * size_t(j));
    }
}

// Must run before prefill, so that a prompt does not continue from what an earlier generation left
// in its set.
static void reset_sets(const LmSource& lm, int n, bool guided) {
    for (int s = 0; s < (guided ? 2 * n : n); s++) lm.reset_set(lm.model, s);
}

// Returns one text per prompt, in prompt order. An empty vector means rejected arguments or a
// cancel from the callback, and a cancel discards the tokens made so far. With a null bpe the
// strings are empty but their number is still n.
std::vector<std::string> generate_phase1_batch(const LmSource& lm, const BPETokenizer* bpe,
                                               const std::vector<std::vector<int32_t>>& prompts, int max_new_tokens,
                                               float temperature, float top_p, int top_k,
                                               const std::vector<uint32_t>& seeds,
                                               const std::vector<MetadataFSM*>* fsms, bool generate_lyrics,
                                               float cfg_scale, const std::vector<std::vector<int32_t>>* uncond_prompts,
                                               bool stop_at_think, bool (*callback)(void*), void* user) {
    const int n = int(prompts.size());
    const int V = lm.vocab_size;
    if (n < 1 || seeds.size() < size_t(n) || (fsms && fsms->size() < size_t(n))) return {};
    // Guidance needs both a scale above 1 and unconditional prompts; lacking either, the run is
    // silently unguided. Once guided, there must be exactly one unconditional prompt per prompt,
    // since row i pairs with row n + i.
    const bool guided = cfg_scale > 1.0f && uncond_prompts && !uncond_prompts->empty();
    if (guided && uncond_prompts->size() != size_t(n)) {
        fprintf(stderr, "[LM-Phase1] ERROR: %zu unconditional prompts for %d prompts\n", uncond_prompts->size(), n);
        return {};
    }
    reset_sets(lm, n, guided);

    const auto t_prefill = Clock::now();
    const bool shared = n == 1 || all_identical(prompts);
    std::vector<float> cond_rows, uncond_rows;
    prefill(lm, prompts, 0, shared, cond_rows);
    // Sharing is decided separately for the unconditional prompts: they may all be equal while the
    // conditional ones differ, or the reverse.
    if (guided) prefill(lm, *uncond_prompts, n, n == 1 || all_identical(*uncond_prompts), uncond_rows);
    fprintf(stderr, "[LM-Phase1] Prefill %.0fms, %zu tokens, N=%d, CFG=%.2f, prompts=%s\n", ms_since(t_prefill),
            prompts[0].size(), n, double(cfg_scale), shared ? "shared" : "independent");

    std::vector<P1Seq> seqs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        P1Seq& s = seqs[size_t(i)];
        s.rng.seed(seeds[size_t(i)]);
        if (fsms && (*fsms)[size_t(i)]) {
            // Each sequence advances its own FSM state, as the sequences of a batch diverge once
            // sampling starts.
            s.fsm = *(*fsms)[size_t(i)];
            s.has_fsm = true;
        }
    }

    // The end token stops the sequence and is not stored. The FSM is updated before think_done is
    // set, so it also sees the token that closes the thought block, and nothing after it.
    auto record = [&](P1Seq& s, int32_t t) {
        if (t == TOKEN_IM_END) {
            s.done = true;
            s.last = t;
            return;
        }
        if (s.has_fsm && s.fsm.enabled && !s.think_done) s.fsm.update(t);
        s.tokens.push_back(t);
        s.last = t;
        if (t == TOKEN_THINK_END && !s.think_done) {
            s.think_done = true;
            if (stop_at_think) s.done = true;
        }
    };

    // Guide, mask and sample one row of sequence s.
    auto pick = [&](P1Seq& s, float* row, const float* urow) {
        if (guided) lm_guide(row, urow, V, cfg_scale);
        if (s.has_fsm && s.fsm.enabled && !s.think_done) s.fsm.apply_mask(row);
        if (s.think_done && !generate_lyrics && V > TOKEN_THINK_END) {
            // after the thought block only <|im_end|> or an audio code may follow
            std::fill(row + TOKEN_IM_END + 1, row + TOKEN_THINK_END + 1, MASKED);
            // Sampling starts at TOKEN_IM_END, which excludes every lower id without masking it;
            // the sampled index is relative to that start and is shifted back to a token id.
            return TOKEN_IM_END +
                   sample_top_k_p(row + TOKEN_IM_END, V - TOKEN_IM_END, temperature, top_p, top_k, s.rng);
        }
        return sample_top_k_p(row, V, temperature, top_p, top_k, s.rng);
    };

    std::vector<float> row(static_cast<size_t>(V));
    for (int i = 0; i < n; i++) {
        const size_t src = shared ? 0 : size_t(i) * size_t(V);
        // Works on a copy because pick overwrites its row, and under a shared prompt every
        // sequence starts from row 0.
        std::copy(cond_rows.begin() + long(src), cond_rows.begin() + long(src) + V, row.begin());
        const float* urow = nullptr;
        if (guided) urow = uncond_rows.data() + size_t(i) * size_t(V);
        record(seqs[size_t(i)], pick(seqs[size_t(i)], row.data(), urow));
    }
    // The prefill rows are not read again, so n * V floats can be given back before the decode
    // loop.
    cond_rows.clear();
    cond_rows.shrink_to_fit();

    const int rows_n = guided ? 2 * n : n;
    std::vector<int32_t> tokens(static_cast<size_t>(rows_n)), sets(static_cast<size_t>(rows_n));
    for (int r = 0; r < rows_n; r++) sets[size_t(r)] = r;
    std::vector<float> logits(size_t(rows_n) * size_t(V));

    const auto t_decode = Clock::now();
    int step = 0;
    auto running = [&] {
        int k = 0;
        for (const P1Seq& s : seqs) k += s.done ? 0 : 1;
        return k;
    };
    // The prefill rows have already given each sequence one token; max_new_tokens bounds the
    // decode steps that follow.
    while (step < max_new_tokens && running() > 0) {
        if (callback && callback(user)) {
            fprintf(stderr, "[LM-Phase1] Cancelled at step %d\n", step);
            return {};
        }
        for (int i = 0; i < n; i++) {
            tokens[size_t(i)] = seqs[size_t(i)].last;
            if (guided) tokens[size_t(n + i)] = seqs[size_t(i)].last;
        }
        // Finished sequences stay in the batch, fed their last token again, so that row, set and
        // sequence numbers remain equal; their logits are ignored below. The two zeros ask for
        // full rows of V logits.
        lm.forward_batch(lm.model, tokens.data(), sets.data(), rows_n, logits.data(), 0, 0);
        for (int i = 0; i < n; i++) {
            P1Seq& s = seqs[size_t(i)];
            if (s.done) continue;
            float* r = logits.data() + size_t(i) * size_t(V);
            const float* u = guided ? logits.data() + size_t(n + i) * size_t(V) : nullptr;
            record(s, pick(s, r, u));
        }
        step++;
        if (step % 100 == 0) {
            double sec = ms_since(t_decode) / 1000.0;
            fprintf(stderr, "[LM-Phase1] Step %d, %d active, %.1f tok/s\n", step, running(),
                    sec > 0 ? n * step / sec : 0.0);
        }
    }
    fprintf(stderr, "[LM-Phase1] Decode %.0fms\n", ms_since(t_decode));

    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        const P1Seq& s = seqs[size_t(i)];
        out.push_back(bpe ? lm_phase1_text(*bpe, s.tokens) : std::string());
        fprintf(stderr, "[LM-Phase1 Batch%d] seed=%u, %zu tokens\n", i, seeds[size_t(i)], s.tokens.size());
    }
    return out;
}

// Returns one comma-joined list of codes per prompt, in prompt order, or an empty vector on
// rejected arguments or a cancel. Unlike phase 1, it drops finished sequences from the batch and
// samples from a compact row holding just the end token and the codes.
std::vector<std::string> run_phase2_batch(const LmSource& lm, const BPETokenizer& bpe,
                                          const std::vector<AcePrompt>& prompts, float temperature, float top_p,
                                          int top_k, const std::vector<uint32_t>& seeds, float cfg_scale,
                                          const char* negative_prompt, bool batched_cfg, bool (*callback)(void*),
                                          void* user) {
    const int n = int(prompts.size());
    const int V = lm.vocab_size;
    if (n < 1 || seeds.size() < size_t(n)) return {};
    // The offsets used below reach up to the last audio code, so a smaller vocabulary would make
    // the masks and copies run past the row.
    if (V < LM_FULL_VOCAB) {
        fprintf(stderr, "[LM-Phase2] ERROR: vocab_size %d has no room for audio codes (need %d)\n", V, LM_FULL_VOCAB);
        return {};
    }
    const bool guided = cfg_scale > 1.0f;

    std::vector<std::vector<int32_t>> cond(static_cast<size_t>(n)), uncond;
    int max_tokens = 0;
    for (int i = 0; i < n; i++) {
        const std::string cot = build_cot_yaml(prompts[size_t(i)]);
        if (i == 0) fprintf(stderr, "[LM-Phase2] N=%d, CoT[0]:\n%s", n, cot.c_str());
        cond[size_t(i)] = build_lm_prompt_with_cot(bpe, prompts[size_t(i)], cot);
        // The longest prompt sets the step limit for the whole batch: durations 30 and 60 give 250
        // and 400, so 400 applies to both.
        max_tokens = std::max(max_tokens, int(5.0f * prompts[size_t(i)].duration) + 100);
    }
    if (guided) uncond.assign(size_t(n), build_phase2_uncond_prompt(bpe, negative_prompt ? negative_prompt : ""));
    const bool shared = n == 1 || all_identical(cond);
    fprintf(stderr, "[LM-Phase2] max_tokens: %d, CFG: %.2f, N=%d, prompts=%s\n", max_tokens, double(cfg_scale), n,
            shared ? "shared" : "independent");

    reset_sets(lm, n, guided);
    const auto t_prefill = Clock::now();
    std::vector<float> cond_rows, uncond_rows;
    prefill(lm, cond, 0, shared, cond_rows);
    // The unconditional prompts are n copies of one prompt, so the shared flag, though computed
    // from the conditional ones, holds for them too.
    if (guided) prefill(lm, uncond, n, shared, uncond_rows);
    if (shared)
        fprintf(stderr, "[LM-Phase2] Prefill %.0fms (shared, 1 cond + 1 uncond)\n", ms_since(t_prefill));
    else
        fprintf(stderr, "[LM-Phase2] Prefill %.0fms (individual, %d cond + %d uncond)\n", ms_since(t_prefill), n, n);

    std::vector<BatchSeq> seqs(static_cast<size_t>(n));
    // Handles the token sampled from the full prefill row. An id outside the code range is still
    // fed back as last but adds no code.
    auto record = [](BatchSeq& s, int32_t t) {
        s.last = t;
        if (t == TOKEN_IM_END) {
            s.done = true;
            return;
        }
        const int32_t c = t - TOKEN_AUDIO_CODE0;
        if (c >= 0 && c < AUDIO_CODE_COUNT) s.codes.push_back(c);
    };
    std::vector<float> row(static_cast<size_t>(V));
    for (int j = 0; j < n; j++) {
        BatchSeq& s = seqs[size_t(j)];
        s.rng.seed(seeds[size_t(j)]);
        const float* src = cond_rows.data() + size_t(j) * size_t(V);
        std::copy(src, src + V, row.begin());
        if (guided) lm_guide(row.data(), uncond_rows.data() + size_t(j) * size_t(V), V, cfg_scale);
        // These two fills leave the end token and the ids above TOKEN_THINK_END. They follow
        // guidance so that it cannot alter the masked values.
        std::fill(row.begin(), row.begin() + TOKEN_IM_END, MASKED);
        std::fill(row.begin() + TOKEN_IM_END + 1, row.begin() + TOKEN_THINK_END + 1, MASKED);
        record(s, sample_top_k_p(row.data(), V, temperature, top_p, top_k, s.rng));
    }
    cond_rows = {};
    uncond_rows = {};

    // Where <|im_end|> and code 0 sit in a decode row.
    const bool partial = lm.has_partial_head;
    const int head_start = partial ? TOKEN_IM_END : 0;
    const int head_rows = partial ? V - TOKEN_IM_END : 0;
    const size_t W = partial ? size_t(head_rows) : size_t(V);
    const size_t off_end = partial ? 0 : size_t(TOKEN_IM_END);
    const size_t off_code = partial ? size_t(TOKEN_AUDIO_CODE0 - TOKEN_IM_END) : size_t(TOKEN_AUDIO_CODE0);

    std::vector<int32_t> tokens, sets, active;
    std::vector<float> logits;
    std::vector<float> cand(PHASE2_ROW), ucand(PHASE2_ROW);
    // Packs the end token into slot 0 and code c into slot c + 1. The ids between them are never
    // copied, so no masking is needed during decode.
    auto gather = [&](const float* r, float* dst) {
        dst[0] = r[off_end];
        std::copy(r + off_code, r + off_code + AUDIO_CODE_COUNT, dst + 1);
    };

    const auto t_decode = Clock::now();
    int step = 0;
    size_t total_codes = 0;
    for (const BatchSeq& s : seqs) total_codes += s.codes.size();
    for (;;) {
        // Rebuilt at every step, so the batch shrinks as sequences end, and rows no longer match
        // sequence numbers; active maps row k back to its sequence.
        active.clear();
        for (int j = 0; j < n; j++)
            if (!seqs[size_t(j)].done) active.push_back(j);
        if (step >= max_tokens || active.empty()) break;
        if (callback && callback(user)) {
            fprintf(stderr, "[LM-Phase2] Cancelled at step %d\n", step);
            return {};
        }
        const int m = int(active.size());
        const int rows_n = guided ? 2 * m : m;
        tokens.resize(static_cast<size_t>(rows_n));
        sets.resize(static_cast<size_t>(rows_n));
        // With n = 3, guidance on and sequences 0 and 2 running, sets becomes {0, 2, 3, 5}: the
        // conditional rows first, then their partners in the same order.
        for (int k = 0; k < m; k++) {
            tokens[size_t(k)] = seqs[size_t(active[size_t(k)])].last;
            sets[size_t(k)] = active[size_t(k)];
            if (guided) {
                tokens[size_t(m + k)] = tokens[size_t(k)];
                sets[size_t(m + k)] = n + active[size_t(k)];
            }
        }
        logits.resize(size_t(rows_n) * W);
        // Two passes of m rows write the same layout as one pass of 2m rows, the unconditional
        // half starting at row m, so the sampling loop serves both modes.
        if (guided && !batched_cfg) {
            lm.forward_batch(lm.model, tokens.data(), sets.data(), m, logits.data(), head_start, head_rows);
            lm.forward_batch(lm.model, tokens.data() + m, sets.data() + m, m, logits.data() + size_t(m) * W, head_start,
                             head_rows);
        } else {
            lm.forward_batch(lm.model, tokens.data(), sets.data(), rows_n, logits.data(), head_start, head_rows);
        }
        for (int k = 0; k < m; k++) {
            BatchSeq& s = seqs[size_t(active[size_t(k)])];
            gather(logits.data() + size_t(k) * W, cand.data());
            if (guided) {
                gather(logits.data() + size_t(m + k) * W, ucand.data());
                lm_guide(cand.data(), ucand.data(), PHASE2_ROW, cfg_scale);
            }
            const int idx = sample_top_k_p(cand.data(), PHASE2_ROW, temperature, top_p, top_k, s.rng);
            if (idx == 0) {
                s.done = true;
                s.last = TOKEN_IM_END;
            } else {
                s.codes.push_back(idx - 1);
                // Slot 1 is code 0, which is fed back as TOKEN_THINK_END + 1. This relies on the
                // audio codes starting directly after TOKEN_THINK_END; a gap between them would
                // feed back the wrong token.
                s.last = TOKEN_THINK_END + idx;
                total_codes++;
            }
        }
        step++;
        if (step % 50 == 0) {
            double sec = ms_since(t_decode) / 1000.0;
            int act = 0;
            for (const BatchSeq& s : seqs) act += s.done ? 0 : 1;
            fprintf(stderr, "[LM-Phase2] Step %d, %d active, %d total codes, %.1f tok/s\n", step, act, int(total_codes),
                    sec > 0 ? n * step / sec : 0.0);
        }
    }
    fprintf(stderr, "[LM-Phase2] Decode %.0fms\n", ms_since(t_decode));

    std::vector<std::string> out;
    for (int j = 0; j < n; j++) {
        const BatchSeq& s = seqs[size_t(j)];
        // A sequence that ended on its first token yields an empty string, which keeps the output
        // aligned with the prompts.
        std::string codes;
        for (size_t k = 0; k < s.codes.size(); k++) {
            if (k) codes += ',';
            codes += std::to_string(s.codes[k]);
        }
        out.push_back(std::move(codes));
        fprintf(stderr, "[LM-Phase2 Batch%d] seed=%u, %zu codes\n", j, seeds[size_t(j)], s.codes.size());
    }
    return out;
}
