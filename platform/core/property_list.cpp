#include "property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "plist_shape.h"

namespace qv::plist {

Dictionary::Dictionary() : root_(plist_new_dict()) {}
Dictionary::Dictionary(void* root) : root_(root) {}
Dictionary::~Dictionary() {
    if (root_) plist_free(static_cast<plist_t>(root_));
}
Dictionary::Dictionary(Dictionary&& other) noexcept : root_(other.root_) { other.root_ = nullptr; }
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
    if (this != &other) {
        if (root_) plist_free(static_cast<plist_t>(root_));
        root_ = other.root_;
        other.root_ = nullptr;
    }
    return *this;
}

std::optional<Dictionary> Dictionary::parse(std::string text, std::string* reason) {
    std::string refused;
    if (!shape::admit(text, refused)) {
        if (reason) *reason = refused;
        return std::nullopt;
    }
    if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (!root) return std::nullopt;
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return std::nullopt;
    }
    return Dictionary(root);
}

std::optional<Dictionary> Dictionary::readFile(const std::filesystem::path& file, ReadResult* result,
                                               std::string* error) {
    std::string bytes;
    std::string reason;
    ReadResult outcome = ReadResult::Parsed;
    std::optional<Dictionary> dict;
    switch (qv::files::readRegularFile(file, kMaxFileBytes, bytes, reason)) {
    case qv::files::ReadStatus::Missing: outcome = ReadResult::Missing; break;
    case qv::files::ReadStatus::Failed: outcome = ReadResult::Unreadable; break;
    case qv::files::ReadStatus::Read:
        dict = parse(std::move(bytes), &reason);
        if (!dict) outcome = ReadResult::NotADictionary;
        break;
    }
    if (result) *result = outcome;
    if (error) *error = reason;
    return dict;
}

namespace {
plist_t item(void* root, const std::string& key) {
    return root ? plist_dict_get_item(static_cast<plist_t>(root), key.c_str()) : nullptr;
}
// Whether libplist writes the integer node with a minus sign.
bool writtenNegative(plist_t node) {
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &data, &length);
    if (!data) return false;
    const std::string xml(data, length);
    plist_to_xml_free(data);
    const std::string open = "<integer>";
    const std::size_t at = xml.find(open);
    return at != std::string::npos && xml.compare(at + open.size(), 1, "-") == 0;
}

}  // namespace

bool Dictionary::contains(const std::string& key) const { return item(root_, key) != nullptr; }

std::optional<std::string> Dictionary::getString(const std::string& key) const {
    plist_t node = item(root_, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, length) : std::string();
}

std::optional<std::string> Dictionary::getText(const std::string& key) const {
    plist_t node = item(root_, key);
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            return getString(key);
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Integers are signed in property lists; above the signed range
            // the same bits hold either a negative number or one too large
            // (libplist saturates those), told apart only in its output.
            if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || writtenNegative(node))
                return std::to_string(static_cast<int64_t>(v));
            return std::nullopt;
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", v);
            return std::string(buf);
        }
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return std::string(v ? "1" : "0");
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> Dictionary::getData(const std::string& key) const {
    plist_t node = item(root_, key);
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    if (!bytes) return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

std::size_t Dictionary::size() const { return root_ ? plist_dict_get_size(static_cast<plist_t>(root_)) : 0; }

void Dictionary::setString(const std::string& key, const std::string& value) {
    plist_dict_set_item(static_cast<plist_t>(root_), key.c_str(), plist_new_string(value.c_str()));
}

void Dictionary::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    plist_dict_set_item(static_cast<plist_t>(root_), key.c_str(),
                        plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
}

void Dictionary::remove(const std::string& key) {
    if (contains(key)) plist_dict_remove_item(static_cast<plist_t>(root_), key.c_str());
}

namespace {

// Bytes text takes in XML: libplist escapes '&', '<' and '>'. Its writer
// grows its buffer by small steps while escaping, so this is known before.
std::size_t escapedLength(const char* text, std::size_t length) {
    std::size_t bytes = length;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '&') bytes += 4;
        else if (text[i] == '<' || text[i] == '>') bytes += 3;
    }
    return bytes;
}

