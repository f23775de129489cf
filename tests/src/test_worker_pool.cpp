// The kept worker threads: every index once per run, the caller's own share,
// refusal instead of self-deadlock, and failures of the caller's share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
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

// At a thread limit the loops still run every job once: the jobs no thread
// could be started for on the calling thread, before the caller's own.
TEST(WorkerPool, JobsWithoutAThreadRunOnTheCaller) {
    {
        qv::ThreadStartFailure noThreads;
        EXPECT_THROW(qv::WorkerPool(3), std::system_error);
    }
    qv::runOnSharedPool(1, [](unsigned) {});  // the kept pool is made, and its threads started, before the limit
    // More jobs than the kept pool has threads: they go to threads started for the call.
    const unsigned t = qv::hardwareThreads() + 3;
    for (unsigned allowed : {0u, 2u}) {
        SCOPED_TRACE(allowed);
        std::mutex m;
        std::vector<unsigned> onCaller;
        std::vector<int> hits(t);
        const auto caller = std::this_thread::get_id();
        qv::ThreadStartFailure limit(allowed);
        qv::runOnSharedPool(t, [&](unsigned job) {
            std::lock_guard<std::mutex> lock(m);
            hits[job]++;
            if (std::this_thread::get_id() == caller) onCaller.push_back(job);
        });
        EXPECT_EQ(hits, std::vector<int>(t, 1));
        std::vector<unsigned> expected;
        for (unsigned k = allowed; k < t; ++k) expected.push_back(k);
        EXPECT_EQ(onCaller, expected);
        EXPECT_EQ(limit.refused(), 1u);
    }
}
