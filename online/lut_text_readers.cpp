#include "lut_text_readers.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::lut {
namespace {

bool isScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* firstNonBlank(const char* line, std::size_t length) {
    const char* p = line;
    while (p < line + length && isScanSpace(*p)) ++p;
    return p;
}

// A non-breaking space (UTF-8, or the single Latin-1 byte) before the mark
// is the blank it stands for: a comment never carries a keyword.
bool isComment(const char* line, std::size_t length) {
    const char* end = line + length;
    for (const char* p = line; p < end;) {
        if (isScanSpace(*p) || *p == '\xA0') {
            ++p;
        } else if (*p == '\xC2' && p + 1 < end && p[1] == '\xA0') {
            p += 2;
        } else {
            return *p == '#';
        }
    }
    return false;
}

// The line is meant as a row of numbers.
bool startsLikeNumber(const char* line, std::size_t length) {
    const char* p = firstNonBlank(line, length);
    return p < line + length && std::strchr("+-.0123456789", *p) != nullptr;
}

// A C locale of its own, for the conversions from_chars does not cover: the
// process's locale (which a host may set to a comma decimal) never decides
// what a number in a LUT file is.
class CLocale {
public:
    CLocale() : locale_(::newlocale(LC_ALL_MASK, "C", locale_t(0))) {}
    ~CLocale() {
        if (locale_ != locale_t(0)) ::freelocale(locale_);
    }
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;
    locale_t get() const { return locale_; }

private:
    locale_t locale_;
};

// strtof in the C locale on the token at p. The line is not terminated, so
// strtof gets a terminated copy of the token: it stops at white space anyway,
// and must not run on into whatever follows the line. Rare, so kept out of
// the hot path.
[[gnu::noinline]] bool strtofToken(const char*& p, const char* end, float& out) {
    const CLocale c;
    if (c.get() == locale_t(0)) return false;
    const char* tokenEnd = p;
    while (tokenEnd < end && !isScanSpace(*tokenEnd)) ++tokenEnd;
    const std::string token(p, tokenEnd);
    char* stop = nullptr;
    const float value = ::strtof_l(token.c_str(), &stop, c.get());
    if (stop == token.c_str()) return false;
    out = value;
    p += stop - token.c_str();
    return true;
}

// One "%f" conversion: skips white space, then reads a float the way strtof
// does in the C locale. The common decimal forms go through std::from_chars;
// anything it does not take the same way (a '+' sign, hexadecimal, out of
// range) falls back to strtof_l. The value may be a NaN or an infinity.
bool scanFloat(const char*& p, const char* end, float& out) {
    while (p < end && isScanSpace(*p)) ++p;
    if (p >= end) return false;
    if (*p != '+') {
        float value = 0.0f;
        auto [next, ec] = std::from_chars(p, end, value, std::chars_format::general);
        if (ec == std::errc() && (next >= end || (*next != 'x' && *next != 'X'))) {
            out = value;
            p = next;
            return true;
        }
        if (ec == std::errc::invalid_argument) return false;
    }
    return strtofToken(p, end, out);
}

enum class Row {
    Numbers,  // three complete numbers (what follows them is not read)
    Damaged,  // meant as a row of numbers, but it is not one
    Other,    // blank, comment, keyword or any other text
};

Row readRow(const char* line, std::size_t length, float* rgb) {
    const char* p = line;
    const char* end = line + length;
    for (int k = 0; k < 3; ++k) {
        // "0.5x" or "0.5,0.25" is no number, whatever its first digits say.
        if (!scanFloat(p, end, rgb[k]) || (p < end && !isScanSpace(*p)))
            return startsLikeNumber(line, length) ? Row::Damaged : Row::Other;
    }
    // A NaN, an infinity or a number beyond float would spread to every
    // pixel the grid is applied to (and to a ".3dl" file's scale).
    if (!std::isfinite(rgb[0]) || !std::isfinite(rgb[1]) || !std::isfinite(rgb[2])) return Row::Damaged;
    return Row::Numbers;
}

void storeEntry(float* entry, const float* rgb) {
    entry[0] = rgb[0];
    entry[1] = rgb[1];
    entry[2] = rgb[2];
    entry[3] = 1.0f;
}

// A file too short to hold rows rows ("0 0 0" and a line end each) is refused
// before a grid is allocated for them.
bool canHoldRows(std::int64_t fileSize, std::int64_t rows) { return fileSize >= 6 * rows - 1; }

// Splits at runs of spaces (tabs do not separate).
std::vector<std::string> splitSpaceRuns(const char* line, std::size_t length, std::size_t maxTokens) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < length && tokens.size() < maxTokens) {
        while (i < length && line[i] == ' ') ++i;
        if (i >= length) break;
        std::size_t start = i;
        while (i < length && line[i] != ' ') ++i;
        tokens.emplace_back(line + start, i - start);
    }
    return tokens;
}

