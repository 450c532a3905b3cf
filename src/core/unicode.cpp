#include "core/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace kv {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

utf8proc_category_t category(char32_t cp) {
    if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
    return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(cp)));
}

bool is_cased(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            break;
    }
    // Other_Lowercase / Other_Uppercase: letters and symbols with a case partner.
    auto c = static_cast<utf8proc_int32_t>(cp);
    return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

bool is_case_ignorable(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    switch (cp) {  // Word_Break MidLetter, MidNumLet and Single_Quote
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
        case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// Final_Sigma: a cased letter (then case-ignorables) before, and no cased letter
// (after case-ignorables) behind.
bool final_sigma_at(const std::u32string& text, std::size_t i) {
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
        if (is_case_ignorable(text[j])) continue;
        before = is_cased(text[j]);
        break;
    }
    if (!before) return false;
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (is_case_ignorable(text[j])) continue;
        return !is_cased(text[j]);
    }
    return true;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacementChar;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size()) {
            pos = i;
            return kReplacementChar;
        }
        auto b = static_cast<unsigned char>(text[i]);
        bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            pos = i;
            return kReplacementChar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

std::string to_utf8(std::u32string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char32_t cp : text) append_utf8(s, cp);
    return s;
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out += next_code_point(text, pos);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain ASCII, eight bytes at a time.
        while (pos + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            pos += 8;
        }
        if (pos == text.size()) break;
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (cp == kReplacementChar && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
    return out;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0, pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++n;
    }
    return n;
}

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (cp > 0x10FFFF) return cp;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    std::u32string cps = to_u32(text);
    std::string out;
    out.reserve(text.size() + 4);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == 0x130) {  // capital I with dot above: i + combining dot above
            append_utf8(out, 0x69);
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {
            append_utf8(out, final_sigma_at(cps, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

std::string unicode_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = next_code_point(text, pos);
        if (cp == 0xDF) {
            out += "SS";
            continue;
        }
        append_utf8(out, cp > 0x10FFFF ? cp : static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

bool text_key_less(std::string_view a, std::string_view b) { return unicode_lower(a) < unicode_lower(b); }

bool is_combining(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_MC:
            return true;
        default:
            return false;
    }
}

int char_width(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if (cp < 0x7F) return 1;
    if (cp == 0xFE0E || cp == 0xFE0F) return 0;
    if (cp > 0x10FFFF) return 1;
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
            return 0;
        case UTF8PROC_CATEGORY_CF:
            return cp == 0xAD ? 1 : 0;  // the soft hyphen shows as a hyphen
        default:
            break;
    }
    if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
    if (cp == 0x200B) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return w >= 2 ? 2 : 1;
}

std::optional<char32_t> composed_character(std::u32string_view text) {
    if (text.empty()) return std::nullopt;
    // Canonical decomposition (with the marks put in canonical order), then
    // composition, in fixed buffers: a cell holds a few code points.
    utf8proc_uint8_t utf8[64];
    std::size_t length = 0;
    for (char32_t cp : text) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || length + 4 > sizeof utf8) return std::nullopt;
        length += static_cast<std::size_t>(
            utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), utf8 + length));
    }
    utf8proc_int32_t buffer[64];
    const utf8proc_ssize_t decomposed = utf8proc_decompose(
        utf8, static_cast<utf8proc_ssize_t>(length), buffer, 64,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (decomposed <= 0 || decomposed > 64) return std::nullopt;
    const utf8proc_ssize_t composed = utf8proc_normalize_utf32(
        buffer, decomposed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (composed != 1) return std::nullopt;
    return static_cast<char32_t>(buffer[0]);
}

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_NL:
            return true;
        default:
            return false;
    }
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::vector<std::optional<std::string>> capture_bytes(std::span<const std::optional<std::string_view>> captures,
                                                      std::size_t first, std::size_t end) {
    std::vector<std::optional<std::string>> out;
    for (std::size_t i = first; i < end; ++i) {
        if (i >= captures.size() || !captures[i]) {
            out.emplace_back();
            continue;
        }
        std::string bytes;
        std::string_view text = *captures[i];
        for (std::size_t pos = 0; pos < text.size();)
            bytes.push_back(static_cast<char>(next_code_point(text, pos) & 0xFF));
        out.emplace_back(std::move(bytes));
    }
    return out;
}

std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> b) {
    std::size_t n = b.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        std::uint8_t lead = b[n - back];
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                           : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                          : 0;
        if (need <= back) return 0;
        if (back >= 2) {  // the second byte's range depends on the lead
            std::uint8_t second = b[n - back + 1];
            std::uint8_t lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            std::uint8_t hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < lo || second > hi) return 0;
        }
        return back;
    }
    return 0;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    return incomplete_utf8_tail(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kv
