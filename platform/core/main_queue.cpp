#include "main_queue.h"

#include <deque>
#include <mutex>

namespace qv::mainqueue {
namespace {

struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> blocks;
    std::mutex drainMutex;  // one drainer at a time keeps blocks in order
};

// Never destroyed: threads that are never joined may still post at exit.
Queue& queue() {
    static auto* q = new Queue;
    return *q;
}

}  // namespace

void post(std::function<void()> block) {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.blocks.push_back(std::move(block));
}

std::size_t drain() {
    Queue& q = queue();
    std::lock_guard<std::mutex> drainLock(q.drainMutex);
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.blocks.empty()) return ran;
            block = std::move(q.blocks.front());
            q.blocks.pop_front();
        }
        if (block) block();
        ++ran;
    }
}

std::size_t pending() {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.blocks.size();
}

}  // namespace qv::mainqueue
