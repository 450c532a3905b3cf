#include "emulator/screen.hpp"

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "core/unicode.hpp"
#include "emulator/grid_internal.hpp"
#include "emulator/handlers.hpp"
#include "emulator/screen_internal.hpp"
#include "emulator/width.hpp"

namespace kv {

namespace {

void resize_tab_stops(std::vector<bool>& stops, std::uint16_t cols) {
    std::size_t old = stops.size();
    stops.resize(cols);
    for (std::size_t c = old; c < cols; ++c) stops[c] = c % 8 == 0 && c != 0;
}

// A combining character joins the cell before the cursor (or the last cell of
// a wrapped row above when the cursor is at column 0).
void combine(Grid& g, char32_t c) {
    Row* row = &current_row(g);
    std::size_t col = g.cursor.col;
    if (col == 0) {
        if (g.cursor.row == 0) return;
        row = &g.rows[g.cursor.row - 1u];
        if (!row->wrapped || row->cells.empty()) return;
        col = row->cells.size();
    }
    col = std::min(col, row->cells.size());
    if (col == 0) return;
    std::size_t target = col - 1;
    if (row->cells[target].is_continuation()) {
        if (col < 2) return;
        target = col - 2;
    }
    add_mark(*row, target, c);
}

}  // namespace

EmulatorScreen new_screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit,
                          ScreenOptions options) {
    EmulatorScreen s;
    s.options = options;
    rows = std::clamp<std::uint16_t>(rows, 1, kMaxScreenRows);
    cols = std::clamp<std::uint16_t>(cols, 1, kMaxScreenColumns);
    s.primary_grid = new_grid(rows, cols, scrollback_limit);
    s.alternate_grid = new_grid(rows, cols, 0);
    s.alternate_grid.rows.clear();
    resize_tab_stops(s.tab_stops, s.primary_grid.col_count);
    return s;
}

void set_screen_size(EmulatorScreen& s, std::uint16_t rows, std::uint16_t cols) {
    rows = std::clamp<std::uint16_t>(rows, 1, kMaxScreenRows);
    cols = std::clamp<std::uint16_t>(cols, 1, kMaxScreenColumns);
    detail::resize_grid(s.primary_grid, rows, cols, true);
    detail::resize_grid(s.alternate_grid, rows, cols, false);
    resize_tab_stops(s.tab_stops, s.primary_grid.col_count);
}

namespace {

ScreenLook look_of(const EmulatorScreen& s) {
    return ScreenLook{cursor_position(s), s.modes, s.cursor_style, s.mouse_mode, s.reverse_video,
                      s.audible_bell_count, s.visual_bell_count};
}

}  // namespace

bool take_screen_changes(EmulatorScreen& s) {
    const ScreenLook look = look_of(s);
    const bool changed = s.changed || s.primary_grid.changed || s.alternate_grid.changed || look != s.seen;
    s.changed = false;
    s.primary_grid.changed = false;
    s.alternate_grid.changed = false;
    s.seen = look;
    return changed;
}

void set_cell_pixel_size(EmulatorScreen& s, std::uint16_t width, std::uint16_t height) {
    s.cell_pixel_width = std::max<std::uint16_t>(width, 1);
    s.cell_pixel_height = std::max<std::uint16_t>(height, 1);
}

