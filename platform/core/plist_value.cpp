/*
 * Implements the move-only plist Value: a kind tag plus a union holding either a scalar or a
 * pointer to heap storage that is null while a string, data or container is empty. Readers fill
 * containers with append and finish each one with close, which sorts dictionary keys, keeps the
 * last duplicate and shrinks or frees storage. Const accessors return a shared static empty object
 * for null storage; non-const container accessors allocate it on demand. Destruction and equality
 * both walk explicit pending lists rather than recursing. Array grows a raw block with realloc;
 * Dictionary keeps a key-sorted vector.
 */
#include "plist_value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace qv::plist {
namespace {

// Text built by appending holds up to twice its size: what a value keeps is
// trimmed to its size.
std::string trimmed(std::string text) {
    // Shrinks only when the spare room exceeds a quarter of the size. Example: size 100 with
    // capacity 200 has 100 spare, which is over 25, so it shrinks; capacity 120 has 20 spare and
    // is kept.
    if (text.capacity() - text.size() > text.size() / 4) text.shrink_to_fit();
    return text;
}

// Storage grows by half: a container being filled never holds more than
// half again what it needs, and a reallocation two and a half times.
template <typename T>
void makeRoomForOne(std::vector<T>& items) {
    // Grows only when full, by half the size but at least 4, so capacities run 4, 8, 12, 18, 27 as
    // a container fills.
    if (items.size() == items.capacity()) items.reserve(items.size() + std::max<std::size_t>(4, items.size() / 2));
}

bool isContainer(Value::Kind kind) { return kind == Value::Kind::Array || kind == Value::Kind::Dictionary; }

}  // namespace

Value Value::string(std::string text) {
    // An empty string keeps a null pointer, and asString stands in a shared empty string for it.
    return Value(Kind::String, text.empty() ? nullptr : new std::string(trimmed(std::move(text))));
}
Value Value::integer(Integer number) {
    // The decimal text is trimmed in the same way as string contents.
    number.decimal = trimmed(std::move(number.decimal));
    return Value(Kind::Integer, new Integer(std::move(number)));
}
Value Value::real(double number) {
    // Real, Boolean and Date keep their contents in the union itself; the null pointer only clears
    // it before the member is set.
    Value value(Kind::Real, nullptr);
    value.held_.real = number;
    return value;
}
Value Value::boolean(bool flag) {
    Value value(Kind::Boolean, nullptr);
    value.held_.flag = flag;
    return value;
}
Value Value::date(Date when) {
    Value value(Kind::Date, nullptr);
    value.held_.date = when;
    return value;
}
Value Value::data(std::string bytes) {
    return Value(Kind::Data, bytes.empty() ? nullptr : new Data{trimmed(std::move(bytes))});
}
// Containers start with no storage; the non-const asArray or asDictionary allocates it on the
// first change.
Value Value::array() { return Value(Kind::Array, nullptr); }
Value Value::dictionary() { return Value(Kind::Dictionary, nullptr); }

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // other may live inside this tree: take it out, then let the old
        // contents go with taken.
        Value taken(std::move(other));
        // taken now holds this value's former contents and releases them when it leaves scope,
        // after other was already emptied by the move.
        std::swap(kind_, taken.kind_);
        std::swap(held_, taken.held_);
    }
    return *this;
}

