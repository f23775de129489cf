#include <expat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "plist_base64.h"
#include "plist_date.h"
#include "plist_numbers.h"
#include "plist_readers.h"

namespace qv::plist {
namespace {

using Kind = ReadOutcome::Kind;

enum class Leaf { None, Key, String, Integer, Real, True, False, Date, Data };

Leaf leafNamed(std::string_view name) {
    if (name == "key") return Leaf::Key;
    if (name == "string") return Leaf::String;
    if (name == "integer") return Leaf::Integer;
    if (name == "real") return Leaf::Real;
    if (name == "true") return Leaf::True;
    if (name == "false") return Leaf::False;
    if (name == "date") return Leaf::Date;
    if (name == "data") return Leaf::Data;
    return Leaf::None;
}

// Builds the tree from expat's events. Every failure stops the parser with
// the outcome and its reason set.
class TreeBuilder {
public:
    explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

    // Expat may still report an element's end after a stop: every handler
    // does nothing once stopped.
    void startElement(std::string_view name) {
        if (stopped_) return;
        if (leaf_ != Leaf::None) return fail(Kind::NotAPropertyList, "an element inside <" + leafName_ + ">");
        const bool outermost = elements_++ == 0;
        if (name == "plist") {
            if (!outermost) fail(Kind::NotAPropertyList, "a <plist> element inside another element");
            return;
        }
        if (name == "dict" || name == "array") {
            if (open_.size() + 1 > kMaxDepth)
                return fail(Kind::Refused, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
            Value* placed = place(name == "dict" ? Value::dictionary() : Value::array());
            if (placed) open_.push_back({placed, {}, false});
            return;
        }
        leaf_ = leafNamed(name);
        if (leaf_ == Leaf::None) return fail(Kind::NotAPropertyList, "an unknown element <" + std::string(name) + ">");
        leafName_ = name;
        text_.clear();
        if (leaf_ == Leaf::Key && (open_.empty() || open_.back().value->kind() != Value::Kind::Dictionary || open_.back().haveKey))
            fail(Kind::NotAPropertyList, "a <key> outside a dictionary or after another key");
    }

    void endElement(std::string_view name) {
        if (stopped_) return;
        --elements_;
        if (leaf_ != Leaf::None) {
            finishLeaf();
            leaf_ = Leaf::None;
            return;
        }
        if (name == "dict" || name == "array") {
            if (open_.back().haveKey) return fail(Kind::NotAPropertyList, "a <key> without its value");
            open_.back().value->close();
            open_.pop_back();
        }
    }

    void text(std::string_view part) {
        // Text between elements is layout, ignored as other readers do.
        if (!stopped_ && leaf_ != Leaf::None) text_.append(part);
    }

    void fail(Kind kind, std::string reason) {
        if (stopped_) return;
        stopped_ = true;
        outcome_.kind = kind;
        outcome_.reason = std::move(reason);
        XML_StopParser(parser_, XML_FALSE);
    }

    ReadOutcome finish(bool parsed) {
        if (stopped_) return std::move(outcome_);
        if (!parsed) {
            outcome_.reason = "not well-formed XML (line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                              "): " + XML_ErrorString(XML_GetErrorCode(parser_));
            return std::move(outcome_);
        }
        if (!haveRoot_) {
            outcome_.reason = "no value";
            return std::move(outcome_);
        }
        outcome_.kind = Kind::Parsed;
        outcome_.root = std::move(root_);
        return std::move(outcome_);
    }

private:
    struct Open {
        Value* value;
        std::string key;
        bool haveKey;
    };

    // Puts a value where the document is: the root, the next array item or
    // the value of the pending key (the last of two equal keys wins).
    Value* place(Value value) {
        if (open_.empty()) {
            if (haveRoot_) {
                fail(Kind::NotAPropertyList, "a second value at the top");
                return nullptr;
            }
            haveRoot_ = true;
            root_ = std::move(value);
            return &root_;
        }
        Open& parent = open_.back();
        if (parent.value->kind() == Value::Kind::Array) return &parent.value->append(std::move(value));
        if (!parent.haveKey) {
            fail(Kind::NotAPropertyList, "a value without its <key>");
            return nullptr;
        }
        parent.haveKey = false;
        return &parent.value->append(std::move(parent.key), std::move(value));
    }

