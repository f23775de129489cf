#include "lut_line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

LutLineReader::LutLineReader(const LutText& text) {
    maxBytes_ = text.maxBytes;
    if (text.bytes != nullptr) {
        open_ = true;
        fileSize_ = static_cast<std::int64_t>(text.size);
        data_ = text.bytes;
        end_ = text.size;
        eof_ = true;
        inMemory_ = true;
        tooLong_ = failed_ = text.size > maxBytes_;
        return;
    }
    // Non-blocking, so a FIFO cannot hold the open; its type refuses it next.
    qv::files::FileDescriptor fd(::open(text.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    fd_ = std::move(fd);
    open_ = true;
    fileSize_ = st.st_size;
    tooLong_ = failed_ = static_cast<std::uint64_t>(fileSize_) > maxBytes_;
    // A small file is read whole, with a byte to spare to see its end.
    chunk_ = std::clamp<std::size_t>(text.chunk, 1, static_cast<std::size_t>(fileSize_) + 1);
    buffer_.resize(chunk_);
    data_ = buffer_.data();
}

bool LutLineReader::refill() {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    newlineStale_ = true;
    // Past the text's cap the reading fails, so the buffer need not grow
    // beyond it.
    if (buffer_.size() - end_ < std::max<std::size_t>(chunk_ / 2, 1))
        buffer_.resize(std::max(buffer_.size() + 1, std::min(buffer_.size() * 2, maxBytes_ + 1)));
    data_ = buffer_.data();
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            bytesRead_ += static_cast<std::size_t>(n);
            // The file may have grown since it was opened.
            if (bytesRead_ > maxBytes_) {
                tooLong_ = failed_ = eof_ = true;
                return false;
            }
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        eof_ = true;
        return false;
    }
}

std::size_t LutLineReader::nextNewline() {
    if (newlineStale_ || newline_ < pos_) {
        const void* lf = std::memchr(data_ + pos_, '\n', end_ - pos_);
        newline_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data_) : end_;
        newlineStale_ = false;
    }
    return newline_;
}

bool LutLineReader::rewind() {
    if (!open_) return false;
    pos_ = 0;
    newlineStale_ = true;
    atStart_ = true;
    inLine_ = false;
    failed_ = tooLong_;
    if (failed_) return false;
    if (inMemory_) return true;
    end_ = 0;
    eof_ = false;
    bytesRead_ = 0;
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        failed_ = true;
        return false;
    }
    return true;
}

void LutLineReader::skipByteOrderMark() {
    atStart_ = false;
    static constexpr char kMark[] = "\xEF\xBB\xBF";
    constexpr std::size_t kLength = sizeof kMark - 1;
    while (end_ - pos_ < kLength && !eof_ && refill()) {
    }
    if (end_ - pos_ >= kLength && std::memcmp(data_ + pos_, kMark, kLength) == 0) {
        pos_ += kLength;
        newlineStale_ = true;
    }
}

const char* LutLineReader::next(std::size_t& length, std::size_t maxLine) {
    bool lineEnds = false;
    return take(length, maxLine, false, lineEnds);
}

const char* LutLineReader::nextPiece(std::size_t& length, bool& lineEnds) {
    return take(length, static_cast<std::size_t>(-1), true, lineEnds);
}

std::size_t LutLineReader::bytesLeft() const {
    const std::size_t handedOut = inMemory_ ? pos_ : bytesRead_ - (end_ - pos_);
    const std::size_t size = std::min(static_cast<std::size_t>(fileSize_), maxBytes_);
    return size > handedOut ? size - handedOut : 0;
}

const char* LutLineReader::take(std::size_t& length, std::size_t maxLine, bool piece, bool& lineEnds) {
    if (!open_ || failed_) return nullptr;
    if (atStart_) skipByteOrderMark();
    if (failed_) return nullptr;
    for (;;) {
        const char* start = data_ + pos_;
        const std::size_t avail = end_ - pos_;
        // The line ends at the first CR or LF; the LF is looked up once for
        // all the lines before it, so a CR-only file is not rescanned.
        std::size_t k = nextNewline() - pos_;
        if (const void* cr = std::memchr(start, '\r', k)) k = static_cast<std::size_t>(static_cast<const char*>(cr) - start);
        if (k > maxLine) {
            failed_ = true;
            return nullptr;
        }
        // A CR at the end of what is buffered may be the first half of CRLF.
        const bool needMore = k == avail || (start[k] == '\r' && k + 1 == avail);
        // A piece hands out what is buffered before the line's end, so the
        // buffer is refilled only once it is consumed.
        const bool partial = needMore && !eof_ && !(piece && k > 0);
        if (partial) {
            if (refill() || !failed_) continue;
            return nullptr;
        }
        if (avail == 0 && !inLine_) return nullptr;
        if (std::memchr(start, '\0', k) != nullptr) {
            failed_ = true;
            return nullptr;
        }
        lineEnds = !(needMore && !eof_);
        std::size_t consumed = k;
        if (lineEnds && k < avail) consumed += (start[k] == '\r' && k + 1 < avail && start[k + 1] == '\n') ? 2 : 1;
        pos_ += consumed;
        inLine_ = !lineEnds;
        length = k;
        return start;
    }
}
