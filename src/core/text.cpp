#include "core/text.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/unicode.hpp"

namespace kv {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads two characters as one byte the way integer parsing in base 16 does:
// digits and letters a..f in either case, with an optional leading "+".
std::optional<std::uint8_t> parse_hex_pair(char a, char b) {
    if (a == '+') {
        int v = hex_value(b);
        if (v < 0) return std::nullopt;
        return static_cast<std::uint8_t>(v);
    }
    int hi = hex_value(a), lo = hex_value(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> base64_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        else if (c == '=') break;
        else return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

DecodedEscapes decode_escapes(std::string_view text) {
    DecodedEscapes result;
    Bytes& out = result.bytes;
    out.reserve(text.size());
    auto put = [&out](char c) { out.push_back(static_cast<std::uint8_t>(c)); };
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\\') {
            put(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {  // a backslash as the last character
            put('\\');
            ++i;
            continue;
        }
        char n = text[i + 1];
        switch (n) {
            case '\\': put('\\'); i += 2; break;
            case 'e': put('\x1b'); i += 2; break;
            case 'n': put('\n'); i += 2; break;
            case 'r': put('\r'); i += 2; break;
            case 't': put('\t'); i += 2; break;
            case 'x': {
                if (i + 4 <= text.size()) {
                    if (auto b = parse_hex_pair(text[i + 2], text[i + 3])) {
                        out.push_back(*b);
                        i += 4;
                        break;
                    }
                }
                // Not a byte: the backslash, the x and the (at most two)
                // characters after them are copied unchanged; a backslash among
                // those characters starts nothing.
                put('\\');
                put('x');
                i += 2;
                for (int copied = 0; copied < 2 && i < text.size(); ++copied) {
                    std::size_t end = i;
                    next_code_point(text, end);
                    for (; i < end; ++i) put(text[i]);
                }
                break;
            }
            case 'c':
                if (i + 2 == text.size()) {
                    result.no_final_enter = true;
                    i += 2;
                } else {
                    put('\\');
                    put('c');
                    i += 2;
                }
                break;
            default:
                put('\\');
                i += 1;  // the next character is copied by the main loop
                break;
        }
    }
    return result;
}

LocalDateTime local_date_time(std::int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string format_timestamp(const LocalDateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

std::string timestamp_now() { return format_timestamp(local_date_time(static_cast<std::int64_t>(unix_time_now()))); }

std::uint64_t unix_time_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        bool replace = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\' || cp == ':' ||
                       cp == '*' || cp == '?' || cp == '"' || cp == '<' || cp == '>' || cp == '|';
        if (replace)
            out += '_';
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string sanitized_file_name(std::string_view text) { return sanitize_file_name(text); }

std::string alphanumeric_only(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (is_alphanumeric(cp)) out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string flatten_whitespace(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string quoted_part(std::string_view text) {
    constexpr std::size_t kHalf = kQuotedTextLimit / 2;
    if (text.size() <= kQuotedTextLimit) return std::string(text);
    std::size_t head = 0;
    for (std::size_t count = 0; count < kHalf && head < text.size(); ++count) (void)next_code_point(text, head);
    // The last characters lie within the last four bytes for each; from the
    // first character there (read forwards, as the head is) the surplus is
    // stepped over.
    std::size_t tail = std::max(head, text.size() > 4 * kHalf ? text.size() - 4 * kHalf : 0);
    for (int i = 0; i < 3 && tail > head && tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80;
         ++i)
        ++tail;
    std::size_t count = 0;
    for (std::size_t pos = tail; pos < text.size(); ++count) (void)next_code_point(text, pos);
    for (; count > kHalf; --count) (void)next_code_point(text, tail);
    if (tail <= head) return std::string(text);
    return std::string(text.substr(0, head)) + "\xE2\x80\xA6" + std::string(text.substr(tail));
}

std::string os_error_text(int error_number) {
    char buf[256];
    const char* msg = strerror_r(error_number, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

std::string_view trim(std::string_view text) {
    // White space in the Unicode sense, as typed texts may carry it.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!is_white_space(next_code_point(text, probe)) || probe != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::vector<std::string> byte_decimal_texts(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (auto b : bytes) texts.push_back(std::to_string(b));
    return texts;
}

std::vector<std::string> byte_hex_pairs(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (auto b : bytes) texts.push_back(ascii_upper(hex_encode(std::span<const std::uint8_t>(&b, 1))));
    return texts;
}

}  // namespace kv
