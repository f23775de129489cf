#pragma once
// Work that must not be cut off half-way when the process ends: a thread that
// is never joined (the update check) may be replacing a file when the main
// thread exits, and the new file would be left half made beside the old one.
//
// closeAfterWork() waits up to kMaxWait for the guarded work in progress to
// end; after it, work that other threads would begin is refused (admitted()
// is false) until reopen(). It runs at the process's normal exit, and a
// plug-in calls it when it is set down, since a host may then end the process
// without running exit handlers.
#include <chrono>

namespace qv {

class ExitGuard {
public:
    static constexpr std::chrono::milliseconds kMaxWait{3000};

    ExitGuard();
    ~ExitGuard();
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;

    bool admitted() const { return admitted_; }

    static void closeAfterWork();
    static void reopen();

private:
    bool admitted_ = false;
};

}  // namespace qv
