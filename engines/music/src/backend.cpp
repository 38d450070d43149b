#include "backend.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fatal.h"

const char* g_backend_device = nullptr;

namespace {

void (*g_log_install)() = nullptr;
bool g_backends_loaded = false;
bool g_setup_done = false;
bool g_init_setup_done = false;

BackendPair g_pair;
int32_t g_refs = 0;

void install_log_and_load() {
    if (g_log_install) g_log_install();
    // Loading twice would register every backend (and device) a second time.
    if (!g_backends_loaded) {
        ggml_backend_load_all();
        g_backends_loaded = true;
    }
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

int backend_thread_count(unsigned hardware_concurrency) {
    return hardware_concurrency < 2 ? 1 : int(hardware_concurrency / 2);
}

unsigned cgroup_cpu_max_cpus(const char* text) {
    if (!text) return 0;
    char quota[32] = {};
    unsigned long long period = 0;
    if (std::sscanf(text, "%31s %llu", quota, &period) != 2 || period == 0) return 0;
    if (std::strcmp(quota, "max") == 0) return 0;
    char* end = nullptr;
    const unsigned long long q = std::strtoull(quota, &end, 10);
    if (end == quota || *end != '\0' || q == 0) return 0;
    const unsigned long long cpus = (q + period - 1) / period;
    return cpus > 0xffffu ? 0xffffu : unsigned(cpus);
}

unsigned cgroup_cpu_limit(const std::string& root, const std::string& path) {
    unsigned limit = 0;
    std::string at = path;
    for (;;) {
        std::ifstream f(root + at + "/cpu.max");
        std::string line;
        if (f && std::getline(f, line)) {
            const unsigned n = cgroup_cpu_max_cpus(line.c_str());
            if (n && (!limit || n < limit)) limit = n;
        }
        if (at.empty() || at == "/") break;
        const size_t slash = at.find_last_of('/');
        at = slash == std::string::npos ? std::string() : at.substr(0, slash);
    }
    return limit;
}

namespace {

// CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned affinity_cpus() {
    for (int n = 1024; n <= (1 << 16); n *= 4) {
        cpu_set_t* set = CPU_ALLOC(size_t(n));
        if (!set) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(size_t(n));
        CPU_ZERO_S(bytes, set);
        const bool ok = sched_getaffinity(0, bytes, set) == 0;
        const int count = ok ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (ok) return unsigned(count);
        if (errno != EINVAL) return 0;  // EINVAL: the kernel's mask is larger
    }
    return 0;
}

// The process's CPU quota from its cgroup v2 group and the groups above it,
// in whole CPUs; 0 when none is set or there is no cgroup v2 hierarchy.
unsigned cgroup_cpus() {
    std::string rel;
    {
        std::ifstream f("/proc/self/cgroup");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("0::", 0) == 0) rel = line.substr(3);
        }
    }
    if (rel.empty()) return 0;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        // "id parent major:minor root mount-point options ... - type source options"
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream in(line.substr(0, dash));
        std::string id, parent, dev, root, mount;
        if (!(in >> id >> parent >> dev >> root >> mount)) continue;
        std::string path = rel;
        if (root != "/" && path.rfind(root, 0) == 0) path = path.substr(root.size());
        return cgroup_cpu_limit(mount, path == "/" ? std::string() : path);
    }
    return 0;
}

}  // namespace

unsigned backend_usable_cpus() {
    unsigned n = affinity_cpus();
    if (n == 0) n = std::thread::hardware_concurrency();
    const unsigned quota = cgroup_cpus();
    if (quota && quota < n) n = quota;
    return n ? n : 1;
}

int backend_threads() {
    return backend_thread_count(backend_usable_cpus());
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
    if (g_refs <= 0) return;
    if (--g_refs > 0) return;
    if (g_pair.backend != g_pair.cpu) ggml_backend_free(g_pair.backend);
    ggml_backend_free(g_pair.cpu);
    g_pair = BackendPair{};
}

int32_t backend_refcount() {
    return g_refs;
}

ggml_backend_sched_t backend_sched_new(const BackendPair& pair, int graph_size) {
    ggml_backend_t backends[2] = {pair.backend, pair.cpu};
    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_get_default_buffer_type(pair.backend), nullptr};
    const bool same = pair.backend == pair.cpu;
    if (!same) {
        ggml_backend_dev_t dev = ggml_backend_get_device(pair.backend);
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