const std::string* Value::asString() const {
    static const std::string none;
    if (kind_ != Kind::String) return nullptr;
    // Null storage means an empty string, so a shared static empty one is returned instead of
    // allocating.
    return held_.string ? held_.string : &none;
}
const Integer* Value::asInteger() const {
    static const Integer none;
    if (kind_ != Kind::Integer) return nullptr;
    return held_.integer ? held_.integer : &none;
}
const Data* Value::asData() const {
    static const Data none;
    if (kind_ != Kind::Data) return nullptr;
    return held_.data ? held_.data : &none;
}
const Value::Array* Value::asArray() const {
    static const Array none;
    if (kind_ != Kind::Array) return nullptr;
    return held_.array ? held_.array : &none;
}
const Value::Dictionary* Value::asDictionary() const {
    static const Dictionary none;
    if (kind_ != Kind::Dictionary) return nullptr;
    return held_.dictionary ? held_.dictionary : &none;
}
Value::Array* Value::asArray() {
    if (kind_ != Kind::Array) return nullptr;
    // Allocating here lets callers fill a container that began with no storage.
    if (!held_.array) held_.array = new Array();
    return held_.array;
}
Value::Dictionary* Value::asDictionary() {
    if (kind_ != Kind::Dictionary) return nullptr;
    if (!held_.dictionary) held_.dictionary = new Dictionary();
    return held_.dictionary;
}

Value& Value::append(Value item) {
    // Precondition: this value is an array, since asArray gives null for any other kind.
    // Array::push_back grows by half itself.
    Array& items = *asArray();
    items.push_back(std::move(item));
    return items.back();
}

Value& Value::append(std::string key, Value item) {
    // Entries go in unsorted and possibly repeated; close puts them in order, which find and the
    // other binary searches depend on.
    auto& entries = asDictionary()->entries_;
    makeRoomForOne(entries);
    entries.emplace_back(std::move(key), std::move(item));
    return entries.back().second;
}

void Value::close() {
    // An empty array is freed, so it costs no heap, just like a value built empty.
    if (kind_ == Kind::Array && held_.array) {
        if (held_.array->empty()) {
            freeHeld();
        } else if (held_.array->capacity() > held_.array->size()) {
            held_.array->shrink_to_fit();
        }
    } else if (kind_ == Kind::Dictionary && held_.dictionary) {
        auto& entries = held_.dictionary->entries_;
        const auto byKey = [](const Dictionary::value_type& a, const Dictionary::value_type& b) {
            return a.first < b.first;
        };
        const auto notAfter = [](const Dictionary::value_type& a, const Dictionary::value_type& b) {
            return !(a.first < b.first);
        };
        // notAfter finds any neighbouring pair that is not strictly ascending, which covers both
        // disorder and duplicates. Sorted unique keys skip the sort. Example: a, b, c is skipped,
        // while a, c, b or a, b, b is sorted.
        if (std::adjacent_find(entries.begin(), entries.end(), notAfter) != entries.end()) {
            // Equal keys keep their order, so the last of them is known.
            std::stable_sort(entries.begin(), entries.end(), byKey);
            auto kept = entries.begin();
            // Each entry is kept only when the next entry has a different key, so the last entry
            // of a run survives. Example: b, a, b sorts stably to a, b1, b2; b1 is skipped,
            // leaving a and b2.
            for (auto at = entries.begin(); at != entries.end(); ++at) {
                const auto next = at + 1;
                if (next != entries.end() && next->first == at->first) continue;
                if (kept != at) *kept = std::move(*at);
                ++kept;
            }
            entries.erase(kept, entries.end());
        }
        if (entries.empty()) {
            freeHeld();
        } else if (entries.capacity() > entries.size()) {
            entries.shrink_to_fit();
        }
    }
}

namespace {

// Calls visit on each value a container holds.
template <typename Visit>
void forEachChild(Value& container, Visit visit) {
    if (Value::Array* items = container.kind() == Value::Kind::Array ? container.asArray() : nullptr) {
        for (Value& item : *items) visit(item);
    } else if (Value::Dictionary* entries = container.kind() == Value::Kind::Dictionary ? container.asDictionary()
                                                                                           : nullptr) {
        // Only dictionary values are visited; keys are strings and never hold containers.
        for (auto& entry : *entries) visit(entry.second);
    }
}

}  // namespace

