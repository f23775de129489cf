// The kept worker threads: every index once per run, the caller's own share,
// refusal instead of self-deadlock, and failures of the caller's share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "worker_pool.h"

TEST(WorkerPool, RunsEveryIndexOnceOnItsOwnThreadRunAfterRun) {
    for (unsigned threads : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        qv::WorkerPool pool(threads);
        ASSERT_EQ(pool.size(), std::max(1u, threads));
        for (int run = 0; run < 50; ++run) {
            std::vector<std::atomic<int>> hits(pool.size());
            std::mutex m;
            std::set<std::thread::id> ids;
            std::thread::id first;
            pool.run([&](unsigned index) {
                hits[index]++;
                std::lock_guard<std::mutex> lock(m);
                ids.insert(std::this_thread::get_id());
                if (index == 0) first = std::this_thread::get_id();
            });
            for (auto& h : hits) ASSERT_EQ(h.load(), 1);
            ASSERT_EQ(ids.size(), pool.size());
            ASSERT_EQ(first, std::this_thread::get_id());
        }
    }
}

TEST(WorkerPool, TryRunRefusesWhileBusyAndFromItsOwnWorkers) {
    qv::WorkerPool pool(3);
    std::atomic<int> refusedInside{0};
    // From the workers and from the caller's own share alike.
    pool.run([&](unsigned) {
        if (!pool.tryRun([](unsigned) {})) refusedInside++;
    });
    EXPECT_EQ(refusedInside.load(), 3);

    std::atomic<bool> started{false}, release{false};
    std::thread busy([&] {
        pool.run([&](unsigned index) {
            if (index != 0) return;
            started = true;
            while (!release) std::this_thread::yield();
        });
    });
    while (!started) std::this_thread::yield();
    int ran = 0;
    EXPECT_FALSE(pool.tryRun([&](unsigned) { ++ran; }));
    EXPECT_EQ(ran, 0);
    release = true;
    busy.join();
    std::atomic<int> after{0};
    EXPECT_TRUE(pool.tryRun([&](unsigned) { after++; }));
    EXPECT_EQ(after.load(), 3);
}

TEST(WorkerPool, AFailureOfTheCallersShareWaitsForTheWorkers) {
    qv::WorkerPool pool(4);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run([&](unsigned index) {
                     if (index == 0) throw std::runtime_error("caller");
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     finished++;
                 }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    std::atomic<int> again{0};
    pool.run([&](unsigned) { again++; });
    EXPECT_EQ(again.load(), 4);
}
