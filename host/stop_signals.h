#pragma once
// SIGINT, SIGTERM and SIGHUP ask a run to stop: the first one is noted for
// the run to see between frames, so that it leaves only complete frames; a
// second one ends the process at once.
#include <signal.h>

namespace qvhost {

class StopSignals {
public:
    StopSignals();   // installs the handlers
    ~StopSignals();  // puts the previous ones back
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The number of the first stop signal received, or 0.
    static int received();

private:
    struct sigaction previous_[3];
};

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stopSignalName(int signal);

}  // namespace qvhost