// Counts the values of a line split at every single space, that is its runs
// of other characters (two adjacent spaces leave an empty piece, which is no
// value), over the pieces it comes in. Counting stops past limit: a long blob
// line costs one scan.
class ValueCount {
public:
    explicit ValueCount(int limit) : limit_(limit) {}
    void add(const char* text, std::size_t length) {
        const char* end = text + length;
        for (const char* p = text; p < end && count_ <= limit_;) {
            if (inValue_) {
                const void* space = std::memchr(p, ' ', static_cast<std::size_t>(end - p));
                if (!space) break;
                p = static_cast<const char*>(space) + 1;
                inValue_ = false;
            } else if (*p == ' ') {
                ++p;
            } else {
                inValue_ = true;
                ++count_;
                ++p;
            }
        }
    }
    int count() const { return count_; }

private:
    int limit_;
    int count_ = 0;
    bool inValue_ = false;
};

int countValues(const char* line, std::size_t length, int limit) {
    ValueCount values(limit);
    values.add(line, length);
    return values.count();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A run of 1 to 9 digits: a small number with nothing else in it.
bool parseDigits(std::string_view token, int& out) {
    if (token.empty() || token.size() > 9) return false;
    auto [next, ec] = std::from_chars(token.data(), token.data() + token.size(), out, 10);
    return ec == std::errc() && next == token.data() + token.size() && std::isdigit(static_cast<unsigned char>(token[0]));
}

// The largest output code that a header line "Mesh M B" declares (an input
// grid of 2^M + 1 points, B-bit output): 2^B - 1. 0 when the line is a Mesh
// line that declares no depth taken here (not exactly the word, M and B as
// decimal numbers, or B other than 10, 12, 14 or 16); -1 for any other line.
long declaredTopCode(const char* line, std::size_t length) {
    std::string_view tokens[4];
    std::size_t count = 0;
    for (std::size_t i = 0; i < length;) {
        while (i < length && isBlank(line[i])) ++i;
        if (i >= length) break;
        const std::size_t start = i;
        while (i < length && !isBlank(line[i])) ++i;
        if (count == 4) return 0;
        tokens[count++] = std::string_view(line + start, i - start);
        if (count == 1 && tokens[0] != "Mesh") return -1;
    }
    if (count == 0) return -1;
    int mesh = 0, bits = 0;
    if (count != 3 || !parseDigits(tokens[1], mesh) || !parseDigits(tokens[2], bits)) return 0;
    if (bits != 10 && bits != 12 && bits != 14 && bits != 16) return 0;
    return (1L << bits) - 1;
}

// A base-10 integer at the start of text that fits in 32 bits.
bool parseLeadingInt(const std::string& text, int& out) {
    const char* p = text.c_str();
    while (isScanSpace(*p)) ++p;
    if (*p == '+') ++p;
    auto [next, ec] = std::from_chars(p, text.c_str() + text.size(), out, 10);
    return ec == std::errc() && next != p;
}

// A finite float at the start of text.
bool parseLeadingFloat(const std::string& text, float& out) {
    const char* p = text.c_str();
    return scanFloat(p, text.c_str() + text.size(), out) && std::isfinite(out);
}

// What the ".cube" header lines set in the first pass.
struct CubeHeader {
    int size = 0;
    float minimum = 0.0f, maximum = 1.0f;
    // A number that does not parse, a 1D table, or a domain that differs
    // per channel: the file cannot be read as written.
    bool refused = false;

    // A later range replaces an earlier one only while this holds.
    bool rangeOpen() const { return minimum == 0.0f || maximum == 1.0f; }
    // An empty or reversed range maps every pixel to one grid corner.
    bool rangeUsable() const { return minimum < maximum; }
};

// DOMAIN_MIN / DOMAIN_MAX give one value per channel; a Lut has one range for
// all three, so the values must be equal.
bool parseDomain(const std::vector<std::string>& tokens, float& out) {
    if (tokens.size() < 4) return false;
    float v[3];
    for (int k = 0; k < 3; ++k)
        if (!parseLeadingFloat(tokens[static_cast<std::size_t>(k) + 1], v[k])) return false;
    if (v[0] != v[1] || v[1] != v[2]) return false;
    out = v[0];
    return true;
}

// A keyword counts when the line's first token contains it; a comment names
// none.
void readCubeKeywords(const char* line, std::size_t length, CubeHeader& header) {
    if (isComment(line, length)) return;
    const auto tokens = splitSpaceRuns(line, length, 4);
    if (tokens.empty()) return;
    const std::string& key = tokens[0];
    const auto has = [&key](const char* word) { return key.find(word) != std::string::npos; };
    if (tokens.size() >= 2 && header.size == 0 && has("LUT_3D_SIZE")) {
        if (!parseLeadingInt(tokens[1], header.size)) header.refused = true;
    } else if (tokens.size() >= 3 && header.rangeOpen() && has("LUT_3D_INPUT_RANGE")) {
        if (!parseLeadingFloat(tokens[1], header.minimum) || !parseLeadingFloat(tokens[2], header.maximum))
            header.refused = true;
    } else if (has("DOMAIN_MIN") || has("DOMAIN_MAX")) {
        float value = 0.0f;
        if (!parseDomain(tokens, value))
            header.refused = true;
        else if (header.rangeOpen())
            (has("DOMAIN_MIN") ? header.minimum : header.maximum) = value;
    } else if (has("LUT_1D_SIZE")) {
        // A 1D table (alone or as a shaper before the 3D one) has no place in
        // the grid: its rows would be read as the first grid entries.
        header.refused = true;
    }
}

// What the ".3dl" reader asks of a blob line besides its text; its values
// are counted only when values is set.
struct BlobLine {
    std::size_t length = 0;
    bool hasHash = false;
    ValueCount* values = nullptr;
};

// Reads the reader's next line in pieces and appends it to blob as blob text:
// from its second character when it holds a '#', whole otherwise, nothing
// when it is shorter than minLength. The line is never held whole beside the
// text. False at the end of the text or when reading failed.
bool appendBlobLine(LutLineReader& reader, std::string& blob, std::size_t minLength, BlobLine& line) {
    const std::size_t lineStart = blob.size();
    bool firstDropped = false;
    for (bool first = true;; first = false) {
        std::size_t length = 0;
        bool lineEnds = false;
        const char* piece = reader.nextPiece(length, lineEnds);
        if (!piece) return false;
        line.hasHash = line.hasHash || std::memchr(piece, '#', length) != nullptr;
        if (line.values) line.values->add(piece, length);
        line.length += length;
        // The '#' is mostly in the first piece: its first character is
        // dropped before it is stored.
        const std::size_t drop = first && line.hasHash && length > 0 ? 1 : 0;
        firstDropped = firstDropped || drop == 1;
        blob.append(piece + drop, length - drop);
        if (lineEnds) break;
    }
    if (line.length < minLength)
        blob.resize(lineStart);
    else if (line.hasHash && !firstDropped && line.length > 0)
        blob.erase(lineStart, 1);
    return true;
}

// Room for the rest of the text, which bounds the blob text: it is then
// never copied to grow.
void reserveBlob(std::string& blob, const LutLineReader& reader) { blob.reserve(reader.bytesLeft()); }

bool contains(const char* line, std::size_t length, const char* word) {
    return ::memmem(line, length, word, std::strlen(word)) != nullptr;
}

std::unique_ptr<float[]> newGrid(int n) {
    const std::size_t count = static_cast<std::size_t>(n) * n * n * 4;
    return std::unique_ptr<float[]>(new float[count]());
}

}  // namespace