    void finishLeaf() {
        switch (leaf_) {
        case Leaf::Key:
            open_.back().key = std::move(text_);
            open_.back().haveKey = true;
            break;
        case Leaf::String: place(Value::string(std::move(text_))); break;
        case Leaf::True: place(Value::boolean(true)); break;
        case Leaf::False: place(Value::boolean(false)); break;
        case Leaf::Integer: {
            Integer number;
            switch (numbers::parseInteger(text_, number)) {
            case numbers::Parse::Ok: place(Value::integer(std::move(number))); break;
            case numbers::Parse::Invalid: fail(Kind::NotAPropertyList, "an <integer> that is no number"); break;
            case numbers::Parse::TooLarge: fail(Kind::Refused, "a hexadecimal <integer> beyond 128 bits"); break;
            }
            break;
        }
        case Leaf::Real: {
            double number = 0;
            if (numbers::parseReal(text_, number)) {
                place(Value::real(number));
            } else {
                fail(Kind::NotAPropertyList, "a <real> that is no number");
            }
            break;
        }
        case Leaf::Date: {
            Date when;
            if (dates::parse(text_, when)) {
                place(Value::date(when));
            } else {
                fail(Kind::NotAPropertyList, "a <date> that is no date");
            }
            break;
        }
        case Leaf::Data: {
            std::string bytes;
            if (base64::decode(text_, bytes)) {
                place(Value::data(std::move(bytes)));
            } else {
                fail(Kind::NotAPropertyList, "<data> that is no base64");
            }
            break;
        }
        case Leaf::None: break;
        }
    }

    XML_Parser parser_;
    ReadOutcome outcome_;
    bool stopped_ = false;
    Value root_;
    bool haveRoot_ = false;
    std::vector<Open> open_;  // containers from the root down
    std::size_t elements_ = 0;
    Leaf leaf_ = Leaf::None;
    std::string leafName_;
    std::string text_;
};

TreeBuilder& builderOf(void* data) { return *static_cast<TreeBuilder*>(data); }

}  // namespace

ReadOutcome readXml(std::string_view bytes) {
    ReadOutcome outcome;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        outcome.kind = Kind::Refused;
        outcome.reason = "too large";
        return outcome;
    }
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                             &XML_ParserFree);
    if (!parser) {
        outcome.kind = Kind::Refused;
        outcome.reason = "no memory for the XML parser";
        return outcome;
    }
    TreeBuilder builder(parser.get());
    XML_SetUserData(parser.get(), &builder);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(
        parser.get(), [](void* data, const XML_Char* name, const XML_Char**) { builderOf(data).startElement(name); },
        [](void* data, const XML_Char* name) { builderOf(data).endElement(name); });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        builderOf(data).text(std::string_view(text, static_cast<std::size_t>(length)));
    });
    // Entities are where XML parsers blow up: only the predefined ones and
    // character references are taken.
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int hasInternalSubset) {
            if (hasInternalSubset) builderOf(data).fail(Kind::Refused, "a DOCTYPE with an internal subset");
        });
    XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*) {
        builderOf(data).fail(Kind::Refused, "an entity declaration");
    });
    XML_SetSkippedEntityHandler(parser.get(), [](void* data, const XML_Char*, int) {
        builderOf(data).fail(Kind::Refused, "a reference to an undeclared entity");
    });
    // Fed in pieces: expat copies what it is given into a buffer of its own,
    // which would double the file in memory.
    constexpr std::size_t kPiece = 64 * 1024;
    bool parsed = true;
    for (std::size_t at = 0; parsed;) {
        const std::size_t piece = std::min(kPiece, bytes.size() - at);
        const bool last = at + piece == bytes.size();
        parsed = XML_Parse(parser.get(), bytes.data() + at, static_cast<int>(piece), last) == XML_STATUS_OK;
        at += piece;
        if (last) break;
    }
    return builder.finish(parsed);
}

}  // namespace qv::plist
