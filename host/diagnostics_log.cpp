#include "diagnostics_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "host_session.h"
#include "paths.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace qvhost {

std::string defaultDiagnosticsLog() {
    return qv::paths::systemTemp() + "velmora-host-" + std::to_string(getuid()) + ".log";
}

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
    throw HostError("cannot create the diagnostics log " + path + ": " + std::strerror(error));
}

// A stream on a copy of fd that stays the terminal after fd is redirected.
std::FILE* keepTerminal(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = copy >= 0 ? fdopen(copy, "w") : std::fopen("/dev/null", "we");  // closed: nowhere
    if (!stream) throw HostError(std::string("cannot keep the terminal: ") + std::strerror(errno));
    std::setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

}  // namespace

DiagnosticsLog::DiagnosticsLog(const std::string& path) : path_(path) {
    out_ = keepTerminal(STDOUT_FILENO);
    err_ = keepTerminal(STDERR_FILENO);
    std::vector<char> temporary(path.begin(), path.end());
    for (char c : std::string(".XXXXXX")) temporary.push_back(c);
    temporary.push_back('\0');
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail(path, errno);
    if (std::rename(temporary.data(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.data());
        close(fd);
        fail(path, error);
    }

    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) fail(path, errno);
    if (fd > STDERR_FILENO) close(fd);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A fault of this process is the host's to report, not a diagnostic of the effect.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fileno(err_))));
#endif
}

}  // namespace qvhost
