// The JSON writer: compact text (no white space at all) or pretty text (two
// spaces a level, one key or array item a line, "{}" and "[]" when empty, ": "
// after keys, "\n" line breaks, nothing after the last bracket).
//
// Records are written straight from their fields, keys in declaration order:
//
//   std::string out;
//   out.reserve(128);
//   JsonWriter w(out, JsonStyle::Pretty);
//   w.begin_object();
//   w.key("name"), w.write_string(name);
//   w.key("size"), w.write_f32(14.0f);           // 14.0
//   w.key("color"), w.write_colour({1, 2, 3});    // [1, 2, 3] (one number a line when pretty)
//   w.key("last"), w.write_null();
//   w.end_object();
//
// Nested records and list items continue the writer's depth, so a record writer
// takes the JsonWriter and writes one value into it. Value trees go through
// write_value (keys in ascending byte order at every level).
//
// Strings: \" \\ \b \t \n \f \r, other characters below 0x20 as \u00XX (lower-case
// hex); "/", 0x7F and non-ASCII characters as their UTF-8 bytes. Bytes that are
// not valid UTF-8 are written as U+FFFD, so the text always reads back.
// Numbers: integers as decimal digits; write_f32 and write_f64 as in
// number_text.hpp; NaN and the infinities as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "json/value.hpp"

namespace kv {

enum class JsonStyle : std::uint8_t { Compact, Pretty };

class JsonWriter {
public:
    // Appends to out.
    explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact)
        : out_(out), pretty_(style == JsonStyle::Pretty) {}

    std::string& buffer() { return out_; }
    int depth() const { return depth_; }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A key of the open object; exactly one value follows.
    void key(std::string_view key);

    // One value: an item of the open array, the value after key(), or the top value.
    void write_null();
    void write_bool(bool value);
    void write_u64(std::uint64_t value);
    void write_i64(std::int64_t value);
    // A float field of a record: the shortest text that reads back as the same float.
    void write_f32(float value);
    // A double: the shortest text that reads back as the same double.
    void write_f64(double value);
    void write_number(const JsonNumber& number);
    void write_string(std::string_view text);
    void write_colour(const JsonColour& colour);
    void write_value(const JsonValue& value);

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();
    void newline_indent();

    std::string& out_;
    int depth_ = 0;  // open objects and arrays
    bool pretty_;
    bool has_value_ = false;  // the innermost open object or array has a value yet
    bool after_key_ = false;
};

// Appends text as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes. A text cut between two characters gives, in
// its parts one after the other, what it gives whole.
void append_json_string_body(std::string& out, std::string_view text);

void write_json_value_compact(const JsonValue& value, std::string& out);
void write_json_value_pretty(const JsonValue& value, std::string& out);
std::string to_json_compact(const JsonValue& value);
std::string to_json_pretty(const JsonValue& value);

}  // namespace kv
