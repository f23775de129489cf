#pragma once
// The XML forms the writer produces and what each of their tokens takes:
// the one table of sizes behind both the writer and the binary reader's
// measure of a file's XML form before it expands shared objects, so the two
// agree to the byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plist_base64.h"

namespace qv::plist::layout {

// Indented: one element a line, a tab per level, base64 in lines of
// kBase64Columns. Compact, for a tree whose indented form would pass the
// cap: the same tokens with no indentation and no line breaks between them.
enum class Form { Indented, Compact };

inline constexpr std::string_view kProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
inline constexpr std::string_view kPlistOpen = "<plist version=\"1.0\">";
inline constexpr std::string_view kPlistClose = "</plist>";
inline constexpr std::string_view kLineBreak = "\n";
inline constexpr char kIndent = '\t';
inline constexpr std::size_t kBase64Columns = 68;

// Element names.
inline constexpr std::string_view kKey = "key", kString = "string", kInteger = "integer", kReal = "real",
                                  kDate = "date", kData = "data", kTrue = "true", kFalse = "false", kArray = "array",
                                  kDict = "dict";

// Tokens: "<name>", "</name>", "<name/>".
inline constexpr std::uint64_t openTag(std::string_view name) { return name.size() + 2; }
inline constexpr std::uint64_t closeTag(std::string_view name) { return name.size() + 3; }
inline constexpr std::uint64_t emptyTag(std::string_view name) { return name.size() + 3; }
inline void appendOpen(std::string& out, std::string_view name) { ((out += '<') += name) += '>'; }
inline void appendClose(std::string& out, std::string_view name) { ((out += "</") += name) += '>'; }
inline void appendEmpty(std::string& out, std::string_view name) { ((out += '<') += name) += "/>"; }

// What a form puts around each line: kIndent per level before it,
// kLineBreak after it.
inline constexpr bool indented(Form form) { return form == Form::Indented; }
inline constexpr std::uint64_t lineBreak(Form form) { return indented(form) ? kLineBreak.size() : 0; }
inline void startLine(std::string& out, Form form, std::size_t depth) {
    if (indented(form)) out.append(depth, kIndent);
}
inline void endLine(std::string& out, Form form) {
    if (indented(form)) out += kLineBreak;
}

// Everything before and after the root element.
inline constexpr std::uint64_t headBytes(Form form) { return kProlog.size() + kPlistOpen.size() + lineBreak(form); }
inline constexpr std::uint64_t tailBytes() { return kPlistClose.size() + kLineBreak.size(); }
inline void appendHead(std::string& out, Form form) {
    out += kProlog;
    out += kPlistOpen;
    endLine(out, form);
}
// The document ends with a line break in either form.
inline void appendTail(std::string& out) {
    out += kPlistClose;
    out += kLineBreak;
}

// An element written at depth 0: its bytes, and its lines, each of which
// takes one more indent per level deeper (none in the compact form).
struct Extent {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    Extent& operator+=(Extent other) {
        bytes += other.bytes;
        lines += other.lines;
        return *this;
    }
};
inline constexpr Extent line(Form form, std::uint64_t tokens) {
    return {tokens + lineBreak(form), indented(form) ? 1u : 0u};
}
// "<name>" text "</name>" on a line of its own.
inline constexpr Extent leafExtent(Form form, std::string_view name, std::uint64_t textBytes) {
    return line(form, openTag(name) + textBytes + closeTag(name));
}
inline constexpr Extent keyExtent(Form form, std::uint64_t escapedBytes) { return leafExtent(form, kKey, escapedBytes); }
inline constexpr Extent stringExtent(Form form, std::uint64_t escapedBytes) {
    return leafExtent(form, kString, escapedBytes);
}
inline constexpr Extent integerExtent(Form form, std::uint64_t digits) { return leafExtent(form, kInteger, digits); }
inline constexpr Extent realExtent(Form form, std::uint64_t textBytes) { return leafExtent(form, kReal, textBytes); }
inline constexpr std::size_t kDateTextBytes = 20;  // YYYY-MM-DDTHH:MM:SSZ
inline constexpr Extent dateExtent(Form form) { return leafExtent(form, kDate, kDateTextBytes); }
inline constexpr Extent booleanExtent(Form form, bool value) { return line(form, emptyTag(value ? kTrue : kFalse)); }
// Indented: "<data>", the base64 text in lines of kBase64Columns, "</data>",
// each on its line. Compact: one leaf.
inline constexpr Extent dataExtent(Form form, std::uint64_t bytes) {
    const std::uint64_t text = base64::encodedSize(bytes);
    if (!indented(form)) return leafExtent(form, kData, text);
    const std::uint64_t textLines = (text + kBase64Columns - 1) / kBase64Columns;
    return {openTag(kData) + text + closeTag(kData) + (textLines + 2) * lineBreak(form), textLines + 2};
}
// A container around its children (their extents, keys included, summed at
// depth 0; they go one level in): an opening and a closing line, or one
// "<name/>" line when empty.
inline constexpr Extent containerExtent(Form form, std::string_view name, bool empty, Extent children) {
    if (empty) return line(form, emptyTag(name));
    const Extent open = line(form, openTag(name)), close = line(form, closeTag(name));
    return {open.bytes + children.bytes + children.lines + close.bytes, open.lines + children.lines + close.lines};
}
// The whole document around the root's extent.
inline constexpr std::uint64_t documentBytes(Form form, Extent root) {
    return headBytes(form) + root.bytes + tailBytes();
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
