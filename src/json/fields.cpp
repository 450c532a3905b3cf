/*
 * Reads single typed values out of JSON, either straight from a JsonReader or from a JsonValue
 * tree. Both routes share whole_number and json_number_to_f32, so ranges and messages agree and
 * only the position differs. The text readers peek at the first byte, hand a value of the wrong
 * type to reader.unexpected(), and otherwise let the reader consume it. For containers the order
 * is enter(), then next_item() or next_member() before each element, then leave() once the closing
 * bracket is consumed. A failure returns at once, without calling leave().
 */
#include "json/fields.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace kv {

namespace {

constexpr std::string_view kColourExpecting = "an array of length 3";

// Takes an int because peek() gives -1 at the end of the text, which fails both tests here.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// A whole number within 0..max, or the message that refuses the number.
std::expected<std::uint64_t, std::string> whole_number(const JsonNumber& n, std::uint64_t max,
                                                       std::string_view expecting) {
    // A fraction is a wrong type, while a negative or too large whole number is a wrong value. The
    // text -0 also counts as a fraction, since read_number keeps it as the double -0.0. For u8,
    // 300 gives "invalid value: integer `300`, expected u8".
    switch (n.sort()) {
        case JsonNumberSort::Fraction:
            return std::unexpected(invalid_type_message(describe_json_number(n), expecting));
        case JsonNumberSort::Negative:
            return std::unexpected(invalid_value_message(describe_json_number(n), expecting));
        case JsonNumberSort::Unsigned:
            break;
    }
    if (n.unsigned_value() > max) return std::unexpected(invalid_value_message(describe_json_number(n), expecting));
    return n.unsigned_value();
}

JsonResult<std::uint64_t> read_whole(JsonReader& reader, std::uint64_t max, std::string_view expecting) {
    if (!starts_number(reader.peek())) return std::unexpected(reader.unexpected(expecting));
    auto n = reader.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    auto v = whole_number(*n, max, expecting);
    if (!v) return std::unexpected(reader.error_here(std::move(v.error())));
    return *v;
}

JsonResult<std::uint64_t> read_whole_value(const JsonValue& value, std::uint64_t max, std::string_view expecting) {
    const JsonNumber* n = value.if_number();
    if (n == nullptr) return json_failure(invalid_type_message(describe_json_value(value), expecting));
    auto v = whole_number(*n, max, expecting);
    if (!v) return json_failure(std::move(v.error()));
    return *v;
}

// The cast loses nothing as long as the caller passed the largest value of T as max to the read;
// each caller below must keep the two in step.
template <class T>
JsonResult<T> narrow(JsonResult<std::uint64_t>&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
}

}  // namespace

