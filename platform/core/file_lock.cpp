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

namespace qv {
namespace {

std::mutex& mutexFor(const std::string& path) {
    static std::mutex registry;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard<std::mutex> lock(registry);
    auto& slot = mutexes[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockFile) {
    std::mutex& m = mutexFor(lockFile.lexically_normal().string());
    m.lock();
    mutex_ = &m;
    std::error_code ec;
    std::filesystem::create_directories(lockFile.parent_path(), ec);  // a failure shows as open failing
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Another user's lock file may be read-only for us; flock works on that too.
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    static_cast<std::mutex*>(mutex_)->unlock();
}

}  // namespace qv
