#include "worker_pool.h"

#include <algorithm>
#include <exception>

namespace qv {

WorkerPool::WorkerPool(unsigned threads) {
    try {
        for (unsigned i = 1; i < std::max(1u, threads); ++i) workers_.emplace_back([this, i] { loop(i); });
    } catch (...) {
        stopWorkers();  // the workers already started must not outlive a pool that never was
        throw;
    }
}

WorkerPool::~WorkerPool() { stopWorkers(); }

void WorkerPool::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void WorkerPool::run(const Job& job) {
    std::lock_guard<std::mutex> running(runMutex_);
    runLocked(job);
}

bool WorkerPool::tryRun(const Job& job) {
    // Compared by id rather than marked in thread-local storage: the pool
    // also lives in libraries loaded at run time, whose dynamic TLS the leak
    // checker fails to scan.
    const auto self = std::this_thread::get_id();
    for (const auto& w : workers_)
        if (w.get_id() == self) return false;
    std::unique_lock<std::mutex> running(runMutex_, std::try_to_lock);
    if (!running.owns_lock()) return false;
    runLocked(job);
    return true;
}

void WorkerPool::runLocked(const Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        pending_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    std::exception_ptr failure;
    try {
        job(0);
    } catch (...) {
        failure = std::current_exception();
    }
    // The job lives on the caller's stack: no return before every worker is
    // done with it.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

void WorkerPool::loop(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
        const Job* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            job = job_;
        }
        (*job)(index);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--pending_ == 0) done_.notify_all();
    }
}

}  // namespace qv
