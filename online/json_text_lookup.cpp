/*
 * Finds a member's value by a plain substring search for "key": in the text, then reads either a
 * quoted string or the bare text up to a delimiter. Nesting is not interpreted, and only the one
 * escape \/ is turned back. At most one space after the colon is skipped.
 */
#include "json_text_lookup.h"

namespace {

// Every "\/" becomes "/", scanning left to right in one pass.
std::string unescapeSlashes(const std::string& text, std::size_t begin, std::size_t end) {
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] == '\\' && i + 1 < end && text[i + 1] == '/') {
            out += '/';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string getStringJsonValueByKey(std::string json, std::string key, std::string defaultValue) {
    const std::string pattern = "\"" + key + "\":";
    const size_t found = json.find(pattern);
    if (found == std::string::npos) {
        return defaultValue;
    }
    size_t p = found + pattern.size();
    // Only one space is skipped. For {"a":  "x"}, two spaces leave p on a space, so the bare
    // branch returns ' "x"' with its leading space and quotes.
    if (p < json.size() && json[p] == ' ') {
        ++p;
    }
    if (p < json.size() && json[p] == '"') {
        const size_t close = json.find('"', p + 1);
        if (close == std::string::npos) {
            return defaultValue;
        }
        return unescapeSlashes(json, p + 1, close);
    }
    size_t end = json.find(',', p);
    if (end == std::string::npos) {
        end = json.find('}', p);
    }
    if (end == std::string::npos) {
        end = json.size();
    }
    return json.substr(p, end - p);
}
