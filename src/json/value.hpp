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
#include <new>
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
    // Defined below, once JsonMember is complete.
    JsonObject();
    ~JsonObject();
    JsonObject(const JsonObject& other);
    JsonObject(JsonObject&& other) noexcept;
    JsonObject& operator=(const JsonObject& other);
    JsonObject& operator=(JsonObject&& other) noexcept;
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
    JsonValue() noexcept {}  // null
    JsonValue(std::nullptr_t) noexcept {}
    explicit JsonValue(bool b) noexcept : kind_(JsonKind::Bool) { bool_ = b; }
    JsonValue(JsonNumber n) noexcept : kind_(JsonKind::Number) { new (&number_) JsonNumber(n); }
    explicit JsonValue(std::string s) noexcept : kind_(JsonKind::String) { new (&string_) std::string(std::move(s)); }
    explicit JsonValue(std::string_view s) : JsonValue(std::string(s)) {}
    explicit JsonValue(const char* s) : JsonValue(std::string(s)) {}
    JsonValue(JsonArray a) noexcept : kind_(JsonKind::Array) { new (&array_) JsonArray(std::move(a)); }
    JsonValue(JsonObject o) noexcept : kind_(JsonKind::Object) { new (&object_) JsonObject(std::move(o)); }

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : kind_(other.kind_) { move_from(other); }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept {
        if (this != &other) {
            reset();
            kind_ = other.kind_;
            move_from(other);
        }
        return *this;
    }
    ~JsonValue() { reset(); }

    static JsonValue from_u64(std::uint64_t v) { return JsonNumber::from_u64(v); }
    static JsonValue from_i64(std::int64_t v) { return JsonNumber::from_i64(v); }
    // A finite value becomes a Fraction; NaN and the infinities become null.
    static JsonValue from_f64(double v);
    // Widened exactly to a double (0.1f becomes 0.10000000149011612); NaN and
    // the infinities become null.
    static JsonValue from_f32(float v) { return from_f64(static_cast<double>(v)); }

    JsonKind kind() const { return kind_; }
    bool is_null() const { return kind_ == JsonKind::Null; }
    bool is_bool() const { return kind_ == JsonKind::Bool; }
    bool is_number() const { return kind_ == JsonKind::Number; }
    bool is_string() const { return kind_ == JsonKind::String; }
    bool is_array() const { return kind_ == JsonKind::Array; }
    bool is_object() const { return kind_ == JsonKind::Object; }

    // Null when the value is of another kind.
    const bool* if_bool() const { return is_bool() ? &bool_ : nullptr; }
    const JsonNumber* if_number() const { return is_number() ? &number_ : nullptr; }
    std::string* if_string() { return is_string() ? &string_ : nullptr; }
    const std::string* if_string() const { return is_string() ? &string_ : nullptr; }
    JsonArray* if_array() { return is_array() ? &array_ : nullptr; }
    const JsonArray* if_array() const { return is_array() ? &array_ : nullptr; }
    JsonObject* if_object() { return is_object() ? &object_ : nullptr; }
    const JsonObject* if_object() const { return is_object() ? &object_ : nullptr; }

    // The value must be of that kind.
    bool as_bool() const { return *checked(if_bool()); }
    const JsonNumber& as_number() const { return *checked(if_number()); }
    const std::string& as_string() const { return *checked(if_string()); }
    const JsonArray& as_array() const { return *checked(if_array()); }
    JsonArray& as_array() { return *checked(if_array()); }
    const JsonObject& as_object() const { return *checked(if_object()); }
    JsonObject& as_object() { return *checked(if_object()); }
    std::string take_string() { return std::move(*checked(if_string())); }
    JsonArray take_array() { return std::move(*checked(if_array())); }
    JsonObject take_object() { return std::move(*checked(if_object())); }

    bool operator==(const JsonValue& other) const;

private:
    template <class T>
    static T* checked(T* p) {
        if (p == nullptr) wrong_kind();
        return p;
    }
    [[noreturn]] static void wrong_kind();
    void reset() noexcept {
        if (kind_ >= JsonKind::String) destroy();
        kind_ = JsonKind::Null;
    }
    void destroy() noexcept;
    // Moves other's contents in, kind_ already set to other's kind.
    void move_from(JsonValue& other) noexcept {
        switch (kind_) {
            case JsonKind::Null: break;
            case JsonKind::Bool: bool_ = other.bool_; break;
            case JsonKind::Number: new (&number_) JsonNumber(other.number_); break;
            case JsonKind::String: new (&string_) std::string(std::move(other.string_)); break;
            case JsonKind::Array: new (&array_) JsonArray(std::move(other.array_)); break;
            case JsonKind::Object: new (&object_) JsonObject(std::move(other.object_)); break;
        }
    }

    JsonKind kind_ = JsonKind::Null;
    union {
        bool bool_;
        JsonNumber number_;
        std::string string_;
        JsonArray array_;
        JsonObject object_;
    };
};

struct JsonMember {
    std::string key;
    JsonValue value;
    bool operator==(const JsonMember& other) const = default;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::~JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject& other) = default;
inline JsonObject::JsonObject(JsonObject&& other) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject& other) = default;
inline JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline std::vector<JsonMember> JsonObject::take_members() { return std::move(members_); }

}  // namespace kv
