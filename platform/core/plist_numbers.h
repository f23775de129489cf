#pragma once
// Numbers of property lists, read and written by our own code, never in the
// process's locale: integers as exact decimal text, reals as doubles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plist_value.h"

namespace qv::plist::numbers {

enum class Parse { Ok, Invalid, TooLarge };

// The text of an <integer> element: surrounding white space, an optional
// sign and decimal digits (leading zeros allowed, single underscores between
// digits), or "0x"/"0X" and hexadecimal digits. TooLarge for hexadecimal
// beyond 128 bits.
Parse parseInteger(std::string_view text, Integer& out);
Integer integerFrom(__int128 value);
// The value when it fits in 64 signed bits.
std::optional<std::int64_t> toInt64(const Integer& number);

// The text of a <real> element: surrounding white space, an optional sign,
// a decimal number (single underscores between digits) or nan, inf,
// infinity in any case. Numbers beyond the double range become infinite or
// zero.
bool parseReal(std::string_view text, double& out);
// The shortest text that reads back as the same double; "nan", "inf" and
// "-inf" for the others.
std::string formatReal(double value);

}  // namespace qv::plist::numbers
