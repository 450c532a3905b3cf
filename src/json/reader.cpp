/*
 * Reads JSON text in one forward pass, with pos_ as the cursor that each method advances. A value
 * can be built as a tree (parse_into), checked as strictly without being kept (check_value), or
 * stepped over with a lighter check (skip_value); all three rest on the same string, number,
 * literal and separator methods. Building and checking spend one unit of budget_ per open
 * container through enter() and give it back through leave(). scratch_ holds the latest decoded
 * string, and failure_ carries an error out of the recursion of parse_into.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/unicode.hpp"

namespace kv {

namespace {

constexpr const char kEofValue[] = "EOF while parsing a value";
constexpr const char kEofString[] = "EOF while parsing a string";
constexpr const char kEofList[] = "EOF while parsing a list";
constexpr const char kEofObject[] = "EOF while parsing an object";
constexpr const char kInvalidNumber[] = "invalid number";
// Containers of a tree reserve at most this many slots ahead.
constexpr std::size_t kMaxSizeHint = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters.
constexpr auto kStringStops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// The power of ten of the first significant digit of a number text that
// follows JSON's grammar; a very negative value when every digit is 0.
long long power_of_first_digit(std::string_view number) {
    std::size_t k = number[0] == '-' ? 1 : 0;
    const std::size_t int_begin = k;
    while (k < number.size() && is_digit(number[k])) ++k;
    const std::size_t int_end = k;
    // Low enough that adding the largest exponent, capped at 1000000000 below, still leaves a
    // negative sum, so a number made of zeros is never taken for an overflow.
    long long lead = -2000000000LL;
    for (std::size_t j = int_begin; j < int_end; ++j)
        if (number[j] != '0') {
            lead = static_cast<long long>(int_end - j - 1);
            break;
        }
    if (k < number.size() && number[k] == '.') {
        const std::size_t frac_begin = ++k;
        while (k < number.size() && is_digit(number[k])) ++k;
        // The fraction matters only when the whole part is all zeros. In 0.005 the first nonzero
        // digit is the third after the point, which gives -3.
        if (lead < -1000000000LL)
            for (std::size_t j = frac_begin; j < k; ++j)
                if (number[j] != '0') {
                    lead = -static_cast<long long>(j - frac_begin + 1);
                    break;
                }
    }
    long long exponent = 0;
    if (k < number.size()) {  // "e" or "E"
        ++k;
        bool minus = number[k] == '-';
        if (number[k] == '-' || number[k] == '+') ++k;
        // The cap keeps an exponent of any length from overflowing, and it is far outside what a
        // double can hold, so the sign of the sum stays right for ordinary texts.
        for (; k < number.size(); ++k) exponent = std::min(exponent * 10 + (number[k] - '0'), 1000000000LL);
        if (minus) exponent = -exponent;
    }
    return lead + exponent;
}

// seen has the high bit set if the run holds a non-ASCII byte; a pure ASCII run is valid UTF-8 and
// skips the full check.
bool run_is_valid_utf8(std::string_view run, unsigned seen) { return seen < 0x80 || is_valid_utf8(run); }

}  // namespace

JsonError JsonReader::error_at(std::string message, std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::string_view before = text_.substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return JsonError{std::move(message), line, offset - line_start};
}

// For a byte that was looked at but not consumed: the position counts that byte in, just as
// error_here does after a byte has been consumed.
JsonError JsonReader::error_at_next(std::string message) const { return error_at(std::move(message), pos_ + 1); }

JsonError JsonReader::error_here(std::string message) const { return error_at(std::move(message), pos_); }

// For callers that learn of the failure after next_item has consumed the bracket.
JsonError JsonReader::error_at_closing(std::string message) const {
    return error_at(std::move(message), pos_ == 0 ? 0 : pos_ - 1);
}

// Gives the current position to an error that has none, such as one from a tree reader, and leaves
// a known position alone.
JsonError JsonReader::locate(JsonError error) const {
    if (error.has_position()) return error;
    return error_here(std::move(error.message));
}

// Call it with pos_ on the opening bracket, which it consumes. The budget never drops below 1, so
// a budget of 3 allows two open containers and refuses the third. Each success needs one leave()
// after the closing bracket.
JsonResult<void> JsonReader::enter() {
    if (budget_ <= 1) return std::unexpected(error_at_next("recursion limit exceeded"));
    --budget_;
    ++pos_;
    return {};
}

// A bad digit is consumed before it is refused, so the error stands just after it. The digits 00e9
// give 0xE9.
JsonResult<void> JsonReader::read_hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return std::unexpected(error_at(kEofString, text_.size()));
        int h = hex_value(text_[pos_++]);
        if (h < 0) return std::unexpected(error_here("invalid escape"));
        value = value * 16 + static_cast<unsigned>(h);
    }
    return {};
}

// Build: decode into a text (UTF-8 checked, surrogates paired); without Copy
// the same checks are made but nothing is kept. Otherwise only the grammar is
// checked: escapes and control characters.
template <bool Build, bool Copy>
JsonResult<std::string_view> JsonReader::scan_string(std::string* scratch) {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    ++pos_;  // the opening quote
    // run marks the first byte not yet copied to scratch; it moves past each escape, so the plain
    // stretches between escapes are copied in one piece.
    std::size_t run = pos_;
    bool copied = false;
    // Bad UTF-8 is only noted here and reported at the closing quote, so a bad escape or a missing
    // quote later in the string is reported instead.
    bool utf8_ok = true;
    for (;;) {
        unsigned seen = 0;
        std::size_t i = pos_;
        // Eight bytes at a time: find the first quote, backslash or control
        // character (the lowest flagged byte of each test is exact), and note
        // whether any byte before it is non-ASCII.
        while (i + 8 <= n) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // XOR turns a matching byte into zero, and subtracting one from a zero byte sets its
            // high bit. The third test flags bytes below 0x20 in the same way. A borrow can flag a
            // wrong byte only above a true match, so the lowest flag can be relied on.
            const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
            const std::uint64_t stops = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                         ((w - kOnes * 0x20) & ~w)) & kHigh;
            if (stops != 0) {
                // In little-endian order the lowest byte of w comes first in the text. With a
                // quote as third byte the lowest flag is bit 23, and 23 / 8 gives 2 bytes before
                // it.
                const int before = std::countr_zero(stops) / 8;
                // The mask keeps only the bytes before the stop, 0xFFFF for two of them. The test
                // for zero comes first because a shift by 64 is undefined.
                if (before > 0 && (w & kHigh & (~std::uint64_t{0} >> (64 - 8 * before))) != 0) seen = 0x80;
                i += static_cast<std::size_t>(before);
                break;
            }
            if ((w & kHigh) != 0) seen = 0x80;
            i += 8;
        }
        while (i < n && !kStringStops[static_cast<unsigned char>(p[i])]) seen |= static_cast<unsigned char>(p[i++]);
        // The byte loop has covered the last bytes, fewer than eight, or stopped at once on the
        // byte the word test found.
        pos_ = i;
        if (pos_ >= n) return std::unexpected(error_at(kEofString, n));
        char c = p[pos_];
        // Each run can be checked alone: it ends at an ASCII byte, and no valid UTF-8 sequence
        // continues across one.
        if (Build && utf8_ok) utf8_ok = run_is_valid_utf8(text_.substr(run, pos_ - run), seen);
        if (c == '"') {
            std::string_view result;
            if constexpr (Build && Copy) {
                // Without escapes the result is a view into the JSON text and scratch stays
                // untouched. With escapes it is a view of scratch, valid only until that buffer
                // changes.
                if (copied) {
                    scratch->append(p + run, pos_ - run);
                    result = *scratch;
                } else {
                    result = text_.substr(run, pos_ - run);
                }
            }
            ++pos_;
            if (Build && !utf8_ok) return std::unexpected(error_here("invalid unicode code point"));
            return result;
        }
        if (c != '\\') {
            ++pos_;
            return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if constexpr (Build && Copy) {
            // The first escape replaces what an earlier string left in scratch; later ones add to
            // it.
            if (!copied) {
                scratch->assign(p + run, pos_ - run);
                copied = true;
            } else {
                scratch->append(p + run, pos_ - run);
            }
        }
        ++pos_;  // the backslash
        if (pos_ >= n) return std::unexpected(error_at(kEofString, n));
        char e = p[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (auto r = read_hex4(cp); !r) return std::unexpected(std::move(r.error()));
                if constexpr (Build) {
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return std::unexpected(error_here("lone leading surrogate in hex escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        for (char want : {'\\', 'u'}) {
                            if (pos_ >= n) return std::unexpected(error_at(kEofString, n));
                            if (p[pos_++] != want) return std::unexpected(error_here("unexpected end of hex escape"));
                        }
                        unsigned low = 0;
                        if (auto r = read_hex4(low); !r) return std::unexpected(std::move(r.error()));
                        if (low < 0xDC00 || low > 0xDFFF)
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        // Each half carries 10 bits. D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if constexpr (Copy) append_utf8(*scratch, static_cast<char32_t>(cp));
                }
                break;
            }
            default:
                return std::unexpected(error_here("invalid escape"));
        }
        if constexpr (Build && Copy) {
            if (plain != 0) scratch->push_back(plain);
        }
        run = pos_;
    }
}

JsonResult<std::string_view> JsonReader::read_string(std::string& scratch) { return scan_string<true>(&scratch); }

JsonResult<void> JsonReader::check_string() {
    if (auto s = scan_string<true, false>(nullptr); !s) return std::unexpected(std::move(s.error()));
    return {};
}

// The copy frees the caller from scratch_, which the next string read may overwrite.
JsonResult<std::string> JsonReader::read_owned_string() {
    auto s = scan_string<true>(&scratch_);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
}

// The grammar of a number, leaving the position after it. Shared by
// read_number and skip_number.
JsonResult<void> JsonReader::skip_number() {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    // There is no bounds test here: callers must have seen "-" or a digit at pos_.
    if (p[pos_] == '-') ++pos_;
    if (pos_ >= n) return std::unexpected(error_at(kEofValue, n));
    char c = p[pos_++];
    if (c == '0') {
        // A leading zero must stand alone, so 01 is refused at the 1, while 0, 0.5 and 0e1 pass.
        if (pos_ < n && is_digit(p[pos_])) return std::unexpected(error_at_next(kInvalidNumber));
    } else if (is_digit(c)) {
        while (pos_ < n && is_digit(p[pos_])) ++pos_;
    } else {
        return std::unexpected(error_here(kInvalidNumber));
    }
    if (pos_ < n && p[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return std::unexpected(error_at(kEofValue, n));
        if (!is_digit(p[pos_])) return std::unexpected(error_at_next(kInvalidNumber));
        while (pos_ < n && is_digit(p[pos_])) ++pos_;
    }
    if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
        if (pos_ >= n) return std::unexpected(error_at(kEofValue, n));
        if (!is_digit(p[pos_])) return std::unexpected(error_at_next(kInvalidNumber));
        while (pos_ < n && is_digit(p[pos_])) ++pos_;
    }
    return {};
}

JsonResult<JsonNumber> JsonReader::read_number() {
    const char* p = text_.data();
    const std::size_t start = pos_;
    const bool negative = p[start] == '-';
    // Fast path: a plain whole number that fits.
    std::size_t i = start + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    bool fits = true;
    std::size_t digits_start = i;
    while (i < text_.size() && is_digit(p[i])) {
        auto d = static_cast<std::uint64_t>(p[i] - '0');
        // Tests for overflow before multiplying. Once fits is false the wrapped magnitude is never
        // used, and the number is read as a double instead.
        if (magnitude > (UINT64_MAX - d) / 10) fits = false;
        magnitude = magnitude * 10 + d;
        ++i;
    }
    if (auto r = skip_number(); !r) return std::unexpected(std::move(r.error()));
    // skip_number stops where the digits end only if no fraction or exponent follows, so 5 is
    // whole but 5.0 and 5e0 are not.
    const bool whole = pos_ == i && i > digits_start;
    if (whole && fits) {
        if (!negative) return JsonNumber::from_u64(magnitude);
        // An integer cannot hold the sign of -0, so it is kept as a double.
        if (magnitude == 0) return JsonNumber::from_f64(-0.0);
        // The limit is 2^63, the magnitude of the smallest int64. Negating in unsigned arithmetic
        // avoids signed overflow there: 5 becomes 2^64 - 5, which the cast turns into -5.
        if (magnitude <= (std::uint64_t{1} << 63)) return JsonNumber::from_i64(static_cast<std::int64_t>(0 - magnitude));
    }
    double value = 0;
    auto r = std::from_chars(p + start, p + pos_, value);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow (only |x| > 1.7e308 and |x| < 2.5e-324 get here):
        // the power of ten of the first significant digit tells them apart.
        if (power_of_first_digit(text_.substr(start, pos_ - start)) > 0)
            return std::unexpected(error_here("number out of range"));
        // from_chars gives no usable value in this case. 1e-400 becomes 0.0 and -1e-400 becomes
        // -0.0, while 1e400 was refused above.
        value = negative ? -0.0 : 0.0;
    }
    return JsonNumber::from_f64(value);
}

// Consumes the word and checks nothing after it: "nullx" succeeds and leaves the "x" for whatever
// the caller reads next. A mismatching byte is consumed before the error is placed.
JsonResult<void> JsonReader::read_literal(std::string_view word) {
    for (char want : word) {
        if (pos_ >= text_.size()) return std::unexpected(error_at(kEofValue, text_.size()));
        if (text_[pos_++] != want) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

// The caller sets first to true once per array and passes the same variable each time. True means
// an item must be read next; false means the "]" has been consumed. An empty array gives false on
// the first call, and a "]" after a comma is refused.
JsonResult<bool> JsonReader::next_item(bool& first) {
    int c = peek();
    if (c == -1) return std::unexpected(error_at(kEofList, text_.size()));
    if (c == ']') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
        ++pos_;
        c = peek();
        if (c == -1) return std::unexpected(error_at(kEofValue, text_.size()));
        if (c == ']') return std::unexpected(error_at_next("trailing comma"));
    }
    first = false;
    return true;
}

// Works like next_item for objects, and true also guarantees that a quote starts the key. The
// caller must then read the key, call read_colon() and read the value before asking again.
JsonResult<bool> JsonReader::next_member(bool& first) {
    int c = peek();
    if (c == -1) return std::unexpected(error_at(kEofObject, text_.size()));
    if (c == '}') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
        ++pos_;
        c = peek();
        if (c == -1) return std::unexpected(error_at(kEofValue, text_.size()));
        if (c == '}') return std::unexpected(error_at_next("trailing comma"));
    }
    if (c != '"') return std::unexpected(error_at_next("key must be a string"));
    first = false;
    return true;
}

JsonResult<void> JsonReader::read_colon() {
    int c = peek();
    if (c == -1) return std::unexpected(error_at(kEofObject, text_.size()));
    if (c != ':') return std::unexpected(error_at_next("expected `:`"));
    ++pos_;
    return {};
}

// Ends an array whose length the caller has already read in full. A comma followed by another item
// is refused as "trailing characters", unlike in next_item.
JsonResult<void> JsonReader::end_fixed_array() {
    int c = peek();
    if (c == -1) return std::unexpected(error_at(kEofList, text_.size()));
    if (c == ']') {
        ++pos_;
        return {};
    }
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
    }
    return std::unexpected(error_at_next("trailing characters"));
}

JsonResult<void> JsonReader::skip_value() {
    // One bit per open container: true for an object. No recursion, so any depth.
    std::vector<bool> open;
    for (;;) {
        // A value starts here.
        int c = peek();
        switch (c) {
            case -1:
                return std::unexpected(error_at(kEofValue, text_.size()));
            case '"':
                // Strings are skipped without checks on UTF-8 or surrogates, and numbers below
                // without a range check, so a skipped value may hold what read_value would refuse.
                if (auto r = scan_string<false>(nullptr); !r) return std::unexpected(std::move(r.error()));
                break;
            case 't':
                if (auto r = read_literal("true"); !r) return r;
                break;
            case 'f':
                if (auto r = read_literal("false"); !r) return r;
                break;
            case 'n':
                if (auto r = read_literal("null"); !r) return r;
                break;
            case '[':
                ++pos_;
                open.push_back(false);
                break;
            case '{':
                ++pos_;
                open.push_back(true);
                break;
            default:
                if (c == '-' || is_digit(static_cast<char>(c))) {
                    if (auto r = skip_number(); !r) return r;
                    break;
                }
                return std::unexpected(error_at_next("expected value"));
        }
        // After a value (or just after an opening bracket): close what ends and
        // find where the next value starts.
        bool just_opened = c == '[' || c == '{';
        // One value may end several containers. In [[1]] the 1 is followed by two rounds that each
        // pop one, and the empty stack then ends the skip.
        for (;;) {
            if (open.empty()) return {};
            // first is true only in the round right after an opening bracket. Once a container is
            // popped, its parent already has an item and must see a comma or its own closing
            // bracket.
            bool first = just_opened;
            just_opened = false;
            if (!open.back()) {
                auto more = next_item(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (*more) break;
            } else {
                auto more = next_member(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (*more) {
                    if (auto r = scan_string<false>(nullptr); !r) return std::unexpected(std::move(r.error()));
                    if (auto r = read_colon(); !r) return r;
                    break;
                }
            }
            open.pop_back();
        }
    }
}

// Moves an error into failure_ and tells whether there was one. parse_into can thus return a plain
// bool at each level, where false promises that failure_ is set.
template <class T>
bool JsonReader::failed(JsonResult<T>&& result) {
    if (result) return false;
    failure_ = std::move(result.error());
    return true;
}

// Fills out only on success, and recurses once per nested container. enter() bounds the depth, so
// a deep text fails with a message before it can exhaust the stack.
bool JsonReader::parse_into(JsonValue& out) {
    int c = peek();
    switch (c) {
        case -1:
            failure_ = error_at(kEofValue, text_.size());
            return false;
        case '"': {
            auto s = scan_string<true>(&scratch_);
            if (!s) return !failed(std::move(s));
            out = JsonValue(std::string(*s));
            return true;
        }
        case 't':
            if (failed(read_literal("true"))) return false;
            out = JsonValue(true);
            return true;
        case 'f':
            if (failed(read_literal("false"))) return false;
            out = JsonValue(false);
            return true;
        case 'n':
            if (failed(read_literal("null"))) return false;
            out = JsonValue();
            return true;
        case '[': {
            if (failed(enter())) return false;
            // Each depth remembers the size of the last container closed there, array or object,
            // and reserves that much for the next. In a list of objects with 12 members each, the
            // second object onwards needs no regrowth.
            std::size_t& hint = size_hint_[kJsonNestingBudget - budget_];
            JsonArray items;
            items.reserve(hint);
            bool first = true;
            for (;;) {
                auto more = next_item(first);
                if (!more) return !failed(std::move(more));
                if (!*more) break;
                // Nested values fill their own containers, so this slot stays put.
                if (!parse_into(items.emplace_back())) return false;
            }
            leave();
            // The cap keeps one huge container from making each later one at this depth reserve as
            // much.
            hint = std::min<std::size_t>(items.size(), kMaxSizeHint);
            // Returns memory when the hint was far too high: 3 items in a capacity of 256 exceed
            // the limit of 14 and are shrunk.
            if (items.capacity() > 2 * items.size() + 8) items.shrink_to_fit();
            out = JsonValue(std::move(items));
            return true;
        }
        case '{': {
            if (failed(enter())) return false;
            std::size_t& hint = size_hint_[kJsonNestingBudget - budget_];
            std::vector<JsonMember> members;
            members.reserve(hint);
            bool first = true;
            for (;;) {
                auto more = next_member(first);
                if (!more) return !failed(std::move(more));
                if (!*more) break;
                auto key = scan_string<true>(&scratch_);
                if (!key) return !failed(std::move(key));
                // The key is copied before the value is parsed, because a string in the value may
                // overwrite scratch_. The member's value is then filled in place.
                JsonMember& member = members.emplace_back(JsonMember{std::string(*key), JsonValue()});
                if (failed(read_colon())) return false;
                if (!parse_into(member.value)) return false;
            }
            leave();
            hint = std::min<std::size_t>(members.size(), kMaxSizeHint);
            if (members.capacity() > 2 * members.size() + 8) members.shrink_to_fit();
            // Members are handed over in the order of the text, repeated keys included.
            out = JsonValue(JsonObject::from_members(std::move(members)));
            return true;
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                auto number = read_number();
                if (!number) return !failed(std::move(number));
                out = JsonValue(*number);
                return true;
            }
            failure_ = error_at_next("expected value");
            return false;
    }
}

// Accepts and refuses what parse_into does, but builds no tree. It uses enter() for the same depth
// limit and read_number rather than skip_number, so 1e400 is refused here too.
JsonResult<void> JsonReader::check_value() {
    int c = peek();
    switch (c) {
        case -1:
            return std::unexpected(error_at(kEofValue, text_.size()));
        case '"':
            return check_string();
        case 't':
            return read_literal("true");
        case 'f':
            return read_literal("false");
        case 'n':
            return read_literal("null");
        case '[':
        case '{': {
            const bool object = c == '{';
            if (auto r = enter(); !r) return r;
            bool first = true;
            for (;;) {
                auto more = object ? next_member(first) : next_item(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                if (object) {
                    if (auto r = check_string(); !r) return r;
                    if (auto r = read_colon(); !r) return r;
                }
                if (auto r = check_value(); !r) return r;
            }
            leave();
            return {};
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                if (auto number = read_number(); !number) return std::unexpected(std::move(number.error()));
                return {};
            }
            return std::unexpected(error_at_next("expected value"));
    }
}

JsonResult<JsonValue> JsonReader::read_value() {
    JsonValue value;
    if (!parse_into(value)) return std::unexpected(std::move(failure_));
    return value;
}

// Describes the value at the cursor for a type error. Scalars are read in full to be named, so the
// error stands after them: "ab" read as u16 fails at column 4, its closing quote. If the scalar is
// itself broken, its own error is returned instead.
JsonError JsonReader::unexpected(std::string_view expected) {
    int c = peek();
    std::string found;
    switch (c) {
        case -1:
            return error_at(kEofValue, text_.size());
        case '"': {
            auto s = scan_string<true>(&scratch_);
            if (!s) return std::move(s.error());
            found = describe_json_string(*s);
            break;
        }
        case 't':
        case 'f':
        case 'n': {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (auto r = read_literal(word); !r) return std::move(r.error());
            found = c == 't' ? "boolean `true`" : c == 'f' ? "boolean `false`" : "null";
            break;
        }
        // Containers are named by their bracket alone, so nothing inside them is read and the
        // error stands at the bracket.
        case '[':
            return error_at_next(invalid_type_message("sequence", expected));
        case '{':
            return error_at_next(invalid_type_message("map", expected));
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                auto number = read_number();
                if (!number) return std::move(number.error());
                found = describe_json_number(*number);
                break;
            }
            return error_at_next("expected value");
    }
    return error_here(invalid_type_message(found, expected));
}

JsonResult<JsonValue> parse_json(std::string_view text) {
    return read_whole_text(text, [](JsonReader& r) { return r.read_value(); });
}

}  // namespace kv
