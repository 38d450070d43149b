// The prebuilt ggml must find its CPU backend variants beside the executable.
#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"

TEST(GgmlRuntime, LoadsCpuBackendFromExecutableFolder) {
    ggml_backend_load_all();
    ASSERT_GE(ggml_backend_dev_count(), 1u);
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    ggml_backend_t be = ggml_backend_dev_init(cpu, nullptr);
    ASSERT_NE(be, nullptr);
    ggml_backend_free(be);
}
