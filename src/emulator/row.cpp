/*
 * Edits and reads one screen row whose state is spread over several parts that must agree: the
 * cells, a side list of combining marks, image spans, the wrapped flag and a claim that the row is
 * plain text. A wide character takes two neighbouring cells, so erasing or cutting one half also
 * empties the other. The row edits give up or shorten the plain claim as they change cells, while
 * set_cell and clear_cell see a single cell and leave the row's other parts to the caller. Entries
 * in the mark list may outlive their character, so readers trust the cell's own count first. The
 * fills at the centre write whole 16-byte cells with vector stores.
 */
#include "emulator/row.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/unicode.hpp"
#include "emulator/screen_internal.hpp"
#include "emulator/width.hpp"

namespace kv {

namespace {

using detail::empty_keep_attrs;

// Empties the other half of a wide pair and leaves the cell at col alone. It reads that cell's
// kind, so it must run before the cell is cleared or removed.
void empty_partner(Row& row, std::size_t col) {
    const Cell& cell = row.cells[col];
    if (cell.is_wide()) {
        if (col + 1 < row.cells.size()) empty_keep_attrs(row.cells[col + 1]);
    } else if (cell.is_continuation()) {
        if (col > 0) empty_keep_attrs(row.cells[col - 1]);
    }
}

void remove_spans_if(Row& row, auto pred) {
    if (row.image_spans.empty()) return;
    std::erase_if(row.image_spans, pred);
}

// For use after the row's end has moved: a wide cell in the last column has no room for its right
// half, so it can't stay.
void empty_wide_last(Row& row) {
    if (!row.cells.empty() && row.cells.back().is_wide()) empty_keep_attrs(row.cells.back());
}

}  // namespace

// Code points below 0xA0 skip the width lookup. Only the left half of a wide character is written;
// its right half is a separate cell this function can't reach.
void set_cell(Cell& cell, char32_t c, const CellAttrs& attrs) {
    bool wide = c >= 0xA0 && display_width(c) >= 2;
    detail::store_cell(cell, c, attrs, wide ? (Cell::kWide | 1) : 1);
}

// A length of 0 makes the cell empty. The protected flag is dropped, so an erased cell keeps the
// colours and style of attrs but not its protection.
void clear_cell(Cell& cell, const CellAttrs& attrs) {
    CellAttrs a = attrs;
    a.flags &= static_cast<std::uint8_t>(~CellAttrs::kProtected);
    detail::store_cell(cell, 0, a, 0);
}

namespace {

// Looks by column only, so it may return an entry left over from an earlier character; callers
// overwrite or reset its codes before they count.
CellMarks* find_marks(Row& row, std::size_t col) {
    for (CellMarks& m : row.marks)
        if (m.col == col) return &m;
    return nullptr;
}

}  // namespace

// The has_marks() test comes first because overwriting a cell doesn't remove its entry from the
// list; without it, a new character would show the old one's marks.
const char32_t* cell_marks(const Row& row, std::size_t col) {
    if (col >= row.cells.size() || !row.cells[col].has_marks()) return nullptr;
    for (const CellMarks& m : row.marks)
        if (m.col == col) return m.codes;
    return nullptr;
}

// The caller's array needs room for Cell::kMaxChars values. An empty cell or a column past the end
// gives 0 and leaves out untouched; a mark whose entry is missing reads as 0.
int cell_code_points(const Row& row, std::size_t col, char32_t* out) {
    if (col >= row.cells.size()) return 0;
    const Cell& cell = row.cells[col];
    int n = std::min(cell.count(), Cell::kMaxChars);
    if (n == 0) return 0;
    out[0] = cell.ch;
    if (n > 1) {
        const char32_t* marks = cell_marks(row, col);
        for (int i = 1; i < n; ++i) out[i] = marks != nullptr ? marks[i - 1] : 0;
    }
    return n;
}

void append_cell_contents(const Row& row, std::size_t col, std::string& text) {
    char32_t codes[Cell::kMaxChars];
    int n = cell_code_points(row, col, codes);
    for (int i = 0; i < n; ++i) append_utf8(text, codes[i]);
}

std::string cell_contents(const Row& row, std::size_t col) {
    std::string text;
    append_cell_contents(row, col, text);
    return text;
}

void add_mark(Row& row, std::size_t col, char32_t mark) {
    // CellMarks keeps its column in 16 bits, so a larger column could not be recorded.
    if (col >= row.cells.size() || col > 0xFFFF) return;
    detail::forget_plain(row);
    Cell& cell = row.cells[col];
    int count = cell.count();
    if (count >= Cell::kMaxChars) return;
    // A mark needs a base character, so an empty cell first becomes a space.
    if (count == 0) {
        cell.ch = 0x20;
        count = 1;
    }
    CellMarks* m = find_marks(row, col);
    if (m == nullptr) {
        m = &row.marks.emplace_back();
        m->col = static_cast<std::uint16_t>(col);
    }
    // With only the base present, the entry is either new or left from an older character, so its
    // codes are reset before the first mark goes in.
    if (count == 1) *m = CellMarks{static_cast<std::uint16_t>(col), {0, 0, 0, 0, 0}};
    // The base lives in the cell, so codes lag the count by one: with a count of 1 the mark goes
    // to codes[0] and the count becomes 2. Masking keeps the other bits of len, such as the wide
    // flag.
    m->codes[count - 1] = mark;
    cell.len = static_cast<std::uint8_t>((cell.len & ~Cell::kCountMask) | (count + 1));
}

void copy_cell(Row& row, std::size_t col, const Row& src, std::size_t src_col) {
    if (col >= row.cells.size() || src_col >= src.cells.size()) return;
    detail::forget_plain(row);
    const Cell& from = src.cells[src_col];
    row.cells[col] = from;
    if (!from.has_marks()) return;
    const char32_t* codes = cell_marks(src, src_col);
    CellMarks* m = find_marks(row, col);
    if (m == nullptr) {
        m = &row.marks.emplace_back();
        m->col = static_cast<std::uint16_t>(col);
    }
    // Slots past the source's marks are zeroed, so nothing from the previous entry at this column
    // remains.
    for (int i = 0; i < Cell::kMaxChars - 1; ++i) m->codes[i] = codes != nullptr && i < from.count() - 1 ? codes[i] : 0;
}

// Marks are compared through the cells that use them, so leftover entries and the order of the
// list make no difference. The plain-text fields are left out, as they only describe the cells.
bool operator==(const Row& a, const Row& b) {
    if (a.wrapped != b.wrapped || a.line_size != b.line_size || a.cells != b.cells || a.image_spans != b.image_spans)
        return false;
    if (a.marks.empty() && b.marks.empty()) return true;
    for (std::size_t col = 0; col < a.cells.size(); ++col) {
        const Cell& c = a.cells[col];
        if (!c.has_marks()) continue;
        const char32_t* x = cell_marks(a, col);
        const char32_t* y = cell_marks(b, col);
        for (int i = 0; i < c.count() - 1 && i < Cell::kMaxChars - 1; ++i)
            if ((x != nullptr ? x[i] : 0) != (y != nullptr ? y[i] : 0)) return false;
    }
    return true;
}

namespace detail {

namespace {

// Two cells a store, eight a step; the last eight (n is at least 8) are
// stored again over cells already set, rather than in a loop of a count
// that is hard to foresee.
__attribute__((target("avx2"))) inline void store_eight_cells(Cell* at, __m256i pair) {
    auto* out = reinterpret_cast<__m256i*>(at);
    _mm256_storeu_si256(out, pair);
    _mm256_storeu_si256(out + 1, pair);
    _mm256_storeu_si256(out + 2, pair);
    _mm256_storeu_si256(out + 3, pair);
}

// Needs n of at least 8 and a processor with AVX2, so it must stay behind the wide_cell_stores
// test. For n = 13 the loop sets cells 0 to 7 and the last store sets 5 to 12, overlapping three
// cells but never passing the end.
__attribute__((target("avx2"))) void fill_cells_avx2(Cell* cells, std::size_t n, __m128i v) {
    const __m256i pair = _mm256_broadcastsi128_si256(v);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) store_eight_cells(cells + k, pair);
    if (k < n) store_eight_cells(cells + n - 8, pair);
}

// n copies of the cell v (not all zero bytes).
void fill_cells_with(Cell* cells, std::size_t n, __m128i v) {
    if (wide_cell_stores && n >= 8) {
        fill_cells_avx2(cells, n, v);
        return;
    }
    auto* out = reinterpret_cast<__m128i*>(cells);
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        _mm_storeu_si128(out + k, v);
        _mm_storeu_si128(out + k + 1, v);
        _mm_storeu_si128(out + k + 2, v);
        _mm_storeu_si128(out + k + 3, v);
    }
    for (; k < n; ++k) _mm_storeu_si128(out + k, v);
}

// An empty cell with attrs (the protected flag left out) as a register
// value, built from the words of attrs; `zero` tells whether it is all zero
// bytes, a blank default cell.
struct BlankCell {
    __m128i value;
    bool zero;
};
BlankCell blank_cell(const CellAttrs& attrs) {
    static_assert(sizeof(Cell) == 16 && offsetof(Cell, ch) == 0 && offsetof(Cell, attrs) == 4 &&
                  offsetof(Cell, len) == 14 && offsetof(Cell, spare) == 15);
    const std::uint64_t colours = colour_word(attrs);
    // The flags are the high byte of the style word, hence the shift by 8 to clear the protected
    // bit.
    const auto style = static_cast<std::uint16_t>(style_word(attrs) & ~(std::uint16_t{CellAttrs::kProtected} << 8));
    // Low half: ch stays 0 and the first four colour bytes land at offset 4. High half: the other
    // four land at offset 8 and the style at 12, leaving len and spare 0. The asserts above pin
    // this layout; moving a field of Cell breaks it.
    return {_mm_set_epi64x(static_cast<long long>((colours >> 32) | std::uint64_t{style} << 32),
                           static_cast<long long>(colours << 32)),
            (colours | style) == 0};
}

// n copies of the blank cell.
void fill_blank(Cell* cells, std::size_t n, const BlankCell& blank) {
    if (blank.zero) {
        std::memset(static_cast<void*>(cells), 0, n * sizeof(Cell));
    } else {
        fill_cells_with(cells, n, blank.value);
    }
}

}  // namespace