Lut readCube(const LutText& text, const std::string& name, std::string& blobText, bool skipBlob) {
    CubeHeader header;
    std::string blob;
    // The line that starts the blob text; the data rows end with it.
    std::size_t markerLine = std::numeric_limits<std::size_t>::max();
    // Both passes read the one file opened here, even when another file is
    // renamed over its path in between.
    LutLineReader reader(text);
    if (!reader.isOpen()) return Lut();
    const std::int64_t fileSize = reader.fileSize();
    {
        bool blobMode = false;
        std::size_t length = 0;
        for (std::size_t index = 0;; ++index) {
            if (blobMode) {
                // Blob lines may be of any length; the text's cap bounds them.
                BlobLine scan;
                if (!appendBlobLine(reader, blob, 0, scan)) break;
                continue;
            }
            const char* line = reader.next(length);
            if (!line) break;
            if (length > 0 && std::strchr(" -.0123456789", line[0]) != nullptr) {
                if (contains(line, length, "#64BLOB")) {
                    blobMode = true;
                    markerLine = index;
                    if (skipBlob) break;
                    reserveBlob(blob, reader);
                }
            } else {
                readCubeKeywords(line, length, header);
            }
        }
        if (reader.failed()) {
            header.refused = true;
            blob.clear();
        }
    }
    if (!skipBlob) blobText = std::move(blob);
    // The grid holds at most 256 points per axis; a larger size is refused.
    if (header.refused || header.size <= 0 || header.size > Lut::kMaxSize || !header.rangeUsable()) return Lut();

    const int size = header.size;
    const std::size_t total = static_cast<std::size_t>(size) * size * size;
    if (!canHoldRows(fileSize, static_cast<std::int64_t>(total))) return Lut();
    std::unique_ptr<float[]> grid = newGrid(size);
    {
        if (!reader.rewind()) return Lut();
        std::size_t filled = 0;
        std::size_t length = 0;
        for (std::size_t index = 0; index <= markerLine; ++index) {
            const char* line = reader.next(length);
            if (!line) break;
            float rgb[3];
            const Row row = readRow(line, length, rgb);
            // The marker line may begin like a number; it counts as a row
            // only while the grid is not full.
            if (index == markerLine && (row == Row::Damaged || filled == total)) break;
            if (row == Row::Damaged) return Lut();
            if (row == Row::Numbers) {
                // A row beyond the grid cannot be told from a doubled one.
                if (filled == total) return Lut();
                storeEntry(grid.get() + 4 * filled++, rgb);
            }
        }
        if (reader.failed() || filled != total) return Lut();
    }
    return Lut(grid.release(), size, header.minimum, header.maximum, name, 4);
}