void write_char(EmulatorScreen& s, char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
    Grid& g = active_grid(s);
    if (g.rows.empty()) return;
    unsigned w = c < 0x7F ? 1u : static_cast<unsigned>(display_width(c));
    auto [start, end] = line_extent(g);
    if (g.cursor.col + w > end) {
        if (!s.autowrap && w != 0) {
            unsigned col = end > w ? end - w : 0u;
            col = std::min<unsigned>(col, g.col_count - 1u);
            if (current_row(g).line_size != kLineSingle) col = std::min<unsigned>(col, half_width(g) - 1u);
            g.cursor.col = static_cast<std::uint16_t>(col);
        }
        const Row& row = current_row(g);
        bool mark = s.autowrap && g.cursor.col + w > end && end >= 1 && end <= row.cells.size() &&
                    !row.cells[end - 1].empty();
        wrap_if_needed(g, static_cast<std::uint16_t>(w), mark);
    }
    if (w == 0) {
        g.changed = true;
        combine(g, c);
        return;
    }
    if (s.insert_mode) insert_chars(g, static_cast<std::uint16_t>(w));
    Row& row = current_row(g);
    std::size_t col = g.cursor.col;
    if (col >= row.cells.size()) return;
    // The cell, and the halves of wide characters it splits on either side.
    const std::size_t watched = col > 0 ? col - 1 : 0;
    detail::RowWatch watch(g, row, watched, col + 3 - watched);
    if (!row.image_spans.empty()) remove_image_spans(row, static_cast<std::uint16_t>(col), static_cast<std::uint16_t>(w));
    Cell* cells = row.cells.data();
    std::size_t size = row.cells.size();
    Cell& cell = cells[col];
    const bool on_half = (cell.len & (Cell::kWide | Cell::kContinuation)) != 0;
    if (on_half) {
        if (cell.is_continuation() && col > 0) clear_cell(cells[col - 1], s.attrs);
        if (cell.is_wide() && col + 1 < size) detail::store_cell(cells[col + 1], 0x20, s.attrs, 1);
    }
    bool wide = c >= 0xA0 && w >= 2;
    detail::store_cell(cell, c, s.attrs, wide ? (Cell::kWide | 1) : 1);
    if (c < 0x7F && !on_half) {
        const auto byte = static_cast<std::uint8_t>(c);
        detail::note_plain_text(row, col, &byte, 1, s.attrs);
    } else {
        detail::forget_plain(row);
    }
    ++col;
    if (w > 1) {
        if (col < size) {
            Cell& half = cells[col];
            if (half.is_wide()) {
                if (col + 1 < size) clear_cell(cells[col + 1], s.attrs);
                if (col + 2 == g.col_count) row.wrapped = false;
            }
            detail::store_cell(half, 0, CellAttrs{}, Cell::kContinuation);
        }
        ++col;
    }
    g.cursor.col = static_cast<std::uint16_t>(std::min<std::size_t>(col, g.col_count));
    g.wrap_waits_at_margin = margins_active(g) && g.cursor.col == g.right_margin + 1u;
}

namespace detail {

namespace {

// How many bytes from p on (at most n) are printable ASCII below `limit`
// (0x7F, or 0x5F where the character set maps the bytes above).
std::size_t printable_ascii_prefix(const std::uint8_t* p, std::size_t n, std::uint8_t limit) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const unsigned mask = printable_ascii_mask(p + i, limit);
        if (mask != 0xFFFF) return i + static_cast<std::size_t>(std::countr_one(mask));
    }
    while (i < n && p[i] >= 0x20 && p[i] < limit) ++i;
    return i;
}

// Where one call of write_text_run writes: from column `from` on, each cell
// once, left to right. `fresh` when no mark entry of the row lies at or past
// `from`, so a cell written by the call has an entry only if the call made it.
struct WrittenSpan {
    std::size_t from;
    bool fresh;
};

// Adds a combining mark met at column col (the line starting at start) to the
// character before it, stepping over a wide character's right half. False
// where the general path must place it (at the line's start). A character
// this call wrote into a fresh span takes its marks without looking for an
// entry of its column: it has none, or the last one, made for it.
bool join_mark(Row& row, std::size_t start, std::size_t col, char32_t mark, const WrittenSpan& span) {
    if (col == start || col == 0) return false;
    std::size_t target = col - 1;
    if (row.cells[target].is_continuation()) {
        if (col < 2) return false;
        target = col - 2;
    }
    Cell& cell = row.cells[target];
    const int count = cell.count();
    if (span.fresh && target >= span.from && count >= 1) {
        if (count >= Cell::kMaxChars) return true;  // no room: dropped, as add_mark does
        if (count == 1) {
            row.marks.push_back(CellMarks{static_cast<std::uint16_t>(target), {mark, 0, 0, 0, 0}});
        } else if (!row.marks.empty() && row.marks.back().col == target) {
            row.marks.back().codes[count - 1] = mark;
        } else {
            add_mark(row, target, mark);
            return true;
        }
        cell.len = static_cast<std::uint8_t>((cell.len & ~Cell::kCountMask) | (count + 1));
        return true;
    }
    add_mark(row, target, mark);
    return true;
}