void fill_cells(Cell* cells, std::size_t n, const Cell& value) {
    static constexpr Cell blank{};
    if (value == blank) {
        std::memset(static_cast<void*>(cells), 0, n * sizeof(Cell));
        return;
    }
    static_assert(sizeof(Cell) == 16);
    fill_cells_with(cells, n, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&value)));
}

// Spells out the claim: the first plain_end cells hold one printable ASCII character each, share
// the attributes of cell 0 and are mirrored in plain_bytes, and the rest are default blanks. Bytes
// in plain_bytes past plain_end don't matter, so the text can be shortened by lowering plain_end
// alone.
bool plain_claim_holds(const Row& row) {
    if (!row.known_plain) return true;
    const std::size_t end = row.plain_end;
    if (end > row.cells.size()) return false;
    for (std::size_t col = 0; col < end; ++col) {
        const Cell& c = row.cells[col];
        if (c.len != 1 || c.ch < 0x20 || c.ch >= 0x7F || !(c.attrs == row.cells[0].attrs) || c.spare != 0 ||
            col >= row.plain_bytes.size() || row.plain_bytes[col] != c.ch)
            return false;
    }
    static constexpr Cell blank{};
    return std::all_of(row.cells.begin() + static_cast<std::ptrdiff_t>(end), row.cells.end(),
                       [](const Cell& c) { return c == blank; });
}

