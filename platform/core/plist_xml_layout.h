#pragma once
// The XML form the writer produces, line by line, and what each element
// takes in it. The binary reader sizes a file's XML form with the same
// figures before expanding shared objects, so both agree to the byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plist_base64.h"

namespace qv::plist::layout {

inline constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
inline constexpr std::string_view kTail = "</plist>\n";

// Base64 characters on each line of a <data> element.
inline constexpr std::size_t kBase64Columns = 68;

// Bytes and lines of an element written at indentation 0; each level of
// indentation adds a tab to every line.
struct Extent {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
};

// Leaf lines: "<tag>" text "</tag>\n".
inline constexpr std::uint64_t leafLine(std::string_view tag, std::uint64_t textBytes) {
    return 2 * tag.size() + 5 + textBytes + 1;
}
inline constexpr Extent stringExtent(std::uint64_t escapedBytes) { return {leafLine("string", escapedBytes), 1}; }
inline constexpr std::uint64_t keyLine(std::uint64_t escapedBytes) { return leafLine("key", escapedBytes); }
inline constexpr Extent integerExtent(std::uint64_t digits) { return {leafLine("integer", digits), 1}; }
inline constexpr Extent realExtent(std::uint64_t textBytes) { return {leafLine("real", textBytes), 1}; }
inline constexpr std::size_t kDateTextBytes = 20;  // YYYY-MM-DDTHH:MM:SSZ
inline constexpr Extent dateExtent() { return {leafLine("date", kDateTextBytes), 1}; }
inline constexpr Extent booleanExtent(bool value) { return {value ? 8u : 9u, 1}; }  // <true/> <false/>
// "<data>\n", the base64 text in lines of kBase64Columns, "</data>\n".
inline constexpr Extent dataExtent(std::uint64_t bytes) {
    const std::uint64_t text = base64::encodedSize(bytes);
    const std::uint64_t lines = (text + kBase64Columns - 1) / kBase64Columns;
    return {7 + text + lines + 8, 2 + lines};
}
// A container around its children (their lines, keys included, summed at
// indentation 0; they go one level in): an opening and a closing line, or
// one "<tag/>" line when empty.
inline constexpr Extent containerExtent(std::string_view tag, bool empty, Extent children) {
    if (empty) return {tag.size() + 4, 1};
    return {tag.size() + 3 + children.bytes + children.lines + tag.size() + 4, children.lines + 2};
}

// What text takes once '&', '<', '>' and CR are escaped; nothing when it
// is no UTF-8 or holds a character XML 1.0 cannot carry (controls other
// than tab, line feed and CR; U+FFFE, U+FFFF).
std::optional<std::uint64_t> escapedSize(std::string_view text);
// What one byte of text takes once escaped, whatever the text it is part
// of: sizes text that may not be writable at all.
std::uint64_t escapedByteSize(char c);
// Appends text escaped; text must be one escapedSize accepts.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace qv::plist::layout