Lut readHvt(const LutText& text, const std::string& name, std::string& blobText, bool skipBlob) {
    LutLineReader reader(text);
    if (!reader.isOpen()) return Lut();
    if (reader.fileSize() < 200) return Lut();

    int n = 0;
    std::unique_ptr<float[]> grid;
    std::int64_t total = 0, i = 0;
    bool dataMode = false, blobMode = false, refused = false;
    float largest = 0.0f;
    // The output depth a "Mesh" header line declares: its largest code, 0
    // when the line declares none usable; only the first such line counts.
    long declaredTop = 0;
    bool meshSeen = false;
    std::string blob;
    // The line with one value per grid point starts the table. False when
    // the file is too short to hold it.
    const auto startTable = [&](int count) {
        if (count < 6 || count > Lut::kMaxSize) return true;
        n = count;
        total = static_cast<std::int64_t>(n) * n * n;
        if (!canHoldRows(reader.fileSize(), total)) return false;
        grid = newGrid(n);
        dataMode = true;
        return true;
    };
    std::size_t length = 0;
    for (;;) {
        if (blobMode && !dataMode) {
            // Blob lines outside the table may be of any length; the text's
            // cap bounds them. Before the table one may be its first line.
            ValueCount values(Lut::kMaxSize);
            BlobLine scan;
            if (n == 0) scan.values = &values;
            if (!appendBlobLine(reader, blob, 2, scan)) break;
            if (n == 0 && scan.length >= 2 && !scan.hasHash && !startTable(values.count())) {
                refused = true;
                break;
            }
            continue;
        }
        const char* line = reader.next(length);
        if (!line) break;
        if (dataMode) {
            float rgb[3];
            const Row row = readRow(line, length, rgb);
            if (row == Row::Damaged) {
                refused = true;
                break;
            }
            if (row == Row::Numbers) {
                const std::int64_t idx = (i % n) * n * n + ((i / n) % n) * n + i / (static_cast<std::int64_t>(n) * n);
                storeEntry(grid.get() + 4 * idx, rgb);
                largest = std::max({largest, rgb[0], rgb[1], rgb[2]});
                if (++i == total) dataMode = false;
            }
            continue;
        }
        // After the table only text may follow ("LUT8", "gamma 1.0", a blob);
        // more numbers mean a doubled or damaged row.
        if (n > 0 && startsLikeNumber(line, length) && !contains(line, length, "#64BLOB")) {
            refused = true;
            break;
        }
        if (length < 2) continue;
        if (contains(line, length, "#64BLOB")) {
            blobMode = true;
            if (skipBlob) break;
            reserveBlob(blob, reader);
            continue;
        }
        if (n == 0 && std::memchr(line, '#', length) == nullptr) {
            if (!meshSeen) {
                const long top = declaredTopCode(line, length);
                meshSeen = top >= 0;
                if (meshSeen) declaredTop = top;
            }
            if (!startTable(countValues(line, length, Lut::kMaxSize))) {
                refused = true;
                break;
            }
        }
    }
    if (reader.failed() || refused || i != total) {
        if (!skipBlob) blobText.clear();
        return Lut();
    }
    if (!skipBlob) blobText = std::move(blob);
    if (n == 0) return Lut();

    // Output codes are 10-bit unless a value shows 12 or 16 bits, or the
    // header declares their depth. A value above the declared depth shows
    // the declaration wrong: the values decide then.
    float scale = largest > 4095.0f ? 65535.0f : largest > 1023.0f ? 4095.0f : 1023.0f;
    if (declaredTop > 0 && largest <= static_cast<float>(declaredTop)) scale = static_cast<float>(declaredTop);
    float* g = grid.get();
    for (std::int64_t k = 0; k < total; ++k) {
        g[4 * k] /= scale;
        g[4 * k + 1] /= scale;
        g[4 * k + 2] /= scale;
    }
    return Lut(grid.release(), n, 0.0f, 1.0f, name, 4);
}

}  // namespace qv::lut