// Keeps marks with their characters when n cells go in at col: for col 5 and n 2, an entry at 7
// moves to 9 and one at 4 stays. Entries pushed past 0xFFFF are dropped.
void marks_inserted(Row& row, std::size_t col, std::size_t n) {
    if (row.marks.empty() || n == 0) return;
    std::erase_if(row.marks, [&](CellMarks& m) {
        if (m.col < col) return false;
        if (m.col + n > 0xFFFF) return true;
        m.col = static_cast<std::uint16_t>(m.col + n);
        return false;
    });
}

// The reverse shift: for col 5 and n 2, entries at 5 and 6 go, one at 7 moves to 5 and one at 4
// stays.
void marks_removed(Row& row, std::size_t col, std::size_t n) {
    if (row.marks.empty() || n == 0) return;
    std::erase_if(row.marks, [&](CellMarks& m) {
        if (m.col < col) return false;
        if (m.col < col + n) return true;
        m.col = static_cast<std::uint16_t>(m.col - n);
        return false;
    });
}

void drop_marks_from(Row& row, std::size_t n) {
    if (row.marks.empty()) return;
    std::erase_if(row.marks, [&](const CellMarks& m) { return m.col >= n; });
}

}  // namespace detail

Row new_row(std::uint16_t n) {
    Row row;
    row.cells.resize(n);
    return row;
}