bool Value::holdsContainers() const {
    bool found = false;
    // The const_cast only fits forEachChild's signature; the lambda just reads. A child counts
    // only when it is a container with storage, so an empty nested array does not force
    // dismantling.
    forEachChild(const_cast<Value&>(*this), [&found](const Value& child) {
        found = found || (isContainer(child.kind_) && child.held_.pointer);
    });
    return found;
}

void Value::freeHeld() noexcept {
    // Deletes through the pointer type of the kind, then clears the pointer so that a later call
    // or destructor finds nothing. Scalar kinds return without touching the union.
    switch (kind_) {
    case Kind::String: delete held_.string; break;
    case Kind::Integer: delete held_.integer; break;
    case Kind::Data: delete held_.data; break;
    case Kind::Array: delete held_.array; break;
    case Kind::Dictionary: delete held_.dictionary; break;
    default: return;
    }
    held_.pointer = nullptr;
}

void Value::release() noexcept {
    // Scalars keep their value rather than a pointer in the union, and empty storage has nothing
    // to free.
    if (!onHeap() || !held_.pointer) return;
    // The common flat dictionary is freed as it is, without allocating.
    if (isContainer(kind_) && holdsContainers()) dismantle();
    freeHeld();
}

void Value::dismantle() noexcept {
    try {
        std::vector<Value> pending;
        // Children holding only leaves are freed at once; deeper ones wait
        // their turn, so no free ever goes more than two levels down.
        auto takeChildren = [&pending](Value& v) {
            forEachChild(v, [&pending](Value& child) {
                if (!isContainer(child.kind_) || !child.held_.pointer) return;
                if (child.holdsContainers()) {
                    // A moved child leaves a null pointer behind, so the parent's later freeHeld
                    // only meets flat items below it.
                    pending.push_back(std::move(child));
                } else {
                    child.freeHeld();
                }
            });
        };
        takeChildren(*this);
        while (!pending.empty()) {
            // Moving the value out before pop_back keeps its subtree alive. next is destroyed at
            // the end of each pass; every container child was freed or moved out by then, so its
            // release frees only flat storage.
            Value next = std::move(pending.back());
            pending.pop_back();
            takeChildren(next);
        }
    } catch (...) {
        // Out of memory for the list: the rest goes the recursive way, which
        // the readers' depth limit keeps within the stack.
    }
}

bool operator==(const Value& a, const Value& b) {
    // Pairs are compared from an explicit stack, so nesting depth costs heap rather than call
    // stack, and the first mismatch returns at once.
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->kind() != y->kind()) return false;
        switch (x->kind()) {
        case Value::Kind::String:
            if (*x->asString() != *y->asString()) return false;
            break;
        case Value::Kind::Integer:
            if (*x->asInteger() != *y->asInteger()) return false;
            break;
        case Value::Kind::Real: {
            const double p = *x->asReal(), q = *y->asReal();
            // Example: 0.0 and -0.0 are equal as doubles but differ in sign bit, so they are
            // unequal here; two NaNs compare equal.
            const bool same = (std::isnan(p) && std::isnan(q)) || (p == q && std::signbit(p) == std::signbit(q));
            if (!same) return false;
            break;
        }
        case Value::Kind::Boolean:
            if (*x->asBoolean() != *y->asBoolean()) return false;
            break;
        case Value::Kind::Date:
            if (x->asDate()->seconds != y->asDate()->seconds) return false;
            break;
        case Value::Kind::Data:
            if (*x->asData() != *y->asData()) return false;
            break;
        case Value::Kind::Array: {
            const Value::Array &p = *x->asArray(), &q = *y->asArray();
            if (p.size() != q.size()) return false;
            for (std::size_t i = 0; i < p.size(); ++i) pending.emplace_back(&p[i], &q[i]);
            break;
        }
        case Value::Kind::Dictionary: {
            const Value::Dictionary &p = *x->asDictionary(), &q = *y->asDictionary();
            if (p.size() != q.size()) return false;
            // Comparing pairwise in stored order relies on both dictionaries being sorted by key
            // without duplicates, as close and the keyed inserts leave them.
            for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
                if (i->first != j->first) return false;
                pending.emplace_back(&i->second, &j->second);
            }
            break;
        }
        }
    }
    return true;
}

