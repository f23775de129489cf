#pragma once
// Readers of the two property-list formats into a value tree. Both take
// time and memory in proportion to the bytes they are given, recurse
// nowhere, and tell a file that is no property list from a well-formed one
// refused by a limit (nesting, size as XML, a construct they do not take).
#include <cstdint>
#include <string>
#include <string_view>

#include "plist_value.h"

namespace qv::plist {

struct ReadOutcome {
    enum class Kind { Parsed, NotAPropertyList, Refused } kind = Kind::NotAPropertyList;
    Value root;          // any kind of value when Parsed
    std::string reason;  // why, when not Parsed
};

// XML through expat: UTF-8 or UTF-16 (with a byte-order mark or declared),
// an optional <plist> around one value. A DOCTYPE with an internal subset,
// an entity declaration or a reference to an undeclared entity is refused.
ReadOutcome readXml(std::string_view bytes);

// "bplist00": every offset, reference and length checked against the file;
// shared objects expanded only when the whole would fit in maxXmlBytes as
// the writer's XML in its compact form, the smallest it writes (null and
// UID objects, and dates XML cannot carry, are refused).
ReadOutcome readBinary(std::string_view bytes, std::uint64_t maxXmlBytes);

bool isBinary(std::string_view bytes);

}  // namespace qv::plist
