// The shared backend pair: creation, sharing, release and rebuild, device choice.
#include "backend.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "gguf_weights.h"
#include "gguf_writer.h"
#include "usable_cpus.h"

namespace {

void record_nth(ggml_tensor*, const ggml_tensor*, int, int nth, void* seen) {
    static_cast<std::atomic<int>*>(seen)->store(nth);
}

// The number of threads the backend really runs an operation on: an operation
// that asks for as many tasks as there are threads sees that count.
int threads_used(ggml_backend_t be) {
    ggml_init_params params = {4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    std::atomic<int> seen{0};
    ggml_tensor* in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_tensor* out = ggml_map_custom1(ctx, in, record_nth, GGML_N_TASKS_MAX, &seen);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    const float zero = 0.0f;
    ggml_backend_tensor_set(in, &zero, 0, sizeof zero);
    EXPECT_EQ(ggml_backend_graph_compute(be, gf), GGML_STATUS_SUCCESS);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return seen.load();
}

TEST(BackendThreads, HalfTheHardwareThreadsAtLeastOne) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {10, 5}, {11, 5}, {64, 32}};
    for (const auto& [hw, want] : cases) EXPECT_EQ(backend_thread_count(hw), want) << hw;
}

TEST(BackendThreads, CgroupQuotaInWholeCpus) {
    const std::pair<const char*, unsigned> cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000", 2},
        {"50000 100000\n", 1},
        {"400000 100000\n", 4},
        {"100000 0\n", 0},
        {"", 0},
        {"garbage", 0},
        {"12x 100000", 0},
        {"0 100000", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cgroup_cpu_max_cpus(text), want) << text;
    EXPECT_EQ(cgroup_cpu_max_cpus(nullptr), 0u);
}

// The tightest quota on the way up counts, whichever level sets it; levels
// without a file or without a limit set nothing.
TEST(BackendThreads, CgroupQuotaOfTheGroupAndItsParents) {
    const std::string root = fixture::make_temp_dir("cgroup");
    for (const char* d : {"/a", "/a/b", "/a/b/c", "/x"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    auto put = [&](const std::string& dir, const char* text) { std::ofstream(root + dir + "/cpu.max") << text; };
    put("/a", "300000 100000\n");
    put("/a/b", "max 100000\n");
    put("/x", "max 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b/c"), 3u);
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b"), 3u);
    EXPECT_EQ(cgroup_cpu_limit(root, "/x"), 0u);
    EXPECT_EQ(cgroup_cpu_limit(root, ""), 0u);
    put("/a/b/c", "100000 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b/c"), 1u);
    put("/a/b", "250000 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b"), 3u);
    put("/a", "max 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b"), 3u);
}

