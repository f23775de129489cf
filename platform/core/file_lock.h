#pragma once
// An exclusive lock that holds between threads and between processes: a
// mutex per lock-file path inside the process, and an advisory lock (flock)
// on the lock file across processes. The lock file and its folder are created
// when missing; when the file cannot be opened only the in-process part holds.
#include <filesystem>

namespace qv {

class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lockFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void* mutex_;
    int fd_ = -1;
};

}  // namespace qv
