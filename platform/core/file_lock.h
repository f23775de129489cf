#pragma once
// An exclusive lock that holds between threads and between processes: a
// mutex per lock-file path inside the process, and an advisory lock (flock)
// on the lock file across processes. The lock file and its folder are created
// when missing; a link at the lock file's name is never followed.
//
// Anyone who can read the lock file can hold its advisory lock for ever, so
// the wait for it is bounded: after maxWait only the in-process part holds,
// and held() is false. The holder may then still read what the lock guards
// (files replaced atomically are always whole) but must not write it. The
// wait is a blocking one, queued in the kernel, so a process that takes and
// releases the lock again and again cannot starve it. Until the file lock has
// been free again, later locks of that path after a timeout try it once
// without waiting, so a host is held up once, not at every lock.
#include <chrono>
#include <filesystem>
#include <string>

namespace qv {

class FileLock {
public:
    static constexpr std::chrono::milliseconds kDefaultMaxWait{2000};

    explicit FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds maxWait = kDefaultMaxWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // True when the lock holds between processes too.
    bool held() const { return fd_ >= 0; }
    // Why it does not (held by another process, or the lock file could not
    // be opened); empty when held.
    const std::string& failure() const { return failure_; }

private:
    void* entry_;
    int fd_ = -1;
    std::string failure_;
};

}  // namespace qv