void clear_row(Row& row, const CellAttrs& attrs) {
    const detail::BlankCell blank = detail::blank_cell(attrs);
    if (blank.zero) {
        // A known plain row is blank past its text already.
        const std::size_t dirty = row.known_plain ? std::min<std::size_t>(row.plain_end, row.cells.size()) : row.cells.size();
        detail::fill_blank(row.cells.data(), dirty, blank);
        detail::set_blank_plain(row);
    } else {
        // Blanks with attributes must cover the whole row, and such a row can't be plain, since
        // the claim wants default blanks after the text.
        detail::fill_blank(row.cells.data(), row.cells.size(), blank);
        detail::forget_plain(row);
    }
    row.wrapped = false;
    row.image_spans.clear();
    row.marks.clear();
}

void erase_cell(Row& row, std::uint16_t col, const CellAttrs& attrs) {
    if (col >= row.cells.size()) return;
    detail::forget_plain(row);
    remove_spans_if(row, [&](const ImageSpan& s) { return s.overlaps(col, col + 1u); });
    // Worked out before the cells change, because clearing removes the wide flag. In an 80-column
    // row, erasing a wide cell at 78 also empties 79, so the wrap ends there too.
    bool last_use = col + 1u == row.cells.size() || (col + 2u == row.cells.size() && row.cells[col].is_wide());
    empty_partner(row, col);
    clear_cell(row.cells[col], attrs);
    if (last_use) row.wrapped = false;
}

void erase_cells(Row& row, std::size_t first, std::size_t end, const CellAttrs& attrs) {
    const std::size_t size = row.cells.size();
    end = std::min(end, size);
    if (first >= end) return;
    remove_spans_if(row, [&](const ImageSpan& s) { return s.overlaps(static_cast<unsigned>(first), static_cast<unsigned>(end)); });
    Cell* cells = row.cells.data();
    // Erasing cell by cell, a right half at the start takes its left half
    // along; a wide cell takes its right half along unless the cell before it
    // took it first (an emptied right half is no longer wide). Only the last
    // cell's partner lies outside the range.
    if (cells[first].is_continuation() && first > 0) empty_keep_attrs(cells[first - 1]);
    std::size_t wide_run = 0;
    while (wide_run < end - first && cells[end - 1 - wide_run].is_wide()) ++wide_run;
    // In a run of two wide cells the first empties the second, which then takes nothing along; in
    // a run of one or three the last is still wide at its turn and empties cells[end].
    const bool last_takes_partner = wide_run % 2 == 1;
    if (last_takes_partner && end < size) empty_keep_attrs(cells[end]);
    if (end == size || (end + 1 == size && last_takes_partner)) row.wrapped = false;
    const detail::BlankCell blank = detail::blank_cell(attrs);
    detail::fill_blank(cells + first, end - first, blank);
    // Default blanks past the plain text change nothing; default blanks over
    // its end shorten it.
    if (!blank.zero || (first < row.plain_end && end < row.plain_end)) {
        // With plain_end 10, erasing 3 to 6 leaves a hole inside the text, which the claim doesn't
        // allow.
        detail::forget_plain(row);
    } else if (first < row.plain_end) {
        // With plain_end 10, erasing 3 to 20 leaves three characters of text, so the row stays
        // plain.
        row.plain_end = static_cast<std::uint16_t>(first);
    }
}