// Bytes a UTF-8 sequence takes by its first byte; 0 where none starts.
constexpr std::array<std::uint8_t, 256> kSequenceLength = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 0x80; ++b) t[b] = 1;
    for (int b = 0xC2; b <= 0xDF; ++b) t[b] = 2;
    for (int b = 0xE0; b <= 0xEF; ++b) t[b] = 3;
    for (int b = 0xF0; b <= 0xF4; ++b) t[b] = 4;
    return t;
}();

// Whether this processor extracts bits (BMI2's PEXT) in one quick step: Intel
// since Haswell and AMD since Zen 3 (earlier AMD processors take dozens of
// cycles for it).
bool bit_extract_is_fast() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_BMI2) == 0) return false;
    unsigned vendor[3];
    if (__get_cpuid(0, &eax, &vendor[0], &vendor[2], &vendor[1]) == 0) return false;
    const bool amd = std::memcmp(vendor, "AuthenticAMD", 12) == 0 || std::memcmp(vendor, "HygonGenuine", 12) == 0;
    if (!amd) return true;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const unsigned family = ((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF);
    return family >= 0x19;
}

// The bits of v where mask has ones, packed together from bit 0 (PEXT; only
// where bit_extract_is_fast said so). Written as an instruction so no part of
// the build needs BMI2 switched on.
inline std::uint32_t extract_bits(std::uint32_t v, std::uint32_t mask) {
    std::uint32_t out;
    asm("pextl %2, %1, %0" : "=r"(out) : "r"(v), "rm"(mask));
    return out;
}

// The widths of the plane's code points as width_table gives them, but 3
// (left to the general path) for the surrogates and U+FFFD, so the text run
// refuses them with the width lookup it makes anyway.
const std::uint8_t* run_width_table() {
    static const std::array<std::uint8_t, 0x10000 / 4> table = [] {
        std::array<std::uint8_t, 0x10000 / 4> t{};
        std::memcpy(t.data(), width_table(), t.size());
        auto refuse = [&](char32_t c) { t[c >> 2] = static_cast<std::uint8_t>(t[c >> 2] | (3u << ((c & 3) * 2))); };
        for (char32_t c = 0xD800; c < 0xE000; ++c) refuse(c);
        refuse(kReplacementChar);
        return t;
    }();
    return table.data();
}

