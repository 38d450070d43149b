#pragma once
// A library in a folder of its own, with a folder of takes beside it.
#include "../recordings_fixtures.h"
#include "library/store.h"
#include "temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace larkostra::testing {

struct LibraryEnv {
  TempDir root;
  library::Library lib;
  std::string takes;

  LibraryEnv() {
    lib.data_dir = root / "data";
    lib.default_save_dir = root / "Music/Larkostra";
    lib.legacy_dir = root / "data/recordings";
    takes = root / "takes";
    std::filesystem::create_directories(lib.data_dir);
    std::filesystem::create_directories(takes);
  }

  // The take `name` in the takes folder: a mono WAV of `samples`.
  std::string write_take(const std::string& name, const std::vector<int16_t>& samples) const {
    std::string path = takes + "/" + name;
    fixtures::spit(path, fixtures::mono_wav(samples));
    return path;
  }
  library::Index index() const { return *library::load_index(lib.data_dir); }
};

}  // namespace larkostra::testing
