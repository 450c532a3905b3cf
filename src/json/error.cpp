/*
 * Builds the texts that JSON failures carry. The describe functions turn a value that was found
 * into a short phrase, and the message functions join such a phrase, a length or a key with what
 * was expected. JsonError::text() adds the position at the very end. Nothing is shared between
 * them: each call returns a fresh string, with numbers written by the append functions of
 * number_text.hpp.
 */
#include "json/error.hpp"

#include "json/number_text.hpp"
#include "json/value.hpp"

namespace kv {

std::string JsonError::text() const {
    if (line == 0) return message;
    std::string s = message;
    s += " at line ";
    append_u64_text(s, line);
    s += " column ";
    append_u64_text(s, column);
    return s;
}

std::string describe_json_number(const JsonNumber& number) {
    std::string s;
    switch (number.sort()) {
        case JsonNumberSort::Unsigned:
            s = "integer `";
            append_u64_text(s, number.unsigned_value());
            break;
        case JsonNumberSort::Negative:
            s = "integer `";
            append_i64_text(s, number.negative_value());
            break;
        case JsonNumberSort::Fraction:
            s = "floating point `";
            append_f64_text(s, number.fraction_value());
            break;
    }
    s.push_back('`');
    return s;
}

// Quotes the text so that it stays on one line of a message. Quotes, backslashes and control
// characters are escaped, and other bytes, non-ASCII ones included, pass through unchanged.
std::string describe_json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "string \"";
    // The opening word and both quotes take 9 bytes, so a text without escapes fits; escapes may
    // still make the string grow.
    s.reserve(text.size() + 10);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': s += "\\\""; continue;
            case '\\': s += "\\\\"; continue;
            case '\t': s += "\\t"; continue;
            case '\r': s += "\\r"; continue;
            case '\n': s += "\\n"; continue;
            case '\0': s += "\\0"; continue;
            default: break;
        }
        // UTF-8 stores U+0080 to U+009F as C2 followed by the code itself as second byte, so C2 85
        // gives code 0x85. The second byte is consumed here, or it would be copied again on the
        // next round. C2 before A0 or higher is an ordinary character.
        unsigned code = 0;
        bool escape = false;
        if (c < 0x20 || c == 0x7F) {
            code = c;
            escape = true;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            code = static_cast<unsigned char>(text[++i]);  // C1 control characters
            escape = true;
        }
        if (!escape) {
            s.push_back(static_cast<char>(c));
            continue;
        }
        s += "\\u{";
        if (code >= 0x10) s.push_back(kHex[code >> 4]);
        s.push_back(kHex[code & 15]);
        s.push_back('}');
    }
    s.push_back('"');
    return s;
}

std::string describe_json_value(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: return "null";
        case JsonKind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case JsonKind::Number: return describe_json_number(value.as_number());
        case JsonKind::String: return describe_json_string(value.as_string());
        case JsonKind::Array: return "sequence";
        case JsonKind::Object: return "map";
    }
    return "null";
}

namespace {

std::string found_expected(std::string_view lead, std::string_view found, std::string_view expected) {
    std::string s(lead);
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

}  // namespace

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    return found_expected("invalid type: ", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
    return found_expected("invalid value: ", found, expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
    std::string s = "invalid length ";
    append_u64_text(s, length);
    s += ", expected ";
    s += expected;
    return s;
}

std::string duplicate_field_message(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string missing_field_message(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
    std::string s = "unknown variant `";
    s += name;
    s += "`, ";
    if (names.empty()) {
        s += "there are no variants";
        return s;
    }
    s += "expected ";
    if (names.size() > 2) s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // One name gives "expected `a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`".
        if (i > 0) s += names.size() == 2 ? " or " : ", ";
        s.push_back('`');
        s += names[i];
        s.push_back('`');
    }
    return s;
}

}  // namespace kv
