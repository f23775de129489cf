/*
 * Screens property-list bytes before a full parse, in one forward pass with no recursion. admit
 * sends input that starts with the binary magic to checkBinary. Other input is first converted
 * from a byte-order-marked encoding to UTF-8 and then scanned by checkXml. checkBinary reads the
 * trailer through BinaryTable and walks the object table from the root, using an explicit stack of
 * open containers and counting every reference it follows. checkXml tracks element depth by
 * finding each '<' and skipping past the markup it starts.
 */
#include "plist_shape.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace qv::plist::shape {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
// The trailer is the final 32 bytes; open reads its widths, counts and table position at fixed
// places within it.
constexpr std::size_t kTrailerBytes = 32;

// Reads width bytes from at as an unsigned big-endian number, most significant byte first. Callers
// keep at + width inside bytes and width at most 8, so nothing is shifted out. Example: bytes 01
// 02 with width 2 give 258.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The object table of a binary list, every read bounds-checked.
class BinaryTable {
public:
    explicit BinaryTable(std::string_view bytes) : bytes_(bytes) {}

    // Must succeed before any other member is used, since it sets the widths and bounds that
    // offsetOf and references rely on. The offset table must start after the magic, end before the
    // trailer and have room for objects_ entries. Example: 100 bytes put the trailer at 68; with
    // table_ 50 and offsetWidth_ 2, at most (68 - 50) / 2 = 9 objects fit.
    bool open(std::string& reason) {
        if (bytes_.size() < kBinaryMagic.size() + kTrailerBytes) return fail(reason, "too short for a binary property list");
        const std::size_t trailer = bytes_.size() - kTrailerBytes;
        offsetWidth_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        refWidth_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        objects_ = bigEndian(bytes_, trailer + 8, 8);
        root_ = bigEndian(bytes_, trailer + 16, 8);
        table_ = bigEndian(bytes_, trailer + 24, 8);
        // A width of zero would make the division below undefined, and bigEndian holds at most
        // eight bytes.
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8)
            return fail(reason, "binary property list with a damaged trailer");
        if (objects_ == 0 || root_ >= objects_ || table_ < kBinaryMagic.size() || table_ >= trailer ||
            objects_ > (trailer - table_) / offsetWidth_)
            return fail(reason, "binary property list with a damaged object table");
        return true;
    }

    std::uint64_t objects() const { return objects_; }
    std::uint64_t root() const { return root_; }

    // Where object index starts; false when outside the objects' area.
    bool offsetOf(std::uint64_t index, std::size_t& at) const {
        // Callers check index < objects() first, and open guarantees such an entry lies between
        // table_ and the trailer. The offset must fall between the magic and the table, so every
        // marker read later stays inside the objects' area.
        const std::uint64_t offset = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
        if (offset < kBinaryMagic.size() || offset >= table_) return false;
        at = static_cast<std::size_t>(offset);
        return true;
    }

    // For a container at offset: where its references start and how many
    // there are (keys and values for a dictionary). isContainer false for
    // any other object; false when the container runs past its area.
    bool references(std::size_t at, bool& isContainer, std::size_t& refsAt, std::uint64_t& count) const {
        // The high nibble is the object kind and the low nibble a count; 0xD is the dictionary
        // kind, whose count is in key-value pairs.
        const unsigned char marker = static_cast<unsigned char>(bytes_[at]);
        const unsigned kind = marker >> 4;
        isContainer = kind == 0xA || kind == 0xC || kind == 0xD;
        if (!isContainer) return true;
        count = marker & 0x0F;
        std::size_t pos = at + 1;
        // A low nibble of 0x0F means the count follows as an integer object: marker high nibble 1
        // and low nibble n, then 2^n big-endian bytes. Example: 0x12 gives a 4-byte count; n above
        // 3 is refused.
        if (count == 0x0F) {
            if (pos >= table_) return false;
            const unsigned char sizeMarker = static_cast<unsigned char>(bytes_[pos]);
            if (sizeMarker >> 4 != 0x1 || (sizeMarker & 0x0F) > 3) return false;
            const std::size_t width = std::size_t(1) << (sizeMarker & 0x0F);
            if (pos + 1 + width > table_) return false;
            count = bigEndian(bytes_, pos + 1, width);
            pos += 1 + width;
        }
        // All references must end before the offset table. A dictionary needs two references per
        // pair, hence the halved room. Example: count 5 with room 9 fails, since 10 references do
        // not fit. Because this check comes first, the doubling cannot overflow.
        const std::uint64_t room = (table_ - pos) / refWidth_;
        if (count > room || (kind == 0xD && count > room / 2)) return false;
        if (kind == 0xD) count *= 2;
        refsAt = pos;
        return true;
    }

    std::uint64_t reference(std::size_t at) const { return bigEndian(bytes_, at, refWidth_); }
    std::size_t refWidth() const { return refWidth_; }

