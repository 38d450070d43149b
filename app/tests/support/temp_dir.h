#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace larkostra::testing {

// A fresh folder removed again when the test ends.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "larkostra-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace larkostra::testing
