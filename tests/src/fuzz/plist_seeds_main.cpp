// Writes the large seeds of the long property-list fuzz run (scripts/run-fuzz
// --large) into the folder given: files near the 16 MiB a read takes whose
// indented rewrite would pass it, made at run time rather than kept.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "plist_fixtures.h"
#include "plist_value.h"
#include "plist_xml_layout.h"

namespace {

// A binary dictionary of short strings whose compact XML form takes exactly
// the cap: the largest the binary reader takes.
std::string binaryAtTheCap() {
    using namespace qv::plist::layout;
    plistfixture::BinaryList list;
    const std::size_t root = list.reserve();
    std::vector<std::pair<std::size_t, std::size_t>> entries;
    // Head, tail and the dictionary's own tags.
    std::uint64_t bytes = documentBytes(Form::Compact, containerExtent(Form::Compact, kDict, false, {}));
    auto entryBytes = [](const std::string& key, const std::string& value) {
        return keyExtent(Form::Compact, key.size()).bytes + stringExtent(Form::Compact, value.size()).bytes;
    };
    for (std::size_t i = 0;; ++i) {
        const std::string key = "S_k" + std::to_string(10000000 + i);
        std::string value = "value " + std::to_string(i);
        const std::uint64_t left = plistfixture::nearcap::kCap - bytes;
        if (left < 2 * entryBytes(key, value)) {
            value.append(left - entryBytes(key, value), 'v');
            entries.emplace_back(list.string(key), list.string(value));
            break;
        }
        bytes += entryBytes(key, value);
        entries.emplace_back(list.string(key), list.string(value));
    }
    list.setDict(root, entries);
    return list.bytes(root);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 64;
    }
    using namespace plistfixture;
    const std::pair<const char*, std::string> seeds[] = {
        {"flat.xml", nearcap::flatXml()},
        {"deep-blocks.xml", nearcap::deepBlocks()},
        {"cjk-utf16.xml", nearcap::utf16Cjk()},
        {"cjk-utf16-over-cap.xml", nearcap::utf16Cjk(1, 6000000)},
        {"deep-chain.bplist", binaryChain("S_deep", qv::plist::kMaxDepth - 10, 40000, {{"S_keep", "kept"}})},
        {"binary-at-the-cap.bplist", binaryAtTheCap()},
    };
    for (const auto& [name, bytes] : seeds) {
        const std::string path = std::string(argv[1]) + "/" + name;
        std::ofstream out(path, std::ios::binary);
        if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
