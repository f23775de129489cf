/*
 * Reads an XML property list into a Value tree through expat. parse sets up a parser whose
 * handlers all run through guarded and drive one TreeBuilder: element starts and ends push and pop
 * dictionaries and arrays on a stack, and gather a leaf's text, which finishLeaf converts and
 * places. A refusal stops the building, but expat still reads to the end, so finish can tell
 * damaged XML from a well-formed file the reader does not take. readXml parses once as the file
 * declares and, if it named UTF-8 under a spelling expat does not know, parses again as UTF-8.
 */
#include <algorithm>
#include <vector>

#include "plist_base64.h"
#include "plist_date.h"
#include "plist_numbers.h"
#include "plist_readers.h"
#include "plist_xml_expat.h"

namespace qv::plist {
namespace {

using Kind = ReadOutcome::Kind;

// None means no leaf element is open, so text seen then is layout between elements.
enum class Leaf { None, Key, String, Integer, Real, True, False, Date, Data };

// plist, dict and array are handled before this is called, so any other name gives None, which
// startElement refuses as unknown.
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

// Builds the tree from expat's events while expat checks the whole file.
// The first thing the reader does not take ends the building (and frees
// what was built), never the parse: damage further on still counts.
class TreeBuilder {
public:
    explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

    // elements_ counts the elements open right now, so outermost holds only for the first element
    // of the document.
    void startElement(std::string_view name) {
        if (refused_) return;
        // Leaves hold only text, so any element inside one is refused.
        if (leaf_ != Leaf::None) return refuse("an element inside <" + leafName_ + ">");
        const bool outermost = elements_++ == 0;
        if (name == "plist") {
            if (!outermost) refuse("a <plist> element inside another element");
            return;
        }
        if (name == "dict" || name == "array") {
            if (open_.size() + 1 > kMaxDepth)
                return refuse("nested deeper than " + std::to_string(kMaxDepth) + " levels");
            // place returns null once it has refused, and then nothing is pushed; refused_ makes
            // every later event a no-op.
            Value* placed = place(name == "dict" ? Value::dictionary() : Value::array());
            if (placed) open_.push_back({placed, {}, false});
            return;
        }
        leaf_ = leafNamed(name);
        if (leaf_ == Leaf::None) return refuse("an unknown element <" + std::string(name) + ">");
        leafName_ = name;
        text_.clear();
        // A key needs an innermost dictionary with no key waiting, so "<key>a</key><key>b</key>"
        // is refused at the second key.
        if (leaf_ == Leaf::Key && (open_.empty() || open_.back().value->kind() != Value::Kind::Dictionary || open_.back().haveKey))
            refuse("a <key> outside a dictionary or after another key");
    }

    // startElement refuses any element inside a leaf, so while leaf_ is set this end tag can only
    // close that leaf.
    void endElement(std::string_view name) {
        if (refused_) return;
        --elements_;
        if (leaf_ != Leaf::None) {
            finishLeaf();
            leaf_ = Leaf::None;
            return;
        }
        if (name == "dict" || name == "array") {
            // "<dict><key>a</key></dict>" ends here: the key never got its value.
            if (open_.back().haveKey) return refuse("a <key> without its value");
            open_.back().value->close();
            open_.pop_back();
        }
    }

    void text(std::string_view part) {
        // Text between elements is layout, ignored as other readers do.
        if (!refused_ && leaf_ != Leaf::None) text_.append(part);
    }

    // Well-formed, but not what the reader takes: the file is kept.
    void refuse(std::string reason) {
        // Only the first reason is kept.
        if (refused_) return;
        reason_ = std::move(reason);
        stopBuilding();
    }

    // An exception in a handler cannot pass through expat.
    void abort() noexcept {
        // abort calls stopBuilding rather than refuse, so reason_ stays empty; finish then reads
        // XML_ERROR_ABORTED with refused_ set as having run out of memory.
        stopBuilding();
        XML_StopParser(parser_, XML_FALSE);
    }

