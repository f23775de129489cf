#include "quor_parallel.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {

void ParallelForEach(bool parallel, void* user, std::uint64_t first, std::uint64_t last, const ParallelFunction& fn) {
    if (first > last) return;
    if (!parallel) {
        fn(user, first, last);
        return;
    }
    const std::uint64_t n = last - first + 1;
    unsigned t = std::thread::hardware_concurrency();
    if (t == 0) t = 2;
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
    std::vector<std::thread> threads;
    threads.reserve(t > 0 ? t - 1 : 0);

    auto joinAll = [&threads] {
        for (auto& th : threads)
            if (th.joinable()) th.join();
    };

    try {
        for (unsigned k = 0; k + 1 < t; ++k) {
            threads.emplace_back([&, k] {
                try {
                    fn(user, chunkFrom(k), chunkTo(k));
                } catch (...) {
                    std::lock_guard<std::mutex> lock(slotMutex);
                    if (!workerFailure) workerFailure = std::current_exception();
                }
            });
        }
        fn(user, chunkFrom(t - 1), chunkTo(t - 1));
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
    if (workerFailure) std::rethrow_exception(workerFailure);
}

}  // namespace quor
