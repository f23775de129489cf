// libFuzzer target for the textual JSON lookup: the first byte gives the key's
// length, the key follows, the rest is the JSON text. The result is checked
// against a plain search-and-replace reading of the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_text_lookup.h"

namespace {

std::string reference(const std::string& json, const std::string& key, const std::string& fallback) {
    const std::string pattern = "\"" + key + "\":";
    const size_t found = json.find(pattern);
    if (found == std::string::npos) return fallback;
    size_t p = found + pattern.size();
    if (p < json.size() && json[p] == ' ') ++p;
    if (p < json.size() && json[p] == '"') {
        const size_t close = json.find('"', p + 1);
        if (close == std::string::npos) return fallback;
        std::string value = json.substr(p + 1, close - p - 1);
        for (size_t at = value.find("\\/"); at != std::string::npos; at = value.find("\\/", at + 1))
            value.replace(at, 2, "/");
        return value;
    }
    size_t end = json.find(',', p);
    if (end == std::string::npos) end = json.find('}', p);
    if (end == std::string::npos) end = json.size();
    return json.substr(p, end - p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t keyLength = data[0] % 16;
    if (size < 1 + keyLength) return 0;
    const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
    const std::string json(reinterpret_cast<const char*>(data + 1 + keyLength), size - 1 - keyLength);
    const std::string got = getStringJsonValueByKey(json, key, "\x01");
    if (got != reference(json, key, "\x01")) std::abort();
    if (got.size() > json.size() && got != "\x01") std::abort();
    return 0;
}
