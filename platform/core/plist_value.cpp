#include "plist_value.h"

#include <cmath>
#include <utility>

namespace qv::plist {

Value::Value() : content_(Dictionary{}) {}
Value Value::string(std::string text) { return Value(Content(std::in_place_type<std::string>, std::move(text))); }
Value Value::integer(Integer number) { return Value(Content(std::move(number))); }
Value Value::real(double number) { return Value(Content(std::in_place_type<double>, number)); }
Value Value::boolean(bool flag) { return Value(Content(std::in_place_type<bool>, flag)); }
Value Value::date(Date when) { return Value(Content(when)); }
Value Value::data(std::string bytes) { return Value(Content(Data{std::move(bytes)})); }
Value Value::array() { return Value(Content(Array{})); }
Value Value::dictionary() { return Value(Content(Dictionary{})); }

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // other may live inside this tree: take it out before dismantling.
        Value taken(std::move(other));
        dismantle();
        content_ = std::move(taken.content_);
    }
    return *this;
}

Value::~Value() { dismantle(); }

bool Value::holdsContainers() const {
    auto nonEmptyContainer = [](const Value& v) {
        const Array* a = v.asArray();
        const Dictionary* d = v.asDictionary();
        return (a && !a->empty()) || (d && !d->empty());
    };
    if (const Array* a = asArray()) {
        for (const Value& item : *a)
            if (nonEmptyContainer(item)) return true;
    } else if (const Dictionary* d = asDictionary()) {
        for (const auto& entry : *d)
            if (nonEmptyContainer(entry.second)) return true;
    }
    return false;
}

void Value::dismantle() noexcept {
    // The common flat dictionary is destroyed as it is, without allocating.
    if (!holdsContainers()) return;
    try {
        std::vector<Value> pending;
        auto takeChildren = [&pending](Value& v) {
            if (Array* a = v.asArray()) {
                for (Value& item : *a)
                    if (item.asArray() || item.asDictionary()) pending.push_back(std::move(item));
                a->clear();
            } else if (Dictionary* d = v.asDictionary()) {
                for (auto& entry : *d)
                    if (entry.second.asArray() || entry.second.asDictionary()) pending.push_back(std::move(entry.second));
                d->clear();
            }
        };
        takeChildren(*this);
        while (!pending.empty()) {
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

}  // namespace qv::plist