float json_number_to_f32(const JsonNumber& number) {
    switch (number.sort()) {
        // Whole numbers go to float in one step. Going through double first could round twice and
        // miss the nearest float.
        case JsonNumberSort::Unsigned:
            return static_cast<float>(number.unsigned_value());
        case JsonNumberSort::Negative:
            return static_cast<float>(number.negative_value());
        case JsonNumberSort::Fraction:
            break;
    }
    double d = number.fraction_value();
    double magnitude = std::fabs(d);
    // Halfway between the largest float and 2^128: from there on the nearest
    // float (ties to even) is the infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // The range is settled before the cast, because converting a double beyond the float range is
    // undefined. Magnitudes between FLT_MAX and the halfway point round down to FLT_MAX, and those
    // from the halfway point on become infinity. A NaN fails both tests and reaches the cast.
    if (magnitude >= kOverflow) return std::signbit(d) ? -kInfinity : kInfinity;
    if (magnitude > static_cast<double>(FLT_MAX)) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

JsonResult<std::string> read_json_string(JsonReader& reader) {
    if (reader.peek() != '"') return std::unexpected(reader.unexpected("a string"));
    return reader.read_owned_string();
}

JsonResult<bool> read_flag(JsonReader& reader) {
    int c = reader.peek();
    // The first letter only picks the word; read_literal checks the rest, so "trap" fails there
    // with "expected ident".
    if (c == 't' || c == 'f') {
        bool flag = c == 't';
        if (auto r = reader.read_literal(flag ? "true" : "false"); !r) return std::unexpected(std::move(r.error()));
        return flag;
    }
    return std::unexpected(reader.unexpected("a boolean"));
}

JsonResult<std::uint8_t> read_u8(JsonReader& reader) { return narrow<std::uint8_t>(read_whole(reader, UINT8_MAX, "u8")); }
JsonResult<std::uint16_t> read_u16(JsonReader& reader) {
    return narrow<std::uint16_t>(read_whole(reader, UINT16_MAX, "u16"));
}
JsonResult<std::uint32_t> read_u32(JsonReader& reader) {
    return narrow<std::uint32_t>(read_whole(reader, UINT32_MAX, "u32"));
}
JsonResult<std::uint64_t> read_u64(JsonReader& reader) { return read_whole(reader, UINT64_MAX, "u64"); }
JsonResult<std::size_t> read_usize(JsonReader& reader) {
    return narrow<std::size_t>(read_whole(reader, SIZE_MAX, "usize"));
}

JsonResult<float> read_f32(JsonReader& reader) {
    if (!starts_number(reader.peek())) return std::unexpected(reader.unexpected("f32"));
    auto n = reader.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return json_number_to_f32(*n);
}

JsonResult<JsonColour> read_colour(JsonReader& reader) {
    if (reader.peek() != '[') return std::unexpected(reader.unexpected(kColourExpecting));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    JsonColour colour{};
    bool first = true;
    for (std::size_t i = 0; i < colour.size(); ++i) {
        // A false result means that the "]" is already consumed. For [1,2] that happens at i = 2
        // and gives "invalid length 2", placed one byte back.
        auto more = reader.next_item(first);
        if (!more) return std::unexpected(std::move(more.error()));
        // The array ended early: the failure stands just before its "]".
        if (!*more) return std::unexpected(reader.error_at_closing(invalid_length_message(i, kColourExpecting)));
        auto channel = read_u8(reader);
        if (!channel) return std::unexpected(std::move(channel.error()));
        colour[i] = *channel;
    }
    // Only "]" may follow the third channel. [1,2,3,4] fails with "trailing characters" and
    // [1,2,3,] with "trailing comma".
    if (auto r = reader.end_fixed_array(); !r) return std::unexpected(std::move(r.error()));
    reader.leave();
    return colour;
}

JsonResult<JsonValue> read_json_value(JsonReader& reader) { return reader.read_value(); }

JsonResult<JsonStringMap> read_string_map(JsonReader& reader) {
    if (reader.peek() != '{') return std::unexpected(reader.unexpected("a map"));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    JsonStringMap map;
    bool first = true;
    for (;;) {
        auto more = reader.next_member(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = reader.read_owned_string();
        if (!key) return std::unexpected(std::move(key.error()));
        if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
        auto text = read_json_string(reader);
        if (!text) return std::unexpected(std::move(text.error()));
        map.insert_or_assign(std::move(*key), std::move(*text));
    }
    reader.leave();
    return map;
}

JsonResult<std::string> read_string_value(JsonValue&& value) {
    if (!value.is_string()) return json_failure(invalid_type_message(describe_json_value(value), "a string"));
    return value.take_string();
}

JsonResult<bool> read_flag_value(JsonValue&& value) {
    if (const bool* b = value.if_bool()) return *b;
    return json_failure(invalid_type_message(describe_json_value(value), "a boolean"));
}

JsonResult<std::uint8_t> read_u8_value(JsonValue&& value) {
    return narrow<std::uint8_t>(read_whole_value(value, UINT8_MAX, "u8"));
}
JsonResult<std::uint16_t> read_u16_value(JsonValue&& value) {
    return narrow<std::uint16_t>(read_whole_value(value, UINT16_MAX, "u16"));
}
JsonResult<std::uint32_t> read_u32_value(JsonValue&& value) {
    return narrow<std::uint32_t>(read_whole_value(value, UINT32_MAX, "u32"));
}
JsonResult<std::uint64_t> read_u64_value(JsonValue&& value) { return read_whole_value(value, UINT64_MAX, "u64"); }
JsonResult<std::size_t> read_usize_value(JsonValue&& value) {
    return narrow<std::size_t>(read_whole_value(value, SIZE_MAX, "usize"));
}

JsonResult<float> read_f32_value(JsonValue&& value) {
    const JsonNumber* n = value.if_number();
    if (n == nullptr) return json_failure(invalid_type_message(describe_json_value(value), "f32"));
    return json_number_to_f32(*n);
}

JsonResult<JsonColour> read_colour_value(JsonValue&& value) {
    JsonArray* items = value.if_array();
    if (items == nullptr) return json_failure(invalid_type_message(describe_json_value(value), kColourExpecting));
    JsonColour colour{};
    for (std::size_t i = 0; i < colour.size(); ++i) {
        // The length is tested as the loop reaches each slot, so a bad channel is reported before
        // a missing one: ["x"] fails on its type, [1,2] on its length. Surplus items are counted
        // only after three good channels.
        if (i >= items->size()) return json_failure(invalid_length_message(items->size(), kColourExpecting));
        auto channel = read_u8_value(std::move((*items)[i]));
        if (!channel) return std::unexpected(std::move(channel.error()));
        colour[i] = *channel;
    }
    if (items->size() > colour.size())
        return json_failure(invalid_length_message(items->size(), "fewer elements in array"));
    return colour;
}

JsonValue colour_to_value(const JsonColour& colour) {
    JsonArray items;
    items.reserve(3);
    for (std::uint8_t c : colour) items.push_back(JsonValue::from_u64(c));
    return JsonValue(std::move(items));
}

// Any value starting with "n" is taken for null, so a misspelt "nul1" fails in read_literal and
// never reaches the inner reader.
JsonResult<std::optional<std::string>> read_optional_string(JsonReader& reader) {
    return read_optional(reader, read_json_string);
}
JsonResult<std::optional<std::uint16_t>> read_optional_u16(JsonReader& reader) {
    return read_optional(reader, read_u16);
}
JsonResult<std::optional<std::uint64_t>> read_optional_u64(JsonReader& reader) {
    return read_optional(reader, read_u64);
}
JsonResult<std::optional<float>> read_optional_f32(JsonReader& reader) { return read_optional(reader, read_f32); }
JsonResult<std::optional<JsonColour>> read_optional_colour(JsonReader& reader) {
    return read_optional(reader, read_colour);
}

}  // namespace kv
