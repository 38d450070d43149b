#include "backend.h"

#include <dlfcn.h>
#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fatal.h"
#include "ggml-cpu.h"
#include "panel_gemm.h"

const char* g_backend_device = nullptr;

namespace {

void (*g_log_install)() = nullptr;
bool g_backends_loaded = false;
bool g_setup_done = false;
bool g_init_setup_done = false;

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
    void* proc = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    Dl_info info{};
    if (proc && dladdr(proc, &info) && info.dli_fname) {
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

unsigned cgroup_cfs_quota_cpus(const char* quota, const char* period) {
    if (!quota || !period) return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    if (end == quota || (*end && !std::isspace(static_cast<unsigned char>(*end))) || q <= 0) return 0;
    const long long p = std::strtoll(period, &end, 10);
    if (end == period || (*end && !std::isspace(static_cast<unsigned char>(*end))) || p <= 0) return 0;
    const unsigned long long cpus = (static_cast<unsigned long long>(q) + p - 1) / static_cast<unsigned long long>(p);
    return cpus > 0xffffu ? 0xffffu : unsigned(cpus);
}

namespace {

bool first_line(const std::string& path, std::string* line) {
    std::ifstream f(path);
    return f && std::getline(f, *line);
}

// One cgroup's own CPU quota in whole CPUs (0: none): cgroup v2's file, or
// cgroup v1's pair.
unsigned group_quota_cpus(const std::string& dir) {
    std::string line, period;
    if (first_line(dir + "/cpu.max", &line)) return cgroup_cpu_max_cpus(line.c_str());
    if (first_line(dir + "/cpu.cfs_quota_us", &line) && first_line(dir + "/cpu.cfs_period_us", &period))
        return cgroup_cfs_quota_cpus(line.c_str(), period.c_str());
    return 0;
}

// Whether the comma-separated list holds `name`.
bool lists(const std::string& list, const char* name) {
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == name) return true;
    return false;
}

}  // namespace

unsigned cgroup_cpu_limit(const std::string& root, const std::string& path) {
    unsigned limit = 0;
    std::string at = path;
    for (;;) {
        const unsigned n = group_quota_cpus(root + at);
        if (n && (!limit || n < limit)) limit = n;
        if (at.empty() || at == "/") break;
        const size_t slash = at.find_last_of('/');
        at = slash == std::string::npos ? std::string() : at.substr(0, slash);
    }
    return limit;
}

unsigned cgroup_quota_cpus(const std::string& cgroups, const std::string& mountinfo) {
    // "hierarchy:controllers:path": cgroup v2's line is "0::path"; cgroup v1's
    // cpu controller has a line whose controllers include "cpu".
    std::string v2, v1;
    {
        std::istringstream in(cgroups);
        std::string line;
        while (std::getline(in, line)) {
            const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            if (line.rfind("0::", 0) == 0)
                v2 = line.substr(3);
            else if (lists(line.substr(a + 1, b - a - 1), "cpu"))
                v1 = line.substr(b + 1);
        }
    }
    unsigned limit = 0;
    bool v2_done = v2.empty(), v1_done = v1.empty();
    std::istringstream in(mountinfo);
    std::string line;
    while ((!v2_done || !v1_done) && std::getline(in, line)) {
        // "id parent major:minor root mount-point options ... - type source options"
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        if (!(tail >> type >> source)) continue;
        tail >> options;
        const std::string* rel = nullptr;
        if (type == "cgroup2" && !v2_done) {
            rel = &v2;
            v2_done = true;
        } else if (type == "cgroup" && !v1_done && lists(options, "cpu")) {
            rel = &v1;
            v1_done = true;
        } else {
            continue;
        }
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, dev, root, mount;
        if (!(head >> id >> parent >> dev >> root >> mount)) continue;
        std::string path = *rel;
        if (root != "/" && path.rfind(root, 0) == 0) path = path.substr(root.size());
        const unsigned n = cgroup_cpu_limit(mount, path == "/" ? std::string() : path);
        if (n && (!limit || n < limit)) limit = n;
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

// The process's CPU quota from its cgroup groups and the groups above them,
// in whole CPUs; 0 when none is set.
unsigned cgroup_cpus() {
    auto read = [](const char* path) {
        std::ifstream f(path);
        std::ostringstream text;
        text << f.rdbuf();
        return text.str();
    };
    return cgroup_quota_cpus(read("/proc/self/cgroup"), read("/proc/self/mountinfo"));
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

bool backend_packs_matrices(const BackendPair& pair) {
    return !pair.has_gpu && panel_gemm_form() != PanelForm::none;
}

const ggml_type_traits_cpu* backend_cpu_type_traits(ggml_type type) {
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
