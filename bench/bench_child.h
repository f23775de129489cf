#pragma once
// Runs a piece of work once in a forked child, so that its peak memory is its
// own and no earlier case's freed memory counts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace qv::bench {

// This process's resident size (VmRSS) in kB; -1 when unknown.
inline long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct ChildRun {
    double seconds = 0;
    long grownKilobytes = 0;  // peak resident size less the size at the start
    bool ok = false;
};

// The child starts with this process's resident pages (VmRSS); its peak
// (getrusage's ru_maxrss) less that is what the work added. The time is the
// work's own, fork and exit left out.
inline ChildRun runInChild(const std::function<bool()>& work) {
    int fds[2];
    ChildRun run;
    if (::pipe(fds) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ChildRun measured;
        const long start = residentKilobytes();
        const auto t0 = std::chrono::steady_clock::now();
        measured.ok = work() && start >= 0;
        measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        struct rusage usage {};
        measured.ok = measured.ok && ::getrusage(RUSAGE_SELF, &usage) == 0;
        measured.grownKilobytes = usage.ru_maxrss - start;
        const bool sent = ::write(fds[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    if (child > 0 && ::read(fds[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) run.ok = false;
    ::close(fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.ok = false;
    return run;
}

}  // namespace qv::bench