// Writes the characters a mixed run of ASCII and UTF-8 text starts with
// while each is a character of one or two columns from the Basic
// Multilingual Plane that print_char would write as it is (narrow_model
// holds the pen, limit and uk the character set's part), lands on cells
// that are no wide half and leaves a column before stop; combining marks
// join the character before them. The decoding and the choice of one or
// two columns take no branches. With `Extract` the code point's bits are
// gathered by extract_bits.
// Returns the bytes taken (0 when the first character is none of these).
template <bool Extract>
std::size_t mixed_run(const std::uint8_t* p, std::size_t n, Row& row, std::size_t start, std::size_t& col,
                      std::size_t stop, __m128i narrow_model, std::uint8_t limit, bool uk, char32_t& last,
                      const WrittenSpan& span) {
    Cell* cells = row.cells.data();
    constexpr std::uint8_t kHalves = Cell::kWide | Cell::kContinuation;
    static constexpr std::uint32_t kFollowMask[5] = {0, 0, 0xFF00, 0xFFFF00, 0xFFFFFF00};
    // Code points each sequence length may give, from the lowest over a
    // span: ASCII from the space below the character set's limit, two bytes
    // past the C1 controls, three in the plane. Nothing for no sequence or
    // four bytes.
    static constexpr std::uint32_t kLowest[5] = {0xFFFFFFFF, 0x20, 0xA0, 0x800, 0xFFFFFFFF};
    // The UK set maps '#': its ASCII span stops below it.
    const std::uint32_t ascii_end = uk ? std::uint32_t{'#'} : std::uint32_t{limit};
    const std::uint32_t spans[5] = {0, ascii_end - 1u - 0x20u, 0x7FF - 0xA0, 0xFFFF - 0x800, 0};
    // The bits a sequence of each length carries, its first byte highest.
    static constexpr std::uint32_t kPayload[5] = {0, 0x7F, 0x1F3F, 0x0F3F3F, 0x073F3F3F};
    // The same bits in the four bytes read with the first byte highest.
    static constexpr std::uint32_t kPayloadHigh[5] = {0, 0x7F000000, 0x1F3F0000, 0x0F3F3F00, 0x073F3F3F};
    // The cell models: narrow, wide (the wide bit in the length byte), and
    // the right half of a wide character (default attributes, no code point).
    const __m128i models[2] = {narrow_model, _mm_or_si128(narrow_model, _mm_slli_si128(_mm_cvtsi32_si128(Cell::kWide), 14))};
    const __m128i continuation = _mm_slli_si128(_mm_cvtsi32_si128(Cell::kContinuation), 14);
    const std::uint8_t* widths = run_width_table();
    Cell unused;
    std::size_t i = 0;
    std::size_t c = col;
    char32_t written = last;
    while (i + 4 <= n && c + 2 <= stop) {
        std::uint32_t x;
        std::memcpy(&x, p + i, 4);
        const unsigned len = kSequenceLength[x & 0xFF];
        // The sequence's bytes with the first one highest and their marker
        // bits cleared, then the 6-bit groups of the following bytes (and
        // the first byte's bits) pushed together. An ASCII byte has no bit
        // above 6 to move.
        std::uint32_t cp;
        if constexpr (Extract) {
            cp = extract_bits(__builtin_bswap32(x), kPayloadHigh[len]);
        } else {
            const std::uint32_t z = (__builtin_bswap32(x) >> ((32u - 8u * len) & 31u)) & kPayload[len];
            cp = (z & 0x7F) | ((z >> 2) & 0xFC0) | ((z >> 4) & 0x3F000) | ((z >> 6) & 0x1C0000);
        }
        // Following bytes must be 10xxxxxx.
        const bool broken = (((x & 0xC0C0C000u) ^ 0x80808000u) & kFollowMask[len]) != 0;
        if (broken | (cp - kLowest[len] > spans[len])) break;
        const unsigned w = (widths[cp >> 2] >> ((cp & 3) * 2)) & 3u;
        if (w == 0) {
            if (!join_mark(row, start, c, cp, span)) break;
            i += len;
            continue;
        }
        if (w > 2) break;  // a surrogate or U+FFFD
        const unsigned wide = w - 1u;
        if ((cells[c].len | cells[c + wide].len) & kHalves) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + c), _mm_or_si128(models[wide], _mm_cvtsi32_si128(static_cast<int>(cp))));
        Cell* half = wide != 0 ? cells + c + 1 : &unused;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(half), continuation);
        written = cp;
        c += w;
        i += len;
    }
    col = c;
    last = written;
    return i;
}

}  // namespace

bool fast_bit_extract = bit_extract_is_fast();
// Set while the program's static objects are built, which may be before the
// processor's features have been read: they are read here first.
bool wide_cell_stores = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

namespace {

void put_ascii_cells_singly(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model) {
    for (std::size_t k = 0; k < n; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + k), _mm_or_si128(model, _mm_cvtsi32_si128(p[k])));
}

std::size_t put_ascii_cells_to_half_singly(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model) {
    constexpr std::uint8_t kHalves = Cell::kWide | Cell::kContinuation;
    std::size_t k = 0;
    for (; k < n && !(cells[k].len & kHalves); ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + k), _mm_or_si128(model, _mm_cvtsi32_si128(p[k])));
    return k;
}

