/*
 * Names are escaped byte by byte. Printable ASCII passes, with each backslash doubled. Newline,
 * return and tab get letter escapes. Any other byte below 0x80 is written as \xHH. A byte of 0x80
 * or above must begin a valid UTF-8 sequence to pass whole; if its code point is a C1 control,
 * every one of its bytes is escaped.
 */
#include "shown_name.h"

#include <cstdint>

namespace qvhost {

namespace {

void appendHex(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

// The length of the valid UTF-8 sequence at text[at] (two bytes and more),
// or 0 when there is none; its code point goes to codePoint.
std::size_t sequenceLength(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // 0xc0 and 0xc1 are refused as lead bytes, because they can only begin overlong two-byte
    // forms. The minimum check below refuses overlong longer forms: E0 80 80 decodes to 0, which
    // is below 0x800.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2, minimum = 0x80, codePoint = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, minimum = 0x800, codePoint = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    else return 0;
    // A sequence cut off by the end of the name gives 0, so its lead byte is escaped alone.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        codePoint = codePoint << 6 | (byte(at + i) & 0x3f);
    }
    // This refuses code points past U+10FFFF, such as those F4 90 can begin, and UTF-16
    // surrogates.
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    return length;
}

}  // namespace

std::string shownName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            ++at;
            continue;
        }
        std::uint32_t codePoint = 0;
        // Only a byte of 0x80 or above is decoded. A C0 control or DEL that reaches here gets
        // length 0 and is escaped: ESC becomes \x1b.
        const std::size_t length = c >= 0x80 ? sequenceLength(name, at, codePoint) : 0;
        // U+0085 arrives as C2 85, decodes validly, and still becomes \xc2\x85.
        if (length == 0 || (codePoint >= 0x80 && codePoint <= 0x9f)) {
            // A lone byte, or all of a C1 control's bytes.
            for (std::size_t i = 0; i < (length ? length : 1); ++i) appendHex(out, static_cast<unsigned char>(name[at + i]));
            at += length ? length : 1;
            continue;
        }
        out.append(name.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace qvhost
