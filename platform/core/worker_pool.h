#pragma once
// Threads started once and kept, running one job at a time: job(0) on the
// calling thread and job(1) ... job(size() - 1) on the workers, all at once.
// Starting threads afresh for every short parallel loop can cost more than
// the loop itself; waking kept ones costs a few microseconds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class WorkerPool {
public:
    using Job = std::function<void(unsigned index)>;

    // threads counts the caller: threads - 1 workers are started (none for 0
    // or 1). Throws std::system_error when a thread cannot be started.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs the job on every thread and returns when all are done; waits while
    // another run is in progress. The job must not throw on a worker; an
    // exception from job(0) is passed on after the workers have finished.
    void run(const Job& job);

    // As run, but returns false at once, running nothing, when another run is
    // in progress or when called from inside a job of this pool (which would
    // otherwise wait for itself).
    bool tryRun(const Job& job);

private:
    void runLocked(const Job& job);
    void stopWorkers();
    void loop(unsigned index);

    std::vector<std::thread> workers_;
    std::mutex runMutex_;  // one job at a time
    std::atomic<std::thread::id> runner_{};  // the thread holding runMutex_
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const Job* job_ = nullptr;
    std::uint64_t generation_ = 0;
    unsigned pending_ = 0;
    bool stop_ = false;
};

// The hardware's thread count, 2 when it reports none.
unsigned hardwareThreads();

// Starts a thread running body. Throws std::system_error when none can be had
// (a thread or memory limit). The pools and the effect start theirs here.
std::thread startThread(std::function<void()> body);

// While it exists, startThread starts the first startsAllowed threads and
// then fails as it does at a thread limit: how tests reach the paths that run
// without threads. One at a time.
class ThreadStartFailure {
public:
    explicit ThreadStartFailure(unsigned startsAllowed = 0);
    ~ThreadStartFailure();
    ThreadStartFailure(const ThreadStartFailure&) = delete;
    ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
    // Starts refused so far.
    unsigned refused() const;
};

// Runs job(0) ... job(t - 1) at once, job(t - 1) on the calling thread, and
// returns when all are done. They run on a pool of hardwareThreads() threads
// kept for the process when it is free; otherwise (busy with another run,
// called from one of its own jobs, more jobs than it has threads, or no pool
// to be had) on threads started for this call; the jobs no thread can be
// started for run on the calling thread, one after another, before
// job(t - 1). Only job(t - 1) may throw; its exception is passed on after the
// others have finished.
void runOnSharedPool(unsigned t, const std::function<void(unsigned)>& job);

}  // namespace qv
