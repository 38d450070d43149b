// Folding a LoRA or LoKr adapter (a safetensors file, or a PEFT directory with
// adapter_model.safetensors and adapter_config.json) into a module's weights
// while they are still queued for upload: each adapted weight is recomputed by
// a small graph on the module's backend and its queued bytes replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "gguf_weights.h"

// What a delta builder returns: the weight change (F32, ne0 = input features,
// ne1 = output features) and the step that writes the factors' floats into
// their tensors once the graph has backend memory.
struct adapter_delta_build {
    ggml_tensor* delta = nullptr;
    std::function<void()> upload;
};
using AdapterDeltaBuilder = std::function<adapter_delta_build(ggml_context*)>;
// Source address of a queued upload -> its index in WeightCtx::pending.
using AdapterPendingIndex = std::unordered_map<const void*, size_t>;

// Merges the adapter at `path` into the weights of `w` queued from `file`.
// True when at least one weight was merged.
bool adapter_merge(WeightCtx* w, const GGUFModel& file, const char* path, float scale, ggml_backend_t backend);

// One weight: base bytes `base` of type `type` and ne0 x ne1, optional DoRA
// magnitudes (ne1 values), strength `strength`. Replaces the queued upload
// that reads `base` with the merged bytes in the same type.
bool adapter_merge_on_backend(WeightCtx* w, const AdapterPendingIndex& index, const void* base, ggml_type type,
                              int64_t ne0, int64_t ne1, const float* magnitudes, ggml_backend_t backend, float strength,
                              const char* name, const AdapterDeltaBuilder& build);

// n elements of dtype "F32", "F16" or "BF16" to floats; false (nothing
// written) for any other dtype. The source need not be aligned.
bool adapter_to_f32(const void* src, float* dst, int64_t n, const char* dtype);

// The GGUF tensor a LoRA tensor name adapts, or "".
std::string lora_base_name(const std::string& name);

// ne1 rows of ne0 floats in `type`, converted on the CPU: quantized types with
// ggml's chunk quantizer, others with their row conversion. The bytes go to
// `out` (padded to whole floats); false when the type has no conversion.
bool adapter_requant(const float* src, ggml_type type, int64_t ne0, int64_t ne1, std::vector<float>* out);
