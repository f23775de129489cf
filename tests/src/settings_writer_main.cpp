// Writes settings from a separate process, for the cross-process tests:
//   qv_settings_writer set PREFIX COUNT   -> setToReg("Writer", PREFIX<i>, "v<i>")
//   qv_settings_writer get PREFIX COUNT   -> getFromReg("Writer", PREFIX<i>, "d<i>")
//   qv_settings_writer exit-race X 1      -> a detached thread keeps using the
//                                            store while the process exits
//   qv_settings_writer exit-during-work MARKER 1
//                                         -> the process exits while a detached
//                                            thread's guarded work goes on
// The settings location comes from QV_TEST_ROOT. Exit status 0 when every
// write reported success.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "exit_guard.h"
#include "utils_registry_mac.h"

namespace {

std::atomic<int> racedRounds{0};

// The thread outlives main: the process's static destructors run while it
// reads and writes, as the update check's thread may in a host.
int exitRace() {
    // Registered before the store's first use, so it runs after the store's
    // own static destructors and keeps the process alive while the thread
    // goes on using the store.
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    std::thread([] {
        for (int i = 0;; ++i) {
            setToReg("Writer", "race", std::to_string(i));
            getFromReg("Writer", "race", "0", true, false);
            ++racedRounds;
        }
    }).detach();
    while (racedRounds < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::puts("exiting");
    std::fflush(stdout);
    return 0;
}

// A detached thread that writes the marker file after a while, as guarded
// work (a settings write) in progress; the process exits meanwhile.
int exitDuringWork(const std::string& marker) {
    static std::atomic<bool> begun{false};
    std::thread([marker] {
        const qv::ExitGuard guard;
        begun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(marker) << (guard.admitted() ? "done" : "refused");
    }).detach();
    while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    if (std::strcmp(argv[1], "exit-race") == 0) return exitRace();
    if (std::strcmp(argv[1], "exit-during-work") == 0) return exitDuringWork(argv[2]);
    const bool set = std::strcmp(argv[1], "set") == 0;
    const std::string prefix = argv[2];
    const int count = std::atoi(argv[3]);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (set) {
            if (!setToReg("Writer", prefix + n, "v" + n)) ++failures;
        } else if (getFromReg("Writer", prefix + n, "d" + n, true, false) != "d" + n) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
