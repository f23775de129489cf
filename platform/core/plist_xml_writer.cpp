/*
 * Writes a Value tree as an XML property list in two passes of one walk that needs no recursion.
 * Measure adds up each element's extent in the indented and compact forms at once and rejects text
 * or dates XML cannot carry. writeXml then picks the indented form if its document fits maxBytes,
 * or else the compact form, and Emit writes that form into a buffer reserved to the measured size.
 * Both passes size and build their tokens through the layout table, and a final size check
 * confirms that they agree.
 */
#include "plist_xml_writer.h"

#include <vector>

#include "plist_base64.h"
#include "plist_date.h"
#include "plist_numbers.h"
#include "plist_xml_layout.h"

namespace qv::plist {
namespace {

using layout::Extent;
using layout::Form;

// Called only for containers, so anything that is not an array is a dictionary.
std::string_view containerName(const Value& value) {
    return value.asArray() ? layout::kArray : layout::kDict;
}
// A value that is no container is never empty here.
bool emptyContainer(const Value& value) {
    if (const Value::Array* array = value.asArray()) return array->empty();
    if (const Value::Dictionary* dict = value.asDictionary()) return dict->empty();
    return false;
}

// Visits the tree in document order without recursion: each key, each leaf
// (empty containers included), and the opening and closing of the other
// containers, with the depth its line is at. Stops at the first visit that
// fails, or with error set at a container nested deeper than kMaxDepth.
template <typename Visitor>
bool walk(const Value& root, Visitor& visitor, std::string& error) {
    // Only one of item and entry is used, depending on whether value is an array or a dictionary.
    struct Open {
        const Value* value;
        std::size_t item = 0;                        // arrays
        Value::Dictionary::const_iterator entry{};  // dictionaries
    };
    std::vector<Open> open;
    auto element = [&](const Value& value) {
        const std::size_t depth = open.size();
        const bool container = value.asArray() || value.asDictionary();
        // The same test the reader makes, depth + 1 > kMaxDepth on the containers already open,
        // applied to empty containers as well, so the writer never writes a depth the reader would
        // refuse.
        if (container && depth + 1 > kMaxDepth) {
            error = "the property list would be nested deeper than " + std::to_string(kMaxDepth) +
                    " levels, more than a read accepts";
            return false;
        }
        // An empty container is written as one "<name/>" line, so it is visited as a leaf and
        // never entered.
        if (!container || emptyContainer(value)) return visitor.leaf(value, depth);
        if (!visitor.open(value, depth)) return false;
        Open entered{&value};
        if (const Value::Dictionary* dict = value.asDictionary()) entered.entry = dict->begin();
        open.push_back(entered);
        return true;
    };
    if (!element(root)) return false;
    while (!open.empty()) {
        // top is not used after element runs, because element may grow open and move it; the index
        // and the iterator are both advanced before the call.
        Open& top = open.back();
        // The items of the innermost container sit one level below it: the root's items are at
        // depth 1, and its closing line goes back to depth - 1, the depth of its opening line.
        const std::size_t depth = open.size();
        if (const Value::Array* array = top.value->asArray()) {
            if (top.item < array->size()) {
                if (!element((*array)[top.item++])) return false;
                continue;
            }
        } else if (top.entry != top.value->asDictionary()->end()) {
            const auto& [key, value] = *top.entry++;
            if (!visitor.key(key, depth) || !element(value)) return false;
            continue;
        }
        const Value& closed = *top.value;
        open.pop_back();
        if (!visitor.close(closed, depth - 1)) return false;
    }
    return true;
}

// Returns false so that a visitor can stop the walk in one statement.
bool cannotCarry(std::string& error, const char* what) {
    error = std::string("the property list holds ") + what;
    return false;
}
constexpr const char* kBadText = "a key or value XML cannot carry (no UTF-8, or a control character)";
constexpr const char* kBadDate = "a date XML cannot carry";

// The tree's extent in both forms, and whatever XML cannot carry in it.
class Measure {
public:
    explicit Measure(std::string& error) : error_(error) {}

    bool leaf(const Value& value, std::size_t) {
        switch (value.kind()) {
        case Value::Kind::String: {
            const auto escaped = layout::escapedSize(*value.asString());
            if (!escaped) return cannotCarry(error_, kBadText);
            return add([&](Form f) { return layout::stringExtent(f, *escaped); });
        }
        case Value::Kind::Integer: {
            const std::size_t digits = value.asInteger()->decimal.size();
            return add([&](Form f) { return layout::integerExtent(f, digits); });
        }
        case Value::Kind::Real: {
            const std::size_t text = numbers::formatReal(*value.asReal()).size();
            return add([&](Form f) { return layout::realExtent(f, text); });
        }
        case Value::Kind::Boolean: return add([&](Form f) { return layout::booleanExtent(f, *value.asBoolean()); });
        case Value::Kind::Date:
            if (!dates::carriable(*value.asDate())) return cannotCarry(error_, kBadDate);
            return add([](Form f) { return layout::dateExtent(f); });
        case Value::Kind::Data: {
            const std::size_t bytes = value.asData()->bytes.size();
            return add([&](Form f) { return layout::dataExtent(f, bytes); });
        }
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
            return add([&](Form f) { return layout::containerExtent(f, containerName(value), true, {}); });
        }
        return false;
    }
    bool key(const std::string& key, std::size_t) {
        const auto escaped = layout::escapedSize(key);
        if (!escaped) return cannotCarry(error_, kBadText);
        return add([&](Form f) { return layout::keyExtent(f, *escaped); });
    }
    // Starts a fresh sum for the children of the container just entered.
    bool open(const Value&, std::size_t) {
        open_.emplace_back();
        return true;
    }
    bool close(const Value& value, std::size_t) {
        const Both children = open_.back();
        open_.pop_back();
        // The children were summed as if at depth 0, and containerExtent adds one tab for each of
        // their lines. A dict holding key "a" and string "b" takes 13 + 19 bytes over 2 lines
        // indented, so with "<dict>\n" and "</dict>\n" it takes 7 + 32 + 2 + 8 = 49 bytes;
        // compact, it takes 6 + 30 + 7 = 43.
        return add([&](Form f) { return layout::containerExtent(f, containerName(value), false, children.of(f)); });
    }

