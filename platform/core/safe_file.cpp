/*
 * Opens, reads and replaces files without following a link at the final name and without blocking
 * on a FIFO. What was opened is judged through fstat on the descriptor, not through the name.
 * StagedFile carries out replacement in two steps. Its write creates an exclusive temporary beside
 * the target under a random name, gives it the old file's mode, fills it and fsyncs it. Its commit
 * renames the temporary over the target, and a temporary never committed is unlinked. Creation,
 * temporaryNameFor, unwritableNameReason and removeStaleTemporaries all use temporaryPrefix plus a
 * ten-character suffix, so the cleanup matches the names that writes leave.
 */
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <utility>

namespace qv::files {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The held descriptor is closed before the other's is taken. Other is left at -1, so only one
// object ever closes it.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

bool ownRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

OpenStatus openOwnFile(const std::filesystem::path& file, OwnFile& out) {
    out = OwnFile();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return OpenStatus::Missing;
        if (err == ELOOP) return OpenStatus::Foreign;  // the name is a link
        // Not readable for us: only worth a complaint when it is our own file.
        struct stat st {};
        // A name that lstat shows as another user's file or no regular file (EACCES on someone
        // else's file, say) is Foreign. Only our own regular file, or one lstat cannot examine,
        // reports Failed with the open's errno.
        if (::lstat(file.c_str(), &st) == 0 && !ownRegularFile(st)) return OpenStatus::Foreign;
        out.error = err;
        return OpenStatus::Failed;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.error = errno;
        return OpenStatus::Failed;
    }
    // This is checked on the open descriptor, so swapping the name after open cannot change what
    // is judged.
    if (!ownRegularFile(st)) return OpenStatus::Foreign;
    out.fd = std::move(fd);
    out.modifiedSeconds = static_cast<std::int64_t>(st.st_mtime);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return OpenStatus::Opened;
}

bool readAll(int fd, std::size_t maxBytes, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // out.size() never exceeds maxBytes, so the subtraction cannot wrap. With maxBytes 100 and
        // 90 held, a read of 11 fails and a read of 10 succeeds.
        if (n < 0 || static_cast<std::size_t>(n) > maxBytes - out.size()) {
            out.clear();
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

ReadStatus readRegularFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& bytes,
                           std::string& error) {
    bytes.clear();
    error.clear();
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        // Unlike openOwnFile, a link here counts as Missing and ownership is not checked.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return ReadStatus::Missing;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ReadStatus::Missing;
        error = std::strerror(err);
        return ReadStatus::Failed;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = std::strerror(errno);
        return ReadStatus::Failed;
    }
    if (!S_ISREG(st.st_mode)) return ReadStatus::Missing;
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    // A file already too large is refused before any read, and readAll keeps the same cap in case
    // the file grows during the read.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        error = tooLarge;
        return ReadStatus::Failed;
    }
    // Cleared so that an errno still zero after a failed readAll reports the cap rather than a
    // system error.
    errno = 0;
    if (!readAll(fd.get(), maxBytes, bytes)) {
        error = errno != 0 ? std::strerror(errno) : tooLarge;
        return ReadStatus::Failed;
    }
    return ReadStatus::Read;
}

FileDescriptor openOwnFileForAppend(const std::filesystem::path& file, mode_t mode) {
    FileDescriptor fd(
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    struct stat st {};
    // O_CREAT without O_EXCL opens whatever is already there. When that is another user's file or
    // no regular file, the descriptor is closed and the result is empty.
    if (fd && (::fstat(fd.get(), &st) != 0 || !ownRegularFile(st))) return FileDescriptor();
    return fd;
}

bool isOwnFolder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporarySuffixLength = 10;
// Between a file's name and the random part of its temporaries' names: no
// one names a file of their own like this by chance.
constexpr char kTemporaryTag[] = ".qv-staged.";
// 22 bytes: the leading dot, the 11-byte tag and the 10-byte suffix.
constexpr std::size_t kTemporaryOverhead = 1 + (sizeof kTemporaryTag - 1) + kTemporarySuffixLength;
constexpr long kDefaultNameMax = 255;

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// The longest name the file system holding folder takes.
std::size_t nameLimit(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return static_cast<std::size_t>(limit > 0 ? limit : kDefaultNameMax);
}

// The name of file's temporaries up to their random suffix: "." NAME TAG,
// with NAME cut (never inside a UTF-8 sequence) so the whole fits nameMax.
std::string temporaryPrefix(const std::filesystem::path& file, std::size_t nameMax) {
    std::string name = file.filename().string();
    // With nameMax 255, room is 233, so a 300-byte name keeps its first 233 bytes. When nameMax is
    // no larger than the overhead, room is 1.
    const std::size_t room = nameMax > kTemporaryOverhead ? nameMax - kTemporaryOverhead : 1;
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 1 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
        name.resize(cut);
    }
    return "." + name + kTemporaryTag;
}

bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kTemporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Gives the new file the mode (and group) the old one at file had, or
// newFileMode when there is none; see the header.
bool carryOverMode(int fd, const std::filesystem::path& file, mode_t newFileMode) {
    struct stat fresh {};
    if (::fstat(fd, &fresh) != 0) return false;
    struct stat old {};
    // With no regular file there, the umask's result at creation is narrowed to newFileMode. With
    // umask 022 and newFileMode 0600, 0644 becomes 0600.
    if (::lstat(file.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return ::fchmod(fd, fresh.st_mode & newFileMode & 0777) == 0;
    mode_t oldMode = old.st_mode & 07777;
    if (old.st_uid == ::geteuid()) {
        // A group we cannot give the new file gets no rights through ours.
        if (old.st_gid != fresh.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) oldMode &= ~mode_t(070);
        return ::fchmod(fd, oldMode) == 0;
    }
    // For another user's file, only the bits both modes grant survive: an old 0640 and a fresh
    // 0644 give 0640.
    return ::fchmod(fd, (fresh.st_mode & 0777) & oldMode) == 0;
}

bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileDescriptor createTemporaryBeside(const std::filesystem::path& file, std::string& tempPath) {
    const std::filesystem::path folder = folderOf(file);
    const std::string stem = (folder / temporaryPrefix(file, nameLimit(folder))).string();
    std::random_device device;
    // sizeof kLetters counts the terminating NUL, so indices 0 to 61 cover the 62 letters and
    // digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = stem;
        for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) tempPath.push_back(kLetters[pick(device)]);
        FileDescriptor fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Only a name clash draws again. Any other error returns at once with open's errno, and
        // 100 clashes in a row give EEXIST.
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return FileDescriptor();
}

std::string temporaryNameFor(const std::filesystem::path& file, const std::string& randomPart) {
    return temporaryPrefix(file, nameLimit(folderOf(file))) + randomPart;
}

std::string unwritableNameReason(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return "it names no file";
    const std::size_t limit = nameLimit(folderOf(file));
    if (name.size() > limit)
        return "its name is " + std::to_string(name.size()) + " bytes; the file system takes " + std::to_string(limit);
    const std::filesystem::path temporary = folderOf(file) / temporaryNameFor(file, std::string(kTemporarySuffixLength, 'x'));
    // PATH_MAX counts the terminating NUL, hence the >= and the limit reported as one less.
    if (std::max(file.native().size(), temporary.native().size()) >= PATH_MAX)
        return "its path is longer than the system takes (" + std::to_string(PATH_MAX - 1) + " bytes)";
    return {};
}

bool replaceFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string& error,
                           mode_t newFileMode) {
    StagedFile staged;
    return staged.write(file, bytes, error, newFileMode) && staged.commit(error);
}

void removeStaleTemporaries(const std::vector<std::filesystem::path>& files, std::chrono::seconds minAge) {
    std::map<std::filesystem::path, std::vector<std::string>> prefixesByFolder;
    std::map<std::filesystem::path, std::size_t> nameMaxByFolder;
    for (const auto& file : files) {
        const std::filesystem::path folder = folderOf(file);
        auto limit = nameMaxByFolder.find(folder);
        if (limit == nameMaxByFolder.end()) limit = nameMaxByFolder.emplace(folder, nameLimit(folder)).first;
        prefixesByFolder[folder].push_back(temporaryPrefix(file, limit->second));
    }
    // A temporary modified at or after latest is kept. With minAge 3600 seconds, only temporaries
    // last changed over an hour ago are removed.
    const std::time_t latest = std::time(nullptr) - static_cast<std::time_t>(minAge.count());
    for (const auto& [folder, prefixes] : prefixesByFolder) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path& entry = it->path();
            const std::string name = entry.filename().string();
            if (std::none_of(prefixes.begin(), prefixes.end(),
                             [&](const std::string& prefix) { return isTemporaryName(name, prefix); }))
                continue;
            struct stat st {};
            // lstat and the owner check keep a matching link, or another user's file, from being
            // removed.
            if (::lstat(entry.c_str(), &st) == 0 && ownRegularFile(st) && st.st_mtime < latest) ::unlink(entry.c_str());
        }
    }
}

StagedFile::~StagedFile() { discard(); }

// exchange leaves other's temporary empty, so its destructor unlinks nothing.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, {});
    }
    return *this;
}

void StagedFile::discard() noexcept {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool StagedFile::write(const std::filesystem::path& target, const std::string& bytes, std::string& error,
                       mode_t newFileMode) {
    discard();
    target_ = target;
    std::string tempPath;
    FileDescriptor fd = createTemporaryBeside(target, tempPath);
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    // Recorded before any step can fail, so fail's discard removes the half-written file.
    temporary_ = tempPath;
    auto fail = [&](int err) {
        error = std::strerror(err);
        discard();
        return false;
    };
    // The mode is set before any byte is written, and fsync puts the bytes on disk before commit's
    // rename can expose them.
    if (!carryOverMode(fd.get(), target, newFileMode) || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
    // release first, so the FileDescriptor does not close the descriptor a second time. A close
    // error can report a write that was lost.
    if (::close(fd.release()) != 0) return fail(errno);
    return true;
}

bool StagedFile::commit(std::string& error) {
    if (temporary_.empty()) {
        error = "nothing staged";
        return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    // Cleared so that the destructor does not unlink the path, which now names the target.
    temporary_.clear();
    return true;
}

}  // namespace qv::files
