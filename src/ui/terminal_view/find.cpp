#include "ui/terminal_view/find.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <string>

#include "core/unicode.hpp"
#include "emulator/screen.hpp"

namespace kv {

namespace {

char32_t key_of(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
    const std::string lower = unicode_lower(to_utf8(c));
    std::size_t pos = 0;
    return lower.empty() ? c : next_code_point(lower, pos);
}

using Previous = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equal_folded(const char* text, std::string_view lower) {
    for (std::size_t k = 0; k < lower.size(); ++k) {
        if (fold_ascii(text[k]) != lower[k]) return false;
    }
    return true;
}

// Whether ASCII text holds `lower` (lower-case ASCII) in any case. The places
// where its first character occurs are found 16 bytes at a time.
bool contains_folded(std::string_view text, std::string_view lower) {
    const std::size_t n = lower.size();
    if (n == 0) return true;
    if (text.size() < n) return false;
    const char first = lower[0];
    const std::size_t last = text.size() - n;  // the last place a match can start
    // A lower-case letter matches both cases: bit 5 set on every byte makes
    // the upper-case letters (and only those) equal to their lower-case ones.
    const bool letter = first >= 'a' && first <= 'z';
    const __m128i want = _mm_set1_epi8(first);
    const __m128i fold = _mm_set1_epi8(letter ? 0x20 : 0);
    std::size_t i = 0;
    for (; i + 16 <= last + 1; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, fold), want)));
        while (mask != 0) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (equal_folded(text.data() + at + 1, lower.substr(1))) return true;
            mask &= mask - 1;
        }
    }
    for (; i <= last; ++i) {
        if (fold_ascii(text[i]) == first && equal_folded(text.data() + i + 1, lower.substr(1))) return true;
    }
    return false;
}

template <class Search>
std::optional<ScreenMatch> search(const EmulatorScreen& screen, std::u32string_view pattern, std::uint64_t start,
                                  std::optional<std::uint64_t> limit, bool wrap_to_start, bool forwards,
                                  Search in_line) {
    const std::uint64_t total = line_count(screen);
    if (total == 0 || pattern.empty()) return std::nullopt;
    std::vector<KeyCell> cells;
    // A pattern of ASCII characters not ending in a blank can only match a
    // line of ASCII text whose text holds it (in any case): such lines are
    // ruled out by their text before their cells are looked at.
    const bool prefilter = std::all_of(pattern.begin(), pattern.end(), [](char32_t c) { return c < 0x80; }) &&
                           pattern.back() != U' ';
    std::string needle;
    for (char32_t c : pattern) needle.push_back(static_cast<char>(c));
    std::string text;
    auto ruled_out = [&](std::uint64_t line) {
        if (!prefilter) return false;
        // Most history lines are plain ASCII, stored as their text.
        if (std::optional<std::string_view> ascii = line_ascii_text(screen, line)) return !contains_folded(*ascii, needle);
        text.clear();
        kv::line_text(screen, line, 0, 0xFFFF, text);
        bool ascii = true;
        for (char& ch : text) {
            if (static_cast<unsigned char>(ch) >= 0x80) {
                ascii = false;
                break;
            }
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        }
        return ascii && text.find(needle) == std::string::npos;
    };
    auto try_line = [&](std::uint64_t line, std::optional<std::uint64_t> lim) -> std::optional<ScreenMatch> {
        if (ruled_out(line)) return std::nullopt;
        line_key_cells(screen, line, cells);
        if (auto m = in_line(cells, pattern, lim)) return ScreenMatch{line, m->column, m->length};
        return std::nullopt;
    };
    if (auto m = try_line(start, limit)) return m;
    for (std::uint64_t k = 1; k <= total; ++k) {
        const std::uint64_t line = forwards ? (start + k) % total : (start + total - k % total) % total;
        if (line == start && !wrap_to_start) return std::nullopt;
        if (auto m = try_line(line, std::nullopt)) return m;
    }
    return std::nullopt;
}

}  // namespace

