#pragma once
// The XML form of a property list: the usual header and DOCTYPE line, one
// element a line, tab indentation, dictionary keys in byte order; or, when
// that would take more than the cap, the same without indentation and line
// breaks.
#include <cstddef>
#include <string>

#include "plist_value.h"

namespace qv::plist {

// False with error when the tree holds what XML cannot carry (text that is
// no UTF-8 or holds a character XML 1.0 excludes, a date beyond the years 1
// to 9999), nests deeper than kMaxDepth, or would take more than maxBytes
// even in the compact form: nothing is written that a read would refuse or
// take back differently.
bool writeXml(const Value& root, std::size_t maxBytes, std::string& out, std::string& error);

}  // namespace qv::plist
