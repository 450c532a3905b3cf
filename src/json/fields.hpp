// Readers of single values, one pair per value kind: from JSON text (taking the
// JsonReader standing before the value, leaving it just after) and from a value
// tree (consuming the JsonValue: texts are moved out, not copied).
//
//   kind        from text                from a tree              expecting text
//   text        read_json_string         read_string_value        "a string"
//   flag        read_flag                read_flag_value          "a boolean"
//   u8 .. u64   read_u8 .. read_u64      read_u8_value ..         "u8" .. "u64"
//   usize       read_usize               read_usize_value         "usize"
//   f32         read_f32                 read_f32_value           "f32"
//   colour      read_colour              read_colour_value        "an array of length 3"
//   optional    read_optional_string, _u16, _u64, _f32, _colour, or read_optional(reader, inner)
//               from a tree: read_optional_value(value, inner)
//   map of text to text   read_string_map (text only)            "a map"
//   JSON value  read_json_value (reader.read_value())
//
// Failures: "invalid type: {found}, expected {expecting}" for a value of the
// wrong JSON type (a fraction is never a whole number, even 22.0), "invalid
// value: integer `N`, expected {expecting}" for a whole number out of range,
// "invalid length N, expected ..." for colours; from text with line and column.
//
// Writing these kinds back: JsonWriter (writer.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/reader.hpp"

namespace kv {

// Red, green, blue.
using JsonColour = std::array<std::uint8_t, 3>;
using JsonStringMap = std::map<std::string, std::string, std::less<>>;

JsonResult<std::string> read_json_string(JsonReader& reader);
JsonResult<bool> read_flag(JsonReader& reader);
JsonResult<std::uint8_t> read_u8(JsonReader& reader);
JsonResult<std::uint16_t> read_u16(JsonReader& reader);
JsonResult<std::uint32_t> read_u32(JsonReader& reader);
JsonResult<std::uint64_t> read_u64(JsonReader& reader);
JsonResult<std::size_t> read_usize(JsonReader& reader);
JsonResult<float> read_f32(JsonReader& reader);
JsonResult<JsonColour> read_colour(JsonReader& reader);
// Any JSON value as a tree (within the nesting budget).
JsonResult<JsonValue> read_json_value(JsonReader& reader);
// An object whose values are all JSON strings; of a repeated key the last wins.
JsonResult<JsonStringMap> read_string_map(JsonReader& reader);

JsonResult<std::string> read_string_value(JsonValue&& value);
JsonResult<bool> read_flag_value(JsonValue&& value);
JsonResult<std::uint8_t> read_u8_value(JsonValue&& value);
JsonResult<std::uint16_t> read_u16_value(JsonValue&& value);
JsonResult<std::uint32_t> read_u32_value(JsonValue&& value);
JsonResult<std::uint64_t> read_u64_value(JsonValue&& value);
JsonResult<std::size_t> read_usize_value(JsonValue&& value);
JsonResult<float> read_f32_value(JsonValue&& value);
JsonResult<JsonColour> read_colour_value(JsonValue&& value);

// A colour in a tree: an array of three Unsigned numbers.
JsonValue colour_to_value(const JsonColour& colour);

// The nearest float to a number of any sort (ties to even); beyond the float
// range the infinity of the number's sign; the sign of zero is kept.
float json_number_to_f32(const JsonNumber& number);

// null gives nothing; anything else goes to `inner`, a reader of the kind
// (read_u16, read_json_string, ...), at the same position.
template <class Inner>
auto read_optional(JsonReader& reader, Inner&& inner)
    -> JsonResult<std::optional<typename std::invoke_result_t<Inner, JsonReader&>::value_type>> {
    if (reader.peek() == 'n') {
        if (auto r = reader.read_literal("null"); !r) return std::unexpected(std::move(r.error()));
        return std::nullopt;
    }
    auto value = inner(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
}

// null gives nothing; anything else goes to `inner`, a tree reader of the kind.
template <class Inner>
auto read_optional_value(JsonValue&& value, Inner&& inner)
    -> JsonResult<std::optional<typename std::invoke_result_t<Inner, JsonValue&&>::value_type>> {
    if (value.is_null()) return std::nullopt;
    auto result = inner(std::move(value));
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*result);
}

JsonResult<std::optional<std::string>> read_optional_string(JsonReader& reader);
JsonResult<std::optional<std::uint16_t>> read_optional_u16(JsonReader& reader);
JsonResult<std::optional<std::uint64_t>> read_optional_u64(JsonReader& reader);
JsonResult<std::optional<float>> read_optional_f32(JsonReader& reader);
JsonResult<std::optional<JsonColour>> read_optional_colour(JsonReader& reader);

}  // namespace kv
