/*
 * Decodes UTF-8 one sequence at a time. next reads a lead byte, picks the number of continuation
 * bytes it announces, gathers their low six bits each and rejects overlong, surrogate or
 * out-of-range results. decode and isValid call next until the text ends and stop at the first
 * failure.
 */
#include "text_utf8.h"

namespace qv::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // The count of bytes left includes the lead byte. A two-byte form (extra 1) therefore needs at
    // least 2 bytes from pos, and with only 1 left it counts as cut short.
    if (text.size() - pos <= static_cast<std::size_t>(extra)) return std::nullopt;  // truncated sequence
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[pos + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum rejects overlong forms. The bytes C0 80 decode to 0, which is below 0x80, so
    // they are refused.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // pos moves only on success, so after a failure it still points at the offending lead byte.
    pos += extra + 1;
    return cp;
}

bool decode(std::string_view text, std::u32string& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto cp = next(text, pos);
        if (!cp) return false;
        out.push_back(*cp);
    }
    return true;
}

bool isValid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!next(text, pos)) return false;
    return true;
}

}  // namespace qv::utf8