    std::uint64_t documentBytes(Form form) const { return layout::documentBytes(form, root_.of(form)); }

private:
    struct Both {
        Extent indented, compact;
        const Extent& of(Form f) const { return f == Form::Indented ? indented : compact; }
    };
    template <typename ExtentOf>
    bool add(ExtentOf extentOf) {
        // Each extent goes to the innermost open container, or to the root when none is open.
        Both& to = open_.empty() ? root_ : open_.back();
        to.indented += extentOf(Form::Indented);
        to.compact += extentOf(Form::Compact);
        return true;
    }

    std::string& error_;
    std::vector<Both> open_;
    Both root_;
};

// Writes a tree Measure has accepted, in one form.
class Emit {
public:
    Emit(Form form, std::string& out) : form_(form), out_(out) {}

    bool leaf(const Value& value, std::size_t depth) {
        switch (value.kind()) {
        case Value::Kind::String: return leafLine(layout::kString, *value.asString(), depth);
        case Value::Kind::Integer: return leafLine(layout::kInteger, value.asInteger()->decimal, depth);
        case Value::Kind::Real: return leafLine(layout::kReal, numbers::formatReal(*value.asReal()), depth);
        case Value::Kind::Boolean:
            return emptyLine(*value.asBoolean() ? layout::kTrue : layout::kFalse, depth);
        case Value::Kind::Date: {
            std::string text;
            // Measure has already checked dates::carriable, and a failed format still stops the
            // walk.
            return dates::format(*value.asDate(), text) && leafLine(layout::kDate, text, depth);
        }
        case Value::Kind::Data: return data(base64::encode(value.asData()->bytes), depth);
        case Value::Kind::Array:
        case Value::Kind::Dictionary: return emptyLine(containerName(value), depth);
        }
        return false;
    }
    bool key(const std::string& key, std::size_t depth) { return leafLine(layout::kKey, key, depth); }
    bool open(const Value& value, std::size_t depth) {
        layout::startLine(out_, form_, depth);
        layout::appendOpen(out_, containerName(value));
        layout::endLine(out_, form_);
        return true;
    }
    bool close(const Value& value, std::size_t depth) {
        layout::startLine(out_, form_, depth);
        layout::appendClose(out_, containerName(value));
        layout::endLine(out_, form_);
        return true;
    }

private:
    // "<name>text</name>", text escaped.
    bool leafLine(std::string_view name, std::string_view text, std::size_t depth) {
        layout::startLine(out_, form_, depth);
        layout::appendOpen(out_, name);
        layout::appendEscaped(out_, text);
        layout::appendClose(out_, name);
        layout::endLine(out_, form_);
        return true;
    }
    bool emptyLine(std::string_view name, std::size_t depth) {
        layout::startLine(out_, form_, depth);
        layout::appendEmpty(out_, name);
        layout::endLine(out_, form_);
        return true;
    }
    bool data(std::string_view text, std::size_t depth) {
        // In compact form, data is a single leaf line, as dataExtent sizes it.
        if (!layout::indented(form_)) return leafLine(layout::kData, text, depth);
        auto plainLine = [&](auto append) {
            layout::startLine(out_, form_, depth);
            append();
            layout::endLine(out_, form_);
        };
        plainLine([&] { layout::appendOpen(out_, layout::kData); });
        // 150 base64 characters make lines of 68, 68 and 14, the three that dataExtent counts;
        // empty data gives no text lines.
        for (std::size_t at = 0; at < text.size(); at += layout::kBase64Columns)
            plainLine([&] { out_ += text.substr(at, layout::kBase64Columns); });
        plainLine([&] { layout::appendClose(out_, layout::kData); });
        return true;
    }

    Form form_;
    std::string& out_;
};

}  // namespace

// out is assigned only on success; on failure error says why and out is left as it was.
bool writeXml(const Value& root, std::size_t maxBytes, std::string& out, std::string& error) {
    // Measured first, so the form is chosen and the output sized before a
    // byte is written.
    Measure measure(error);
    if (!walk(root, measure, error)) return false;
    // The indented form wins whenever it fits, and the compact form is the fallback.
    const Form form = measure.documentBytes(Form::Indented) <= maxBytes ? Form::Indented : Form::Compact;
    const std::uint64_t bytes = measure.documentBytes(form);
    // Reached only when the compact form is chosen and still exceeds maxBytes.
    if (bytes > maxBytes) {
        error = "the property list would be larger than " + std::to_string(maxBytes) +
                " bytes even without indentation, more than a read accepts";
        return false;
    }
    std::string written;
    // The exact size is known, so the buffer never grows while it is being written.
    written.reserve(bytes);
    layout::appendHead(written, form);
    Emit emit(form, written);
    // The same walk again, so its depth check passes as it did while measuring.
    if (!walk(root, emit, error)) return false;
    layout::appendTail(written);
    // A mismatch means Emit and the layout table have drifted apart; the output is not handed
    // back.
    if (written.size() != bytes) {
        error = "the property list writer and its size measure disagree";
        return false;
    }
    out = std::move(written);
    return true;
}

}  // namespace qv::plist
