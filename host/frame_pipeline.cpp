#include "frame_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host_session.h"
#include "worker_pool.h"

namespace qvhost {

namespace {

// Threads that run queued tasks in order. Tasks still queued when it goes
// are dropped (their futures report a broken promise); running ones are
// waited for.
class TaskThreads {
public:
    explicit TaskThreads(unsigned count) {
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~TaskThreads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    template <typename R>
    std::future<R> post(std::function<R()> work) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result;
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();  // a packaged task: its exception goes to its future
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Staged files put in place in frame order, by whichever worker finishes the
// frame that holds the order up, so the calling thread never waits on a
// rename. Once a frame fails, nothing after it goes in place; once the run is
// asked to stop, nothing more does.
class InOrderCommits {
public:
    explicit InOrderCommits(std::function<int()> stopRequested) : stopRequested_(std::move(stopRequested)) {}

    void staged(std::size_t i, StagedFile file) {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_.emplace(i, std::move(file));
        ++resolved_;
        if (!committing_) commitReady(lock);
        changed_.notify_all();
    }
    void failed(std::size_t i, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail(i, std::move(error));
        ++resolved_;
        changed_.notify_all();
    }
    // A write not made because the run stopped.
    void skipped() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++resolved_;
        changed_.notify_all();
    }
    // Frames before this one are in place.
    std::size_t committed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextCommit_;
    }
    // The signal that stopped the run, or 0; once asked to stop, nothing
    // more goes in place.
    int stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return checkStop();
    }
    // Waits until fewer than `most` of the first `posted` frames' files are
    // still to go in place, a frame failed or the run stopped.
    void waitForRoom(std::size_t posted, std::size_t most) {
        std::unique_lock<std::mutex> lock(mutex_);
        waitUntil(lock, [&] { return posted - nextCommit_ < most || failedFrame_ != kNone; });
    }
    // Waits until the writes of the first `posted` frames have finished and
    // every file that may go in place is there.
    void waitForAll(std::size_t posted) {
        std::unique_lock<std::mutex> lock(mutex_);
        waitUntil(lock, [&] { return resolved_ == posted && !committing_; }, false);
        waiting_.clear();  // files after a failure or a stop: their temporaries go
    }
    // The earliest failing frame's error, if it comes before frame `before`.
    std::exception_ptr failureBefore(std::size_t before) {
        std::lock_guard<std::mutex> lock(mutex_);
        return failedFrame_ < before ? failure_ : nullptr;
    }

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    // A signal handler cannot wake a waiting thread: waits look for a stop
    // request this often.
    static constexpr std::chrono::milliseconds kStopPoll{20};

    int checkStop() {
        if (!stop_ && stopRequested_) stop_ = stopRequested_();
        return stop_;
    }
    // Until done() holds or (with endOnStop) the run is asked to stop.
    template <typename Done>
    void waitUntil(std::unique_lock<std::mutex>& lock, Done done, bool endOnStop = true) {
        while (!done()) {
            if (checkStop() && endOnStop) return;
            changed_.wait_for(lock, kStopPoll);
        }
    }
    void fail(std::size_t i, std::exception_ptr error) {
        if (i < failedFrame_) failedFrame_ = i, failure_ = std::move(error);
    }
    void commitReady(std::unique_lock<std::mutex>& lock) {
        committing_ = true;
        for (auto next = waiting_.find(nextCommit_); next != waiting_.end() && !checkStop();
             next = waiting_.find(nextCommit_)) {
            StagedFile file = std::move(next->second);
            waiting_.erase(next);
            lock.unlock();
            std::string why;
            const bool done = file.commit(why);
            lock.lock();
            if (!done) {
                fail(nextCommit_, std::make_exception_ptr(HostError("cannot write " + file.target().string() + ": " + why)));
                break;
            }
            ++nextCommit_;
            changed_.notify_all();
        }
        committing_ = false;
    }

    std::function<int()> stopRequested_;
    int stop_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, StagedFile> waiting_;  // written, not yet in place
    std::size_t nextCommit_ = 0;
    std::size_t resolved_ = 0;  // writes finished, well or not
    bool committing_ = false;
    std::size_t failedFrame_ = kNone;
    std::exception_ptr failure_;
};

}  // namespace

PipelineLimits defaultPipelineLimits() {
    PipelineLimits limits;
    limits.workers = std::clamp(qv::hardwareThreads() / 2, 2u, 4u);
    limits.readAhead = 2;
    limits.writeBehind = limits.workers;
    return limits;
}

void runFramePipeline(std::size_t count, const FrameStages& stages, const PipelineLimits& limits) {
    using FramePtr = std::unique_ptr<PipelineFrame>;
    // Declared before the threads, so that the threads (and the tasks still
    // running on them) are gone before what they use.
    InOrderCommits commits(stages.stopRequested);
    std::deque<std::future<FramePtr>> reads;
    // Reads have threads of their own, so that the next frame never waits
    // behind the encoding of earlier ones.
    TaskThreads readers(std::max(1u, limits.readAhead)), writers(std::max(1u, limits.workers));
    std::size_t nextRead = 0, posted = 0, reported = 0;

    auto report = [&] {
        for (const std::size_t done = commits.committed(); reported < done;) stages.written(reported++);
    };
    std::exception_ptr failure;
    std::size_t failedAt = count;
    for (std::size_t i = 0; i < count && !failure && !commits.stopped(); ++i) {
        try {
            while (nextRead < count && nextRead <= i + limits.readAhead) {
                const std::size_t n = nextRead++;
                reads.push_back(readers.post<FramePtr>([&stages, n] { return stages.read(n); }));
            }
            FramePtr frame = reads.front().get();
            reads.pop_front();
            report();
            if (commits.stopped()) break;
            stages.render(i, *frame);
            commits.waitForRoom(posted, std::max(1u, limits.writeBehind));
            if (commits.failureBefore(i) || commits.stopped()) break;
            auto job = std::make_shared<FramePtr>(std::move(frame));
            writers.post<void>(
                [&stages, &commits, i, job] {
                    try {
                        if (commits.stopped()) {
                            job->reset();
                            commits.skipped();
                            return;
                        }
                        commits.staged(i, stages.write(i, std::move(*job)));
                    } catch (...) {
                        commits.failed(i, std::current_exception());
                    }
                });
            ++posted;
            report();
        } catch (...) {
            failure = std::current_exception();
            failedAt = i;
        }
    }
    // The frames before a failure that are still being written go in place;
    // a failing one of those is the earlier failure.
    commits.waitForAll(posted);
    if (std::exception_ptr earlier = commits.failureBefore(failedAt)) failure = earlier;
    if (const int signal = commits.stopped(); signal && !failure) failure = std::make_exception_ptr(RunStopped(signal));
    try {
        report();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qvhost
