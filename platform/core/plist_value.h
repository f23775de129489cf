#pragma once
// A property-list value tree: strings, integers, reals, booleans, dates, data,
// arrays and dictionaries. Move-only, so that no deep copy happens by
// accident; destroyed without recursion, whatever the depth.
//
// A value takes 16 bytes: its kind and either the boolean, real or date
// itself or a pointer to what it holds. Empty strings, data and containers
// hold nothing on the heap, so that a file of the smallest elements costs
// little more than its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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
    enum class Kind : std::uint8_t { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };
    // Items in order (see below).
    class Array;
    // Keys in byte order (see below).
    class Dictionary;

    // An empty dictionary.
    Value() noexcept : kind_(Kind::Dictionary) {}
    // Strings hold the bytes as read: not necessarily valid UTF-8.
    static Value string(std::string text);
    static Value integer(Integer number);
    static Value real(double number);
    static Value boolean(bool flag);
    static Value date(Date when);
    static Value data(std::string bytes);
    static Value array();
    static Value dictionary();

    Value(Value&& other) noexcept : kind_(other.kind_), held_(other.held_) { other.held_.pointer = nullptr; }
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { release(); }

    Kind kind() const { return kind_; }
    // Each gives nothing unless the value is of that kind.
    const std::string* asString() const;
    const Integer* asInteger() const;
    const double* asReal() const { return kind_ == Kind::Real ? &held_.real : nullptr; }
    const bool* asBoolean() const { return kind_ == Kind::Boolean ? &held_.flag : nullptr; }
    const Date* asDate() const { return kind_ == Kind::Date ? &held_.date : nullptr; }
    const Data* asData() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    // A container to change: an empty one gets its storage here.
    Array* asArray();
    Dictionary* asDictionary();

    // For readers, which fill a container item by item and then close it.
    // Adds to an array (a key and a value to a dictionary, keys in any order
    // and possibly twice) and gives the value in its place; storage grows by
    // half, not double, so that one large container never holds twice its
    // size. Nothing else may be added to this container while the value
    // given is being filled.
    Value& append(Value item);
    Value& append(std::string key, Value item);
    // Ends filling: a dictionary's keys are put in byte order, the last of
    // equal keys kept; storage shrinks to what the items take.
    void close();

    // Same kinds and contents all the way down (reals: equal, or both NaN;
    // dates: equal seconds). Walks without recursion.
    friend bool operator==(const Value& a, const Value& b);

private:
    union Held {
        Held() : pointer(nullptr) {}
        void* pointer;  // the kinds below, nothing when empty
        bool flag;
        double real;
        Date date;
        std::string* string;
        Integer* integer;
        Data* data;
        Array* array;
        Dictionary* dictionary;
    };
    Value(Kind kind, void* pointer) noexcept : kind_(kind) { held_.pointer = pointer; }
    bool onHeap() const { return kind_ != Kind::Real && kind_ != Kind::Boolean && kind_ != Kind::Date; }
    // Whether this container holds a container that holds anything.
    bool holdsContainers() const;
    // Frees what this value holds; nested containers are taken out level by
    // level, so that this never recurses.
    void release() noexcept;
    void dismantle() noexcept;
    void freeHeld() noexcept;

    Kind kind_;
    Held held_;
};

// Items in one block of storage. A value holds no pointer into itself, so
// the block is moved as bytes when it grows or shrinks: the C library can
// then move a large block's pages instead of copying and touching them.
class Value::Array {
public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array();

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    Value* begin() { return items_; }
    Value* end() { return items_ + size_; }
    const Value* begin() const { return items_; }
    const Value* end() const { return items_ + size_; }
    Value& operator[](std::size_t i) { return items_[i]; }
    const Value& operator[](std::size_t i) const { return items_[i]; }
    Value& front() { return items_[0]; }
    const Value& front() const { return items_[0]; }
    Value& back() { return items_[size_ - 1]; }
    const Value& back() const { return items_[size_ - 1]; }

    // Storage for n items; std::bad_alloc when there is none.
    void reserve(std::size_t n);
    void push_back(Value item);
    void shrink_to_fit();
    void clear();

private:
    void resize(std::size_t capacity);
    Value* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Entries in a vector sorted by key: a lookup costs O(log n) string
// comparisons, whatever the keys, and an entry costs its key and value only.
// Inserting a new key in the middle moves the entries after it, which suits
// the settings store's one key per write; readers append and close instead.
class Value::Dictionary {
public:
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    void reserve(std::size_t n) { entries_.reserve(n); }

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    std::size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
    // The value under key; std::out_of_range when there is none.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // As std::map's: emplace keeps an existing entry, insert_or_assign
    // replaces its value.
    std::pair<iterator, bool> emplace(std::string key, Value value);
    std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
    std::size_t erase(std::string_view key);

private:
    friend class Value;
    iterator lowerBound(std::string_view key);
    const_iterator lowerBound(std::string_view key) const;
    std::vector<value_type> entries_;
};

}  // namespace qv::plist