TEST(BackendThreads, CgroupV1QuotaInWholeCpus) {
    const struct {
        const char *quota, *period;
        unsigned want;
    } cases[] = {
        {"-1", "100000", 0},     {"200000", "100000", 2},  {"150000\n", "100000\n", 2}, {"50000", "100000", 1},
        {"400000", "100000", 4}, {"100000", "0", 0},       {"100000", "-5", 0},         {"0", "100000", 0},
        {"", "100000", 0},       {"garbage", "100000", 0}, {"12x", "100000", 0},        {"100000", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cgroup_cfs_quota_cpus(c.quota, c.period), c.want) << c.quota << " / " << c.period;
    EXPECT_EQ(cgroup_cfs_quota_cpus(nullptr, "100000"), 0u);
    EXPECT_EQ(cgroup_cfs_quota_cpus("100000", nullptr), 0u);
}

namespace {

void put_text(const std::string& path, const char* text) {
    std::ofstream(path) << text;
}

void put_cfs(const std::string& dir, const char* quota, const char* period = "100000\n") {
    put_text(dir + "/cpu.cfs_quota_us", quota);
    put_text(dir + "/cpu.cfs_period_us", period);
}

}  // namespace

// cgroup v1's cpu controller: the same walk up, each level's quota from its
// cfs pair; a level that lacks either file sets nothing.
TEST(BackendThreads, CgroupV1QuotaOfTheGroupAndItsParents) {
    const std::string root = fixture::make_temp_dir("cgroup-v1");
    for (const char* d : {"/a", "/a/b", "/a/b/c", "/x"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    put_cfs(root, "-1\n");
    put_cfs(root + "/a", "300000\n");
    put_cfs(root + "/a/b", "-1\n");
    put_text(root + "/x/cpu.cfs_quota_us", "100000\n");  // no period beside it
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b/c"), 3u);
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b"), 3u);
    EXPECT_EQ(cgroup_cpu_limit(root, "/x"), 0u);
    EXPECT_EQ(cgroup_cpu_limit(root, ""), 0u);
    put_cfs(root + "/a/b/c", "50000\n", "100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b/c"), 1u);
    put_cfs(root + "/a/b", "250000\n", "100000\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b"), 3u);
    put_cfs(root + "/a", "-1\n");
    EXPECT_EQ(cgroup_cpu_limit(root, "/a/b"), 3u);
}

// The groups are found as the process's own files name them: its cgroup v2
// group under the cgroup2 mount, its v1 cpu group under the mount of the
// cgroup v1 hierarchy that holds the cpu controller (alone or with others,
// never cpuset's or cpuacct's alone), each relative to the mount's root; the
// tighter quota counts.
TEST(BackendThreads, CgroupQuotaFoundThroughTheProcessFiles) {
    const std::string top = fixture::make_temp_dir("cgroup-mounts");
    for (const char* d : {"/cpu", "/cpu/grp", "/cpu/grp/job", "/cpuset", "/cpuset/grp", "/cpuset/grp/job", "/v2",
                          "/v2/svc", "/v2/wide", "/box", "/box/job"})
        ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
    put_cfs(top + "/cpu", "-1\n");
    put_cfs(top + "/cpu/grp", "300000\n");
    put_cfs(top + "/cpu/grp/job", "-1\n");
    put_cfs(top + "/cpuset/grp/job", "100000\n");  // not the cpu controller: ignored
    put_text(top + "/v2/svc/cpu.max", "200000 100000\n");
    put_text(top + "/v2/wide/cpu.max", "800000 100000\n");
    put_cfs(top + "/box", "500000\n");
    put_cfs(top + "/box/job", "400000\n");
    const std::string cpuset = "34 31 0:31 / " + top + "/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
    const std::string cpu = "32 31 0:29 / " + top + "/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
    const std::string v2 = "30 22 0:27 / " + top + "/v2 rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    // A container's view: its mount's root is the group it was given.
    const std::string boxed = "40 31 0:29 /docker/box " + top + "/box rw,relatime - cgroup cgroup rw,cpu\n";
    const struct {
        const char* what;
        std::string cgroups, mountinfo;
        unsigned want;
    } cases[] = {
        {"v1 cpu,cpuacct", "4:cpuset:/grp/job\n3:cpu,cpuacct:/grp/job\n0::/\n", cpuset + cpu, 3},
        {"v1 at its root", "3:cpu,cpuacct:/\n", cpuset + cpu, 0},
        {"v1 without the cpu line", "4:cpuset:/grp/job\n", cpuset + cpu, 0},
        {"v1 without the cpu mount", "3:cpu,cpuacct:/grp/job\n", cpuset, 0},
        {"v1 in a container", "2:cpu:/docker/box/job\n", boxed, 4},
        {"v2 alone", "0::/svc\n", v2, 2},
        {"v2 and v1, v2 tighter", "0::/svc\n3:cpu,cpuacct:/grp/job\n", v2 + cpu, 2},
        {"v2 and v1, v1 tighter", "0::/wide\n3:cpu,cpuacct:/grp/job\n", v2 + cpu, 3},
        {"nothing", "", v2 + cpu, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_quota_cpus(c.cgroups, c.mountinfo), c.want) << c.what;
}

// A process limited to a few CPUs (taskset, a container's CPU set) takes half
// of those, not half of the machine's.
class RestrictedAffinity : public ::testing::Test {
protected:
    void SetUp() override {
        CPU_ZERO(&saved);
        ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &saved)) allowed.push_back(c);
        unrestricted = usable_cpus();
    }
    void TearDown() override { EXPECT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0); }
    // Limits the calling thread to the first n allowed CPUs; false when there are fewer.
    bool limit_to(size_t n) {
        if (n > allowed.size()) return false;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }
    cpu_set_t saved;
    std::vector<int> allowed;
    unsigned unrestricted = 0;
};

TEST_F(RestrictedAffinity, ThreadsAreHalfTheCpusOfTheMask) {
    ASSERT_GE(unrestricted, 1u);
    EXPECT_LE(unrestricted, allowed.size());
    for (size_t n : {1, 2, 3, 4, 6}) {
        if (!limit_to(n)) continue;
        SCOPED_TRACE(n);
        // A cgroup quota below n (where one is set) still caps the count.
        const unsigned usable = usable_cpus();
        EXPECT_EQ(usable, std::min<unsigned>(unsigned(n), unrestricted));
        EXPECT_EQ(backend_threads(), backend_thread_count(usable));
        if (n == 1) {
            EXPECT_EQ(backend_threads(), 1);
        }
    }
}

TEST_F(RestrictedAffinity, TheSharedPairRunsThatManyThreads) {
    if (allowed.size() < 4) GTEST_SKIP() << "needs 4 CPUs";
    ASSERT_TRUE(backend_set_device("CPU"));
    ASSERT_EQ(backend_refcount(), 0);
    ASSERT_TRUE(limit_to(4));
    const int want = backend_thread_count(std::min(4u, unrestricted));
    testing::internal::CaptureStderr();
    BackendPair p = backend_init("LM");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[Load] LM backend: CPU (CPU threads: " + std::to_string(want) + ")\n");
    EXPECT_EQ(threads_used(p.cpu), want);
    backend_release(&p);
    EXPECT_EQ(backend_refcount(), 0);
}

