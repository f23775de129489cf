#include "diagnostics_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "host_session.h"
#include "paths.h"
#include "safe_file.h"
#include "shown_name.h"
#include "special_files.h"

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
    throw HostError("cannot create the diagnostics log " + shownName(path) + ": " + std::strerror(error));
}

// A stream on a copy of fd that stays the terminal after fd is redirected.
std::FILE* keepTerminal(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = copy >= 0 ? fdopen(copy, "w") : std::fopen("/dev/null", "we");  // closed: nowhere
    if (!stream) throw HostError(std::string("cannot keep the terminal: ") + std::strerror(errno));
    std::setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

// A new file put at path, locked for as long as this process runs: renamed
// over what is there, or with whereNothingIs linked in only where nothing is
// (EEXIST when something came meanwhile). -1 with errno set on failure.
int createAnew(const std::string& path, bool whereNothingIs = false) {
    std::string temporary;
    qv::files::FileDescriptor fd = qv::files::createTemporaryBeside(path, temporary);
    if (!fd) return -1;
    int placed = flock(fd.get(), LOCK_EX | LOCK_NB);
    if (placed == 0) placed = whereNothingIs ? link(temporary.c_str(), path.c_str()) : std::rename(temporary.c_str(), path.c_str());
    const int error = errno;
    if (placed != 0 || whereNothingIs) unlink(temporary.c_str());
    if (placed != 0) {
        errno = error;
        return -1;
    }
    return fd.release();
}

// Every run of the user's shares the default name: a run's log stays its
// own while it runs, by the lock it holds on it. The log at path is replaced
// only when no run holds it, and only while this run holds it itself, so
// two runs never both take the name. -1 with the reason in refused when
// the name is not to be had.
int claimShared(const std::string& path, std::string& refused) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        qv::files::FileDescriptor held(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        int fd = -1;
        if (!held && errno == ENOENT) {
            fd = createAnew(path, true);
            if (fd < 0 && errno == EEXIST) continue;  // another run made it meanwhile
        } else if (!held && errno == ELOOP) {
            fd = createAnew(path);  // a link: replaced, never followed
        } else if (held) {
            struct stat st {}, now {};
            if (fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                refused = "no regular file is there";
                return -1;
            }
            if (flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
                refused = errno == EWOULDBLOCK ? "another run of the host is writing it" : std::strerror(errno);
                return -1;
            }
            if (lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
                continue;  // replaced meanwhile: look again
            fd = createAnew(path);
        }
        if (fd < 0) refused = std::strerror(errno);
        return fd;
    }
    refused = "other runs keep replacing it";
    return -1;
}

// A character device (/dev/null, a terminal) at path is written to as it
// is, never replaced; -1 when path is anything else. Opened without
// following a link and without waiting on whatever is there.
int openDevice(const std::string& path) {
    qv::files::FileDescriptor fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISCHR(st.st_mode)) {
        errno = ENODEV;  // swapped for something else meanwhile
        return -1;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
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
    // What is at the name decides: a file, a link or nothing is made anew;
    // a character device (/dev/null, a terminal) the user named is written
    // to; anything else is never replaced.
    const std::string kind = specialFileKind(path);
    int fd = -1;
    std::string refused;
    if (kind.empty() && freshNameIfRefused) {
        fd = claimShared(path, refused);
    } else if (kind.empty()) {
        fd = createAnew(path);
        if (fd < 0) refused = std::strerror(errno);
    } else if (kind == kCharacterDevice && !freshNameIfRefused) {
        fd = openDevice(path);
        if (fd < 0) fail(path, errno);
    } else if (!freshNameIfRefused) {
        throw HostError("will not replace " + shownName(path) + " with the diagnostics log: it is " + kind + ", not a file");
    } else {
        refused = kind + " is there";
    }
    if (fd < 0 && freshNameIfRefused) {
        std::string fresh;
        fd = createFresh(path, fresh);
        if (fd >= 0) path_ = fresh, refusal_ = refused;
    }
    if (fd < 0) throw HostError("cannot create the diagnostics log " + shownName(path) + ": " + refused);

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