Value::Array::~Array() {
    // Items are destroyed in reverse order before the raw block is freed.
    clear();
    std::free(items_);
}

void Value::Array::resize(std::size_t capacity) {
    if (capacity == 0) {
        std::free(items_);
        items_ = nullptr;
        capacity_ = 0;
        return;
    }
    // A byte count that would overflow size_t is refused before it reaches realloc.
    if (capacity > SIZE_MAX / sizeof(Value)) throw std::bad_alloc();
    // Values are moved as bytes: none points into itself.
    void* moved = std::realloc(static_cast<void*>(items_), capacity * sizeof(Value));
    if (!moved) throw std::bad_alloc();
    items_ = static_cast<Value*>(moved);
    capacity_ = capacity;
}

void Value::Array::reserve(std::size_t n) {
    if (n > capacity_) resize(n);
}

void Value::Array::push_back(Value item) {
    // Example: a full array of size 0 grows to capacity 4, one of size 8 to 12, and one of size 20
    // to 30. The item is then constructed in the uninitialised slot.
    if (size_ == capacity_) resize(size_ + std::max<std::size_t>(4, size_ / 2));
    new (items_ + size_) Value(std::move(item));
    ++size_;
}

void Value::Array::shrink_to_fit() {
    if (capacity_ > size_) resize(size_);
}

void Value::Array::clear() {
    // Destroys from the back and leaves capacity untouched; shrink_to_fit or the destructor frees
    // the block.
    for (std::size_t i = size_; i > 0; --i) items_[i - 1].~Value();
    size_ = 0;
}

// Compares through string_view, so a lookup builds no std::string; gives the first entry whose key
// is not below key.
Value::Dictionary::iterator Value::Dictionary::lowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& entry, std::string_view k) { return std::string_view(entry.first) < k; });
}
Value::Dictionary::const_iterator Value::Dictionary::lowerBound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& entry, std::string_view k) { return std::string_view(entry.first) < k; });
}

Value::Dictionary::iterator Value::Dictionary::find(std::string_view key) {
    const auto at = lowerBound(key);
    return at != end() && at->first == key ? at : end();
}
Value::Dictionary::const_iterator Value::Dictionary::find(std::string_view key) const {
    const auto at = lowerBound(key);
    return at != end() && at->first == key ? at : end();
}

Value& Value::Dictionary::at(std::string_view key) {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("no such key in the dictionary");
    return found->second;
}
const Value& Value::Dictionary::at(std::string_view key) const {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("no such key in the dictionary");
    return found->second;
}

// Inserts at the lower bound, which keeps the order. For an existing key the entry is kept and the
// given value is discarded.
std::pair<Value::Dictionary::iterator, bool> Value::Dictionary::emplace(std::string key, Value value) {
    const auto at = lowerBound(key);
    if (at != end() && at->first == key) return {at, false};
    return {entries_.emplace(at, std::move(key), std::move(value)), true};
}

// The replacement uses Value's move assignment, which frees the old contents even if the new value
// lay inside them.
std::pair<Value::Dictionary::iterator, bool> Value::Dictionary::insert_or_assign(std::string key, Value value) {
    const auto at = lowerBound(key);
    if (at != end() && at->first == key) {
        at->second = std::move(value);
        return {at, false};
    }
    return {entries_.emplace(at, std::move(key), std::move(value)), true};
}

// Gives 1 when an entry was removed and 0 when the key was absent; the entries after it shift down
// one place.
std::size_t Value::Dictionary::erase(std::string_view key) {
    const auto found = find(key);
    if (found == end()) return 0;
    entries_.erase(found);
    return 1;
}

}  // namespace qv::plist