private:
    static bool fail(std::string& reason, const char* why) {
        reason = why;
        return false;
    }
    // A view only: the bytes given to the constructor must outlive the table.
    std::string_view bytes_;
    std::size_t offsetWidth_ = 0, refWidth_ = 0;
    std::uint64_t objects_ = 0, root_ = 0, table_ = 0;
};

// UTF-16 code units from bytes, in the order the mark gave; false when the
// text is cut or holds a lone surrogate.
bool utf16ToUtf8(std::string_view units, bool bigEndianUnits, std::string& out) {
    // An odd byte count leaves half a unit. The reservation allows three UTF-8 bytes per two input
    // bytes, which is enough: a single unit yields at most three bytes, and a four-byte pair
    // yields four.
    if (units.size() % 2 != 0) return false;
    out.clear();
    out.reserve(units.size() + units.size() / 2);
    auto unitAt = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(units[i]), b = static_cast<unsigned char>(units[i + 1]);
        return bigEndianUnits ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t i = 0; i < units.size(); i += 2) {
        std::uint32_t cp = unitAt(i);
        // A low surrogate is only valid straight after a high one, which consumes it below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The pair needs a whole second unit at i + 2 and i + 3. Example: D83D then DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
            if (i + 3 >= units.size()) return false;
            const std::uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// at must not exceed text.size(), or the subtraction wraps; callers pass zero or a position found
// in text.
bool startsWith(std::string_view text, std::size_t at, std::string_view part) {
    return text.size() - at >= part.size() && text.compare(at, part.size(), part) == 0;
}

// Index just past the first end after at, or npos.
std::size_t pastEnd(std::string_view text, std::size_t at, std::string_view end) {
    const std::size_t found = text.find(end, at);
    return found == std::string_view::npos ? found : found + end.size();
}

// Index just past the '>' closing a tag or declaration that begins at at,
// skipping quoted attribute values and a bracketed internal subset.
std::size_t pastMarkup(std::string_view text, std::size_t at) {
    // Quoted text may contain '>' and '[' freely. A ']' only closes a bracket that was opened, so
    // a stray one is ignored. Gives npos when the text ends first.
    char quote = 0;
    std::size_t brackets = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']' && brackets > 0) {
            --brackets;
        } else if (c == '>' && brackets == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool isBinary(std::string_view bytes) { return bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic; }

bool checkBinary(std::string_view bytes, std::string& reason) {
    BinaryTable table(bytes);
    if (!table.open(reason)) return false;
    // Example: 10 objects allow 10 * 4 + 4096 = 4136 visits. Above 1,047,552 objects the
    // kMaxVisits cap of 4,194,304 applies instead.
    const std::uint64_t byObjects = table.objects() * kVisitsPerObject + kMinVisits;
    const std::uint64_t maxVisits = byObjects < kMaxVisits ? byObjects : kMaxVisits;

    struct Open {
        std::size_t refsAt;
        std::uint64_t left;
    };
    std::vector<Open> open;  // containers from the root down, never deeper than kMaxDepth
    std::uint64_t visits = 0;
    // Counts each object reached, including every repeat of a shared one, then checks its index
    // and layout. A container is pushed with its reference position and count, so the loop reads
    // its children later. Scalars are not inspected beyond their marker.
    auto visit = [&](std::uint64_t index) -> bool {
        if (++visits > maxVisits) {
            reason = "binary property list that expands into too many objects";
            return false;
        }
        std::size_t at = 0;
        bool isContainer = false;
        std::size_t refsAt = 0;
        std::uint64_t count = 0;
        if (index >= table.objects() || !table.offsetOf(index, at) ||
            !table.references(at, isContainer, refsAt, count)) {
            reason = "binary property list with a damaged object";
            return false;
        }
        if (!isContainer) return true;
        // The root container alone makes open hold one entry, so the 513th nested container is the
        // first refused.
        if (open.size() + 1 > kMaxDepth) {
            reason = "binary property list nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        open.push_back({refsAt, count});
        return true;
    };

    if (!visit(table.root())) return false;
    while (!open.empty()) {
        // top refers into open, so it is advanced before visit, which may push and move the
        // vector's storage.
        Open& top = open.back();
        if (top.left == 0) {
            open.pop_back();
            continue;
        }
        const std::uint64_t child = table.reference(top.refsAt);
        top.refsAt += table.refWidth();
        --top.left;
        if (!visit(child)) return false;
    }
    return true;
}

// Only element nesting is counted; processing instructions, comments, CDATA and declarations are
// skipped whole. Order matters: the longer prefixes <!-- and <![CDATA[ must be tried before the
// bare <!.
bool checkXml(std::string_view text, std::string& reason) {
    std::size_t depth = 0;
    std::size_t at = text.find('<');
    while (at != std::string_view::npos) {
        std::size_t next = std::string_view::npos;
        if (startsWith(text, at, "<?")) {
            next = pastEnd(text, at + 2, "?>");
        } else if (startsWith(text, at, "<!--")) {
            next = pastEnd(text, at + 4, "-->");
        } else if (startsWith(text, at, "<![CDATA[")) {
            next = pastEnd(text, at + 9, "]]>");
        } else if (startsWith(text, at, "<!")) {
            next = pastMarkup(text, at + 2);
        } else if (startsWith(text, at, "</")) {
            next = pastMarkup(text, at + 2);
            // A stray closing tag cannot take depth below zero.
            if (depth > 0) --depth;
        } else {
            next = pastMarkup(text, at + 1);
            // An opening tag whose '>' follows a '/' is self-closing and adds no depth. Example:
            // <plist><array><x/> leaves depth 2.
            if (next != std::string_view::npos && text[next - 2] != '/' && ++depth > kMaxXmlNesting) {
                reason = "property list nested deeper than " + std::to_string(kMaxXmlNesting) + " elements";
                return false;
            }
        }
        if (next == std::string_view::npos) {
            reason = "property list with unterminated markup";
            return false;
        }
        at = text.find('<', next);
    }
    return true;
}

bool normaliseEncoding(std::string& bytes, std::string& reason) {
    // Input with a UTF-8 mark returns at once and is never tested for the UTF-16 marks.
    if (startsWith(bytes, 0, "\xEF\xBB\xBF")) {
        bytes.erase(0, 3);
        return true;
    }
    const bool big = startsWith(bytes, 0, "\xFE\xFF");
    // Input with no mark, including UTF-16 without one, passes through unchanged.
    if (!big && !startsWith(bytes, 0, "\xFF\xFE")) return true;
    std::string utf8;
    if (!utf16ToUtf8(std::string_view(bytes).substr(2), big, utf8)) {
        reason = "property list with damaged UTF-16 text";
        return false;
    }
    bytes = std::move(utf8);
    return true;
}

bool admit(std::string& bytes, std::string& reason) {
    // Binary input is checked as it is. Text is converted to UTF-8 first because checkXml matches
    // ASCII markup byte by byte.
    if (isBinary(bytes)) return checkBinary(bytes, reason);
    return normaliseEncoding(bytes, reason) && checkXml(bytes, reason);
}

}  // namespace qv::plist::shape
