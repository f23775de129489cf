#include "property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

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

std::optional<Dictionary> Dictionary::parse(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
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
        dict = parse(bytes);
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
            return std::to_string(static_cast<int64_t>(v));  // integers are signed in property lists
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

bool Dictionary::toXml(std::string& xml, std::string& error) const {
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
    return true;
}

bool Dictionary::writeFileAtomically(const std::filesystem::path& file, std::string& error) const {
    std::string xml;
    if (!toXml(xml, error)) return false;
    return replaceFileAtomically(file, xml, error);
}

}  // namespace qv::plist
