#include "frame_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host_session.h"
#include "worker_pool.h"

namespace qvhost {

namespace {

// Threads that run queued tasks, urgent ones first. Tasks still queued when
// it goes are dropped (their futures report a broken promise); running ones
// are waited for.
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
            urgent_.clear();
            normal_.clear();
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    template <typename R>
    std::future<R> post(std::function<R()> work, bool urgent) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            (urgent ? urgent_ : normal_).push_back([task] { (*task)(); });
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
                wake_.wait(lock, [this] { return stop_ || !urgent_.empty() || !normal_.empty(); });
                if (stop_) return;
                auto& queue = urgent_.empty() ? normal_ : urgent_;
                task = std::move(queue.front());
                queue.pop_front();
            }
            task();  // a packaged task: its exception goes to its future
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> urgent_, normal_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

template <typename R>
bool isReady(const std::future<R>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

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
    // running on them) are gone before the results they fill.
    std::deque<std::future<FramePtr>> reads;
    std::deque<std::future<StagedFile>> writes;
    TaskThreads threads(std::max(1u, limits.workers));
    std::size_t nextRead = 0, nextCommit = 0;
    bool writeFailed = false;

    auto commitOldest = [&] {
        writeFailed = true;  // until this frame is in place
        std::future<StagedFile> oldest = std::move(writes.front());
        writes.pop_front();
        StagedFile file = oldest.get();
        std::string why;
        if (!file.commit(why)) throw HostError("cannot write " + file.target().string() + ": " + why);
        writeFailed = false;
        stages.written(nextCommit++);
    };
    auto commitFinished = [&] {
        while (!writes.empty() && isReady(writes.front())) commitOldest();
    };

    for (std::size_t i = 0; i < count; ++i) {
        std::exception_ptr failure;
        try {
            while (nextRead < count && nextRead <= i + limits.readAhead) {
                const std::size_t n = nextRead++;
                reads.push_back(threads.post<FramePtr>([&stages, n] { return stages.read(n); }, true));
            }
            FramePtr frame = reads.front().get();
            reads.pop_front();
            commitFinished();
            stages.render(i, *frame);
            while (writes.size() >= std::max(1u, limits.writeBehind)) commitOldest();
            auto job = std::make_shared<FramePtr>(std::move(frame));
            writes.push_back(threads.post<StagedFile>([&stages, i, job] { return stages.write(i, std::move(*job)); }, false));
            commitFinished();
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        // Frame i (or a write before it) failed. The frames before it that
        // are still being written go in place; a failing one of those is the
        // earlier failure and stops the rest.
        if (!writeFailed) {
            try {
                while (!writes.empty()) commitOldest();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        std::rethrow_exception(failure);
    }
    while (!writes.empty()) commitOldest();
}

}  // namespace qvhost
