// The limits below are declared only with XML_DTD, which the library is
// built with.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include "plist_xml_expat.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace qv::plist::expat {
namespace {

// Expat counts predefined entities and character references as expanded
// text too: they never reach twice the bytes that hold them. Beyond that
// only declared entities in attribute values, which expat always expands.
constexpr float kMaxExpansion = 2.0f;
// What the parser may hold: its buffer for a chunk the reader hands it, and
// then a few times what it has read (open elements cost it about 50 times
// their tags).
constexpr unsigned long long kFreeAllocationBytes = 8ull << 20;
constexpr float kMaxAllocationPerByte = 4.0f;

// A conversion into UTF-32BE, closed with it.
struct ToUtf32 {
    explicit ToUtf32(const char* from) : cd(iconv_open("UTF-32BE", from)) {}
    ~ToUtf32() {
        if (opened()) iconv_close(cd);
    }
    ToUtf32(const ToUtf32&) = delete;
    ToUtf32& operator=(const ToUtf32&) = delete;
    bool opened() const { return cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t cd;
};

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Parser makeParser(const char* encoding) {
    Parser parser(XML_ParserCreate(encoding));
    if (!parser) return parser;
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // With a default handler, references to internal entities in text are
    // reported instead of expanded.
    XML_SetDefaultHandler(parser.get(), [](void*, const XML_Char*, int) {});
    if (!XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), 0) ||
        !XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kMaxExpansion) ||
        !XML_SetAllocTrackerActivationThreshold(parser.get(), kFreeAllocationBytes) ||
        !XML_SetAllocTrackerMaximumAmplification(parser.get(), kMaxAllocationPerByte))
        parser.reset();
    return parser;
}

bool isLimit(XML_Error error) {
    return error == XML_ERROR_NO_MEMORY || error == XML_ERROR_AMPLIFICATION_LIMIT_BREACH;
}

bool namesUtf8(std::string_view name) {
    std::string_view wanted = "UTF8";
    for (char c : name) {
        if (c == '-' || c == '_') continue;
        if (wanted.empty() || upperAscii(c) != wanted.front()) return false;
        wanted.remove_prefix(1);
    }
    return wanted.empty();
}

bool mapSingleByte(const char* name, XML_Encoding& info) {
    // An empty name is the locale's own encoding to iconv.
    if (!name || !*name) return false;
    ToUtf32 toUtf32(name);
    if (!toUtf32.opened()) return false;
    for (int byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        unsigned char out[8];
        char* inAt = &in;
        char* outAt = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        iconv(toUtf32.cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(toUtf32.cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1)) {
            // A byte that starts a longer sequence: no single-byte encoding.
            if (errno != EILSEQ) return false;
            info.map[byte] = -1;
            continue;
        }
        // One byte, one character (a shift byte gives none).
        if (sizeof out - outLeft != 4) return false;
        const std::uint32_t scalar = std::uint32_t(out[0]) << 24 | std::uint32_t(out[1]) << 16 |
                                     std::uint32_t(out[2]) << 8 | out[3];
        info.map[byte] = scalar <= 0xFFFF ? static_cast<int>(scalar) : -1;
    }
    info.data = nullptr;
    info.convert = nullptr;
    info.release = nullptr;
    return true;
}

}  // namespace qv::plist::expat
