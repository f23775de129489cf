#pragma once
// Settings files of the shapes the benchmarks read: a normal one, and files
// just under the 16 MiB read cap of each shape that once made reads grow
// faster than the file (one text of entities, keys of one hash, a deep chain
// sharing its leaves, deep XML) or might (an offset table of millions of
// objects never reached, the smallest elements), beside shapes that read in
// full (XML 512 deep, one list shared under many keys). Each is made once.
#include <string>
#include <utility>
#include <vector>

#include "plist_fixtures.h"
#include "property_list.h"

namespace qv::bench::settings {

using qv::plist::Dictionary;
constexpr std::size_t kCap = Dictionary::kMaxFileBytes;
constexpr std::size_t kTarget = kCap - 4096;  // each large file, just under the cap

inline std::string xmlSettings(const std::string& body) {
    return std::string(plistfixture::kXmlHead) + "<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

inline const std::string& normalFile() {
    static const std::string bytes = [] {
        Dictionary settings;
        for (int i = 0; i < 40; ++i)
            settings.setString("Quorvane Velmora Premiere_setting_" + std::to_string(i), "value " + std::to_string(i));
        std::string xml, error;
        settings.toXml(xml, error);
        return xml;
    }();
    return bytes;
}

inline const std::string& entities() {
    static const std::string bytes = [] {
        std::string text;
        while (text.size() < kTarget - 200) text += "&amp;";
        return xmlSettings("<key>S_e</key><string>" + text + "</string>");
    }();
    return bytes;
}

// Keys that share one djb2 hash ("Az" and "BY" add the same to it).
inline const std::string& collidingKeys() {
    static const std::string bytes = [] {
        std::string body;
        constexpr int kBits = 20;
        for (std::size_t n = 0; body.size() < kTarget - 200; ++n) {
            std::string key = "S_";
            for (int b = 0; b < kBits; ++b) key += (n >> b & 1) ? "BY" : "Az";
            body += "<key>" + key + "</key><string>v</string>";
        }
        return xmlSettings(body);
    }();
    return bytes;
}

// A chain 501 containers deep whose innermost array lists one leaf
// millions of times: gigabytes as XML.
inline const std::string& deepAndSharedBinary() {
    static const std::string bytes = plistfixture::binaryDictWith("S_deep", [](plistfixture::BinaryList& list) {
        std::vector<std::size_t> chain;
        for (int i = 0; i < 500; ++i) chain.push_back(list.reserve());
        for (int i = 0; i + 1 < 500; ++i) list.setArray(chain[i], {chain[i + 1]});
        list.setArray(chain.back(), std::vector<std::size_t>((kTarget - 64 * 1024) / 4, list.string("leaf")));
        return chain.front();
    });
    return bytes;
}

// An empty dictionary and an offset table of millions of entries that the
// root never reaches.
inline const std::string& unreachedObjects() {
    static const std::string bytes = [] {
        const std::size_t objects = kTarget - 64;
        std::string out = "bplist00\xD0";
        const std::size_t table = out.size();
        out.append(objects, '\x08');
        out += std::string(6, '\0') + "\x01\x04" + plistfixture::BinaryList::be(objects, 8) +
               plistfixture::BinaryList::be(0, 8) + plistfixture::BinaryList::be(table, 8);
        return out;
    }();
    return bytes;
}

inline const std::string& deepXml() {
    static const std::string bytes = plistfixture::xmlChain("S_deep", kTarget / 15);
    return bytes;
}

// 512 containers deep, the innermost filled with strings up to the cap.
inline const std::string& deepXmlWithinLimits() {
    static const std::string bytes = [] {
        std::string open, close, leaves;
        for (std::size_t i = 1; i < qv::plist::kMaxDepth; ++i) open += "<array>", close += "</array>";
        while (leaves.size() < kTarget - 2 * open.size() - 200) leaves += "<string>leaf</string>";
        return xmlSettings("<key>S_deep</key>" + open + leaves + close);
    }();
    return bytes;
}

// One list of a hundred strings shared under keys until its XML form is
// near the cap.
inline const std::string& sharedBinaryWithinCap() {
    static const std::string bytes = [] {
        plistfixture::BinaryList list;
        const std::size_t root = list.reserve();
        const std::size_t shared = list.reserve();
        std::vector<std::size_t> items;
        for (int i = 0; i < 100; ++i) items.push_back(list.string("item " + std::to_string(i)));
        list.setArray(shared, items);
        std::vector<std::pair<std::size_t, std::size_t>> entries;
        for (int i = 0; i < 6000; ++i) entries.emplace_back(list.string("S_k" + std::to_string(i)), shared);
        list.setDict(root, entries);
        return list.bytes(root);
    }();
    return bytes;
}

// An array of one small element, repeated up to the cap.
inline std::string arrayOf(const std::string& element) {
    std::string items;
    items.reserve(kTarget);
    while (items.size() < kTarget - 200) items += element;
    return xmlSettings("<key>S_items</key><array>" + items + "</array>");
}
inline const std::string& arrayOfTrue() {
    static const std::string bytes = arrayOf("<true/>");
    return bytes;
}
inline const std::string& arrayOfEmptyDictionaries() {
    static const std::string bytes = arrayOf("<dict/>");
    return bytes;
}

}  // namespace qv::bench::settings
