// A model manager for tests.
#pragma once

#include "models/manager.h"

#include <filesystem>
#include <memory>
#include <variant>

namespace larkostra {

// The manager as start-up builds it; these tests never lack the HTTP library.
inline std::shared_ptr<ModelManager> make_manager(const std::filesystem::path& settings,
                                                  const std::filesystem::path& default_folder,
                                                  ModelEventCallback on_status = nullptr,
                                                  ModelEventCallback on_location = nullptr) {
  return load_model_manager(settings, default_folder, std::move(on_status), std::move(on_location))
      .value();
}

}  // namespace larkostra
