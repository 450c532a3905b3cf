/*
 * Turns JSON values into compact or indented text appended to one string. Scalars, keys and
 * opening brackets first pass through before_value, which places the comma and line break from
 * three pieces of shared state: the depth, whether the current container already has an entry, and
 * whether a key was just written. write_value walks a tree recursively over these calls, and the
 * free functions at the end wrap it. Strings are escaped on the way out, with undecodable bytes
 * replaced.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/unicode.hpp"
#include "json/number_text.hpp"

namespace kv {

namespace {

// 0: written as is; 1: a two-character escape or \u00XX; 2: start of a
// non-ASCII sequence.
constexpr auto kStringClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
    return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    append_json_string_body(out, text);
    out.push_back('"');
}

// Writes the escaped text without quotes. Runs of plain bytes are copied in one append, and the
// loop then handles the single byte or sequence that stopped the run.
void append_json_string_body(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (i < n && kStringClass[static_cast<unsigned char>(p[i])] == 0) ++i;
        out.append(p + run, i - run);
        if (i >= n) break;
        auto c = static_cast<unsigned char>(p[i]);
        if (kStringClass[c] == 2) {
            std::size_t start = i;
            // Moves i past the sequence, so i - start is its length in bytes. Valid sequences are
            // copied unchanged; a decoding failure becomes U+FFFD. The byte comparison recognises
            // a U+FFFD that was already in the text.
            char32_t cp = next_code_point(text, i);
            if (cp == kReplacementChar && !(i - start == 3 && std::memcmp(p + start, "\xEF\xBF\xBD", 3) == 0))
                out.append("\xEF\xBF\xBD");
            else
                out.append(p + start, i - start);
            continue;
        }
        ++i;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, sizeof esc);
            }
        }
    }
}

void JsonWriter::newline_indent() {
    // A line break and up to 63 levels of indentation in one append.
    static constexpr std::string_view kLine =
        "\n                                                                "
        "                                                              ";
    // Two spaces per level, with a negative depth treated as zero. Depth 2 needs 4 spaces, so 5
    // characters are taken from kLine, line break included.
    std::size_t spaces = 2 * static_cast<std::size_t>(depth_ < 0 ? 0 : depth_);
    std::size_t now = std::min(spaces, kLine.size() - 1);
    out_.append(kLine.data(), now + 1);
    if (spaces > now) out_.append(spaces - now, ' ');
}

// Must run before the text of each entry. In compact style, the 1 in [1,2] gets nothing before it
// and the 2 gets a comma.
void JsonWriter::before_value() {
    // The key already placed the comma and indentation for this member, so its value follows the
    // colon directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no siblings to be separated from.
    if (depth_ <= 0) return;
    if (pretty_) {
        if (has_value_) out_.push_back(',');
        newline_indent();
    } else if (has_value_) {
        out_.push_back(',');
    }
}

void JsonWriter::open(char bracket) {
    // Runs before the depth grows, so the bracket is placed as an entry of the enclosing
    // container.
    before_value();
    out_.push_back(bracket);
    ++depth_;
    // One flag serves all nesting levels: it is cleared here for the new container, and close sets
    // it again because the parent then has at least one entry.
    has_value_ = false;
}

void JsonWriter::close(char bracket) {
    // Lowered first so that the closing bracket lines up with the parent's level. An empty
    // container gets no line break and stays as [] or {}.
    --depth_;
    if (pretty_ && has_value_) newline_indent();
    out_.push_back(bracket);
    has_value_ = true;
}

void JsonWriter::key(std::string_view key) {
    before_value();
    append_json_string(out_, key);
    if (pretty_)
        out_.append(": ");
    else
        out_.push_back(':');
    // Makes the next before_value call skip its separator, so a value has to follow before another
    // key.
    after_key_ = true;
    has_value_ = true;
}

void JsonWriter::write_null() {
    before_value();
    out_.append("null");
    has_value_ = true;
}

void JsonWriter::write_bool(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    has_value_ = true;
}

void JsonWriter::write_u64(std::uint64_t value) {
    before_value();
    append_u64_text(out_, value);
    has_value_ = true;
}

void JsonWriter::write_i64(std::int64_t value) {
    before_value();
    append_i64_text(out_, value);
    has_value_ = true;
}

void JsonWriter::write_f32(float value) {
    before_value();
    append_f32_text(out_, value);
    has_value_ = true;
}

void JsonWriter::write_f64(double value) {
    before_value();
    append_f64_text(out_, value);
    has_value_ = true;
}

// Each accessor is meaningful for its own sort only: -5 read as unsigned would print as
// 18446744073709551611.
void JsonWriter::write_number(const JsonNumber& number) {
    switch (number.sort()) {
        case JsonNumberSort::Unsigned: write_u64(number.unsigned_value()); break;
        case JsonNumberSort::Negative: write_i64(number.negative_value()); break;
        case JsonNumberSort::Fraction: write_f64(number.fraction_value()); break;
    }
}

void JsonWriter::write_string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
    has_value_ = true;
}

void JsonWriter::write_colour(const JsonColour& colour) {
    begin_array();
    // Each component is widened and written as a number, not as a character.
    for (std::uint8_t c : colour) write_u64(c);
    end_array();
}

// Recursion goes as deep as the tree is nested, so very deep trees use matching stack space.
void JsonWriter::write_value(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: write_null(); break;
        case JsonKind::Bool: write_bool(value.as_bool()); break;
        case JsonKind::Number: write_number(value.as_number()); break;
        case JsonKind::String: write_string(value.as_string()); break;
        case JsonKind::Array:
            begin_array();
            for (const JsonValue& item : value.as_array()) write_value(item);
            end_array();
            break;
        case JsonKind::Object:
            begin_object();
            // Members come out in ascending key order, so equal trees give the same member order.
            for (const JsonMember& member : value.as_object()) {
                key(member.key);
                write_value(member.value);
            }
            end_object();
            break;
    }
}

void write_json_value_compact(const JsonValue& value, std::string& out) {
    JsonWriter w(out, JsonStyle::Compact);
    w.write_value(value);
}

void write_json_value_pretty(const JsonValue& value, std::string& out) {
    JsonWriter w(out, JsonStyle::Pretty);
    w.write_value(value);
}

std::string to_json_compact(const JsonValue& value) {
    std::string out;
    // Spares short results the repeated regrowth; longer text still grows the string as needed.
    out.reserve(128);
    write_json_value_compact(value, out);
    return out;
}

std::string to_json_pretty(const JsonValue& value) {
    std::string out;
    out.reserve(128);
    write_json_value_pretty(value, out);
    return out;
}

}  // namespace kv
