#pragma once
// Stand-ins for managed states whose stores are not part of this build yet. Each
// holds only what start-up gives it.
#include <filesystem>
#include <memory>

namespace larkostra::placeholder {

struct Library {
  std::filesystem::path data_dir;
  std::filesystem::path default_save_dir;
  std::filesystem::path legacy_dir;
};

struct Takes {
  std::filesystem::path folder;
};

struct Clones {
  std::filesystem::path folder;
};

struct PendingSample {};

}  // namespace larkostra::placeholder