// A col equal to the size appends. Spans reaching past col are removed rather than shifted, and
// the row ends one cell longer.
void insert_cell(Row& row, std::uint16_t col, const Cell& cell) {
    if (col > row.cells.size()) return;
    detail::forget_plain(row);
    remove_spans_if(row, [&](const ImageSpan& s) { return s.end_col() > col; });
    row.cells.insert(row.cells.begin() + col, cell);
    detail::marks_inserted(row, col, 1);
    row.wrapped = false;
}

void remove_cell(Row& row, std::uint16_t col) {
    if (col >= row.cells.size()) return;
    detail::forget_plain(row);
    remove_spans_if(row, [&](const ImageSpan& s) { return s.end_col() > col; });
    // Must come before the erase, while the partner is still at its old column.
    empty_partner(row, col);
    row.cells.erase(row.cells.begin() + col);
    detail::marks_removed(row, col, 1);
    row.wrapped = false;
}

void resize_row(Row& row, std::uint16_t n, const Cell& fill) {
    // Blank default cells added or cells cut from the end keep the row plain.
    if (!(fill == Cell{})) detail::forget_plain(row);
    row.plain_end = std::min(row.plain_end, n);
    row.cells.resize(n, fill);
    detail::drop_marks_from(row, n);
    row.wrapped = false;
    // Runs after the resize: cutting 80 columns to 79 can leave a wide cell at 78 without its
    // right half.
    empty_wide_last(row);
}

// Never lengthens the row, unlike resize_row, but clears the wrapped flag even when nothing is
// cut.
void truncate_row(Row& row, std::uint16_t n) {
    row.plain_end = std::min(row.plain_end, n);
    if (row.cells.size() > n) row.cells.resize(n);
    detail::drop_marks_from(row, n);
    row.wrapped = false;
    empty_wide_last(row);
}

// The new span replaces those it overlaps, so spans added this way don't share columns.
void add_image_span(Row& row, const ImageSpan& span) {
    remove_spans_if(row, [&](const ImageSpan& s) { return s.overlaps(span.first_col, span.end_col()); });
    row.image_spans.push_back(span);
}

void remove_image_spans(Row& row, std::uint16_t first_col, std::uint16_t width) {
    // The sum is taken in unsigned so it can't wrap at 16 bits: 65530 + 10 gives 65540, then
    // capped to 65535.
    unsigned end = std::min(unsigned{first_col} + width, 0xFFFFu);
    remove_spans_if(row, [&](const ImageSpan& s) { return s.overlaps(first_col, end); });
}

void row_text(const Row& row, std::uint16_t start, std::uint16_t width, std::string& text) {
    std::size_t end = std::min<std::size_t>(row.cells.size(), std::size_t{start} + width);
    std::size_t pos = start;
    bool after_wide = false;
    for (std::size_t col = start; col < end; ++col) {
        const Cell& cell = row.cells[col];
        if (after_wide) {
            after_wide = false;
            continue;
        }
        if (cell.empty()) continue;
        // Empty cells become spaces only once a later cell has text, so trailing blanks are left
        // out. With "a" at 0 and "b" at 3, pos is 1 and two spaces are added.
        if (col > pos) text.append(col - pos, ' ');
        append_cell_contents(row, col, text);
        after_wide = cell.is_wide();
        // A wide character covers two columns, so its right half is skipped and not counted as a
        // gap.
        pos = col + (after_wide ? 2 : 1);
    }
}

std::string row_text(const Row& row, std::uint16_t start, std::uint16_t width) {
    std::string text;
    row_text(row, start, width, text);
    return text;
}

}  // namespace kv