// Eight cells from the model with the eight characters at p, four stores of
// two cells: each 32-byte register holds two copies of the model with a
// character in the first word of each.
__attribute__((target("avx2"))) inline void put_eight_cells(__m256i* out, const std::uint8_t* p, __m256i models) {
    // Bytes spread to 16 bits: each pair of characters is then four bytes,
    // widened to the two cells' first words.
    const __m128i spread = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    _mm256_storeu_si256(out, _mm256_or_si256(models, _mm256_cvtepu8_epi64(spread)));
    _mm256_storeu_si256(out + 1, _mm256_or_si256(models, _mm256_cvtepu8_epi64(_mm_srli_si128(spread, 4))));
    _mm256_storeu_si256(out + 2, _mm256_or_si256(models, _mm256_cvtepu8_epi64(_mm_srli_si128(spread, 8))));
    _mm256_storeu_si256(out + 3, _mm256_or_si256(models, _mm256_cvtepu8_epi64(_mm_srli_si128(spread, 12))));
}

__attribute__((target("avx2"))) void put_ascii_cells_avx2(Cell* cells, const std::uint8_t* p, std::size_t n,
                                                          __m128i model) {
    const __m256i models = _mm256_broadcastsi128_si256(model);
    if (n < 8) {
        put_ascii_cells_singly(cells, p, n, model);
        return;
    }
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) put_eight_cells(reinterpret_cast<__m256i*>(cells + k), p + k, models);
    // The last eight again, over cells already written with the same
    // values: no loop of a count that is hard to foresee.
    if (k < n) put_eight_cells(reinterpret_cast<__m256i*>(cells + n - 8), p + n - 8, models);
}

// Eight cells at a time while none of them is a wide half: the length bytes
// of the eight (byte 14 of each cell) are gathered with ORs, and their wide
// and right-half bits both moved to the top of the byte.
__attribute__((target("avx2"))) std::size_t put_ascii_cells_to_half_avx2(Cell* cells, const std::uint8_t* p,
                                                                          std::size_t n, __m128i model) {
    static_assert(offsetof(Cell, len) == 14 && Cell::kWide == 0x80 && Cell::kContinuation == 0x40);
    const __m256i models = _mm256_broadcastsi128_si256(model);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        auto* out = reinterpret_cast<__m256i*>(cells + k);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(out), _mm256_loadu_si256(out + 1)),
                                            _mm256_or_si256(_mm256_loadu_si256(out + 2), _mm256_loadu_si256(out + 3)));
        const auto tops = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(any, _mm256_slli_epi16(any, 1))));
        if (tops & ((1u << 14) | (1u << 30))) break;
        put_eight_cells(out, p + k, models);
    }
    if (k < n && k >= 8 && n - k < 8) {
        // The last eight, where the cells not yet written hold no wide half
        // (those written have none now).
        auto* out = reinterpret_cast<__m256i*>(cells + n - 8);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(out), _mm256_loadu_si256(out + 1)),
                                            _mm256_or_si256(_mm256_loadu_si256(out + 2), _mm256_loadu_si256(out + 3)));
        const auto tops = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(any, _mm256_slli_epi16(any, 1))));
        if (!(tops & ((1u << 14) | (1u << 30)))) {
            put_eight_cells(out, p + n - 8, models);
            return n;
        }
    }
    return k + put_ascii_cells_to_half_singly(cells + k, p + k, n - k, model);
}

