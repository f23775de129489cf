#pragma once
// Readers of the two property-list formats into a value tree. Both take
// time and memory in proportion to the bytes they are given, recurse
// nowhere, and check the whole file before they decide: damage anywhere
// makes it no property list; only a file otherwise sound is refused, by a
// limit (nesting, size as XML) or for holding what they do not take.
#include <cstdint>
#include <string>
#include <string_view>

#include "plist_value.h"

namespace qv::plist {

struct ReadOutcome {
    // NotAPropertyList: neither well-formed XML nor a sound binary list (or
    // XML that holds no value at all).
    enum class Kind { Parsed, NotAPropertyList, Refused } kind = Kind::NotAPropertyList;
    Value root;          // any kind of value when Parsed
    std::string reason;  // why, when not Parsed
};

// XML through expat: UTF-8 or UTF-16 (with a byte-order mark or declared),
// or a declared single-byte encoding the C library's iconv knows; an
// optional <plist> around one value. Refused: a DOCTYPE with an internal
// subset, an entity declaration or reference (no entity is expanded), an
// element or a number it does not take, an encoding it cannot map.
ReadOutcome readXml(std::string_view bytes);

// "bplist00": the trailer, every offset, length and reference checked
// against the file, and cycles among what the root reaches; shared objects
// expanded only when the whole would fit in maxXmlBytes as the writer's XML
// in its compact form, the smallest it writes. Refused: null and UID
// objects, integers beyond 16 bytes, reals of another width, keys that are
// no strings, dates XML cannot carry.
ReadOutcome readBinary(std::string_view bytes, std::uint64_t maxXmlBytes);

bool isBinary(std::string_view bytes);

}  // namespace qv::plist
