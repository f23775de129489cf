#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>

namespace qv {

WorkerPool::WorkerPool(unsigned threads) {
    try {
        // Room first: a started thread must never be dropped by a failed push.
        workers_.reserve(std::max(1u, threads) - 1);
        for (unsigned i = 1; i < std::max(1u, threads); ++i) workers_.push_back(startThread([this, i] { loop(i); }));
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
    // The thread running a job already holds the run lock: trying it again
    // from inside job(0) is not allowed on a std::mutex.
    if (runner_.load(std::memory_order_relaxed) == self) return false;
    std::unique_lock<std::mutex> running(runMutex_, std::try_to_lock);
    if (!running.owns_lock()) return false;
    runLocked(job);
    return true;
}

void WorkerPool::runLocked(const Job& job) {
    struct Runner {
        std::atomic<std::thread::id>& id;
        explicit Runner(std::atomic<std::thread::id>& i) : id(i) { id.store(std::this_thread::get_id()); }
        ~Runner() { id.store(std::thread::id()); }
    } runner(runner_);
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

unsigned hardwareThreads() {
    const unsigned t = std::thread::hardware_concurrency();
    return t == 0 ? 2 : t;
}

namespace {

// Set by a ThreadStartFailure: starts it still allows (-1: no limit), and
// starts it refused.
std::atomic<long> threadStartsLeft{-1};
std::atomic<unsigned> refusedThreadStarts{0};

bool takeThreadStart() {
    long left = threadStartsLeft.load();
    while (left > 0 && !threadStartsLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

}  // namespace

std::thread startThread(std::function<void()> body) {
    if (!takeThreadStart()) {
        refusedThreadStarts.fetch_add(1);
        throw std::system_error(EAGAIN, std::generic_category(), "no thread can be started");
    }
    return std::thread(std::move(body));
}

ThreadStartFailure::ThreadStartFailure(unsigned startsAllowed) {
    refusedThreadStarts.store(0);
    threadStartsLeft.store(static_cast<long>(startsAllowed));
}
ThreadStartFailure::~ThreadStartFailure() { threadStartsLeft.store(-1); }
unsigned ThreadStartFailure::refused() const { return refusedThreadStarts.load(); }

namespace {

// Kept for the process and never destroyed, so a run going on while the
// process exits never meets a pool torn down under it. Null when its threads
// could not be started.
WorkerPool* sharedPool() {
    static WorkerPool* const pool = []() -> WorkerPool* {
        try {
            return new WorkerPool(hardwareThreads());
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return pool;
}

void runOnNewThreads(unsigned t, const std::function<void(unsigned)>& job) {
    std::vector<std::thread> threads;
    threads.reserve(t - 1);
    auto joinAll = [&threads] {
        for (auto& th : threads)
            if (th.joinable()) th.join();
    };
    unsigned started = 0;
    try {
        for (; started + 1 < t; ++started) threads.push_back(startThread([&job, started] { job(started); }));
    } catch (const std::exception&) {
        // At a thread or memory limit: the jobs left over run here instead.
    }
    try {
        for (unsigned k = started; k + 1 < t; ++k) job(k);
        job(t - 1);
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
}

}  // namespace

void runOnSharedPool(unsigned t, const std::function<void(unsigned)>& job) {
    if (t == 0) return;
    WorkerPool* pool = sharedPool();
    // The pool's thread 0 is the caller; its workers 1 .. t-1 take jobs 0 .. t-2.
    const WorkerPool::Job pooled = [&](unsigned index) {
        if (index == 0)
            job(t - 1);
        else if (index < t)
            job(index - 1);
    };
    // The pool was sized once; processors brought online since can ask for
    // more jobs than it has threads.
    if (!(pool && t <= pool->size() && pool->tryRun(pooled))) runOnNewThreads(t, job);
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
