// A CPU backend for tests and benchmarks, with ggml's backends loaded once.
#pragma once

#include "ggml-backend.h"

namespace fixture {

// Null when ggml has no CPU device.
ggml_backend_t cpu_backend(int threads);

}  // namespace fixture
