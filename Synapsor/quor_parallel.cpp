#include "quor_parallel.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "worker_pool.h"

namespace quor {
namespace {

unsigned hardwareThreads() {
    const unsigned t = std::thread::hardware_concurrency();
    return t == 0 ? 2 : t;
}

// Kept for the process and never destroyed, so a loop running while the
// process exits never meets a pool torn down under it. Null when its threads
// could not be started.
qv::WorkerPool* sharedPool() {
    static qv::WorkerPool* const pool = []() -> qv::WorkerPool* {
        try {
            return new qv::WorkerPool(hardwareThreads());
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return pool;
}

// The same chunks on threads started for this loop alone: used while the pool
// is busy with another loop or when a chunk of a pooled loop runs a loop itself.
void runOnNewThreads(unsigned t, const std::function<void(unsigned)>& chunk) {
    std::vector<std::thread> threads;
    threads.reserve(t - 1);
    auto joinAll = [&threads] {
        for (auto& th : threads)
            if (th.joinable()) th.join();
    };
    try {
        for (unsigned k = 0; k + 1 < t; ++k) threads.emplace_back(chunk, k);
        chunk(t - 1);
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
}

}  // namespace

void ParallelForEach(bool parallel, void* user, std::uint64_t first, std::uint64_t last, const ParallelFunction& fn) {
    if (first > last) return;
    if (!parallel) {
        fn(user, first, last);
        return;
    }
    const std::uint64_t n = last - first + 1;
    unsigned t = hardwareThreads();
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

    qv::WorkerPool* pool = sharedPool();
    // The pool's thread 0 is the caller; its workers 1 .. t-1 take chunks 0 .. t-2.
    const std::function<void(unsigned)> pooled = [&](unsigned index) {
        if (index == 0)
            runChunk(callerChunk);
        else if (index < t)
            runChunk(index - 1);
    };
    // The pool was sized once; processors brought online since can ask for
    // more chunks than it has threads.
    if (!(pool && t <= pool->size() && pool->tryRun(pooled))) runOnNewThreads(t, runChunk);
    if (workerFailure) std::rethrow_exception(workerFailure);
}

}  // namespace quor
