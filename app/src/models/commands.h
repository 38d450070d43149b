// The model-pack commands of the command bridge, and system information.
#pragma once

#include "models/manager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkostra {

struct SystemInfo {
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint64_t> free_disk_bytes;  // none when it cannot be measured
  std::uint64_t cpu_threads = 1;
};

// {"memoryBytes","freeDiskBytes","cpuThreads"}, compact, in this order.
std::string system_info_json(const SystemInfo& info);

// Total physical memory in bytes; 0 when the system does not say.
std::uint64_t total_memory_bytes();
// Bytes of the MemTotal line of /proc/meminfo text; none without one.
std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo);
// Online logical processors, at least 1.
std::uint64_t cpu_thread_count();

// Never fails: only the free disk space can be missing.
SystemInfo system_info(const ModelManager& manager);

// Every catalog pack as the interface lists it, without sources and files:
// a compact JSON array.
std::string list_models_json();

}  // namespace larkostra
