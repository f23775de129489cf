/*
 * Under AddressSanitizer or ThreadSanitizer, counts net heap bytes through the sanitizer's malloc
 * and free hooks and keeps the highest count seen. In other builds, nothing is counted and the
 * peak reads -1.
 */
#include "heap_peak.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_HEAP_PEAK 1
// The sanitizers' allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace qv::test {

#ifdef QV_HEAP_PEAK
namespace {

std::atomic<long long> held{0};
std::atomic<long long> peak{0};

void onAllocate(const volatile void*, std::size_t size) {
    const long long now = held.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long seen = peak.load();
    // Raises peak to now unless another thread already stored a higher value; a failed exchange
    // reloads seen and tries again.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}
void onFree(const volatile void* p) {
    // The free hook gets no size, so it asks the allocator for the block's size. Blocks from
    // before startHeapPeak can push held below zero.
    if (p) held.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

}  // namespace

bool heapPeakCounted() { return true; }
void startHeapPeak() {
    held = 0;
    peak = 0;
    __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree);
}
// Truncating division: 1536 bytes reads as 1 kB.
long heapPeakKilobytes() { return static_cast<long>(peak.load() / 1024); }
#else
bool heapPeakCounted() { return false; }
void startHeapPeak() {}
long heapPeakKilobytes() { return -1; }
#endif

}  // namespace qv::test
