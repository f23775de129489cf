#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "plist_date.h"
#include "plist_numbers.h"
#include "plist_readers.h"
#include "plist_xml_layout.h"

namespace qv::plist {
namespace {

using Kind = ReadOutcome::Kind;
using layout::Extent;
// What the writer can write: the compact form whenever the indented one
// would pass the cap. A compact element has no indented lines, so its
// extent is its bytes alone.
constexpr layout::Form kForm = layout::Form::Compact;

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

enum Type : unsigned {
    kSimple = 0x0,  // null, false, true, fill
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAscii = 0x5,
    kUtf16 = 0x6,
    kUid = 0x8,
    kArray = 0xA,
    kDict = 0xD,
};

// One object: its marker and where its contents lie.
struct Object {
    unsigned type = 0;
    unsigned low = 0;         // the marker's low nibble
    std::size_t at = 0;       // first byte of the contents
    std::uint64_t count = 0;  // bytes, UTF-16 units, items or entries

    bool container() const { return type == kArray || type == kDict; }
    bool string() const { return type == kAscii || type == kUtf16; }
    // References a container holds: a dictionary's keys, then its values.
    std::uint64_t references() const { return type == kDict ? 2 * count : count; }
};

// UTF-16BE units to UTF-8 bytes, given to emit one at a time. A lone
// surrogate becomes its three-byte form, which is no valid UTF-8, so the
// text counts as invalid and can never be written as XML.
template <typename Emit>
void utf16ToUtf8(std::string_view units, Emit emit) {
    auto unit = [&](std::size_t i) -> char32_t {
        return static_cast<char32_t>(static_cast<unsigned char>(units[2 * i]) << 8 |
                                     static_cast<unsigned char>(units[2 * i + 1]));
    };
    const std::size_t n = units.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            emit(static_cast<char>(cp));
        } else if (cp < 0x800) {
            emit(static_cast<char>(0xC0 | cp >> 6));
            emit(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            emit(static_cast<char>(0xE0 | cp >> 12));
            emit(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            emit(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            emit(static_cast<char>(0xF0 | cp >> 18));
            emit(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            emit(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            emit(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

class BinaryReader {
public:
    // Extents are kept in 32 bits: the cap stays below.
    BinaryReader(std::string_view bytes, std::uint64_t maxXmlBytes)
        : bytes_(bytes), maxXmlBytes_(std::min<std::uint64_t>(maxXmlBytes, UINT32_MAX)) {}

    // Damage anywhere in the file comes before any limit: the measuring walk
    // stops at its first limit, so a file it refuses is walked again for
    // damage all the way down.
    ReadOutcome run() {
        if (!openTrailer() || !checkEveryObject()) return std::move(outcome_);
        if (measure()) {
            Value root;
            if (build(root)) {
                outcome_.kind = Kind::Parsed;
                outcome_.root = std::move(root);
            }
        } else if (outcome_.kind == Kind::Refused) {
            if (const char* damage = damageBeyondALimit()) damaged(damage);
        }
        return std::move(outcome_);
    }

private:
    // All zero for an object not met yet.
    struct Measured {
        std::uint32_t bytes;
        std::uint16_t height;  // containers from this one down
        std::uint8_t state;    // kNew, kOpen, kDone
    };
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    static constexpr std::uint8_t kNew = 0, kOpen = 1, kDone = 2;

    bool fail(Kind kind, std::string reason) {
        outcome_.kind = kind;
        outcome_.reason = "binary property list " + std::move(reason);
        return false;
    }
    bool damaged(const char* what) { return fail(Kind::NotAPropertyList, what); }

    std::uint64_t bigEndian(std::size_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
        return value;
    }

    bool openTrailer() {
        if (bytes_.size() < kMagic.size() + kTrailerBytes || bytes_.substr(0, kMagic.size()) != kMagic)
            return damaged("too short");
        const std::size_t trailer = bytes_.size() - kTrailerBytes;
        offsetWidth_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        refWidth_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        objects_ = bigEndian(trailer + 8, 8);
        root_ = bigEndian(trailer + 16, 8);
        const std::uint64_t table = bigEndian(trailer + 24, 8);
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return damaged("with a damaged trailer");
        if (objects_ == 0 || root_ >= objects_ || table < kMagic.size() || table > trailer ||
            objects_ > (trailer - table) / offsetWidth_)
            return damaged("with a damaged offset table");
        table_ = static_cast<std::size_t>(table);
        return true;
    }

    // The object at index, its contents checked to lie within the objects'
    // area (between the header and the offset table). Objects of a known
    // shape that the reader does not take are sound here (see refusal).
    bool object(std::uint64_t index, Object& out) {
        if (index >= objects_) return damaged("with a reference past its objects");
        const std::uint64_t offset = bigEndian(table_ + index * offsetWidth_, offsetWidth_);
        if (offset < kMagic.size() || offset >= table_) return damaged("with an object outside its objects' area");
        std::size_t pos = static_cast<std::size_t>(offset);
        const unsigned marker = static_cast<unsigned char>(bytes_[pos++]);
        out.type = marker >> 4;
        out.low = marker & 0x0F;
        std::uint64_t units = 1;      // counted items
        std::uint64_t unitBytes = 1;  // bytes each
        switch (out.type) {
        case kSimple:
            if (out.low != 0x0 && out.low != 0x8 && out.low != 0x9 && out.low != 0xF)
                return damaged("with an unknown object");
            out.count = 0;
            units = 0;
            break;
        case kInteger:
        case kReal:
            out.count = std::uint64_t(1) << out.low;
            unitBytes = out.count;
            break;
        case kDate:
            if (out.low != 3) return damaged("with a date of an unknown width");
            out.count = 8;
            unitBytes = 8;
            break;
        case kUid:
            out.count = out.low + 1;
            unitBytes = out.count;
            break;
        case kData:
        case kAscii:
        case kUtf16:
        case kArray:
        case kDict:
            out.count = out.low;
            if (out.low == 0xF) {
                if (pos >= table_) return damaged("with a damaged object");
                const unsigned sizeMarker = static_cast<unsigned char>(bytes_[pos++]);
                if (sizeMarker >> 4 != kInteger || (sizeMarker & 0x0F) > 3) return damaged("with a damaged length");
                const std::size_t width = std::size_t(1) << (sizeMarker & 0x0F);
                if (table_ - pos < width) return damaged("with a damaged length");
                out.count = bigEndian(pos, width);
                pos += width;
            }
            units = out.count;
            unitBytes = out.type == kUtf16 ? 2 : out.type == kArray ? refWidth_ : out.type == kDict ? 2 * refWidth_ : 1;
            break;
        default: return damaged("with an unknown object");
        }
        out.at = pos;
        if (units > (table_ - pos) / unitBytes) return damaged("with an object running past its area");
        return true;
    }

    // Why a sound object cannot be taken, or nothing.
    static const char* refusal(const Object& o) {
        switch (o.type) {
        case kSimple: return o.low == 0x0 ? "with a null object, which XML cannot carry" : nullptr;
        case kUid: return "with a UID object, which XML cannot carry";
        case kInteger: return o.low > 4 ? "with an integer longer than 16 bytes" : nullptr;
        case kReal: return o.low != 2 && o.low != 3 ? "with a real of neither 4 nor 8 bytes" : nullptr;
        default: return nullptr;
        }
    }

    // References the objects' area holds when no two objects overlap. No
    // writer makes overlapping containers; reading each one's references in
    // full would take time quadratic in the file.
    std::uint64_t referencesInArea() const { return table_ / refWidth_; }

    // Every object in the offset table, reached or not, and the references
    // of containers as far as the area holds them (what the root reaches is
    // checked in full when walked).
    bool checkEveryObject() {
        std::uint64_t referencesLeft = referencesInArea();
        for (std::uint64_t index = 0; index < objects_; ++index) {
            Object o;
            if (!object(index, o)) return false;
            if (!o.container() || o.references() > referencesLeft) continue;
            referencesLeft -= o.references();
            for (std::uint64_t i = 0; i < o.references(); ++i)
                if (reference(o, i) >= objects_) return damaged("with a reference past its objects");
        }
        return true;
    }

    // Damage among what the root reaches, at any depth, once the measuring
    // walk has stopped at a limit: a container that holds itself, or a
    // reference past the objects. Only after checkEveryObject; nothing when
    // the walk runs out of memory or the area's references.
    const char* damageBeyondALimit() {
        measured_.reset();
        const std::unique_ptr<std::uint8_t[], Free> state(static_cast<std::uint8_t*>(std::calloc(objects_, 1)));
        if (!state) return nullptr;
        struct Step {
            std::uint64_t index, next;
        };
        std::vector<Step> path;
        std::uint64_t referencesLeft = referencesInArea();
        // Opens a container not met yet; true when index is one still open.
        auto enter = [&](std::uint64_t index) {
            if (state[index] != kNew) return state[index] == kOpen;
            Object o;
            object(index, o);
            state[index] = o.container() && o.references() > 0 ? kOpen : kDone;
            if (state[index] == kOpen) path.push_back({index, 0});
            return false;
        };
        if (enter(root_)) return "with a container that holds itself";
        while (!path.empty()) {
            Object o;
            object(path.back().index, o);
            if (path.back().next == o.references()) {
                state[path.back().index] = kDone;
                path.pop_back();
                continue;
            }
            if (referencesLeft-- == 0) return nullptr;
            const std::uint64_t child = reference(o, path.back().next++);
            if (child >= objects_) return "with a reference past its objects";
            if (enter(child)) return "with a container that holds itself";
        }
        return nullptr;
    }

    std::uint64_t reference(const Object& container, std::uint64_t i) const {
        return bigEndian(container.at + i * refWidth_, refWidth_);
    }
    std::string_view contents(const Object& o, std::uint64_t bytes) const { return bytes_.substr(o.at, bytes); }

    Integer integerOf(const Object& o) const {
        if (o.low < 3) return numbers::integerFrom(static_cast<__int128>(bigEndian(o.at, o.count)));
        if (o.low == 3) return numbers::integerFrom(static_cast<std::int64_t>(bigEndian(o.at, 8)));
        const auto bits = static_cast<unsigned __int128>(bigEndian(o.at, 8)) << 64 | bigEndian(o.at + 8, 8);
        return numbers::integerFrom(static_cast<__int128>(bits));
    }
    double realOf(const Object& o) const {
        if (o.low == 2) return std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(o.at, 4)));
        return std::bit_cast<double>(bigEndian(o.at, 8));
    }
    std::string stringOf(const Object& o) const {
        if (o.type == kAscii) return std::string(contents(o, o.count));
        std::string text;
        text.reserve(o.count * 2);
        utf16ToUtf8(contents(o, o.count * 2), [&](char c) { text.push_back(c); });
        return text;
    }

    // A leaf's extent in the writer's XML; false (refused) for a date XML
    // cannot carry.
    bool leafExtent(const Object& o, Extent& out) {
        switch (o.type) {
        case kSimple:
            out = o.low == 0xF ? layout::dataExtent(kForm, 0) : layout::booleanExtent(kForm, o.low == 0x9);
            return true;
        case kInteger: out = layout::integerExtent(kForm, integerOf(o).decimal.size()); return true;
        case kReal: out = layout::realExtent(kForm, numbers::formatReal(realOf(o)).size()); return true;
        case kDate:
            if (!dates::carriable(Date{std::bit_cast<double>(bigEndian(o.at, 8))}))
                return fail(Kind::Refused, "with a date XML cannot carry (beyond the years 1 to 9999)");
            out = layout::dateExtent(kForm);
            return true;
        case kData: out = layout::dataExtent(kForm, o.count); return true;
        case kAscii: {
            std::uint64_t bytes = 0;
            for (char c : contents(o, o.count)) bytes += layout::escapedByteSize(c);
            out = layout::stringExtent(kForm, bytes);
            return true;
        }
        default: {  // UTF-16
            std::uint64_t bytes = 0;
            utf16ToUtf8(contents(o, o.count * 2), [&](char c) { bytes += layout::escapedByteSize(c); });
            out = layout::stringExtent(kForm, bytes);
            return true;
        }
        }
    }

    bool tooLarge() {
        return fail(Kind::Refused, "that would take more than " + std::to_string(maxXmlBytes_) + " bytes as XML");
    }

    // One walk over the objects reachable from the root, each measured once
    // however often it is shared: the extent of its XML form, how deep its
    // containers go; cycles, keys that are no strings and every limit found
    // on the way.
    bool measure() {
        struct Open {
            std::uint64_t index;
            Object object;
            std::uint64_t next = 0;  // the next reference to take
            Extent children;
            std::uint16_t height = 0;
        };
        // Zeroed pages are only touched where an object is met: a table of
        // millions of entries that the root never reaches costs no time.
        measured_.reset(static_cast<Measured*>(std::calloc(objects_, sizeof(Measured))));
        if (!measured_) return fail(Kind::Refused, "with more objects than memory holds");
        std::vector<Open> open;
        Extent rootExtent;

        // Adds a finished child to its container: a key adds its line.
        auto add = [&](Open& parent, Extent child, std::uint16_t height, bool key) {
            if (key) {
                parent.children += layout::keyExtent(kForm, child.bytes - layout::stringExtent(kForm, 0).bytes);
            } else {
                parent.children += child;
                parent.height = std::max(parent.height, height);
            }
            return parent.children.bytes <= maxXmlBytes_ || tooLarge();
        };
        // Measures a leaf at once or opens a container; -1 on failure, 0 when
        // measured, 1 when opened.
        auto enter = [&](std::uint64_t index, bool key, Extent& extent, std::uint16_t& height) -> int {
            if (index >= objects_) return damaged("with a reference past its objects"), -1;
            Measured& m = measured_[index];
            if (key || m.state == kNew) {
                Object o;
                if (!object(index, o)) return -1;
                if (const char* why = refusal(o)) return fail(Kind::Refused, why), -1;
                if (key && !o.string()) return fail(Kind::Refused, "with a dictionary key that is no string"), -1;
                if (m.state == kNew && o.container()) {
                    if (open.size() + 1 > kMaxDepth)
                        return fail(Kind::Refused, "nested deeper than " + std::to_string(kMaxDepth) + " levels"), -1;
                    m.state = kOpen;
                    open.push_back({index, o, 0, {}, 0});
                    return 1;
                }
                if (m.state == kNew) {
                    Extent e;
                    if (!leafExtent(o, e)) return -1;
                    if (e.bytes > maxXmlBytes_) return tooLarge(), -1;
                    m = {static_cast<std::uint32_t>(e.bytes), 0, kDone};
                }
            }
            if (m.state == kOpen) return damaged("with a container that holds itself"), -1;
            if (open.size() + m.height > kMaxDepth)
                return fail(Kind::Refused, "nested deeper than " + std::to_string(kMaxDepth) + " levels"), -1;
            extent = {m.bytes, 0};
            height = m.height;
            return 0;
        };

        Extent extent;
        std::uint16_t height = 0;
        const int first = enter(root_, false, extent, height);
        if (first < 0) return false;
        if (first == 0) rootExtent = extent;
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next < top.object.references()) {
                const std::uint64_t i = top.next++;
                const bool key = top.object.type == kDict && i < top.object.count;
                const int entered = enter(reference(top.object, i), key, extent, height);
                if (entered < 0) return false;
                if (entered == 0 && !add(top, extent, height, key)) return false;
                continue;
            }
            const Extent done = layout::containerExtent(kForm, top.object.type == kDict ? layout::kDict : layout::kArray,
                                                        top.object.count == 0, top.children);
            if (done.bytes > maxXmlBytes_) return tooLarge();
            const std::uint16_t doneHeight = static_cast<std::uint16_t>(top.height + 1);
            measured_[top.index] = {static_cast<std::uint32_t>(done.bytes), doneHeight, kDone};
            open.pop_back();
            if (open.empty()) {
                rootExtent = done;
            } else if (!add(open.back(), done, doneHeight, false)) {
                return false;
            }
        }
        if (layout::documentBytes(kForm, rootExtent) > maxXmlBytes_) return tooLarge();
        measured_.reset();
        return true;
    }

    // A value for the object: a leaf in full, a container empty (its items
    // follow).
    Value valueOf(const Object& o) const {
        switch (o.type) {
        case kSimple: return o.low == 0xF ? Value::data({}) : Value::boolean(o.low == 0x9);
        case kInteger: return Value::integer(integerOf(o));
        case kReal: return Value::real(realOf(o));
        case kDate: return Value::date(Date{std::bit_cast<double>(bigEndian(o.at, 8))});
        case kData: return Value::data(std::string(contents(o, o.count)));
        case kAscii:
        case kUtf16: return Value::string(stringOf(o));
        case kArray: {
            Value array = Value::array();
            if (o.count > 0) array.asArray()->reserve(o.count);
            return array;
        }
        default: {
            Value dictionary = Value::dictionary();
            if (o.count > 0) dictionary.asDictionary()->reserve(o.count);
            return dictionary;
        }
        }
    }

    // Expands the objects into a tree, shared ones once per reference; the
    // measuring walk has checked every object and bounded the whole.
    bool build(Value& root) {
        struct Open {
            Value* value;
            Object object;
            std::uint64_t next = 0;
        };
        std::vector<Open> open;
        Object o;
        if (!object(root_, o)) return false;
        root = valueOf(o);
        if (o.container()) open.push_back({&root, o});
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next == top.object.count) {
                top.value->close();
                open.pop_back();
                continue;
            }
            const std::uint64_t i = top.next++;
            Object child;
            if (!object(reference(top.object, top.object.type == kDict ? top.object.count + i : i), child)) return false;
            Value* placed = nullptr;
            if (top.object.type == kArray) {
                placed = &top.value->append(valueOf(child));
            } else {
                Object key;
                if (!object(reference(top.object, i), key)) return false;
                // Closing the dictionary keeps the last of two equal keys.
                placed = &top.value->append(stringOf(key), valueOf(child));
            }
            if (child.container() && child.count > 0) open.push_back({placed, child});
        }
        return true;
    }

    std::string_view bytes_;
    std::uint64_t maxXmlBytes_;
    ReadOutcome outcome_;
    std::size_t offsetWidth_ = 0, refWidth_ = 0, table_ = 0;
    std::uint64_t objects_ = 0, root_ = 0;
    std::unique_ptr<Measured[], Free> measured_;
};

}  // namespace

bool isBinary(std::string_view bytes) { return bytes.substr(0, kMagic.size()) == kMagic; }

ReadOutcome readBinary(std::string_view bytes, std::uint64_t maxXmlBytes) {
    return BinaryReader(bytes, maxXmlBytes).run();
}

}  // namespace qv::plist
