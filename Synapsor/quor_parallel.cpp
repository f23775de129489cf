#include "quor_parallel.h"

#include <exception>
#include <mutex>

#include "worker_pool.h"

namespace quor {

void ParallelForEach(bool parallel, void* user, std::uint64_t first, std::uint64_t last, const ParallelFunction& fn) {
    if (first > last) return;
    if (!parallel) {
        fn(user, first, last);
        return;
    }
    const std::uint64_t n = last - first + 1;
    unsigned t = qv::hardwareThreads();
    if (n < t) t = static_cast<unsigned>(n);
    const std::uint64_t chunk = n / t + (n % t != 0 ? 1 : 0);

    // Chunk k covers [first + k*chunk, min(first + k*chunk + chunk - 1, last)];
    // a chunk starting beyond last is empty and reaches fn as from > to.
    auto chunkFrom = [&](unsigned k) { return first + static_cast<std::uint64_t>(k) * chunk; };
    auto chunkTo = [&](unsigned k) {
        const std::uint64_t to = chunkFrom(k) + chunk - 1;
        return to < last ? to : last;
    };

    std::mutex slotMutex;
    std::exception_ptr workerFailure;
    // Chunks 0 .. t-2 on other threads, their first failure kept for later;
    // chunk t-1 on the calling thread, its failure passed on at once (after
    // the others have finished).
    const unsigned callerChunk = t - 1;
    auto runChunk = [&](unsigned k) {
        if (k == callerChunk) {
            fn(user, chunkFrom(k), chunkTo(k));
            return;
        }
        try {
            fn(user, chunkFrom(k), chunkTo(k));
        } catch (...) {
            std::lock_guard<std::mutex> lock(slotMutex);
            if (!workerFailure) workerFailure = std::current_exception();
        }
    };

    qv::runOnSharedPool(t, runChunk);
    if (workerFailure) std::rethrow_exception(workerFailure);
}

}  // namespace quor
