#include "plist_xml_writer.h"

#include <vector>

#include "plist_base64.h"
#include "plist_date.h"
#include "plist_numbers.h"
#include "plist_xml_layout.h"

namespace qv::plist {
namespace {

class XmlWriter {
public:
    XmlWriter(std::size_t maxBytes, std::string& out, std::string& error)
        : maxBytes_(maxBytes), out_(out), error_(error) {}

    bool write(const Value& root) {
        out_.assign(layout::kHead);
        if (!element(root)) return false;
        while (!open_.empty()) {
            Open& top = open_.back();
            const std::size_t depth = open_.size();
            if (const Value::Array* array = top.value->asArray()) {
                if (top.item < array->size()) {
                    if (!element((*array)[top.item++])) return false;
                    continue;
                }
            } else if (top.entry != top.value->asDictionary()->end()) {
                const auto& [key, value] = *top.entry++;
                if (!line("key", key, depth) || !element(value)) return false;
                continue;
            }
            const bool isArray = top.value->asArray() != nullptr;
            open_.pop_back();
            if (!room(depth - 1, 1, isArray ? 9 : 8)) return false;
            out_.append(depth - 1, '\t');
            out_ += isArray ? "</array>\n" : "</dict>\n";
        }
        if (!room(0, 0, 0)) return false;
        out_ += layout::kTail;
        return true;
    }

private:
    struct Open {
        const Value* value;
        std::size_t item = 0;                        // arrays
        Value::Dictionary::const_iterator entry{};  // dictionaries
    };

    bool refuse(std::string reason) {
        error_ = "the property list " + std::move(reason);
        return false;
    }
    // Whether lines of bytes (without indentation) at depth still leave room
    // for the closing tag within maxBytes.
    bool room(std::size_t depth, std::uint64_t lines, std::uint64_t bytes) {
        if (out_.size() + lines * depth + bytes + layout::kTail.size() <= maxBytes_) return true;
        return refuse("would be larger than " + std::to_string(maxBytes_) + " bytes, more than a read accepts");
    }
    // "<tag>text</tag>" with text escaped.
    bool line(const char* tag, const std::string& text, std::size_t depth) {
        const auto escaped = layout::escapedSize(text);
        if (!escaped) return refuse("holds a key or value XML cannot carry (no UTF-8, or a control character)");
        const std::string_view name(tag);
        if (!room(depth, 1, layout::leafLine(name, *escaped))) return false;
        out_.append(depth, '\t');
        out_ += '<';
        out_ += name;
        out_ += '>';
        layout::appendEscaped(out_, text);
        out_ += "</";
        out_ += name;
        out_ += ">\n";
        return true;
    }
    bool plainLine(std::string_view text, std::size_t depth) {
        if (!room(depth, 1, text.size() + 1)) return false;
        out_.append(depth, '\t');
        out_ += text;
        out_ += '\n';
        return true;
    }

    // Writes a value at the current depth; a container is opened and its
    // contents follow.
    bool element(const Value& value) {
        const std::size_t depth = open_.size();
        switch (value.kind()) {
        case Value::Kind::String: return line("string", *value.asString(), depth);
        case Value::Kind::Integer: return line("integer", value.asInteger()->decimal, depth);
        case Value::Kind::Real: return line("real", numbers::formatReal(*value.asReal()), depth);
        case Value::Kind::Boolean: return plainLine(*value.asBoolean() ? "<true/>" : "<false/>", depth);
        case Value::Kind::Date: {
            std::string text;
            if (!dates::format(*value.asDate(), text)) return refuse("holds a date XML cannot carry");
            return line("date", text, depth);
        }
        case Value::Kind::Data: {
            const std::string& bytes = value.asData()->bytes;
            const layout::Extent extent = layout::dataExtent(bytes.size());
            if (!room(depth, extent.lines, extent.bytes)) return false;
            const std::string text = base64::encode(bytes);
            plainLine("<data>", depth);
            for (std::size_t at = 0; at < text.size(); at += layout::kBase64Columns)
                plainLine(std::string_view(text).substr(at, layout::kBase64Columns), depth);
            return plainLine("</data>", depth);
        }
        case Value::Kind::Array:
        case Value::Kind::Dictionary: {
            const bool isArray = value.kind() == Value::Kind::Array;
            const bool empty = isArray ? value.asArray()->empty() : value.asDictionary()->empty();
            if (depth + 1 > kMaxDepth)
                return refuse("would be nested deeper than " + std::to_string(kMaxDepth) +
                              " levels, more than a read accepts");
            if (empty) return plainLine(isArray ? "<array/>" : "<dict/>", depth);
            if (!plainLine(isArray ? "<array>" : "<dict>", depth)) return false;
            Open open{&value};
            if (!isArray) open.entry = value.asDictionary()->begin();
            open_.push_back(open);
            return true;
        }
        }
        return false;
    }

    std::size_t maxBytes_;
    std::string& out_;
    std::string& error_;
    std::vector<Open> open_;
};

}  // namespace

bool writeXml(const Value& root, std::size_t maxBytes, std::string& out, std::string& error) {
    std::string written;
    if (!XmlWriter(maxBytes, written, error).write(root)) return false;
    out = std::move(written);
    return true;
}

}  // namespace qv::plist
