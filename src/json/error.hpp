// The failure of a JSON read and the message texts readers build.
//
// A failure from JSON text carries the line (from 1) and the column (bytes
// within the line) where reading stopped; a failure from a value tree carries
// none (line 0). text() is the message alone, or the message followed by
// " at line L column C".
//
// Messages are fragments ("invalid type: null, expected u16"); the callers
// build the sentence the user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kv {

class JsonValue;
class JsonNumber;

struct JsonError {
    std::string message;
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    std::string text() const;
    bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// An error without a position, for readers of value trees.
inline std::unexpected<JsonError> json_failure(std::string message) {
    return std::unexpected(JsonError{std::move(message)});
}

// How a value found is named in messages: "null", "boolean `true`",
// "integer `-5`", "floating point `2.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);
std::string describe_json_number(const JsonNumber& number);
std::string describe_json_string(std::string_view text);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_message(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "duplicate field `{key}`", "missing field `{key}`"
std::string duplicate_field_message(std::string_view key);
std::string missing_field_message(std::string_view key);
// "unknown variant `{name}`, expected ..." listing the names in backquotes:
// two joined by " or ", more after "one of " joined by ", ".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

}  // namespace kv
