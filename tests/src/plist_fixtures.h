#pragma once
// Generators of damaged and unusual property lists for the settings store's
// tests: binary lists put together object by object, deep XML, other text
// encodings.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plistfixture {

// A binary property list ("bplist00") built from its objects; references
// and offsets are four bytes wide, so counts up to millions fit.
class BinaryList {
public:
    // Each returns the new object's index.
    std::size_t string(const std::string& ascii) { return add(marker(0x5, ascii.size()) + ascii); }
    // UTF-16BE code units as they are, lone surrogates included.
    std::size_t utf16(const std::u16string& units) {
        std::string bytes;
        for (char16_t u : units) bytes += be(u, 2);
        return add(marker(0x6, units.size()) + bytes);
    }
    // An object given as its marker and contents.
    std::size_t raw(const std::string& object) { return add(object); }
    // Containers are added before the objects they refer to: reserve an
    // index, fill it later.
    std::size_t reserve() { return add(""); }
    void setArray(std::size_t index, const std::vector<std::size_t>& items) {
        objects_[index] = marker(0xA, items.size()) + refs(items);
    }
    void setDict(std::size_t index, const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
        std::vector<std::size_t> keys, values;
        for (const auto& [k, v] : entries) keys.push_back(k), values.push_back(v);
        objects_[index] = marker(0xD, entries.size()) + refs(keys) + refs(values);
    }