// Fewer than eight cells (n) with eight cells and eight bytes readable: the
// eight are read, the first n replaced and all eight stored back, with no
// loop of a count that is hard to foresee. Returns n, or 0 (nothing
// written) when one of the first n is a wide half.
__attribute__((target("avx2"))) std::size_t put_few_ascii_cells_avx2(Cell* cells, const std::uint8_t* p,
                                                                     std::size_t n, __m128i model) {
    static_assert(offsetof(Cell, len) == 14 && Cell::kWide == 0x80 && Cell::kContinuation == 0x40);
    auto* out = reinterpret_cast<__m256i*>(cells);
    // Which of the cells, two a register, come before n.
    const __m256i count = _mm256_set1_epi32(static_cast<int>(n));
    const __m256i take[4] = {_mm256_cmpgt_epi32(count, _mm256_set_epi32(1, 1, 1, 1, 0, 0, 0, 0)),
                             _mm256_cmpgt_epi32(count, _mm256_set_epi32(3, 3, 3, 3, 2, 2, 2, 2)),
                             _mm256_cmpgt_epi32(count, _mm256_set_epi32(5, 5, 5, 5, 4, 4, 4, 4)),
                             _mm256_cmpgt_epi32(count, _mm256_set_epi32(7, 7, 7, 7, 6, 6, 6, 6))};
    const __m256i old[4] = {_mm256_loadu_si256(out), _mm256_loadu_si256(out + 1), _mm256_loadu_si256(out + 2),
                            _mm256_loadu_si256(out + 3)};
    // The length bytes of the cells taken, their wide and right-half bits
    // moved to the top of the byte.
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(old[0], take[0]), _mm256_and_si256(old[1], take[1])),
        _mm256_or_si256(_mm256_and_si256(old[2], take[2]), _mm256_and_si256(old[3], take[3])));
    const auto tops = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(any, _mm256_slli_epi16(any, 1))));
    if (tops & ((1u << 14) | (1u << 30))) return 0;
    const __m256i models = _mm256_broadcastsi128_si256(model);
    const __m128i spread = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    const __m128i pairs[4] = {spread, _mm_srli_si128(spread, 4), _mm_srli_si128(spread, 8), _mm_srli_si128(spread, 12)};
    for (int i = 0; i < 4; ++i) {
        const __m256i fresh = _mm256_or_si256(models, _mm256_cvtepu8_epi64(pairs[i]));
        _mm256_storeu_si256(out + i, _mm256_blendv_epi8(old[i], fresh, take[i]));
    }
    return n;
}

}  // namespace

std::size_t put_few_ascii_cells(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model) {
    return wide_cell_stores ? put_few_ascii_cells_avx2(cells, p, n, model) : 0;
}

void put_ascii_cells(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model) {
    if (wide_cell_stores && n >= 8) {
        put_ascii_cells_avx2(cells, p, n, model);
    } else {
        put_ascii_cells_singly(cells, p, n, model);
    }
}

std::size_t put_ascii_cells_to_half(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model) {
    if (wide_cell_stores && n >= 8) return put_ascii_cells_to_half_avx2(cells, p, n, model);
    return put_ascii_cells_to_half_singly(cells, p, n, model);
}

std::uint8_t quick_ascii_limit(const EmulatorScreen& s) {
    const Grid& g = active_grid(s);
    if (!s.options.quick_paths || !s.autowrap || s.insert_mode || s.single_shift.pending || g.rows.empty()) return 0;
    if (g.left_margin != 0 || g.right_margin + 1u != g.col_count) return 0;
    const std::uint8_t charset = s.charsets[s.active_charset & 3];
    if (charset == kCharsetUk) return 0;
    return charset == kCharsetDecGraphics ? 0x5F : 0x7F;
}

namespace {

std::size_t write_run(EmulatorScreen& s, const std::uint8_t* p, std::size_t n);

}  // namespace

std::size_t write_text_run(EmulatorScreen& s, const std::uint8_t* p, std::size_t n) {
    Grid& g = active_grid(s);
    if (g.changed || g.rows.empty()) return write_run(s, p, n);
    // A run writes the cursor row from the cursor on, and a mark may join
    // one of the two cells before it.
    const std::size_t col = g.cursor.col;
    const std::size_t first = col >= 2 ? col - 2 : 0;
    const RowWatch watch(g, current_row(g), first, current_row(g).cells.size());
    return write_run(s, p, n);
}

