/*
 * Opens the ggml compute backends and hands out one shared pair, a main backend plus a CPU
 * backend, counted by references. The first backend_init creates the pair, later calls return the
 * same one, and the release that brings the count to zero frees it. A device has to be chosen
 * before that first init, since a live pair is returned without looking at the choice again.
 * Schedulers are built from a pair and so must be freed before its last release.
 */
#include "backend.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "ggml-cpu.h"
#include "panel_gemm.h"
#include "usable_cpus.h"

// Holds the caller's pointer, not a copy, so the name must stay alive until backend_init has read
// it. Null lets ggml pick the best device.
const char* g_backend_device = nullptr;

namespace {

void (*g_log_install)() = nullptr;
bool g_backends_loaded = false;
bool g_setup_done = false;
// Separate from g_setup_done, so the first backend_init runs the log hook again even after
// backend_setup_once; the hook must bear being called twice. Backend loading has its own guard.
bool g_init_setup_done = false;

// Meaningful only while g_refs is above zero.
BackendPair g_pair;
int32_t g_refs = 0;

void load_backends() {
    // Loading twice would register every backend (and device) a second time.
    if (!g_backends_loaded) {
        ggml_backend_load_all();
        g_backends_loaded = true;
    }
}

void install_log_and_load() {
    if (g_log_install) g_log_install();
    load_backends();
}

using CpuTraitsFn = const ggml_type_traits_cpu* (*)(ggml_type);

// ggml_get_type_traits_cpu of the CPU backend in use. ggml loads that
// backend as a library of its own (one of several builds, chosen for the
// CPU), so the function is looked up in the library that holds the CPU
// registry's functions; a CPU backend linked into the program is found by name.
CpuTraitsFn find_cpu_traits() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!dev) {
        load_backends();
        dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    }
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // The function is not called here; its address only serves to tell dladdr which library file
    // holds the CPU backend.
    void* proc = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    Dl_info info{};
    if (proc && dladdr(proc, &info) && info.dli_fname) {
        // RTLD_NOLOAD yields a handle only if the library is already loaded, so no second copy
        // with its own state can appear.
        if (void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
            void* fn = dlsym(lib, "ggml_get_type_traits_cpu");
            dlclose(lib);  // the backend's own reference keeps it loaded
            if (fn) return reinterpret_cast<CpuTraitsFn>(fn);
        }
    }
    return reinterpret_cast<CpuTraitsFn>(dlsym(RTLD_DEFAULT, "ggml_get_type_traits_cpu"));
}

[[noreturn]] void die() {
    engine_fatal_exit();
}

}  // namespace

void backend_set_log_install(void (*install)()) {
    g_log_install = install;
}

void backend_setup_once() {
    if (g_setup_done) return;
    g_setup_done = true;
    install_log_and_load();
}

bool backend_set_device(const char* name) {
    backend_setup_once();
    if (name && ggml_backend_dev_by_name(name)) {
        g_backend_device = name;
        return true;
    }
    std::fprintf(stderr, "--device %s not found. Available:", name ? name : "(null)");
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        std::fprintf(stderr, " %s", ggml_backend_dev_name(ggml_backend_dev_get(i)));
    }
    std::fprintf(stderr, "\n");
    return false;
}

// Half the CPUs, rounded down, but at least one: 0 or 1 gives 1, 7 gives 3, 16 gives 8.
int backend_thread_count(unsigned hardware_concurrency) {
    return hardware_concurrency < 2 ? 1 : int(hardware_concurrency / 2);
}

int backend_threads() {
    return backend_thread_count(usable_cpus());
}

bool backend_packs_matrices(const BackendPair& pair) {
    return !pair.has_gpu && panel_gemm_form() != PanelForm::none;
}

const ggml_type_traits_cpu* backend_cpu_type_traits(ggml_type type) {
    // Looked up once, on the first call; a failed lookup is kept too, and every later call then
    // returns null.
    static const CpuTraitsFn traits = find_cpu_traits();
    return traits && type >= 0 && type < GGML_TYPE_COUNT ? traits(type) : nullptr;
}

