// Test-only library, preloaded into the real larkostra-music by its tests: on
// the third graph computation it ends the process from inside ggml, the way a
// failing check there does, so the tests can see what reaches the program's
// standard output then. LARKOSTRA_TEST_GGML_END says how:
//   abort   a failing GGML_ASSERT on the computing thread
//   thread  a failing GGML_ASSERT on another thread (as in ggml's workers)
//   throw   an exception that nothing catches
// Without it, or before the third call, every computation runs as usual.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ggml-backend.h"
#include "ggml.h"

enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph* graph) {
    static int calls = 0;
    const char* how = std::getenv("LARKOSTRA_TEST_GGML_END");
    const bool end = how && ++calls == 3;
    if (end && std::strcmp(how, "abort") == 0) GGML_ASSERT(!end);
    if (end && std::strcmp(how, "thread") == 0) std::thread([end] { GGML_ASSERT(!end && "on another thread"); }).join();
    if (end && std::strcmp(how, "throw") == 0) throw std::runtime_error("the test hook's exception");
    using Compute = enum ggml_status (*)(ggml_backend_sched_t, struct ggml_cgraph*);
    static const auto real = reinterpret_cast<Compute>(dlsym(RTLD_NEXT, "ggml_backend_sched_graph_compute"));
    return real(sched, graph);
}