namespace {

std::size_t write_run(EmulatorScreen& s, const std::uint8_t* p, std::size_t n) {
    Grid& g = active_grid(s);
    if (!s.options.quick_paths || g.rows.empty() || !s.autowrap || s.insert_mode || s.single_shift.pending) return 0;
    std::uint8_t charset = s.charsets[s.active_charset & 3];
    // ASCII bytes at or above this limit are mapped by the character set.
    std::uint8_t limit = charset == kCharsetDecGraphics ? 0x5F : 0x7F;
    bool uk = charset == kCharsetUk;
    const CellAttrs attrs = s.attrs;
    std::size_t i = 0;
    Row& row = current_row(g);
    if (row.line_size != kLineSingle || !row.image_spans.empty()) return 0;
    auto [start, end] = line_extent(g);
    std::size_t col = g.cursor.col;
    std::size_t stop = std::min<std::size_t>(end, row.cells.size());
    // Left of the left margin the line runs to the screen's edge, but only
    // until the cursor enters the margins: stop there and let the next run
    // start with the margins' extent.
    if (margins_active(g) && col < g.left_margin) stop = std::min<std::size_t>(stop, g.left_margin);
    Cell* cells = row.cells.data();
    char32_t last = s.last_char;
    const WrittenSpan span{col, std::all_of(row.marks.begin(), row.marks.end(),
                                            [&](const CellMarks& m) { return m.col < col; })};
    constexpr std::uint8_t kHalves = Cell::kWide | Cell::kContinuation;
    // Every ASCII cell is one template with its character put in, kept in a
    // register and written whole.
    const __m128i cell_model = narrow_cell_model(attrs);
    auto put_ascii = [&](Cell& cell, std::uint8_t c) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&cell), _mm_or_si128(cell_model, _mm_cvtsi32_si128(c)));
    };
    // ASCII characters written one at a time in a row. The first run is
    // scanned for at once: short runs of text mostly reach the screen through
    // short_ascii_run, so one that comes here is usually long.
    unsigned streak = 7;
    // Whether only printable ASCII was written so far; while it was and the
    // row is known plain, the row has no wide halves to step around.
    bool ascii_only = true;
    const bool plain_row = row.known_plain;
    const std::size_t first_col = col;
    while (i < n) {
        std::uint8_t b = p[i];
        if (b < 0x80) {
            if (b < 0x20 || b >= limit || (uk && b == '#') || col >= stop || (cells[col].len & kHalves)) break;
            put_ascii(cells[col], b);
            last = b;
            ++col;
            ++i;
            // Past a few characters the rest of a long run is found 16 bytes
            // at a time (short runs between UTF-8 characters do not pay for
            // it).
            if (++streak < 8) continue;
            streak = 0;
            std::size_t run = printable_ascii_prefix(p + i, std::min(n - i, stop > col ? stop - col : 0), limit);
            if (uk) run = static_cast<std::size_t>(std::find(p + i, p + i + run, '#') - (p + i));
            std::size_t k = 0;
            if (plain_row && ascii_only) {
                put_ascii_cells(cells + col, p + i, run, cell_model);
                k = run;
            } else {
                for (; k < run && !(cells[col + k].len & kHalves); ++k) put_ascii(cells[col + k], p[i + k]);
            }
            if (k > 0) {
                last = p[i + k - 1];
                col += k;
                i += k;
            }
            continue;
        }
        streak = 0;
        const std::size_t taken =
            fast_bit_extract ? mixed_run<true>(p + i, n - i, row, start, col, stop, cell_model, limit, uk, last, span)
                             : mixed_run<false>(p + i, n - i, row, start, col, stop, cell_model, limit, uk, last, span);
        if (taken != 0) {
            ascii_only = false;
            i += taken;
            continue;
        }
        char32_t cp;
        std::size_t len = whole_utf8(p + i, n - i, cp);
        // C1 code points and U+FFFD are counted by print_char; marks join the cell before.
        if (len == 0 || cp <= 0x9F || cp == kReplacementChar) break;
        int w = display_width(cp);
        if (w == 0) {
            if (!join_mark(row, start, col, cp, span)) break;
            ascii_only = false;
            i += len;
            continue;
        }
        if (col + w > stop || (cells[col].len & kHalves)) break;
        ascii_only = false;
        if (w == 1) {
            detail::store_cell(cells[col], cp, attrs, 1);
        } else {
            if (cells[col + 1].len & kHalves) break;
            detail::store_cell(cells[col], cp, attrs, Cell::kWide | 1);
            detail::store_cell(cells[col + 1], 0, CellAttrs{}, Cell::kContinuation);
        }
        last = cp;
        col += static_cast<std::size_t>(w);
        i += len;
    }
    if (ascii_only) {
        // Each byte taken made one cell.
        note_plain_text(row, first_col, p, i, attrs);
    } else {
        forget_plain(row);
    }
    g.cursor.col = static_cast<std::uint16_t>(col);
    g.wrap_waits_at_margin = margins_active(g) && g.cursor.col == g.right_margin + 1u;
    s.last_char = last;
    return i;
}

}  // namespace

