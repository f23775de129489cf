/*
 * Writes one line to standard error for each call, holding the local time to the millisecond, the
 * process id and the message. A function-local mutex keeps lines from different threads apart, and
 * each line is flushed at once.
 */
#include "system_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qv {

void systemLog(const std::string& message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // This is the millisecond part of the current second. An epoch time ending in 1234 ms gives
    // 234, and one ending in 5 ms gives 5, which %03d prints as "005".
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    static std::mutex lineMutex;  // keeps lines from different threads whole
    std::lock_guard<std::mutex> lock(lineMutex);
    std::fprintf(stderr, "%s.%03d [%d] %s\n", stamp, millis, static_cast<int>(getpid()), message.c_str());
    std::fflush(stderr);
}

}  // namespace qv