void line_key_cells(const EmulatorScreen& screen, std::uint64_t line, std::vector<KeyCell>& out) {
    out.clear();
    static thread_local Row row;
    if (!row_at_into(screen, line, row)) return;
    const std::size_t columns = std::min<std::size_t>(row.cells.size(), active_grid(screen).col_count);
    for (std::size_t c = 0; c < columns; ++c) {
        const Cell& cell = row.cells[c];
        if (cell.is_continuation()) continue;
        out.push_back({static_cast<std::uint16_t>(c), cell.count() == 0 ? U' ' : key_of(cell.ch)});
    }
}

bool keys_at(const EmulatorScreen& screen, std::uint64_t line, std::uint64_t column, std::u32string_view keys) {
    static thread_local Row row;
    if (!row_at_into(screen, line, row)) return false;
    const std::size_t columns = std::min<std::size_t>(row.cells.size(), active_grid(screen).col_count);
    if (column >= columns || row.cells[column].is_continuation()) return false;
    std::size_t matched = 0;
    for (std::size_t c = column; c < columns && matched < keys.size(); ++c) {
        const Cell& cell = row.cells[c];
        if (cell.is_continuation()) continue;
        if ((cell.count() == 0 ? U' ' : key_of(cell.ch)) != keys[matched]) return false;
        ++matched;
    }
    return matched == keys.size();
}

std::u32string pattern_keys(std::string_view pattern) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < pattern.size()) out.push_back(key_of(next_code_point(pattern, pos)));
    return out;
}

std::optional<LineMatch> find_in_line_forward(const std::vector<KeyCell>& cells, std::u32string_view pattern,
                                              std::optional<std::uint64_t> limit) {
    const std::size_t n = cells.size(), m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    for (std::size_t i = 0; i + m <= n; ++i) {
        if (limit && cells[i].column < *limit) continue;
        std::size_t j = 0;
        while (j < m && cells[i + j].key == pattern[j]) ++j;
        if (j == m)
            return LineMatch{cells[i].column, static_cast<std::uint16_t>(cells[i + m - 1].column - cells[i].column + 1)};
    }
    return std::nullopt;
}

std::optional<LineMatch> find_in_line_backward(const std::vector<KeyCell>& cells, std::u32string_view pattern,
                                               std::optional<std::uint64_t> limit) {
    const std::size_t n = cells.size(), m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    for (std::size_t i = n - m + 1; i-- > 0;) {
        if (limit && cells[i].column >= *limit) continue;
        std::size_t j = 0;
        while (j < m && cells[i + j].key == pattern[j]) ++j;
        if (j == m)
            return LineMatch{cells[i].column, static_cast<std::uint16_t>(cells[i + m - 1].column - cells[i].column + 1)};
    }
    return std::nullopt;
}

std::optional<ScreenMatch> find_next_in_screen(const EmulatorScreen& screen, std::string_view pattern,
                                               Previous previous) {
    const std::u32string keys = pattern_keys(pattern);
    const std::uint64_t total = line_count(screen);
    if (total == 0) return std::nullopt;
    const std::uint64_t start = previous ? std::min(total - 1, previous->first) : 0;
    const std::optional<std::uint64_t> limit =
        previous ? std::optional<std::uint64_t>(previous->second + 1) : std::nullopt;
    return search(screen, keys, start, limit, previous.has_value(), true, find_in_line_forward);
}

std::optional<ScreenMatch> find_previous_in_screen(const EmulatorScreen& screen, std::string_view pattern,
                                                   Previous previous) {
    const std::u32string keys = pattern_keys(pattern);
    const std::uint64_t total = line_count(screen);
    if (total == 0) return std::nullopt;
    const std::uint64_t start = previous ? std::min(total - 1, previous->first) : total - 1;
    const std::optional<std::uint64_t> limit =
        previous ? std::optional<std::uint64_t>(previous->second) : std::nullopt;
    return search(screen, keys, start, limit, previous.has_value(), false, find_in_line_backward);
}

}  // namespace kv
