// Huge pages for large host memory that is about to be written for the first
// time: with 4 KiB pages, first writes to hundreds of megabytes are mostly page
// faults (one per page, each a trip through the kernel and, in a virtual
// machine, the hypervisor). Only the whole 2 MiB pages inside [p, p + bytes)
// are advised; the kernel may still refuse.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;

inline void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    const uintptr_t base = reinterpret_cast<uintptr_t>(p), end = base + bytes;
    const uintptr_t first = (base + HUGE_PAGE_BYTES - 1) & ~uintptr_t(HUGE_PAGE_BYTES - 1);
    if (first < end && end - first >= HUGE_PAGE_BYTES)
        ::madvise(reinterpret_cast<void*>(first), (end - first) & ~uintptr_t(HUGE_PAGE_BYTES - 1), MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}
