/*
 * Works out a CPU count by taking the affinity mask and lowering it to the tightest cgroup quota.
 * The quota side reads the process's cgroup list and mount table as text, pairs each cgroup path
 * with the mount it lives under, then walks from that directory up to the mount, reading the quota
 * files at each level. Throughout the quota functions 0 means no limit or nothing readable, so a
 * minimum has to skip zeros. The parsing functions take their text as arguments and hold no state,
 * which lets them run on any sample input.
 */
#include "usable_cpus.h"

#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

unsigned cgroup_cpu_max_cpus(const char* text) {
    if (!text) return 0;
    char quota[32] = {};
    unsigned long long period = 0;
    if (std::sscanf(text, "%31s %llu", quota, &period) != 2 || period == 0) return 0;
    if (std::strcmp(quota, "max") == 0) return 0;
    char* end = nullptr;
    const unsigned long long q = std::strtoull(quota, &end, 10);
    // The whole word must be a number; trailing characters make the text count as no limit.
    if (end == quota || *end != '\0' || q == 0) return 0;
    // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2 CPUs.
    const unsigned long long cpus = (q + period - 1) / period;
    return cpus > 0xffffu ? 0xffffu : unsigned(cpus);
}

unsigned cgroup_cfs_quota_cpus(const char* quota, const char* period) {
    if (!quota || !period) return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    // Whitespace may follow the number, as when a file's text still has its newline. The -1 that
    // stands for no limit falls out with q <= 0.
    if (end == quota || (*end && !std::isspace(static_cast<unsigned char>(*end))) || q <= 0) return 0;
    const long long p = std::strtoll(period, &end, 10);
    if (end == period || (*end && !std::isspace(static_cast<unsigned char>(*end))) || p <= 0) return 0;
    // Both values are positive signed numbers here, so their sum fits the unsigned type. 50000
    // over 100000 gives 1.
    const unsigned long long cpus = (static_cast<unsigned long long>(q) + p - 1) / static_cast<unsigned long long>(p);
    return cpus > 0xffffu ? 0xffffu : unsigned(cpus);
}

namespace {

// False for an empty file as well as for one that cannot be opened.
bool first_line(const std::string& path, std::string* line) {
    std::ifstream f(path);
    return f && std::getline(f, *line);
}

// One cgroup's own CPU quota in whole CPUs (0: none): cgroup v2's file, or
// cgroup v1's pair.
unsigned group_quota_cpus(const std::string& dir) {
    std::string line, period;
    // A readable cpu.max settles the matter, even when it says max; the v1 pair is tried only
    // without it.
    if (first_line(dir + "/cpu.max", &line)) return cgroup_cpu_max_cpus(line.c_str());
    if (first_line(dir + "/cpu.cfs_quota_us", &line) && first_line(dir + "/cpu.cfs_period_us", &period))
        return cgroup_cfs_quota_cpus(line.c_str(), period.c_str());
    return 0;
}

// Whether the comma-separated list holds `name`.
bool lists(const std::string& list, const char* name) {
    std::istringstream in(list);
    std::string item;
    // Whole items are compared, so cpu is found in "cpu,cpuacct" but not in "cpuset".
    while (std::getline(in, item, ','))
        if (item == name) return true;
    return false;
}

}  // namespace

unsigned cgroup_cpu_limit(const std::string& root, const std::string& path) {
    unsigned limit = 0;
    std::string at = path;
    for (;;) {
        // A parent's quota also binds its children, so each level counts. For /a/b the directories
        // read are root/a/b, root/a and root; with quotas of 4, 2 and none the result is 2.
        const unsigned n = group_quota_cpus(root + at);
        if (n && (!limit || n < limit)) limit = n;
        if (at.empty() || at == "/") break;
        const size_t slash = at.find_last_of('/');
        // Cutting /a at its only slash leaves the empty string, which stands for the root itself
        // and ends the loop after one more read.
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
            // Only the first two colons separate fields; later ones belong to the path.
            const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            if (line.rfind("0::", 0) == 0)
                v2 = line.substr(3);
            else if (lists(line.substr(a + 1, b - a - 1), "cpu"))
                v1 = line.substr(b + 1);
        }
    }
    unsigned limit = 0;
    // A hierarchy the process has no path in counts as done from the start, and the first matching
    // mount settles each of the others.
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
        // A mount may show only a subtree of the hierarchy. With root /docker/x and path
        // /docker/x/app, the group is found at /app under the mount point.
        if (root != "/" && path.rfind(root, 0) == 0) path = path.substr(root.size());
        const unsigned n = cgroup_cpu_limit(mount, path == "/" ? std::string() : path);
        if (n && (!limit || n < limit)) limit = n;
    }
    return limit;
}

namespace {

// CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned affinity_cpus() {
    // Tries masks of 1024, 4096, 16384 and 65536 CPUs until one is large enough for the kernel.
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
    // A file that cannot be opened gives an empty text, which ends up as no quota.
    auto read = [](const char* path) {
        std::ifstream f(path);
        std::ostringstream text;
        text << f.rdbuf();
        return text.str();
    };
    return cgroup_quota_cpus(read("/proc/self/cgroup"), read("/proc/self/mountinfo"));
}

}  // namespace

unsigned usable_cpus() {
    unsigned n = affinity_cpus();
    // This may be 0 too, when the count is unknown; the last line then returns 1.
    if (n == 0) n = std::thread::hardware_concurrency();
    const unsigned quota = cgroup_cpus();
    // With 16 CPUs in the mask and a quota of 2 the result is 2; a quota of 32 changes nothing.
    if (quota && quota < n) n = quota;
    return n ? n : 1;
}