bool same_ascii_cells(const Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model) {
    for (std::size_t k = 0; k < n; ++k) {
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + k));
        const __m128i fresh = _mm_or_si128(model, _mm_cvtsi32_si128(p[k]));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(now, fresh)) != 0xFFFF) return false;
    }
    return true;
}

}  // namespace detail

std::size_t line_count(const EmulatorScreen& s) {
    const Grid& g = active_grid(s);
    return g.scrollback.size() + g.rows.size();
}

std::optional<Cell> cell_at(const EmulatorScreen& s, std::size_t line, std::size_t col) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) return g.scrollback.cell(line, col);
    return grid_cell(g, line - L, col);
}

std::optional<std::string> cell_text_at(const EmulatorScreen& s, std::size_t line, std::size_t col) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) {
        if (col >= g.scrollback.width(line)) return std::nullopt;
        thread_local Row row;
        g.scrollback.row_into(line, row);
        return cell_contents(row, col);
    }
    const Row* row = grid_row(g, line - L);
    if (row == nullptr || col >= row->cells.size()) return std::nullopt;
    return cell_contents(*row, col);
}

bool row_wrapped_at(const EmulatorScreen& s, std::size_t line) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) return g.scrollback.wrapped(line);
    const Row* row = grid_row(g, line - L);
    return row != nullptr && row->wrapped;
}

std::uint8_t row_line_size_at(const EmulatorScreen& s, std::size_t line) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) return g.scrollback.line_size(line);
    const Row* row = grid_row(g, line - L);
    return row != nullptr ? row->line_size : kLineSingle;
}

std::vector<ImageSpan> row_spans_at(const EmulatorScreen& s, std::size_t line) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) return g.scrollback.image_spans(line);
    const Row* row = grid_row(g, line - L);
    return row != nullptr ? row->image_spans : std::vector<ImageSpan>{};
}

std::optional<Row> row_at(const EmulatorScreen& s, std::size_t line) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) return g.scrollback.row(line);
    const Row* row = grid_row(g, line - L);
    if (row == nullptr) return std::nullopt;
    return *row;
}

bool row_at_into(const EmulatorScreen& s, std::size_t line, Row& out) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) {
        g.scrollback.row_into(line, out);
        return true;
    }
    const Row* row = grid_row(g, line - L);
    if (row == nullptr) return false;
    out = *row;
    return true;
}

void line_text(const EmulatorScreen& s, std::size_t line, std::uint16_t start, std::uint16_t width, std::string& text) {
    const Grid& g = active_grid(s);
    std::size_t L = g.scrollback.size();
    if (line < L) {
        g.scrollback.append_text(line, start, width, text);
        return;
    }
    if (const Row* row = grid_row(g, line - L)) row_text(*row, start, width, text);
}

std::optional<std::string_view> line_ascii_text(const EmulatorScreen& s, std::size_t line) {
    const Grid& g = active_grid(s);
    if (line >= g.scrollback.size()) return std::nullopt;
    return g.scrollback.ascii_text(line);
}

std::shared_ptr<const SixelImage> image_by_id(const EmulatorScreen& s, std::uint64_t id) {
    return find_image(s.images, id);
}

std::uint8_t visible_line_size(const EmulatorScreen& s, std::size_t i) {
    const Grid& g = active_grid(s);
    if (i >= g.rows.size()) return kLineSingle;
    std::size_t o = std::min(g.scroll_offset, g.scrollback.size());
    if (i < o) return g.scrollback.line_size(g.scrollback.size() - o + i);
    return g.rows[i - o].line_size;
}

std::string RowsText::operator[](std::size_t i) const {
    std::string text;
    const Grid& g = *grid_;
    if (i >= g.rows.size()) return text;
    std::size_t o = std::min(g.scroll_offset, g.scrollback.size());
    if (i < o) {
        g.scrollback.append_text(g.scrollback.size() - o + i, start_, width_, text);
    } else {
        row_text(g.rows[i - o], start_, width_, text);
    }
    return text;
}

}  // namespace kv
