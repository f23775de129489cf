#pragma once
// Runs a piece of work in a forked child process bounded in time and memory,
// so a crash, a hang or a runaway allocation fails one case, not the run.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qv::test {

// How a piece of work in a child process ended.
struct Bounded {
    enum Outcome { Exited, Signalled, TimedOut, OverMemory } outcome = Exited;
    int code = -1;               // exit status or signal
    long peakKilobytes = 0;      // the child's peak resident size, when it ended by itself
    long startKilobytes = 0;     // resident when it started (what it shares with this process)
    // What the work itself added at its peak.
    long grownKilobytes() const { return peakKilobytes - startKilobytes; }
    std::string describe() const;
};

struct Bounds {
    std::chrono::seconds time{90};
    // Gigabytes by default: far beyond what the work under test needs, even
    // under AddressSanitizer.
    long residentKilobytes = 2L << 20;
};

// Runs body in a forked child with standard error in logFile; the child is
// killed once it runs past bounds. body's result is the exit status; the peak
// comes from the child's own accounting.
Bounded runBounded(const std::function<bool()>& body, const std::filesystem::path& logFile, Bounds bounds = {});

}  // namespace qv::test
