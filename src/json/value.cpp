/*
 * Copies, destroys and compares the nodes of a JSON tree, and looks up or changes object members.
 * The kind tag says which union member is alive, so copying constructs and destroying ends just
 * that one. Objects are vectors searched by bisection, which works only while from_members and
 * insert_or_assign leave them sorted with unique keys. Copying and comparing recurse through
 * nested arrays and objects.
 */
#include "json/value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kv {

double JsonNumber::to_f64() const {
    switch (sort_) {
        case JsonNumberSort::Unsigned:
            return static_cast<double>(bits_);
        case JsonNumberSort::Negative:
            // Goes back through the signed type first: -1 is held as 2^64-1 and would otherwise
            // come out near 1.8e19.
            return static_cast<double>(static_cast<std::int64_t>(bits_));
        case JsonNumberSort::Fraction:
            break;
    }
    return fraction_;
}

bool JsonNumber::operator==(const JsonNumber& other) const {
    // Unsigned 1 and Fraction 1.0 are therefore unequal.
    if (sort_ != other.sort_) return false;
    if (sort_ == JsonNumberSort::Fraction)
        return std::bit_cast<std::uint64_t>(fraction_) == std::bit_cast<std::uint64_t>(other.fraction_);
    return bits_ == other.bits_;
}

// No union member is alive yet, so the non-trivial ones need placement new; assigning to them
// would use an unconstructed object.
JsonValue::JsonValue(const JsonValue& other) : kind_(other.kind_) {
    switch (kind_) {
        case JsonKind::Null: break;
        case JsonKind::Bool: bool_ = other.bool_; break;
        case JsonKind::Number: new (&number_) JsonNumber(other.number_); break;
        case JsonKind::String: new (&string_) std::string(other.string_); break;
        case JsonKind::Array: new (&array_) JsonArray(other.array_); break;
        case JsonKind::Object: new (&object_) JsonObject(other.object_); break;
    }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        // Copying first keeps the old value if the copy throws, and lets a value be assigned from
        // one of its own descendants.
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Leaves kind_ unchanged; reset() sets it to Null afterwards, so the same member is not destroyed
// twice.
void JsonValue::destroy() noexcept {
    switch (kind_) {
        case JsonKind::String: string_.~basic_string(); break;
        case JsonKind::Array: array_.~JsonArray(); break;
        case JsonKind::Object: object_.~JsonObject(); break;
        default: break;
    }
}

void JsonValue::wrong_kind() {
    std::fprintf(stderr, "JSON value used as the wrong kind\n");
    std::abort();
}

bool JsonValue::operator==(const JsonValue& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return bool_ == other.bool_;
        case JsonKind::Number: return number_ == other.number_;
        case JsonKind::String: return string_ == other.string_;
        case JsonKind::Array: return array_ == other.array_;
        case JsonKind::Object: return object_ == other.object_;
    }
    return false;
}

JsonValue JsonValue::from_f64(double v) {
    if (!std::isfinite(v)) return JsonValue();
    return JsonNumber::from_f64(v);
}

namespace {

bool key_less(const JsonMember& a, const JsonMember& b) { return a.key < b.key; }

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    JsonObject object;
    // Strict order rules out duplicates too, so such input skips both the sort and the merge.
    bool strictly_sorted = true;
    for (std::size_t i = 1; i < members.size() && strictly_sorted; ++i)
        strictly_sorted = members[i - 1].key < members[i].key;
    if (!strictly_sorted) {
        // Stability keeps equal keys in input order, which makes the last one win: b=1, a=2, b=3
        // sorts to a=2, b=1, b=3 and merges to a=2, b=3.
        std::stable_sort(members.begin(), members.end(), key_less);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (kept > 0 && members[kept - 1].key == members[i].key)
                members[kept - 1].value = std::move(members[i].value);
            else if (kept != i)
                members[kept++] = std::move(members[i]);
            else
                ++kept;
        }
        members.resize(kept);
    }
    object.members_ = std::move(members);
    return object;
}

namespace {

template <class Members>
auto lower_bound_key(Members& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const JsonMember& m, std::string_view k) { return std::string_view(m.key) < k; });
}

}  // namespace

JsonValue* JsonObject::find(std::string_view key) {
    auto it = lower_bound_key(members_, key);
    // The search yields the first key not less than the wanted one, which may be a different key.
    if (it == members_.end() || it->key != key) return nullptr;
    return &it->value;
}

const JsonValue* JsonObject::find(std::string_view key) const {
    auto it = lower_bound_key(members_, key);
    if (it == members_.end() || it->key != key) return nullptr;
    return &it->value;
}

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
    auto it = lower_bound_key(members_, key);
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return it->value;
    }
    // Inserting at the search position keeps the order. Later members shift, so earlier pointers
    // from find may dangle.
    it = members_.insert(it, JsonMember{std::move(key), std::move(value)});
    return it->value;
}

bool JsonObject::erase(std::string_view key) {
    auto it = lower_bound_key(members_, key);
    if (it == members_.end() || it->key != key) return false;
    members_.erase(it);
    return true;
}

// Sorted storage makes the result independent of insertion order.
bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

}  // namespace kv
