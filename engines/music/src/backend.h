// The process's one pair of compute backends, shared by every model module,
// the device choice and the schedulers built over the pair.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

struct ggml_type_traits_cpu;

struct BackendPair {
    ggml_backend_t backend = nullptr;  // main backend: the chosen graphics device, or the CPU
    ggml_backend_t cpu = nullptr;      // same object as `backend` when the main backend is the CPU
    bool has_gpu = false;              // the main backend is not the CPU
};

// Name of the ggml device the main backend is created on; null: ggml's best device.
// The text is kept, not copied.
extern const char* g_backend_device;

// The function that installs the engine's ggml log callback (and starts its
// repeat memory afresh). The host sets it before its set-up; unset leaves ggml's
// own logger. It runs in backend_setup_once and once more when backend_init
// first runs.
void backend_set_log_install(void (*install)());

// Once per process: install the log callback and load all ggml backends. Shared by
// the host's start-up and backend_set_device; whichever runs first does it.
void backend_setup_once();

// Chooses the device for every backend created later. False (and a list of the
// devices on stderr) when ggml has no device of that name.
bool backend_set_device(const char* name);

// Takes a reference on the shared pair, creating it on the first call. The label
// only names the module in the log line. No backend or no CPU backend ends the
// process with status 1.
BackendPair backend_init(const char* label);

// Gives back the reference `pair` holds and clears the copy. A cleared (or never
// filled) copy gives back nothing, so a failed loader can always call it.
void backend_release(BackendPair* pair);

// References held on the shared pair (0: no pair).
int32_t backend_refcount();

// CPU worker threads for a machine: half its hardware threads, at least one.
int backend_thread_count(unsigned hardware_concurrency);
// The CPU worker threads of the engine: half the CPUs it may run on, at least one.
int backend_threads();

// Whether a module computing on `pair` rearranges its quantized matrices for
// the CPU's panel kernels (panel_gemm): its main backend is the CPU and the
// kernels are on.
bool backend_packs_matrices(const BackendPair& pair);

// What the CPU backend ggml loaded does with a type (its product kernel and
// the type it converts the other operand to), or null when that backend's
// table cannot be found. Loads ggml's backends when no CPU backend is there yet.
const ggml_type_traits_cpu* backend_cpu_type_traits(ggml_type type);

// A CPU backend with `threads` workers, or null.
ggml_backend_t cpu_backend_new(int threads);

// A scheduler over the pair (graphics backend first, CPU last; one backend when
// they are the same). Failure ends the process with status 1.
ggml_backend_sched_t backend_sched_new(const BackendPair& pair, int graph_size);
