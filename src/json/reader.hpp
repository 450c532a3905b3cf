// The JSON text reader: one tokenizer behind the readers that build records
// straight from text, the value-tree parser and the skipper of unknown values.
//
// A JsonReader walks one whole text once. It holds the text, the byte position
// of the next unread character and the nesting budget (128 at the start: 127
// levels of arrays and objects read into something are allowed, the 128th fails
// with "recursion limit exceeded"). Values skipped with skip_value() are
// validated as JSON (grammar, escapes, control characters; not UTF-8, number
// ranges or surrogate pairs) but not built, do not count against the budget and
// may nest to any depth. Texts read into values or keys must be valid UTF-8.
//
// Failures are JsonError values whose line and column are computed from the byte
// offset only when a read fails. Where the offset lies:
//   - at a character looked at but not taken: just after it (error_at_next);
//     at the end of the text: the end;
//   - after a value or key was read: just after its last character (error_here);
//   - an array or object that ended too early: just before its closing bracket
//     (error_at_closing).
// A text that ends where more must come fails with an "EOF while parsing ..."
// message at the end of the text.
//
// White space is the space, TAB, LF and CR, nothing else.
//
// Whole texts go through read_whole_text, which fails with "trailing characters"
// when anything but white space follows the value:
//
//   JsonResult<JsonValue> tree = parse_json(text);
//   JsonResult<Door> d = read_whole_text(text, read_door);     // see record.hpp
//
// Readers of single values (the value kinds) and optional values are in
// fields.hpp; the object and array forms of records, lists and enumerations in
// record.hpp; the writers in writer.hpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace kv {

inline constexpr int kJsonNestingBudget = 128;

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    // Byte offset of the next unread character.
    std::size_t position() const { return pos_; }

    // A reader of the same text at another position, at this one's nesting
    // depth: one part of a long list can be read by another thread.
    JsonReader at(std::size_t position) const {
        JsonReader other(text_);
        other.pos_ = position;
        other.budget_ = budget_;
        return other;
    }

    // Skips white space and gives the next character without taking it, or -1
    // at the end of the text.
    int peek() {
        skip_white_space();
        return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
    }
    void skip_white_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ') {
                skip_spaces();
                continue;
            }
            if (c != '\n' && c != '\r' && c != '\t') break;
            ++pos_;
        }
    }
    // Takes the character that peek() gave.
    void step() { ++pos_; }

    // Failures at a byte offset, with line and column.
    JsonError error_at(std::string message, std::size_t offset) const;
    // Just after the character at position() (the one peek() gave), or at the end.
    JsonError error_at_next(std::string message) const;
    // At position(): just after what was read last.
    JsonError error_here(std::string message) const;
    // Just before the closing bracket that next_item or next_member took last,
    // where an array or object that ended too early is reported ("missing
    // field `uid`", "invalid length 2, ...").
    JsonError error_at_closing(std::string message) const;
    // A failure without a position gets position(); one with a position keeps it.
    JsonError locate(JsonError error) const;

    // At "[" or "{" (peek() gave it): takes one level of the nesting budget and
    // steps over the bracket, or fails with "recursion limit exceeded" there.
    JsonResult<void> enter();
    void leave() { ++budget_; }

    // Tokens; each starts at the character peek() gave.
    // A JSON string with its escapes decoded and its bytes checked as UTF-8. The
    // view points into the text or into scratch, and is valid until either changes.
    JsonResult<std::string_view> read_string(std::string& scratch);
    JsonResult<std::string> read_owned_string();
    // At a string (peek() gave '"'): when it is exactly `text` (quotes
    // around it, nothing escaped), steps over it and gives true, as read_string
    // would have read it; otherwise takes nothing. `text` must be valid UTF-8
    // without quotes, backslashes or control characters.
    bool take_string(std::string_view text) {
        const std::size_t end = pos_ + text.size() + 1;
        if (end >= text_.size() || text_[end] != '"' || text_.compare(pos_ + 1, text.size(), text) != 0) return false;
        pos_ = end + 1;
        return true;
    }
    // A number by JSON's grammar, sorted into Unsigned, Negative or Fraction.
    JsonResult<JsonNumber> read_number();
    // "true", "false" or "null" (the whole word); a misspelling fails with
    // "expected ident", an early end with "EOF while parsing a value".
    JsonResult<void> read_literal(std::string_view word);

    // Sequence grammar. After enter() at "[": call next_item until it gives
    // false (the "]" is taken); on true an item starts at the next character and
    // must be read or skipped before the next call. `first` starts true.
    JsonResult<bool> next_item(bool& first);
    // After enter() at "{": the same for members; on true a key (a JSON string)
    // starts at the next character: read it, then read_colon(), then the value.
    JsonResult<bool> next_member(bool& first);
    JsonResult<void> read_colon();
    // The end of an array of a fixed number of items once they are read: "]"
    // ends it; a comma before "]" fails with "trailing comma", anything else
    // with "trailing characters".
    JsonResult<void> end_fixed_array();

    // Validates one value of any depth without building it (no nesting budget).
    JsonResult<void> skip_value();
    // Checks one value, or one string, exactly as read_value would read it
    // (grammar, nesting budget, UTF-8, surrogate pairs, number range) without
    // building anything: it fails where read_value fails, at no memory cost.
    JsonResult<void> check_value();
    JsonResult<void> check_string();
    // Reads one value into a tree, within the nesting budget.
    JsonResult<JsonValue> read_value();
    // The failure for a value of the wrong type at the next character:
    // "invalid type: {found}, expected {expected}", with the value read as far as
    // needed to describe it, or the syntax failure met on the way there.
    JsonError unexpected(std::string_view expected);

private:
    // Steps over a run of spaces (the indentation of pretty text), 8 at a time.
    void skip_spaces() {
        const char* p = text_.data();
        while (pos_ + 8 <= text_.size()) {
            std::uint64_t word;
            std::memcpy(&word, p + pos_, 8);
            std::uint64_t other = word ^ 0x2020202020202020ULL;
            if (other != 0) {
                pos_ += static_cast<std::size_t>(std::countr_zero(other)) / 8;
                return;
            }
            pos_ += 8;
        }
        while (pos_ < text_.size() && p[pos_] == ' ') ++pos_;
    }
    template <bool Build, bool Copy = Build>
    JsonResult<std::string_view> scan_string(std::string* scratch);
    JsonResult<void> skip_number();
    JsonResult<void> read_hex4(unsigned& value);
    // The tree parser: false with failure_ set when the value is faulty.
    bool parse_into(JsonValue& out);
    template <class T>
    bool failed(JsonResult<T>&& result);

    std::string_view text_;
    std::size_t pos_ = 0;
    int budget_ = kJsonNestingBudget;
    std::string scratch_;
    // Room reserved for the next array or object at each depth: the size of
    // the last one there, as siblings tend to be alike.
    std::size_t size_hint_[kJsonNestingBudget] = {};
    JsonError failure_;
};

// Reads one whole text with `read` (a callable taking JsonReader& and giving a
// JsonResult); fails with "trailing characters" when more than white space follows.
template <class Read>
auto read_whole_text(std::string_view text, Read&& read) -> std::invoke_result_t<Read, JsonReader&> {
    JsonReader reader(text);
    auto result = read(reader);
    if (!result) return result;
    if (reader.peek() != -1) return std::unexpected(reader.error_at_next("trailing characters"));
    return result;
}

// A whole text parsed into a tree.
JsonResult<JsonValue> parse_json(std::string_view text);

}  // namespace kv
