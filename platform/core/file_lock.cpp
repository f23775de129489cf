#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "system_log.h"

namespace qv {
namespace {

struct PathEntry {
    std::mutex mutex;
    bool contended = false;  // the last wait for the file lock timed out; guarded by mutex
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

constexpr std::chrono::milliseconds kRetryInterval{20};

// Takes the advisory lock within maxWait; false when another holder kept it.
bool lockWithin(int fd, std::chrono::milliseconds maxWait, bool& failed) {
    const auto deadline = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            failed = true;
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds maxWait) {
    PathEntry& entry = entryFor(lockFile.lexically_normal().string());
    entry.mutex.lock();
    entry_ = &entry;
    std::error_code ec;
    std::filesystem::create_directories(lockFile.parent_path(), ec);  // a failure shows as open failing
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Another user's lock file may be read-only for us; flock works on that too.
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    bool failed = false;
    if (lockWithin(fd_, entry.contended ? std::chrono::milliseconds(0) : maxWait, failed)) {
        entry.contended = false;
        return;
    }
    ::close(fd_);
    fd_ = -1;
    if (!failed && !entry.contended) {
        entry.contended = true;
        timedOut_ = true;
        systemLog("FileLock: " + lockFile.string() + " is held by another process – going on without it");
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    static_cast<PathEntry*>(entry_)->mutex.unlock();
}

}  // namespace qv
