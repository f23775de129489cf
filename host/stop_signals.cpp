/*
 * One handler serves all three stop signals and stores the first signal's number in a lock-free
 * atomic. The run reads that number through received(). A later signal finds the slot taken and
 * ends the process with 128 plus its number. The destructor restores the handlers saved by the
 * constructor.
 */
#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

namespace qvhost {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};  // as many as StopSignals::previous_

// A signal handler can reach nothing but process-wide state; this is all of it.
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int signal) {
    int none = 0;
    // The exchange succeeds only for the first signal. _exit is used because it is
    // async-signal-safe and runs no exit handlers.
    if (!firstSignal.compare_exchange_strong(none, signal)) _exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &previous_[i]);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
}

int StopSignals::received() { return firstSignal.load(); }

const char* stopSignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

}  // namespace qvhost
