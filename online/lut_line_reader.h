#pragma once
// Reads a LUT text file line by line, whatever the writer's line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "safe_file.h"

class LutLineReader {
public:
    // Longest line taken; a file with a longer line is refused (failed()).
    // Data lines are short, but a blob section may be one long line.
    static constexpr std::size_t kMaxLine = std::size_t(1) << 20;
    // Bytes asked of the file at a time.
    static constexpr std::size_t kChunk = std::size_t(1) << 18;

    // Opens path without blocking; only a regular file is read (a FIFO or a
    // device is refused like a file that cannot be opened).
    explicit LutLineReader(const std::string& path);
    LutLineReader(const LutLineReader&) = delete;
    LutLineReader& operator=(const LutLineReader&) = delete;

    bool isOpen() const { return static_cast<bool>(fd_); }
    std::int64_t fileSize() const { return fileSize_; }

    // The next line without its end (LF, CRLF or a lone CR), cut at its first
    // zero byte as a C string would be; null at the end of the file or when
    // reading failed. The line lives until the next call.
    const char* next(std::size_t& length);
    // A read error, or a line longer than kMaxLine: what was read is not the
    // whole file.
    bool failed() const { return failed_; }

private:
    bool refill();
    // Buffer index of the first LF at or after pos_, or end_ when none is
    // buffered.
    std::size_t nextNewline();

    qv::files::FileDescriptor fd_;
    std::int64_t fileSize_ = 0;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    std::size_t newline_ = 0;
    bool newlineStale_ = true;
    bool eof_ = false;
    bool failed_ = false;
};
