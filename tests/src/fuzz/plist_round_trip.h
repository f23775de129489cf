#pragma once
// The property-list round trip the fuzz target and its replay test check:
// whatever a reader accepts is written, read back equal (dates to the whole
// second XML keeps), and written again byte for byte the same. The only
// writes refused are of text XML cannot carry, and of an XML input too large
// even in the compact form (escapes and UTF-8 can take more than the input
// did); the binary reader takes nothing the writer cannot write.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_date.h"
#include "plist_readers.h"
#include "plist_value.h"
#include "plist_xml_writer.h"

namespace plistfuzz {

constexpr std::size_t kCap = std::size_t(16) << 20;

// a as the writer keeps it against b read back: equal, but dates compared
// by their XML text.
inline bool sameAsWritten(const qv::plist::Value& a, const qv::plist::Value& b) {
    using qv::plist::Value;
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->kind() != y->kind()) return false;
        if (const auto* list = x->asArray()) {
            if (list->size() != y->asArray()->size()) return false;
            for (std::size_t i = 0; i < list->size(); ++i) pending.emplace_back(&(*list)[i], &(*y->asArray())[i]);
        } else if (const auto* dict = x->asDictionary()) {
            const auto& other = *y->asDictionary();
            if (dict->size() != other.size()) return false;
            for (auto i = dict->begin(), j = other.begin(); i != dict->end(); ++i, ++j) {
                if (i->first != j->first) return false;
                pending.emplace_back(&i->second, &j->second);
            }
        } else if (const auto* when = x->asDate()) {
            std::string p, q;
            if (!qv::plist::dates::format(*when, p) || !qv::plist::dates::format(*y->asDate(), q) || p != q) return false;
        } else if (!(*x == *y)) {
            return false;
        }
    }
    return true;
}

// Empty when the bytes pass; else what went wrong.
inline std::string roundTrip(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const qv::plist::ReadOutcome first =
        qv::plist::isBinary(bytes) ? qv::plist::readBinary(bytes, kCap) : qv::plist::readXml(bytes);
    if (first.kind != qv::plist::ReadOutcome::Kind::Parsed) return {};
    std::string written, error;
    if (!qv::plist::writeXml(first.root, kCap, written, error)) {
        const bool allowed = error.find("XML cannot carry") != std::string::npos ||
                             (!qv::plist::isBinary(bytes) && error.find("even without indentation") != std::string::npos);
        return allowed ? std::string() : "refused to write: " + error;
    }
    const qv::plist::ReadOutcome second = qv::plist::readXml(written);
    if (second.kind != qv::plist::ReadOutcome::Kind::Parsed) return "its own XML not read back: " + second.reason;
    if (!sameAsWritten(first.root, second.root)) return "read back different:\n" + written;
    std::string again;
    if (!qv::plist::writeXml(second.root, kCap, again, error)) return "read back but not written again: " + error;
    if (again != written) return "written differently the second time";
    return {};
}

}  // namespace plistfuzz
