#pragma once
// Property lists of our own: read either encoding (XML or binary) into a
// dictionary, write XML, replace files atomically. Reads take time and
// memory in proportion to the file, whatever its shape.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_value.h"
#include "safe_file.h"

namespace qv::plist {

// A dictionary at the root of a property list. Values of other kinds are
// kept as they are and written back unchanged.
class Dictionary {
public:
    Dictionary() = default;

    // How reading a file went.
    enum class ReadResult {
        Parsed,          // a dictionary
        Missing,         // nothing, or no regular file (a link, FIFO, device, folder) under that name
        Unreadable,      // a regular file that could not be read whole (error says why)
        NotADictionary,  // read whole, but no property list at all, or one whose root is no dictionary
        Refused,         // a well-formed property list refused by a limit (error says which): never to be replaced
    };
    // A file larger than this is not read, and nothing larger is written.
    static constexpr std::size_t kMaxFileBytes = std::size_t(16) << 20;

    // Nothing unless result is Parsed. The file is read without following a
    // link at its name and without blocking on what is there.
    static std::optional<Dictionary> readFile(const std::filesystem::path& file, ReadResult* result = nullptr,
                                              std::string* error = nullptr);
    // Bytes as read from a file: result is Parsed, NotADictionary or Refused.
    static std::optional<Dictionary> parse(std::string_view bytes, ReadResult* result = nullptr,
                                           std::string* reason = nullptr);

    bool contains(const std::string& key) const;
    // The value when it is a string (its bytes as stored, valid text or not).
    std::optional<std::string> getString(const std::string& key) const;
    // The value in text form as user defaults give it: strings as they are,
    // integers within 64 signed bits and reals in decimal, booleans as
    // "1"/"0"; else nothing.
    std::optional<std::string> getText(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> getData(const std::string& key) const;
    // Every key whose value has a text form (as getText gives it), in byte
    // order of the keys.
    std::vector<std::pair<std::string, std::string>> texts() const;
    std::size_t size() const;

    void setString(const std::string& key, const std::string& value);
    void setData(const std::string& key, const std::vector<std::uint8_t>& value);
    void remove(const std::string& key);

    // XML serialisation, indented, or compact when indentation would take it
    // past kMaxFileBytes; false with error set when the dictionary holds what
    // XML cannot carry or when readFile would refuse the result (too large
    // even compact, nested too deep).
    bool toXml(std::string& xml, std::string& error) const;
    // Serialises as XML and replaces file atomically: a temporary file in the
    // same folder is written, flushed to disk and renamed over the old one.
    bool writeFileAtomically(const std::filesystem::path& file, std::string& error) const;

    // root must be a dictionary.
    explicit Dictionary(Value root) : root_(std::move(root)) {}

private:
    const Value* find(const std::string& key) const;
    Value root_;  // always a dictionary
};

// Whether a key or string value can be written: UTF-8 holding only
// characters XML 1.0 carries (no controls but tab, line feed and CR; no
// U+FFFE or U+FFFF).
bool xmlCanCarry(std::string_view text);

// Replaces file atomically with bytes (see safe_file.h).
using qv::files::replaceFileAtomically;

}  // namespace qv::plist
