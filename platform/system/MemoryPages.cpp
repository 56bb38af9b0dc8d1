/*
 * Rounds the range inward to whole pages and asks madvise for large pages and write-ready
 * population, ignoring both results.
 */
#include "platform/system/MemoryPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform::system {

void populateForWriting(void* data, size_t sizeBytes) noexcept {
    const auto pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(data);
    if (pageBytes == 0 || sizeBytes > UINTPTR_MAX - begin) return;
    // Example with 4096-byte pages: begin 0x1100, size 0x3000 gives first 0x2000 and last 0x4000,
    // two pages.
    const uintptr_t first = (begin + pageBytes - 1) / pageBytes * pageBytes;
    const uintptr_t last = (begin + sizeBytes) / pageBytes * pageBytes;
    if (first >= last) return;
    auto* const start = reinterpret_cast<void*>(first);
    const size_t length = last - first;
#ifdef MADV_HUGEPAGE
    ::madvise(start, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    ::madvise(start, length, MADV_POPULATE_WRITE);
#endif
}

}  // namespace platform::system