    // An encoding expat does not know by itself.
    bool mapEncoding(const XML_Char* name, XML_Encoding& info) {
        encoding_ = name;
        if (expat::namesUtf8(name)) {
            utf8Alias_ = true;
            // Returning false makes expat fail with an unknown encoding; readXml sees the flag and
            // parses again, so that failure is never what the caller gets.
            return false;
        }
        return expat::mapSingleByte(name, info);
    }
    // Whether the file declared UTF-8 under a name expat does not know, to
    // be read again as UTF-8.
    bool declaredUtf8Alias() const { return utf8Alias_; }

    // The order matters: an unknown encoding comes first, then real damage, then refusals and
    // limits, and only a clean parse with a root succeeds.
    ReadOutcome finish(bool parsed) {
        ReadOutcome outcome;
        const XML_Error error = parsed ? XML_ERROR_NONE : XML_GetErrorCode(parser_);
        // A stop from abort leaves XML_ERROR_ABORTED with refused_ set; it is counted with the
        // limits rather than as damage.
        const bool limit = expat::isLimit(error) || (error == XML_ERROR_ABORTED && refused_);
        if (error == XML_ERROR_UNKNOWN_ENCODING) {
            outcome.kind = Kind::Refused;
            outcome.reason = "an encoding it cannot read (" + encoding_ + ")";
        } else if (error != XML_ERROR_NONE && !limit) {
            outcome.reason = "not well-formed XML (line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                             "): " + XML_ErrorString(error);
        } else if (refused_ || limit) {
            outcome.kind = Kind::Refused;
            outcome.reason = !reason_.empty()               ? std::move(reason_)
                             : error == XML_ERROR_ABORTED ? std::string("no memory to read it")
                                                          : std::string("beyond what the reader holds: ") + XML_ErrorString(error);
        } else if (!haveRoot_) {
            // Well-formed but empty, as "<plist/>" is.
            outcome.reason = "no value";
        } else {
            outcome.kind = Kind::Parsed;
            outcome.root = std::move(root_);
        }
        return outcome;
    }

private:
    // A container being filled: key holds a dictionary's pending key text until its value is
    // placed.
    struct Open {
        Value* value;
        std::string key;
        bool haveKey;
    };

    // Swapping with empty objects gives back their memory, which clear would keep. This must not
    // throw, because abort runs it inside a catch block.
    void stopBuilding() noexcept {
        refused_ = true;
        std::vector<Open>().swap(open_);
        root_ = Value();
        std::string().swap(text_);
    }

    // Puts a value where the document is: the root, the next array item or
    // the value of the pending key (the last of two equal keys wins).
    Value* place(Value value) {
        // With no container open, the value is the root; a second one at the top is refused.
        if (open_.empty()) {
            if (haveRoot_) {
                refuse("a second value at the top");
                return nullptr;
            }
            haveRoot_ = true;
            root_ = std::move(value);
            return &root_;
        }
        Open& parent = open_.back();
        // An array takes any value and needs no key.
        if (parent.value->kind() == Value::Kind::Array) return &parent.value->append(std::move(value));
        if (!parent.haveKey) {
            refuse("a value without its <key>");
            return nullptr;
        }
        parent.haveKey = false;
        return &parent.value->append(std::move(parent.key), std::move(value));
    }

    // Runs at each leaf's end tag, after all its text pieces have gathered in text_. A key got
    // this far only past startElement's check, so open_.back() is a dictionary.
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
            case numbers::Parse::Invalid: refuse("an <integer> it cannot read"); break;
            case numbers::Parse::TooLarge: refuse("a hexadecimal <integer> beyond 128 bits"); break;
            }
            break;
        }
        case Leaf::Real: {
            double number = 0;
            if (numbers::parseReal(text_, number)) {
                place(Value::real(number));
            } else {
                refuse("a <real> that is no number");
            }
            break;
        }
        case Leaf::Date: {
            Date when;
            if (dates::parse(text_, when)) {
                place(Value::date(when));
            } else {
                refuse("a <date> that is no date");
            }
            break;
        }
        case Leaf::Data: {
            std::string bytes;
            if (base64::decode(text_, bytes)) {
                place(Value::data(std::move(bytes)));
            } else {
                refuse("<data> that is no base64");
            }
            break;
        }
        case Leaf::None: break;
        }
    }

    XML_Parser parser_;
    bool refused_ = false;
    std::string reason_;  // why, once refused
    Value root_;
    bool haveRoot_ = false;
    std::vector<Open> open_;  // containers from the root down
    std::size_t elements_ = 0;
    Leaf leaf_ = Leaf::None;
    std::string leafName_;
    std::string text_;
    std::string encoding_;  // as declared, when expat did not know it
    bool utf8Alias_ = false;
};

