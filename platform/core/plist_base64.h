#pragma once
// Base64 of <data> elements.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::plist::base64 {

// Standard alphabet with '=' padding, no line breaks.
std::string encode(std::string_view bytes);
constexpr std::size_t encodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// As Python's binascii.a2b_base64 reads it (plistlib's reader): characters
// outside the alphabet are skipped, the first complete padding ends the
// data; false when the data ends inside a group without its padding.
bool decode(std::string_view text, std::string& out);

}  // namespace qv::plist::base64