bool tooLargeToRead(std::string& error) {
    error = "the property list would be larger than " + std::to_string(Dictionary::kMaxFileBytes) +
            " bytes, more than a read accepts";
    return false;
}

// Whether the XML form of root stays within what a read accepts, judged
// before serialising it: its nesting, and a lower bound on its size (each
// line is indented by its depth, so deep lists grow with the square of their
// depth). One walk without recursion.
bool withinReadLimits(plist_t root, std::string& error) {
    struct Open {
        plist_t node;
        void* iter;
        bool dict;
    };
    struct Walk {
        std::vector<Open> open;
        ~Walk() {
            for (Open& o : open) std::free(o.iter);
        }
    } walk;
    std::size_t bytes = 0;
    // Adds a node at the current depth (with its key in a dictionary); opens
    // it when it is a container.
    auto enter = [&](plist_t node, const char* key) {
        const std::size_t indent = walk.open.size();
        bytes += indent;
        if (key) bytes += indent + escapedLength(key, std::strlen(key));
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_STRING) {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            bytes += text ? escapedLength(text, length) : 0;
        } else if (type == PLIST_DATA) {
            uint64_t length = 0;
            plist_get_data_ptr(node, &length);
            bytes += length;
        } else if (type == PLIST_DICT || type == PLIST_ARRAY) {
            if (walk.open.size() + 1 > shape::kMaxDepth) {
                error = "the property list would be nested deeper than " + std::to_string(shape::kMaxDepth) +
                        " levels, more than a read accepts";
                return false;
            }
            void* iter = nullptr;
            if (type == PLIST_DICT) {
                plist_dict_new_iter(node, &iter);
            } else {
                plist_array_new_iter(node, &iter);
            }
            if (!iter) {
                error = "the property list could not be walked";
                return false;
            }
            walk.open.push_back({node, iter, type == PLIST_DICT});
            bytes += indent;  // the closing line
        }
        return bytes <= Dictionary::kMaxFileBytes || tooLargeToRead(error);
    };
    if (!enter(root, nullptr)) return false;
    while (!walk.open.empty()) {
        Open& top = walk.open.back();
        plist_t child = nullptr;
        std::unique_ptr<char, decltype(&std::free)> key(nullptr, &std::free);
        if (top.dict) {
            char* name = nullptr;
            plist_dict_next_item(top.node, top.iter, &name, &child);
            key.reset(name);
        } else {
            plist_array_next_item(top.node, top.iter, &child);
        }
        if (!child) {
            std::free(top.iter);
            walk.open.pop_back();
            continue;
        }
        if (!enter(child, top.dict ? (key ? key.get() : "") : nullptr)) return false;
    }
    return true;
}

}  // namespace

bool Dictionary::toXml(std::string& xml, std::string& error) const {
    if (root_ && !withinReadLimits(static_cast<plist_t>(root_), error)) return false;
    char* data = nullptr;
    uint32_t length = 0;
    if (root_) plist_to_xml(static_cast<plist_t>(root_), &data, &length);
    if (!data || length == 0) {
        if (data) plist_to_xml_free(data);
        error = "the property list could not be serialised";
        return false;
    }
    xml.assign(data, length);
    plist_to_xml_free(data);
    // Escaping can still take it past what a read accepts.
    std::string refused;
    if (xml.size() > kMaxFileBytes) return tooLargeToRead(error);
    if (!shape::checkXml(xml, refused)) {
        error = "the property list would not be read back: " + refused;
        return false;
    }
    return true;
}

bool Dictionary::writeFileAtomically(const std::filesystem::path& file, std::string& error) const {
    std::string xml;
    if (!toXml(xml, error)) return false;
    return replaceFileAtomically(file, xml, error);
}

}  // namespace qv::plist
