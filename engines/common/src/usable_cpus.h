// How many CPUs an engine process may keep busy: what its threads are sized by.
#pragma once

#include <string>

// The CPUs the process may run on: those of the calling thread's affinity
// mask, fewer where a cgroup's CPU quota allows less time than that (the
// quota rounded up to whole CPUs); all online processors when the mask cannot
// be read. At least 1.
unsigned usable_cpus();

// CPUs' worth of time a cgroup v2 "cpu.max" text ("quota period" or "max
// period") allows, rounded up; 0 for no limit or an unreadable text.
unsigned cgroup_cpu_max_cpus(const char* text);
// The same for the texts of cgroup v1's "cpu.cfs_quota_us" (-1: no limit) and
// "cpu.cfs_period_us".
unsigned cgroup_cfs_quota_cpus(const char* quota, const char* period);
// The tightest CPU quota on the way from the cgroup `path` (relative to
// `root`, the mount of a cgroup v2 hierarchy or of cgroup v1's cpu
// controller) up to the root, in whole CPUs; 0 when none is set. A level's
// quota is its cpu.max, or else its cpu.cfs_quota_us over cpu.cfs_period_us.
unsigned cgroup_cpu_limit(const std::string& root, const std::string& path);
// The CPU quota, in whole CPUs, of a process whose /proc/self/cgroup and
// /proc/self/mountinfo read `cgroups` and `mountinfo`: the tighter of its
// cgroup v2 group's and its cgroup v1 cpu group's; 0 when neither sets one.
unsigned cgroup_quota_cpus(const std::string& cgroups, const std::string& mountinfo);
