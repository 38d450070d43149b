// Chat prompts of the language model, the chain-of-thought metadata block and
// the reader of phase-1 answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bpe.h"

struct AcePrompt {
    std::string caption;
    std::string lyrics;     // "[Instrumental]", the lyrics, or empty
    float duration = 0.0f;  // seconds; <= 0 unknown
    int32_t bpm = 0;        // <= 0 unknown
    std::string keyscale;
    std::string timesignature;
    std::string vocal_language;  // empty or "unknown" when unknown
};

extern const char* const LM_SYSTEM_TEXT;
extern const char* const LM_INSPIRE_INSTRUCTION;
extern const char* const LM_FORMAT_INSTRUCTION;
extern const char* const LM_INSTRUMENTAL_NOTE;

// The generation prompt of a caption and lyrics (ends after "assistant\n").
std::vector<int32_t> build_lm_prompt(const BPETokenizer& tok, const AcePrompt& a);
// Phase 1 without conditioning: the negative prompt stands in for the caption.
std::vector<int32_t> build_phase1_uncond_prompt(const BPETokenizer& tok, const std::string& lyrics,
                                                const std::string& negative);
// Phase 2 without conditioning: an empty thought block after the negative prompt.
std::vector<int32_t> build_phase2_uncond_prompt(const BPETokenizer& tok, const std::string& negative);

std::vector<int32_t> build_custom_prompt(const BPETokenizer& tok, const char* system, const char* user);
// The two text-only modes, built on the custom prompt.
std::vector<int32_t> build_inspire_prompt(const BPETokenizer& tok, const std::string& caption,
                                          const std::string& lyrics);
std::vector<int32_t> build_format_prompt(const BPETokenizer& tok, const std::string& caption,
                                         const std::string& lyrics);

std::string build_cot_yaml(const AcePrompt& a);
std::vector<int32_t> build_lm_prompt_with_cot(const BPETokenizer& tok, const AcePrompt& a, const std::string& cot);

// Reads metadata and lyrics out of a phase-1 answer; every field of out is set
// (empty or 0 where the answer has none).
void parse_cot_and_lyrics(const std::string& text, AcePrompt* out);
