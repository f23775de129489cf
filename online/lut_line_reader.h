#pragma once
// Reads a LUT text file line by line, whatever the writer's line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "safe_file.h"

// Where a LUT text comes from: a file, read chunk bytes at a time, or (when
// bytes is set) text already in memory, which must outlive every reader of it.
struct LutText {
    // Bytes asked of the file at a time.
    static constexpr std::size_t kChunk = std::size_t(1) << 18;
    // Largest text read. A 256-point grid written with long numbers is well
    // under it; blob text, whose lines have no cap of their own (they are
    // read in pieces), is bounded by it.
    static constexpr std::size_t kMaxBytes = std::size_t(1) << 30;

    std::string path;
    std::size_t chunk = kChunk;
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t maxBytes = kMaxBytes;
};

class LutLineReader {
public:
    // Longest line taken by default; a file with a longer line is refused
    // (failed()). Header and data lines are short.
    static constexpr std::size_t kMaxLine = std::size_t(1) << 20;
    static constexpr std::size_t kChunk = LutText::kChunk;

    // A file is opened without blocking; only a regular file is read (a FIFO
    // or a device is refused like a file that cannot be opened).
    explicit LutLineReader(const LutText& text);
    explicit LutLineReader(const std::string& path) : LutLineReader(LutText{path}) {}
    LutLineReader(const LutLineReader&) = delete;
    LutLineReader& operator=(const LutLineReader&) = delete;

    bool isOpen() const { return open_; }
    std::int64_t fileSize() const { return fileSize_; }

    // The next line without its end (LF, CRLF or a lone CR); null at the end
    // of the text or when reading failed. The line lives until the next call
    // and is not terminated: nothing may be read past length. A UTF-8
    // byte-order mark at the start of the text is no part of the first line.
    // A line longer than maxLine fails the reading.
    const char* next(std::size_t& length, std::size_t maxLine = kMaxLine);
    // The next piece of a line of any length (blob text): at most what is
    // buffered, so the buffer never grows to hold the line. lineEnds is set
    // on the piece that ends the line, which may be empty; null as next()
    // gives it. Lines and pieces may be mixed only where a line begins.
    const char* nextPiece(std::size_t& length, bool& lineEnds);
    // Bytes of the text after what has been handed out, going by its size
    // when opened (a file changed since may hold more or fewer).
    std::size_t bytesLeft() const;
    // Starts again at the first line of the same open file (or text), so two
    // passes over a file see one file even when another replaces its name.
    // False when the file cannot be rewound (failed() then holds).
    bool rewind();
    // A read error, a line longer than its cap, a text longer than
    // LutText::maxBytes or a zero byte (no text LUT holds one): what was read
    // is not the whole text.
    bool failed() const { return failed_; }

private:
    // next() and nextPiece(): a piece never waits for its line's end.
    const char* take(std::size_t& length, std::size_t maxLine, bool piece, bool& lineEnds);
    bool refill();
    // Buffer index of the first LF at or after pos_, or end_ when none is
    // buffered.
    std::size_t nextNewline();
    // Steps over a byte-order mark at the start of the text.
    void skipByteOrderMark();

    qv::files::FileDescriptor fd_;
    bool open_ = false;
    std::int64_t fileSize_ = 0;
    std::size_t chunk_ = kChunk;
    std::size_t maxBytes_ = LutText::kMaxBytes;
    // Bytes read from the file since the start of the pass.
    std::size_t bytesRead_ = 0;
    // The text is longer than maxBytes_: every pass fails.
    bool tooLong_ = false;
    std::vector<char> buffer_;
    // The buffer's bytes, or the text in memory.
    const char* data_ = nullptr;
    std::size_t pos_ = 0, end_ = 0;
    std::size_t newline_ = 0;
    bool newlineStale_ = true;
    bool eof_ = false;
    bool failed_ = false;
    bool atStart_ = true;
    bool inMemory_ = false;
    // Pieces of a line have been handed out, but not its end.
    bool inLine_ = false;
};
