#include "exit_guard.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qv {
namespace {

struct GuardedWork {
    std::mutex mutex;
    std::condition_variable ended;
    int inProgress = 0;
    bool closed = false;
    std::thread::id closedBy;  // the thread that may still begin work
};

// Never destroyed: it is used while the process exits.
GuardedWork& work() {
    static auto* state = new GuardedWork;
    return *state;
}

}  // namespace

ExitGuard::ExitGuard() {
    // Registered at first use, so it runs before the static destructors of
    // everything made earlier, the work's own helpers among them.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(closeAfterWork); });
    GuardedWork& w = work();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.closed && std::this_thread::get_id() != w.closedBy) return;
    ++w.inProgress;
    admitted_ = true;
}

ExitGuard::~ExitGuard() {
    if (!admitted_) return;
    GuardedWork& w = work();
    std::lock_guard<std::mutex> lock(w.mutex);
    --w.inProgress;
    w.ended.notify_all();
}

void ExitGuard::closeAfterWork() {
    GuardedWork& w = work();
    std::unique_lock<std::mutex> lock(w.mutex);
    w.ended.wait_for(lock, kMaxWait, [&] { return w.inProgress == 0; });
    w.closed = true;
    w.closedBy = std::this_thread::get_id();
}

void ExitGuard::reopen() {
    GuardedWork& w = work();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.closed = false;
}

}  // namespace qv
