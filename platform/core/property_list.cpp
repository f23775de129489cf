/*
 * Wraps a parsed property-list Value tree whose root is a dictionary. Reading starts with
 * readRegularFile, which gives its bytes to parse. Parse picks the binary or XML reader from the
 * bytes themselves, and only a dictionary root becomes a Dictionary. Every getter looks its key up
 * through find in the root's entry map, and every setter writes into that same map. getText and
 * texts both take their text forms from textOf, so they agree. Writing serialises the root under
 * kMaxFileBytes and hands the XML to the atomic file replacement.
 */
#include "property_list.h"

#include <charconv>

#include "plist_numbers.h"
#include "plist_readers.h"
#include "plist_xml_layout.h"
#include "plist_xml_writer.h"

// GCC 12 takes the variant of a Value moved out of a read for uninitialised
// (a false alarm of its optimiser).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qv::plist {

std::optional<Dictionary> Dictionary::parse(std::string_view bytes, ReadResult* result, std::string* reason) {
    // Only the binary reader is given the size cap, and the encoding is judged from the bytes
    // alone.
    ReadOutcome read = isBinary(bytes) ? readBinary(bytes, kMaxFileBytes) : readXml(bytes);
    // Starting at NotADictionary lets both a NotAPropertyList read and a parsed non-dictionary
    // root end there without a case of their own.
    ReadResult outcome = ReadResult::NotADictionary;
    std::optional<Dictionary> dict;
    switch (read.kind) {
    case ReadOutcome::Kind::Parsed:
        if (read.root.asDictionary()) {
            outcome = ReadResult::Parsed;
            dict.emplace(std::move(read.root));
        } else {
            read.reason = "the root is no dictionary";
        }
        break;
    case ReadOutcome::Kind::NotAPropertyList: break;
    case ReadOutcome::Kind::Refused: outcome = ReadResult::Refused; break;
    }
    if (result) *result = outcome;
    if (reason) *reason = std::move(read.reason);
    return dict;
}

std::optional<Dictionary> Dictionary::readFile(const std::filesystem::path& file, ReadResult* result,
                                               std::string* error) {
    std::string bytes;
    std::string reason;
    // Every branch below sets outcome. On Read, parse overwrites both outcome and reason, so no
    // reading error outlives a successful read.
    ReadResult outcome = ReadResult::Parsed;
    std::optional<Dictionary> dict;
    switch (qv::files::readRegularFile(file, kMaxFileBytes, bytes, reason)) {
    case qv::files::ReadStatus::Missing: outcome = ReadResult::Missing; break;
    case qv::files::ReadStatus::Failed: outcome = ReadResult::Unreadable; break;
    case qv::files::ReadStatus::Read: dict = parse(bytes, &outcome, &reason); break;
    }
    if (result) *result = outcome;
    if (error) *error = reason;
    return dict;
}

const Value* Dictionary::find(const std::string& key) const {
    // This is dereferenced without a check, because root_ holds a dictionary by the class
    // invariant.
    const auto& entries = *root_.asDictionary();
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

bool Dictionary::contains(const std::string& key) const { return find(key) != nullptr; }

std::optional<std::string> Dictionary::getString(const std::string& key) const {
    const Value* value = find(key);
    const std::string* text = value ? value->asString() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

namespace {

// A value's text form as user defaults give it.
std::optional<std::string> textOf(const Value* value) {
    if (!value) return std::nullopt;
    switch (value->kind()) {
    case Value::Kind::String: return *value->asString();
    case Value::Kind::Integer: {
        // An integer outside signed 64 bits has no text form, so getText gives nothing and texts
        // skips its key.
        const auto number = numbers::toInt64(*value->asInteger());
        return number ? std::optional<std::string>(std::to_string(*number)) : std::nullopt;
    }
    case Value::Kind::Real: {
        // As "%.17g" writes it, in no locale.
        char buf[64];
        // Precision 17 takes a double back unchanged, so 0.1 gives "0.10000000000000001". A
        // to_chars failure yields nothing rather than cut text.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value->asReal(), std::chars_format::general, 17);
        return ec == std::errc() ? std::optional<std::string>(std::string(buf, end)) : std::nullopt;
    }
    case Value::Kind::Boolean: return std::string(*value->asBoolean() ? "1" : "0");
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> Dictionary::getText(const std::string& key) const { return textOf(find(key)); }

std::vector<std::pair<std::string, std::string>> Dictionary::texts() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Room is reserved for every entry and then given back for those dropped because they have no
    // text form.
    out.reserve(size());
    for (const auto& [key, value] : *root_.asDictionary())
        if (auto text = textOf(&value)) out.emplace_back(key, std::move(*text));
    out.shrink_to_fit();
    return out;
}

std::optional<std::vector<std::uint8_t>> Dictionary::getData(const std::string& key) const {
    const Value* value = find(key);
    const Data* data = value ? value->asData() : nullptr;
    if (!data) return std::nullopt;
    return std::vector<std::uint8_t>(data->bytes.begin(), data->bytes.end());
}

std::size_t Dictionary::size() const { return root_.asDictionary()->size(); }

void Dictionary::setString(const std::string& key, const std::string& value) {
    root_.asDictionary()->insert_or_assign(key, Value::string(value));
}

void Dictionary::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    // The bytes are stored in a std::string, one char per byte, and getData copies them back out.
    root_.asDictionary()->insert_or_assign(key, Value::data(std::string(value.begin(), value.end())));
}

void Dictionary::remove(const std::string& key) { root_.asDictionary()->erase(key); }

bool xmlCanCarry(std::string_view text) { return layout::escapedSize(text).has_value(); }

bool Dictionary::toXml(std::string& xml, std::string& error) const {
    return writeXml(root_, kMaxFileBytes, xml, error);
}

bool Dictionary::writeFileAtomically(const std::filesystem::path& file, std::string& error) const {
    std::string xml;
    // Serialising first means a tree XML cannot carry, or one that is too large, never touches the
    // file.
    if (!toXml(xml, error)) return false;
    return replaceFileAtomically(file, xml, error);
}

}  // namespace qv::plist
