#pragma once
// A property-list value tree: strings, integers, reals, booleans, dates, data,
// arrays and dictionaries. Move-only, so that no deep copy happens by
// accident; destroyed without recursion, whatever the depth.
#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qv::plist {

// Containers nested inside one another, the root counting as one: deeper
// files are refused on read and never written.
constexpr std::size_t kMaxDepth = 512;

// An integer of any size, kept as canonical decimal text: an optional minus
// sign and digits without leading zeros ("0" for zero).
struct Integer {
    std::string decimal;
    bool operator==(const Integer&) const = default;
};
// Seconds since 2001-01-01T00:00:00Z.
struct Date {
    double seconds = 0;
};
// Raw bytes.
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

class Value {
public:
    enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };
    using Array = std::vector<Value>;
    // Keys in byte order; a crafted set of keys costs O(log n) each.
    using Dictionary = std::map<std::string, Value>;

    // An empty dictionary.
    Value();
    // Strings hold the bytes as read: not necessarily valid UTF-8.
    static Value string(std::string text);
    static Value integer(Integer number);
    static Value real(double number);
    static Value boolean(bool flag);
    static Value date(Date when);
    static Value data(std::string bytes);
    static Value array();
    static Value dictionary();

    Value(Value&&) noexcept = default;
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();

    Kind kind() const { return static_cast<Kind>(content_.index()); }
    // Each gives nothing unless the value is of that kind.
    const std::string* asString() const { return std::get_if<std::string>(&content_); }
    const Integer* asInteger() const { return std::get_if<Integer>(&content_); }
    const double* asReal() const { return std::get_if<double>(&content_); }
    const bool* asBoolean() const { return std::get_if<bool>(&content_); }
    const Date* asDate() const { return std::get_if<Date>(&content_); }
    const Data* asData() const { return std::get_if<Data>(&content_); }
    const Array* asArray() const { return std::get_if<Array>(&content_); }
    Array* asArray() { return std::get_if<Array>(&content_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&content_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&content_); }

    // Same kinds and contents all the way down (reals: equal, or both NaN;
    // dates: equal seconds). Walks without recursion.
    friend bool operator==(const Value& a, const Value& b);

private:
    using Content = std::variant<std::string, Integer, double, bool, Date, Data, Array, Dictionary>;
    explicit Value(Content content) : content_(std::move(content)) {}
    bool holdsContainers() const;
    // Takes every nested container out level by level, so that destroying
    // this one never recurses.
    void dismantle() noexcept;
    Content content_;
};

}  // namespace qv::plist
