/*
 * Forks a child to run a test body with standard error sent to a log file, then polls it every 20
 * ms from the parent until it ends, runs past its time or grows past its resident bound. While the
 * child runs, the parent reads its resident size from /proc. Once the child ends, the parent takes
 * its peak from wait4's resource usage. describe() turns the resulting Bounded into one line.
 */
#include "bounded_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace qv::test {
namespace {

// Parses the number after "VmRSS:" in /proc/<pid>/status, in kB; atol skips the spaces and stops
// at " kB". Returns 0 when the file or the line is missing, as for a process already gone.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

std::string Bounded::describe() const {
    static const char* names[] = {"exited", "was killed by a signal", "ran past its time", "ran past its memory"};
    return std::string(names[outcome]) + " (" + std::to_string(code) + ", peak " + std::to_string(peakKilobytes) +
           " kB, " + std::to_string(grownKilobytes()) + " kB over its start)";
}

Bounded runBounded(const std::function<bool()>& body, const std::filesystem::path& logFile, Bounds bounds) {
    Bounded result;
    // A child starts with this process's pages (its peak counts from there).
    result.startKilobytes = residentKilobytes(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit status 98 marks a log that could not be opened or put on stderr; body returning
        // false gives 1.
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(98);
        ::_exit(body() ? 0 : 1);
    }
    if (child < 0) {
        result.outcome = Bounded::Signalled;
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        struct rusage usage {};
        if (::wait4(child, &status, WNOHANG, &usage) == child) {
            result.outcome = WIFEXITED(status) ? Bounded::Exited : Bounded::Signalled;
            result.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
            // ru_maxrss is in kilobytes on Linux. A peak over the bound marks the run OverMemory
            // even though the child finished.
            result.peakKilobytes = usage.ru_maxrss;
            if (result.peakKilobytes > bounds.residentKilobytes) result.outcome = Bounded::OverMemory;
            return result;
        }
        // Checked only once the child is found still running; with default Bounds that is 90 s or
        // 2L << 20 = 2097152 kB.
        const bool late = std::chrono::steady_clock::now() - start > bounds.time;
        if (late || residentKilobytes(child) > bounds.residentKilobytes) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            result.outcome = late ? Bounded::TimedOut : Bounded::OverMemory;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qv::test
