#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {
namespace {

// A blocking wait for the file lock on a thread of its own: the caller can
// give up at its deadline while the wait stays queued in the kernel. A wait
// that nobody wants any more releases the lock as soon as it gets it.
struct Waiter {
    std::mutex mutex;
    std::condition_variable finished;
    int fd = -1;          // the waiting thread's until handed over
    bool done = false;    // flock returned
    bool locked = false;  // and took the lock
    int error = 0;
    bool wanted = true;   // a FileLock still waits for the outcome
    pid_t pid = ::getpid();
};

void waitForLock(const std::shared_ptr<Waiter>& waiter) {
    int rc;
    do {
        rc = ::flock(waiter->fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->done = true;
    waiter->locked = rc == 0;
    waiter->error = error;
    if (!waiter->wanted) {
        if (waiter->locked) ::flock(waiter->fd, LOCK_UN);
        ::close(waiter->fd);
        waiter->fd = -1;
        waiter->locked = false;
    }
    waiter->finished.notify_all();
}

struct PathEntry {
    std::mutex mutex;  // the in-process part of the lock
    // A wait that timed out and is still queued for the file lock; while it
    // is, the file lock counts as taken by another process. Guarded by mutex.
    std::shared_ptr<Waiter> abandoned;
};

PathEntry& entryFor(const std::string& path) {
    // Never destroyed: threads that are never joined (the update check) may
    // still take a lock while the process runs its static destructors.
    static auto* registry = new std::mutex;
    static auto* entries = new std::map<std::string, std::unique_ptr<PathEntry>>;
    std::lock_guard<std::mutex> lock(*registry);
    auto& slot = (*entries)[path];
    if (!slot) slot = std::make_unique<PathEntry>();
    return *slot;
}

// True while an earlier wait of this process for the path is still queued.
bool stillContended(PathEntry& entry) {
    if (!entry.abandoned) return false;
    // A wait inherited through fork has no thread here: it never ends.
    if (entry.abandoned->pid == ::getpid()) {
        std::lock_guard<std::mutex> lock(entry.abandoned->mutex);
        if (!entry.abandoned->done) return true;
    }
    entry.abandoned.reset();
    return false;
}

// The lock file, opened without following a link at its name and without
// blocking; -1 with failure set when it cannot be opened or is no regular file.
int openLockFile(const std::filesystem::path& lockFile, std::string& failure) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
    // Another user's lock file may be read-only for us; flock works on that too.
    if (fd < 0 && errno == EACCES) fd = ::open(lockFile.c_str(), O_RDONLY | kFlags);
    if (fd < 0) {
        failure = lockFile.string() + " cannot be opened: " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failure = lockFile.string() + " is not a regular file";
        return -1;
    }
    return fd;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds maxWait) {
    PathEntry& entry = entryFor(lockFile.lexically_normal().string());
    entry.mutex.lock();
    entry_ = &entry;
    const bool contended = stillContended(entry);
    const std::string heldElsewhere = lockFile.string() + " is held by another process";

    std::error_code ec;
    std::filesystem::create_directories(lockFile.parent_path(), ec);  // a failure shows as open failing
    const int fd = openLockFile(lockFile, failure_);
    if (fd < 0) return;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fd_ = fd;
        return;
    }
    const int error = errno;
    if (error != EWOULDBLOCK || contended || maxWait <= std::chrono::milliseconds(0)) {
        failure_ = error == EWOULDBLOCK ? heldElsewhere : lockFile.string() + " cannot be locked: " + std::strerror(error);
        ::close(fd);
        return;
    }

    auto waiter = std::make_shared<Waiter>();
    waiter->fd = fd;
    try {
        std::thread(waitForLock, waiter).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        failure_ = lockFile.string() + " cannot be waited for: " + e.what();
        return;
    }
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->finished.wait_for(lock, maxWait, [&] { return waiter->done; });
    if (waiter->done) {
        if (waiter->locked) {
            fd_ = waiter->fd;
        } else {
            ::close(waiter->fd);
            failure_ = lockFile.string() + " cannot be locked: " + std::strerror(waiter->error);
        }
        waiter->fd = -1;
        return;
    }
    waiter->wanted = false;
    lock.unlock();
    entry.abandoned = std::move(waiter);
    failure_ = heldElsewhere;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    static_cast<PathEntry*>(entry_)->mutex.unlock();
}

}  // namespace qv
