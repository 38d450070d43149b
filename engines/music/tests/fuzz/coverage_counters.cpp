// The inline 8-bit coverage counters of a fuzz target: the linker lays out
// those of everything instrumented in the program in one section. Compiled
// without coverage: in a file instrumented for it, naming the section's
// bounds keeps the compiler's own counters from being registered with the
// fuzzer.
#include <cstddef>
#include <cstdint>

extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak));

uint8_t* coverage_counters(size_t* count) {
    *count = __start___sancov_cntrs && __stop___sancov_cntrs > __start___sancov_cntrs
                 ? size_t(__stop___sancov_cntrs - __start___sancov_cntrs)
                 : 0;
    return __start___sancov_cntrs;
}
