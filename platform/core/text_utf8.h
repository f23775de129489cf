#pragma once
// Strict UTF-8 decoding, as the platform's string conversions apply it:
// overlong forms, surrogates and code points above U+10FFFF are invalid.
#include <optional>
#include <string>
#include <string_view>

namespace qv::utf8 {

// The code point of the sequence at pos (< text.size()), pos moved past it;
// nothing, pos unchanged, when the sequence is invalid or cut short.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);
// Decodes text into code points; false on the first invalid sequence.
bool decode(std::string_view text, std::u32string& out);
bool isValid(std::string_view text);

}  // namespace qv::utf8
