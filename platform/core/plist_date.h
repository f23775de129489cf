#pragma once
// Dates of property lists: XML's "YYYY-MM-DDTHH:MM:SSZ" (whole seconds,
// years 1 to 9999) against seconds since 2001-01-01T00:00:00Z.
#include <string>
#include <string_view>

#include "plist_value.h"

namespace qv::plist::dates {

// The text of a <date> element, as Python's plistlib reads it: a date and
// optionally hours, minutes and seconds, then 'Z'; what follows 'Z' is
// ignored. False for anything else or a day that does not exist.
bool parse(std::string_view text, Date& out);
// Whether XML can carry the date: finite, and in the years 1 to 9999 once
// its fraction of a second is dropped.
bool carriable(Date when);
// The XML text (the fraction of a second dropped); false when not carriable.
bool format(Date when, std::string& out);

}  // namespace qv::plist::dates