// The user data is the TreeBuilder that parse registers before it feeds any bytes.
TreeBuilder& builderOf(void* data) { return *static_cast<TreeBuilder*>(data); }

// Runs a handler's work: whatever it throws stops the building and the parse.
template <typename Work>
void guarded(void* data, Work work) noexcept {
    // A throw, such as bad_alloc from building the tree, must not unwind through expat's C frames,
    // so it is turned into a stop of the parse.
    try {
        work(builderOf(data));
    } catch (...) {
        builderOf(data).abort();
    }
}

// Fed in pieces: expat copies what it is given into a buffer of its own,
// which would double the file in memory.
constexpr std::size_t kPieceBytes = 64 * 1024;

// One parse of bytes, in the given encoding or as declared.
ReadOutcome parse(std::string_view bytes, const char* encoding, bool& declaredUtf8Alias) {
    // Each call builds a fresh parser and builder, so a second parse shares no state with the
    // first.
    ReadOutcome outcome;
    const expat::Parser parser = expat::makeParser(encoding);
    if (!parser) {
        outcome.kind = Kind::Refused;
        outcome.reason = "no memory for the XML parser";
        return outcome;
    }
    TreeBuilder builder(parser.get());
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char**) {
            guarded(data, [&](TreeBuilder& b) { b.startElement(name); });
        },
        [](void* data, const XML_Char* name) { guarded(data, [&](TreeBuilder& b) { b.endElement(name); }); });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        guarded(data, [&](TreeBuilder& b) { b.text(std::string_view(text, static_cast<std::size_t>(length))); });
    });
    // This handler takes its own data pointer, given here as the builder.
    XML_SetUnknownEncodingHandler(
        parser.get(),
        [](void* data, const XML_Char* name, XML_Encoding* info) -> int {
            bool mapped = false;
            guarded(data, [&](TreeBuilder& b) { mapped = b.mapEncoding(name, *info); });
            return mapped ? XML_STATUS_OK : XML_STATUS_ERROR;
        },
        &builder);
    // Entities are where XML parsers blow up: only the predefined ones and
    // character references are taken.
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int hasInternalSubset) {
            // An external DOCTYPE, like the one the writer emits, passes: parameter entities are
            // never parsed, so nothing is loaded from it.
            if (hasInternalSubset)
                guarded(data, [](TreeBuilder& b) { b.refuse("a DOCTYPE with an internal subset"); });
        });
    XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*) {
        guarded(data, [](TreeBuilder& b) { b.refuse("an entity declaration"); });
    });
    XML_SetSkippedEntityHandler(parser.get(), [](void* data, const XML_Char*, int) {
        guarded(data, [](TreeBuilder& b) { b.refuse("a reference to an entity it does not take"); });
    });
    // XML_Parse runs at least once, so empty input is still given to expat as final and reported
    // as damage. A file of 150 KiB goes in as 64, 64 and 22 KiB, and only the last is marked
    // final.
    bool parsed = true;
    do {
        const std::size_t size = std::min(kPieceBytes, bytes.size());
        const bool last = size == bytes.size();
        parsed = XML_Parse(parser.get(), bytes.data(), static_cast<int>(size), last) == XML_STATUS_OK;
        bytes.remove_prefix(size);
    } while (parsed && !bytes.empty());
    // This is read before the builder goes out of scope with this function.
    declaredUtf8Alias = builder.declaredUtf8Alias();
    return builder.finish(parsed);
}

}  // namespace

// The second parse names UTF-8 itself, so expat ignores the declaration and the unknown-encoding
// handler is not reached again; its outcome replaces the first.
ReadOutcome readXml(std::string_view bytes) {
    bool utf8Alias = false;
    ReadOutcome outcome = parse(bytes, nullptr, utf8Alias);
    if (utf8Alias) outcome = parse(bytes, "UTF-8", utf8Alias);
    return outcome;
}

}  // namespace qv::plist
