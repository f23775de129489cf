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
    const std::string folder = qv::paths::systemTemp();
    return folder.empty() ? std::string() : folder + "velmora-host-" + std::to_string(getuid()) + ".log";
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

// A new file renamed over path; -1 with errno set on failure.
int createAnew(const std::string& path) {
    std::vector<char> temporary(path.begin(), path.end());
    for (char c : std::string(".XXXXXX")) temporary.push_back(c);
    temporary.push_back('\0');
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (std::rename(temporary.data(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.data());
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A new file under a unique name beside path ("NAME.XXXXXX.log" for
// "NAME.log"); -1 with errno set on failure.
int createFresh(const std::string& path, std::string& fresh) {
    const std::string suffix = ".log";
    const bool hasSuffix = path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    fresh = (hasSuffix ? path.substr(0, path.size() - suffix.size()) : path) + ".XXXXXX" + suffix;
    const int fd = mkostemps(fresh.data(), int(suffix.size()), O_CLOEXEC);
    return fd;
}

}  // namespace

DiagnosticsLog::DiagnosticsLog(const std::string& path, bool freshNameIfRefused) : path_(path) {
    out_ = keepTerminal(STDOUT_FILENO);
    err_ = keepTerminal(STDERR_FILENO);
    int fd = createAnew(path);
    if (fd < 0 && freshNameIfRefused) {
        const int refused = errno;
        std::string fresh;
        fd = createFresh(path, fresh);
        if (fd < 0) fail(path, refused);
        path_ = fresh;
        refusal_ = std::strerror(refused);
    }
    if (fd < 0) fail(path, errno);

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
