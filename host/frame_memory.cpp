/*
 * Allocates frame buffers. Buffers under four 2 MiB pages use plain operator new; larger ones are
 * rounded up to whole large pages, aligned to them and hinted for huge pages.
 */
#include "frame_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace qvhost {

namespace {

constexpr std::size_t kLargePage = std::size_t(2) << 20;

bool isLarge(std::size_t bytes) { return bytes >= 4 * kLargePage; }

}  // namespace

void* allocateFrameBytes(std::size_t bytes) {
    if (!isLarge(bytes)) return ::operator new(bytes);
    // A 3840x2160 RGBA byte frame of 33,177,600 bytes rounds up to 16 pages, 33,554,432 bytes.
    const std::size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    void* p = std::aligned_alloc(kLargePage, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: small pages still work
#endif
    return p;
}

void freeFrameBytes(void* p, std::size_t bytes) noexcept {
    // The size picks the release path, so it must equal the size the buffer was allocated with.
    if (isLarge(bytes))
        std::free(p);
    else
        ::operator delete(p);
}

}  // namespace qvhost
