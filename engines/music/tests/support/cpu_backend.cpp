#include "cpu_backend.h"

namespace fixture {

ggml_backend_t cpu_backend(int threads) {
    static const bool loaded = (ggml_backend_load_all(), true);
    (void)loaded;
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!dev) return nullptr;
    ggml_backend_t be = ggml_backend_dev_init(dev, nullptr);
    if (!be) return nullptr;
    // The CPU backend is loaded at run time, so its thread setter is looked up.
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) set_threads(be, threads);
    return be;
}

}  // namespace fixture
