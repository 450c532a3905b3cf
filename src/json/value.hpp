// The JSON value tree: null, a flag, a number, a text, an array or an object.
//
// A number holds exactly one of three sorts: Unsigned (0 to 2^64-1), Negative
// (-2^63 to -1) or Fraction (a finite double). A whole number of zero or above is
// always Unsigned; a tree never holds NaN or an infinity (JsonValue::from_f64 and
// from_f32 turn those into null).
//
// An object holds each key once and keeps its keys in ascending byte order of
// their UTF-8 text, whatever order they were put in; iterating or writing an
// object follows that order. Putting a key that is present replaces its value.
//
//   JsonObject o;
//   o.insert_or_assign("name", JsonValue("web"));
//   o.insert_or_assign("id", JsonValue::from_u64(7));
//   for (auto& [key, value] : o) ...           // "id", then "name"
//   if (JsonValue* v = o.find("id")) ...
//
// Tree readers consume a tree: they take JsonValue&& and move texts, arrays and
// objects out of it (take_string, take_array, take_object).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

enum class JsonNumberSort : std::uint8_t { Unsigned, Negative, Fraction };

class JsonNumber {
public:
    constexpr JsonNumber() = default;
    static constexpr JsonNumber from_u64(std::uint64_t v) { return JsonNumber(JsonNumberSort::Unsigned, v, 0.0); }
    // Zero and above become Unsigned.
    static constexpr JsonNumber from_i64(std::int64_t v) {
        if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
        return JsonNumber(JsonNumberSort::Negative, static_cast<std::uint64_t>(v), 0.0);
    }
    // The value must be finite.
    static constexpr JsonNumber from_f64(double v) { return JsonNumber(JsonNumberSort::Fraction, 0, v); }

    constexpr JsonNumberSort sort() const { return sort_; }
    constexpr bool is_unsigned() const { return sort_ == JsonNumberSort::Unsigned; }
    constexpr bool is_negative() const { return sort_ == JsonNumberSort::Negative; }
    constexpr bool is_fraction() const { return sort_ == JsonNumberSort::Fraction; }
    // The value of each sort; only meaningful for that sort.
    constexpr std::uint64_t unsigned_value() const { return bits_; }
    constexpr std::int64_t negative_value() const { return static_cast<std::int64_t>(bits_); }
    constexpr double fraction_value() const { return fraction_; }
    // The value of any sort as a double (nearest).
    double to_f64() const;

    // Same sort and same value; fractions compare by their bits, so -0.0 and 0.0 differ.
    bool operator==(const JsonNumber& other) const;

private:
    constexpr JsonNumber(JsonNumberSort sort, std::uint64_t bits, double fraction)
        : sort_(sort), bits_(bits), fraction_(fraction) {}
    JsonNumberSort sort_ = JsonNumberSort::Unsigned;
    std::uint64_t bits_ = 0;
    double fraction_ = 0.0;
};

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// Members in ascending byte order of their keys, each key once.
class JsonObject {
public:
    JsonObject() = default;
    // Takes members in any order; of a key given more than once the last wins.
    static JsonObject from_members(std::vector<JsonMember> members);

    using iterator = std::vector<JsonMember>::iterator;
    using const_iterator = std::vector<JsonMember>::const_iterator;
    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    JsonValue* find(std::string_view key);
    const JsonValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Puts the key, replacing the value of a key that is present.
    JsonValue& insert_or_assign(std::string key, JsonValue value);
    bool erase(std::string_view key);

    // The members, leaving the object empty.
    std::vector<JsonMember> take_members();
    bool operator==(const JsonObject& other) const;

private:
    std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class JsonValue {
public:
    JsonValue() = default;  // null
    JsonValue(std::nullptr_t) {}
    explicit JsonValue(bool b) : data_(b) {}
    JsonValue(JsonNumber n) : data_(n) {}
    explicit JsonValue(std::string s) : data_(std::move(s)) {}
    explicit JsonValue(std::string_view s) : data_(std::string(s)) {}
    explicit JsonValue(const char* s) : data_(std::string(s)) {}
    JsonValue(JsonArray a) : data_(std::move(a)) {}
    JsonValue(JsonObject o) : data_(std::move(o)) {}

    static JsonValue from_u64(std::uint64_t v) { return JsonNumber::from_u64(v); }
    static JsonValue from_i64(std::int64_t v) { return JsonNumber::from_i64(v); }
    // A finite value becomes a Fraction; NaN and the infinities become null.
    static JsonValue from_f64(double v);
    // Widened exactly to a double (0.1f becomes 0.10000000149011612); NaN and
    // the infinities become null.
    static JsonValue from_f32(float v) { return from_f64(static_cast<double>(v)); }

    JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
    bool is_null() const { return kind() == JsonKind::Null; }
    bool is_bool() const { return kind() == JsonKind::Bool; }
    bool is_number() const { return kind() == JsonKind::Number; }
    bool is_string() const { return kind() == JsonKind::String; }
    bool is_array() const { return kind() == JsonKind::Array; }
    bool is_object() const { return kind() == JsonKind::Object; }

    // Null when the value is of another kind.
    const bool* if_bool() const { return std::get_if<bool>(&data_); }
    const JsonNumber* if_number() const { return std::get_if<JsonNumber>(&data_); }
    std::string* if_string() { return std::get_if<std::string>(&data_); }
    const std::string* if_string() const { return std::get_if<std::string>(&data_); }
    JsonArray* if_array() { return std::get_if<JsonArray>(&data_); }
    const JsonArray* if_array() const { return std::get_if<JsonArray>(&data_); }
    JsonObject* if_object() { return std::get_if<JsonObject>(&data_); }
    const JsonObject* if_object() const { return std::get_if<JsonObject>(&data_); }

    // The value must be of that kind.
    bool as_bool() const { return std::get<bool>(data_); }
    const JsonNumber& as_number() const { return std::get<JsonNumber>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(data_); }
    JsonArray& as_array() { return std::get<JsonArray>(data_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(data_); }
    JsonObject& as_object() { return std::get<JsonObject>(data_); }
    std::string take_string() { return std::move(std::get<std::string>(data_)); }
    JsonArray take_array() { return std::move(std::get<JsonArray>(data_)); }
    JsonObject take_object() { return std::move(std::get<JsonObject>(data_)); }

    bool operator==(const JsonValue& other) const = default;

private:
    std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> data_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
    bool operator==(const JsonMember& other) const = default;
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline std::vector<JsonMember> JsonObject::take_members() { return std::move(members_); }

}  // namespace kv
