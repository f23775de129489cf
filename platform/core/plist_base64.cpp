/*
 * Converts bytes to and from standard base64. encode packs each three bytes into four six-bit
 * alphabet indexes and pads a last group of one or two bytes. decode maps characters back through
 * a table built at compile time, carrying each character's spare bits into the next.
 */
#include "plist_base64.h"

#include <array>

namespace qv::plist::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which decode skips.
constexpr std::array<signed char, 256> decodeTable() {
    std::array<signed char, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve(encodedSize(bytes.size()));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[v >> 12 & 63];
        // Two leftover bytes give three characters and one '='; one leftover byte gives two
        // characters and '=='.
        out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

bool decode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned quad = 0, pads = 0, left = 0;
    for (const char c : text) {
        if (c == '=') {
            // Padding counts only after two or more characters of a group, and ends the data once
            // characters and pads make four: after "QQ" the second '=' returns.
            if (quad >= 2 && quad + ++pads >= 4) return true;
            continue;
        }
        const int v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) continue;
        pads = 0;
        switch (quad) {
        case 0: left = static_cast<unsigned>(v); quad = 1; break;
        case 1: out += static_cast<char>(left << 2 | v >> 4); left = v & 0x0F; quad = 2; break;
        case 2: out += static_cast<char>(left << 4 | v >> 2); left = v & 0x03; quad = 3; break;
        default: out += static_cast<char>(left << 6 | v); quad = 0; break;
        }
    }
    // A group cut off after one to three characters without its padding makes the result false.
    return quad == 0;
}

}  // namespace qv::plist::base64
