#pragma once
// A bind mount for a test (as root), undone before the folders under it are
// cleaned up: declare it after the scratch folder that holds it.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

namespace larkostra::testing {

// Moves the calling thread, and every thread it starts from now on, into a
// mount namespace of its own whose mounts reach no other namespace, so a
// mount made by a test ends with its process, whatever way that ends.
// False where that is not permitted (it needs root).
inline bool private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct BindMount {
  std::filesystem::path at;
  bool mounted = false;
  BindMount(const std::filesystem::path& from, const std::filesystem::path& to) : at(to) {
    std::filesystem::create_directories(to);
    mounted = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
};

}  // namespace larkostra::testing