ggml_backend_t cpu_backend_new(int threads) {
    ggml_backend_t be = nullptr;
    if (ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        be = ggml_backend_dev_init(dev, nullptr);
    }
    if (!be) be = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!be) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(be);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // The setter is fetched through the registry because the CPU backend may be a separately
    // loaded library. Without it the backend keeps its default thread count.
    void* proc = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    if (proc) reinterpret_cast<ggml_backend_set_n_threads_t>(proc)(be, threads);
    return be;
}

BackendPair backend_init(const char* label) {
    if (!g_init_setup_done) {
        g_init_setup_done = true;
        install_log_and_load();
    }
    if (g_refs > 0) {
        ++g_refs;
        std::fprintf(stderr, "[Load] %s backend: %s (shared)\n", label, ggml_backend_name(g_pair.backend));
        return g_pair;
    }
    ggml_backend_t main =
        g_backend_device ? ggml_backend_init_by_name(g_backend_device, nullptr) : ggml_backend_init_best();
    if (!main) {
        std::fprintf(stderr, "[Load] FATAL: no backend available\n");
        die();
    }
    const int threads = backend_threads();
    BackendPair p;
    // A CPU main backend is replaced by one from cpu_backend_new, which applies the thread count.
    // Both pointers then name the same object, which backend_release and backend_sched_new check
    // for.
    if (std::strcmp(ggml_backend_name(main), "CPU") == 0) {
        ggml_backend_free(main);
        p.cpu = cpu_backend_new(threads);
        p.backend = p.cpu;
        p.has_gpu = false;
    } else {
        p.backend = main;
        p.cpu = cpu_backend_new(threads);
        p.has_gpu = true;
    }
    if (!p.cpu) {
        std::fprintf(stderr, "[Load] FATAL: failed to init CPU backend\n");
        die();
    }
    std::fprintf(stderr, "[Load] %s backend: %s (CPU threads: %d)\n", label, ggml_backend_name(p.backend), threads);
    g_pair = p;
    g_refs = 1;
    return p;
}

void backend_release(BackendPair* pair) {
    if (!pair || !pair->backend) return;
    *pair = BackendPair{};
    // The caller's pair is already cleared, so releasing the same variable twice lowers the count
    // once. After two inits, the first release leaves 1 and the second frees.
    if (g_refs <= 0) return;
    if (--g_refs > 0) return;
    // On a CPU-only pair both pointers are equal, and freeing each would free one backend twice.
    if (g_pair.backend != g_pair.cpu) ggml_backend_free(g_pair.backend);
    ggml_backend_free(g_pair.cpu);
    g_pair = BackendPair{};
}

int32_t backend_refcount() {
    return g_refs;
}

ggml_backend_sched_t backend_sched_new(const BackendPair& pair, int graph_size) {
    // Order is priority: ggml prefers earlier backends and expects the CPU last, as the fallback
    // for operations the main one can't run.
    ggml_backend_t backends[2] = {pair.backend, pair.cpu};
    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_get_default_buffer_type(pair.backend), nullptr};
    const bool same = pair.backend == pair.cpu;
    if (!same) {
        ggml_backend_dev_t dev = ggml_backend_get_device(pair.backend);
        // The device's host buffer type, where it has one, gives CPU-side tensors memory suited to
        // fast transfers to that device.
        ggml_backend_buffer_type_t host = dev ? ggml_backend_dev_host_buffer_type(dev) : nullptr;
        bufts[1] = host ? host : ggml_backend_get_default_buffer_type(pair.cpu);
    }
    ggml_backend_sched_t s = ggml_backend_sched_new(backends, bufts, same ? 1 : 2, size_t(graph_size), false, true);
    if (!s) {
        std::fprintf(stderr, "[Load] FATAL: failed to create scheduler\n");
        die();
    }
    return s;
}
