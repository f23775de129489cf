#pragma once
// An exclusive lock that holds between threads and between processes: a
// mutex per lock-file path inside the process, and an advisory lock (flock)
// on the lock file across processes. The lock file and its folder are created
// when missing; when the file cannot be opened only the in-process part holds.
//
// Anyone who can read the lock file can hold its advisory lock for ever, so
// the wait for it is bounded: after maxWait the lock goes on with the
// in-process part alone (logged, and timedOut() tells), and until the file lock is free
// again later locks of that path try it once without waiting.
#include <chrono>
#include <filesystem>

namespace qv {

class FileLock {
public:
    static constexpr std::chrono::milliseconds kDefaultMaxWait{2000};

    explicit FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds maxWait = kDefaultMaxWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // True when this lock gave up waiting for another holder of the file lock
    // (first time for this path since it was last free).
    bool timedOut() const { return timedOut_; }

private:
    void* entry_;
    int fd_ = -1;
    bool timedOut_ = false;
};

}  // namespace qv
