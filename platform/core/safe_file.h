#pragma once
// Reading and replacing files where other users may plant things: the shared
// temporary folders (/tmp, /var/tmp) and any folder we do not own alone.
//
// A file there is trusted only when it is a regular file of the current user,
// reached without following a link; opening never blocks, so a FIFO planted
// under the name is refused instead of waited on. A file is written through a
// new file in the same folder that is renamed over the old one, so a link
// planted under its name is replaced, never followed, and readers never see
// half a file.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::files {

// Owns one file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over (to close it and see the error, for one).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class OpenStatus {
    Opened,   // the current user's own regular file, open for reading
    Missing,  // nothing under that name
    Foreign,  // a link, folder, FIFO, device or another user's file
    Failed,   // it could not be opened or examined (see error)
};

struct OwnFile {
    FileDescriptor fd;
    std::int64_t modifiedSeconds = 0;  // modification time, whole seconds since the epoch
    std::uint64_t size = 0;
    int error = 0;  // errno when Failed
};

OpenStatus openOwnFile(const std::filesystem::path& file, OwnFile& out);

// Reads fd to its end into out; false when a read fails or more than
// maxBytes are there (out is then empty).
bool readAll(int fd, std::size_t maxBytes, std::string& out);

enum class ReadStatus {
    Read,     // the whole file is in bytes
    Missing,  // nothing, or no regular file (a link, folder, FIFO, device) under that name
    Failed,   // a regular file that could not be opened or read whole (see error)
};

// Reads a regular file of any owner, without following a link at its name
// and without blocking on what is there; more than maxBytes is a failure.
ReadStatus readRegularFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& bytes,
                           std::string& error);

// Opens file for appending, creating it with mode (less the umask) when
// missing. Only the current user's own regular file is opened, never through
// a link and never waiting on a FIFO; the result is empty otherwise.
FileDescriptor openOwnFileForAppend(const std::filesystem::path& file, mode_t mode = 0666);

// True when folder is a folder (not a link to one) of the current user.
bool isOwnFolder(const std::filesystem::path& folder);

// Replaces file with bytes: a new file in the same folder is written, flushed
// to disk and renamed over the old one. An existing regular file of the
// current user keeps its mode and group (where the user may not give the new
// file that group, the group's rights are dropped);
// another user's file passes on only the restrictions of its mode; a new file
// gets newFileMode less the process's umask. On failure the old file is
// untouched and error says why.
bool replaceFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string& error,
                           mode_t newFileMode = 0666);

// The temporaries written beside a file are named "." NAME ".qv-staged."
// and ten random letters or digits, NAME cut short where the whole would be
// longer than the file system takes; nothing else is ever taken for one.

// A new, empty temporary beside file for the caller to fill and rename:
// created exclusively (never through a link) with the mode the umask gives;
// its path goes to tempPath. Empty with errno set on failure.
FileDescriptor createTemporaryBeside(const std::filesystem::path& file, std::string& tempPath);

// The name a temporary of file with this random part has.
std::string temporaryNameFor(const std::filesystem::path& file, const std::string& randomPart);

// Why file can never be written (its name longer than its folder's file
// system takes, its path or its temporary's longer than the system takes);
// empty when its name is fine.
std::string unwritableNameReason(const std::filesystem::path& file);

// Removes what interrupted replacements of files left beside them: the
// current user's own temporaries of each file that were last changed more
// than minAge ago (old enough that no running write still owns them). Only
// names of the form above are touched. Each folder is listed once, however
// many of the files it holds.
void removeStaleTemporaries(const std::vector<std::filesystem::path>& files, std::chrono::seconds minAge);

// replaceFileAtomically in two steps, for files that must appear in a set
// order: write() puts the bytes in a new file beside the target, flushed to
// disk, with the mode the target would keep; commit() renames it over the
// target. A staged file never committed is removed.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // False with a reason on failure; nothing is left behind then.
    bool write(const std::filesystem::path& target, const std::string& bytes, std::string& error,
               mode_t newFileMode = 0666);
    bool commit(std::string& error);

    const std::filesystem::path& target() const { return target_; }

private:
    void discard() noexcept;

    std::filesystem::path target_;
    std::string temporary_;
};

}  // namespace qv::files