    std::string bytes(std::size_t root) const {
        std::string out = "bplist00";
        std::vector<std::size_t> offsets;
        for (const std::string& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        const std::size_t table = out.size();
        for (std::size_t offset : offsets) out += be(offset, 4);
        out += std::string(6, '\0');
        out += '\x04';  // offset width
        out += '\x04';  // reference width
        out += be(objects_.size(), 8) + be(root, 8) + be(table, 8);
        return out;
    }

    static std::string be(std::uint64_t value, int width) {
        std::string out(width, '\0');
        for (int i = width - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
        return out;
    }
    // A marker with its count, the count in an integer after it from 15 on.
    static std::string marker(unsigned kind, std::size_t count) {
        if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
        return std::string(1, static_cast<char>(kind << 4 | 0xF)) + "\x12" + be(count, 4);
    }
    static std::string refs(const std::vector<std::size_t>& items) {
        std::string out;
        for (std::size_t item : items) out += be(item, 4);
        return out;
    }
private:
    std::size_t add(std::string object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }
    std::vector<std::string> objects_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// A settings dictionary {key: value-object} around whatever build adds, with
// the string entries beside.
template <typename Build>
std::string binaryDictWith(const std::string& key, Build build, const Entries& beside = {}) {
    BinaryList list;
    const std::size_t root = list.reserve();
    std::vector<std::pair<std::size_t, std::size_t>> entries;
    for (const auto& [k, v] : beside) entries.emplace_back(list.string(k), list.string(v));
    const std::size_t keyObject = list.string(key);
    entries.emplace_back(keyObject, build(list));
    list.setDict(root, entries);
    return list.bytes(root);
}

// arrays arrays, each listing the next one twice; the last lists a string
// twice. Tiny as a file, 2^arrays objects once the references are expanded.
inline std::string referenceExplosion(const std::string& key, int arrays, const Entries& beside = {}) {
    return binaryDictWith(key, [&](BinaryList& list) {
        std::vector<std::size_t> chain;
        for (int i = 0; i < arrays; ++i) chain.push_back(list.reserve());
        const std::size_t leaf = list.string("x");
        for (int i = 0; i < arrays; ++i) {
            const std::size_t next = i + 1 < arrays ? chain[i + 1] : leaf;
            list.setArray(chain[i], {next, next});
        }
        return chain.front();
    }, beside);
}

// A dictionary holding key, nested in arrays so that the root and the arrays
// make depth containers (depth > 1); the innermost array holds leaves
// distinct strings.
inline std::string binaryChain(const std::string& key, std::size_t depth, std::size_t leaves = 1,
                               const Entries& beside = {}) {
    return binaryDictWith(key, [&](BinaryList& list) {
        std::vector<std::size_t> chain;
        for (std::size_t i = 1; i < depth; ++i) chain.push_back(list.reserve());
        std::vector<std::size_t> strings;
        for (std::size_t i = 0; i < leaves; ++i) strings.push_back(list.string("s" + std::to_string(i)));
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) list.setArray(chain[i], {chain[i + 1]});
        list.setArray(chain.back(), strings);
        return chain.front();
    }, beside);
}

inline const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// An XML settings dictionary whose key holds arrays nested so that the root
// and the arrays make depth containers (depth > 1); "S_keep" is "kept".
inline std::string xmlChain(const std::string& key, std::size_t depth) {
    std::string out = std::string(kXmlHead) +
                      "<plist version=\"1.0\"><dict><key>S_keep</key><string>kept</string><key>" + key + "</key>";
    out.reserve(out.size() + depth * 16);
    for (std::size_t i = 1; i < depth; ++i) out += "<array>";
    out += "<string>deep</string>";
    for (std::size_t i = 1; i < depth; ++i) out += "</array>";
    return out + "</dict></plist>\n";
}

inline std::string xmlDict(const Entries& entries,
                           const char* encoding = "UTF-8") {
    std::string out = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                      "\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : entries) out += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
    return out + "</dict>\n</plist>\n";
}

// UTF-16 with its byte-order mark, from UTF-8 text.
inline std::string utf16(const std::string& utf8, bool bigEndian) {
    std::u16string units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
        for (int k = 1; k <= extra; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : units) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Settings files just under the 16 MiB a read takes whose rewrite one
// element a line, indented, would be larger than that, while the same
// without indentation is not. Each holds "S_keep" = "kept".
namespace nearcap {

constexpr std::size_t kCap = std::size_t(16) << 20;

inline std::string settings(const std::string& body) {
    return std::string(kXmlHead) + "<plist version=\"1.0\"><dict><key>S_keep</key><string>kept</string>" + body +
           "</dict></plist>\n";
}

// 15.98 MB of keys and strings with no indentation and no line breaks.
inline std::string flatXml() {
    std::string body;
    body.reserve(16000000);
    for (std::size_t i = 0; body.size() < 15980000 - 200; ++i)
        body += "<key>S_k" + std::to_string(10000000 + i) + "</key><string>value " + std::to_string(i) + "</string>";
    return settings(body);
}

// About 16 MB of blocks of arrays nested as deep as a read allows (the
// root, the array under "S_deep" and each block's 510 levels).
inline std::string deepBlocks() {
    std::string block;
    for (int i = 0; i < 510; ++i) block += "<array>";
    block += "<string>x</string>";
    for (int i = 0; i < 510; ++i) block += "</array>";
    std::string body = "<key>S_deep</key><array>";
    body.reserve(16000000);
    while (body.size() + block.size() < 16000000) body += block;
    return settings(body + "</array>");
}

// count strings of 60 CJK characters (3 bytes each in UTF-8) under "S_cjk",
// as UTF-16 with its byte-order mark: 84,500 strings take 13.0 MB as read
// and 16.6 MB as UTF-8 without indentation, 16.9 MB with it.
inline std::string utf16Cjk(std::size_t count = 84500, std::size_t characters = 60) {
    std::string body = "<key>S_cjk</key><array>";
    body.reserve(count * (17 + 3 * characters) + 100);
    for (std::size_t i = 0; i < count; ++i) {
        body += "<string>";
        for (std::size_t c = 0; c < characters; ++c) {
            const char32_t cp = 0x4E00 + (i * 7 + c) % 0x5000;
            body += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        }
        body += "</string>";
    }
    std::string xml = settings(body + "</array>");
    xml.replace(xml.find("UTF-8"), 5, "UTF-16");
    return utf16(xml, false);
}

}  // namespace nearcap

}  // namespace plistfixture
