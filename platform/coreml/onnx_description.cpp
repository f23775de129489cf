/*
 * Reads just enough of an ONNX model's protobuf encoding to list the graph's inputs and outputs
 * with their names, element types and shapes, without decoding weights. Reader decodes one field
 * key and payload at a time over a borrowed view, and forEachField walks one message with it.
 * Nested visitors descend from model to graph, value info, type, tensor type, shape and dimension.
 * readSignature also collects initializer names and drops the inputs that share them.
 */
#include "onnx_description.h"

#include <set>

namespace qv::coreml::onnx {
namespace {

// Field numbers of onnx.proto.
constexpr int kModelGraph = 7;
constexpr int kGraphInitializer = 5;
constexpr int kGraphInput = 11;
constexpr int kGraphOutput = 12;
constexpr int kTensorName = 8;
constexpr int kValueInfoName = 1;
constexpr int kValueInfoType = 2;
constexpr int kTypeTensor = 1;
constexpr int kTensorTypeElement = 1;
constexpr int kTensorTypeShape = 2;
constexpr int kShapeDim = 1;
constexpr int kDimValue = 1;

// Wire types 3 and 4, the group markers, fall to the default case and are rejected.
enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Field {
    int number = 0;
    int wire = 0;
    std::uint64_t value = 0;   // varint and fixed values
    // This is a view into the input bytes, valid only while the caller's buffer lives.
    std::string_view bytes;    // length-delimited payload
};

// Walks one message's fields; every read is bounds-checked.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool done() const { return pos_ >= data_.size(); }

    bool next(Field& field) {
        std::uint64_t key = 0;
        if (!varint(key)) return false;
        // The key packs number << 3 | wire. The key byte 0x3A, for example, gives field 7 with
        // wire 2.
        field.number = static_cast<int>(key >> 3);
        field.wire = static_cast<int>(key & 7);
        // Field number 0 is invalid in protobuf, and 0x1FFFFFFF is the largest number it allows.
        if (field.number <= 0 || (key >> 3) > 0x1FFFFFFF) return false;
        switch (field.wire) {
        case kVarint:
            return varint(field.value);
        case kFixed64:
            // Fixed fields are skipped and value is not reset. Callers read value only after
            // checking for the varint wire type.
            return skip(8);
        case kFixed32:
            return skip(4);
        case kLengthDelimited: {
            std::uint64_t length = 0;
            // The length is compared with the bytes remaining before substr. A huge length from a
            // truncated file then fails instead of reading past the end.
            if (!varint(length) || length > data_.size() - pos_) return false;
            field.bytes = data_.substr(pos_, static_cast<std::size_t>(length));
            pos_ += static_cast<std::size_t>(length);
            return true;
        }
        default:
            return false;  // groups are not used by ONNX
        }
    }

private:
    bool varint(std::uint64_t& out) {
        out = 0;
        // At most ten bytes are read (shifts 0 to 63), and a longer run fails. The bytes 0x96 0x01
        // give 0x16 | 1 << 7 = 150.
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) return false;
            const auto byte = static_cast<unsigned char>(data_[pos_++]);
            out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }
    bool skip(std::size_t n) {
        // Written as a comparison with the remaining size, so pos_ + n is never formed and cannot
        // overflow.
        if (n > data_.size() - pos_) return false;
        pos_ += n;
        return true;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// Calls visit(field) for every field; false when the message is malformed or
// visit refuses a field.
template <typename Visit>
bool forEachField(std::string_view message, Visit visit) {
    Reader reader(message);
    Field field;
    while (!reader.done()) {
        // Field is reused for every field, and the walk stops at the first malformed field or
        // refusal.
        if (!reader.next(field) || !visit(field)) return false;
    }
    return true;
}

bool readShape(std::string_view message, ValueInfo& info) {
    return forEachField(message, [&](const Field& f) {
        // Fields other than dimensions are skipped, so unknown fields do not fail the read.
        if (f.number != kShapeDim || f.wire != kLengthDelimited) return true;
        std::int64_t size = 0;
        const bool ok = forEachField(f.bytes, [&](const Field& d) {
            // A symbolic dimension has no dim_value and stays 0. A value that is negative as int64
            // also becomes 0 below, matching the constraint's open size.
            if (d.number == kDimValue && d.wire == kVarint) size = static_cast<std::int64_t>(d.value);
            return true;
        });
        // One entry is added per dimension field, in file order.
        info.shape.push_back(size > 0 ? size : 0);
        return ok;
    });
}

bool readValueInfo(std::string_view message, ValueInfo& info) {
    return forEachField(message, [&](const Field& f) {
        if (f.number == kValueInfoName && f.wire == kLengthDelimited) {
            // When the name field repeats, the last one wins.
            info.name.assign(f.bytes);
            return true;
        }
        if (f.number != kValueInfoType || f.wire != kLengthDelimited) return true;
        return forEachField(f.bytes, [&](const Field& t) {
            if (t.number != kTypeTensor || t.wire != kLengthDelimited) return true;
            // The value counts as a tensor once a tensor type appears, even if no element type
            // follows.
            info.isTensor = true;
            return forEachField(t.bytes, [&](const Field& e) {
                if (e.number == kTensorTypeElement && e.wire == kVarint)
                    info.elementType = static_cast<int>(e.value);
                else if (e.number == kTensorTypeShape && e.wire == kLengthDelimited)
                    return readShape(e.bytes, info);
                return true;
            });
        });
    });
}

}  // namespace

std::optional<GraphSignature> readSignature(std::string_view bytes, std::string* reason) {
    auto fail = [&](const char* why) -> std::optional<GraphSignature> {
        // reason is filled only when the caller asked for it.
        if (reason) *reason = why;
        return std::nullopt;
    };
    std::string_view graph;
    bool haveGraph = false;
    // Every field of the model message is walked, so damage after the graph still fails. When
    // graph fields repeat, the last one wins.
    if (!forEachField(bytes, [&](const Field& f) {
            if (f.number == kModelGraph && f.wire == kLengthDelimited) {
                graph = f.bytes;
                haveGraph = true;
            }
            return true;
        }))
        return fail("the model file is damaged or not an ONNX model");
    if (!haveGraph) return fail("the model file holds no network");

    GraphSignature signature;
    std::vector<ValueInfo> declared;
    std::set<std::string> initializers;
    const bool ok = forEachField(graph, [&](const Field& f) {
        // Only length-delimited graph fields can be inputs, outputs or initializers.
        if (f.wire != kLengthDelimited) return true;
        if (f.number == kGraphInitializer) {
            return forEachField(f.bytes, [&](const Field& t) {
                // Initializers can appear anywhere in the graph relative to the inputs, so the
                // filtering waits until the whole walk is done.
                if (t.number == kTensorName && t.wire == kLengthDelimited) initializers.emplace(t.bytes);
                return true;
            });
        }
        if (f.number == kGraphInput || f.number == kGraphOutput) {
            ValueInfo info;
            // One malformed value info fails the whole graph.
            if (!readValueInfo(f.bytes, info)) return false;
            (f.number == kGraphInput ? declared : signature.outputs).push_back(std::move(info));
        }
        return true;
    });
    if (!ok) return fail("the model's network is damaged");
    // Older files list their weights among the inputs too.
    for (auto& info : declared)
        if (!initializers.count(info.name)) signature.inputs.push_back(std::move(info));
    // Inputs keep file order minus the initializer names, and outputs are returned unfiltered.
    return signature;
}

}  // namespace qv::coreml::onnx
