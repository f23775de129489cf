#pragma once
// Property lists over libplist: read any encoding libplist knows (XML or
// binary), write XML, replace files atomically.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "safe_file.h"

namespace qv::plist {

// A dictionary at the root of a property list. Values that are not strings
// (or data, for the accessors that take data) are kept as they are.
class Dictionary {
public:
    Dictionary();
    ~Dictionary();
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(Dictionary&&) noexcept;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    // How reading a file went.
    enum class ReadResult {
        Parsed,          // a dictionary
        Missing,         // nothing, or no regular file (a link, FIFO, device, folder) under that name
        Unreadable,      // a regular file that could not be read whole (error says why)
        NotADictionary,  // read whole, but no property list with a dictionary at its root
    };
    // A file larger than this is not read.
    static constexpr std::size_t kMaxFileBytes = std::size_t(16) << 20;

    // Nothing unless result is Parsed. The file is read without following a
    // link at its name and without blocking on what is there.
    static std::optional<Dictionary> readFile(const std::filesystem::path& file, ReadResult* result = nullptr,
                                              std::string* error = nullptr);
    // Bytes whose shape would make parsing explode (see plist_shape.h) are
    // refused before parsing, with reason set. Taken by value: a mark or
    // UTF-16 text is converted in place.
    static std::optional<Dictionary> parse(std::string bytes, std::string* reason = nullptr);

    bool contains(const std::string& key) const;
    // The value when it is a string.
    std::optional<std::string> getString(const std::string& key) const;
    // The value in text form as user defaults give it: strings as they are,
    // integers and reals in decimal, booleans as "1"/"0"; else nothing.
    std::optional<std::string> getText(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> getData(const std::string& key) const;
    std::size_t size() const;

    void setString(const std::string& key, const std::string& value);
    void setData(const std::string& key, const std::vector<std::uint8_t>& value);
    void remove(const std::string& key);

    // XML serialisation; false with error set when libplist produced nothing
    // or when readFile would refuse the result (too large, nested too deep).
    // Takes time in proportion to the result's size.
    bool toXml(std::string& xml, std::string& error) const;
    // Serialises as XML and replaces file atomically: a temporary file in the
    // same folder is written, flushed to disk and renamed over the old one.
    bool writeFileAtomically(const std::filesystem::path& file, std::string& error) const;

private:
    explicit Dictionary(void* root);
    void* root_;
};

// Replaces file atomically with bytes (see safe_file.h).
using qv::files::replaceFileAtomically;

}  // namespace qv::plist