TEST(BackendThreads, CpuBackendRunsOnTheCountItIsGiven) {
    backend_setup_once();
    for (int n : {1, 3}) {
        ggml_backend_t be = cpu_backend_new(n);
        ASSERT_NE(be, nullptr);
        EXPECT_EQ(threads_used(be), n);
        ggml_backend_free(be);
    }
}

TEST(BackendDevice, UnknownNamesAreRefusedWithTheList) {
    backend_setup_once();  // ggml reports the backends it loads
    const char* before = g_backend_device;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend_set_device("NoSuchDevice"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("--device NoSuchDevice not found. Available:", 0), 0u) << err;
    EXPECT_NE(err.find(" CPU"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(g_backend_device, before);
    EXPECT_TRUE(backend_set_device("CPU"));
    EXPECT_STREQ(g_backend_device, "CPU");
}

class SharedPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend_set_device("CPU"));
        ASSERT_EQ(backend_refcount(), 0);
    }
    void TearDown() override { EXPECT_EQ(backend_refcount(), 0); }
    static BackendPair init(const char* label, std::string* log) {
        testing::internal::CaptureStderr();
        BackendPair p = backend_init(label);
        *log = testing::internal::GetCapturedStderr();
        return p;
    }
};

TEST_F(SharedPair, CpuDeviceGivesOneBackendForBothRoles) {
    std::string log;
    BackendPair p = init("DiT", &log);
    const int threads = backend_threads();
    EXPECT_EQ(log, "[Load] DiT backend: CPU (CPU threads: " + std::to_string(threads) + ")\n");
    ASSERT_NE(p.backend, nullptr);
    EXPECT_EQ(p.backend, p.cpu);
    EXPECT_FALSE(p.has_gpu);
    EXPECT_EQ(threads_used(p.cpu), threads);
    ggml_backend_sched_t s = backend_sched_new(p, 4096);
    EXPECT_EQ(ggml_backend_sched_get_n_backends(s), 1);
    ggml_backend_sched_free(s);
    backend_release(&p);
    EXPECT_EQ(p.backend, nullptr);
}

TEST_F(SharedPair, ModulesShareOnePairAndTheLastReleaseFreesIt) {
    std::string log;
    BackendPair a = init("LM", &log);
    BackendPair b = init("VAE", &log);
    EXPECT_EQ(log, "[Load] VAE backend: CPU (shared)\n");
    EXPECT_EQ(a.backend, b.backend);
    EXPECT_EQ(backend_refcount(), 2);
    backend_release(&a);
    EXPECT_EQ(backend_refcount(), 1);
    backend_release(&a);  // a cleared copy holds nothing to give back
    EXPECT_EQ(backend_refcount(), 1);
    backend_release(&b);
    EXPECT_EQ(backend_refcount(), 0);
    BackendPair c = init("TextEncoder", &log);
    EXPECT_EQ(log.find("(shared)"), std::string::npos);
    EXPECT_NE(log.find("[Load] TextEncoder backend: CPU (CPU threads: "), std::string::npos);
    backend_release(&c);
}

// A loader that fails half way gives back its reference with everything else,
// so the pair does not outlive the modules.
TEST_F(SharedPair, AFailedLoadGivesBackItsReference) {
    std::string log;
    BackendPair held = init("LM", &log);
    {
        BackendPair pair = init("DiT", &log);
        ggml_backend_sched_t sched = backend_sched_new(pair, 8192);
        WeightCtx w;
        wctx_init(&w, 4);
        GGUFModel m;
        testing::internal::CaptureStderr();
        const bool loaded = gf_load(&m, "/nonexistent/dit.gguf");
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(loaded);
        ggml_backend_sched_free(sched);
        wctx_free(&w);
        backend_release(&pair);
    }
    EXPECT_EQ(backend_refcount(), 1);
    backend_release(&held);
    EXPECT_EQ(backend_refcount(), 0);
}

int g_installs = 0;
void count_install() {
    ++g_installs;
}

// The log callback goes in with the shared set-up and once more with the first
// pair; later pairs leave it alone.
TEST(BackendSetup, LogCallbackInstalledBySetupAndFirstPair) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            backend_set_log_install(count_install);
            backend_setup_once();
            backend_setup_once();
            if (!backend_set_device("CPU")) std::exit(10);
            if (g_installs != 1) std::exit(11);
            BackendPair a = backend_init("LM");
            if (g_installs != 2) std::exit(12);
            backend_release(&a);
            BackendPair b = backend_init("DiT");
            backend_release(&b);
            std::exit(g_installs == 2 ? 0 : 13);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BackendDeath, NoBackendEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_backend_device = "NoSuchDevice";
            backend_init("DiT");
        },
        testing::ExitedWithCode(1), "\\[Load\\] FATAL: no backend available");
}

TEST(CpuBackend, MadeWithTheGivenThreads) {
    ggml_backend_load_all();
    ggml_backend_t be = cpu_backend_new(3);
    ASSERT_NE(be, nullptr);
    EXPECT_STREQ(ggml_backend_name(be), "CPU");
    ggml_backend_free(be);
}

}  // namespace
