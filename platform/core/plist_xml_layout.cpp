/*
 * Escapes text for the writer and sizes that escaping beforehand: escapedSize walks the text by
 * UTF-8 character and refuses what XML 1.0 cannot carry, and appendEscaped makes the same
 * replacements in one pass.
 */
#include "plist_xml_layout.h"

#include "text_utf8.h"

namespace qv::plist::layout {
namespace {

bool xmlChar(char32_t cp) {
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp != 0xFFFE && cp != 0xFFFF;
}

const char* escapeOf(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    default: return nullptr;
    }
}

}  // namespace

std::uint64_t escapedByteSize(char c) {
    const char* escape = escapeOf(c);
    return escape ? std::string_view(escape).size() : 1;
}

std::optional<std::uint64_t> escapedSize(std::string_view text) {
    std::uint64_t bytes = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto cp = qv::utf8::next(text, pos);
        if (!cp || !xmlChar(*cp)) return std::nullopt;
        // Only ASCII bytes have escapes, so any other character counts its own bytes: "a<é" takes
        // 1 + 4 + 2 = 7.
        bytes += cp < 0x80 ? escapedByteSize(text[at]) : pos - at;
    }
    return bytes;
}

void appendEscaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte of a multibyte UTF-8 character is 0x80 or above, so matching byte by byte
        // finds only the characters escapedSize escaped.
        if (const char* escape = escapeOf(text[i])) {
            out.append(text, plain, i - plain);
            out += escape;
            plain = i + 1;
        }
    }
    out.append(text, plain, std::string_view::npos);
}

}  // namespace qv::plist::layout
