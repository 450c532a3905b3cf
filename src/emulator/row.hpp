// One line of the terminal: cells with their attributes, the image slices shown
// in it, its wrapped flag and its line size.
//
// Cells are plain 36-byte values holding up to six code points inline, so
// writing text never allocates. Code points past a cell's count are always 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kv {

// A colour: default, an index into the 256-colour palette, or an RGB triple.
struct CellColour {
    static constexpr std::uint8_t kDefault = 0;
    static constexpr std::uint8_t kPalette = 1;
    static constexpr std::uint8_t kRgb = 2;

    std::uint8_t tag = kDefault;
    // Palette index in value[0] for kPalette; red, green, blue for kRgb.
    std::uint8_t value[3] = {0, 0, 0};

    static constexpr CellColour palette(std::uint8_t index) { return {kPalette, {index, 0, 0}}; }
    static constexpr CellColour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {kRgb, {r, g, b}}; }
    constexpr bool is_default() const { return tag == kDefault; }
    constexpr std::uint8_t index() const { return value[0]; }
    friend constexpr bool operator==(const CellColour&, const CellColour&) = default;
};

struct CellAttrs {
    // Bits of `style`.
    static constexpr std::uint8_t kBold = 0x01;
    static constexpr std::uint8_t kItalic = 0x02;
    static constexpr std::uint8_t kUnderline = 0x04;
    static constexpr std::uint8_t kInverse = 0x08;
    static constexpr std::uint8_t kBlink = 0x10;
    static constexpr std::uint8_t kDim = 0x20;
    static constexpr std::uint8_t kHidden = 0x40;
    static constexpr std::uint8_t kStrikethrough = 0x80;
    // Bits of `flags`: the protected flag that selective erase respects.
    static constexpr std::uint8_t kProtected = 0x01;

    CellColour fg;
    CellColour bg;
    std::uint8_t style = 0;
    std::uint8_t flags = 0;

    constexpr bool has(std::uint8_t style_bit) const { return (style & style_bit) != 0; }
    constexpr bool is_protected() const { return (flags & kProtected) != 0; }
    bool is_default() const {
        static constexpr CellAttrs zero{};
        return *this == zero;
    }
    // The ten bytes compared at once.
    friend bool operator==(const CellAttrs& a, const CellAttrs& b) { return std::memcmp(&a, &b, sizeof(CellAttrs)) == 0; }
};
static_assert(sizeof(CellAttrs) == 10);

struct Cell {
    static constexpr int kMaxChars = 6;
    // Bits of `len`: the count of code points in use, the right half of a wide
    // character (holds no code point) and a wide character's left half.
    static constexpr std::uint8_t kCountMask = 0x0F;
    static constexpr std::uint8_t kContinuation = 0x40;
    static constexpr std::uint8_t kWide = 0x80;

    char32_t chars[kMaxChars] = {0, 0, 0, 0, 0, 0};  // base character, then combining marks
    CellAttrs attrs;
    std::uint8_t len = 0;

    constexpr int count() const { return len & kCountMask; }
    // No code point and no wide half: what erasing leaves.
    constexpr bool empty() const { return len == 0; }
    constexpr bool is_wide() const { return (len & kWide) != 0; }
    constexpr bool is_continuation() const { return (len & kContinuation) != 0; }
    friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 36);

// A row's reference to one cell-row of a placed image.
struct ImageSpan {
    std::uint64_t image_id = 0;
    std::uint16_t first_col = 0;
    std::uint16_t width = 0;      // in columns
    std::uint16_t image_row = 0;  // which cell-row of the image, 0 for its top

    // First column + width, saturating at 65535.
    constexpr std::uint16_t end_col() const {
        unsigned e = unsigned{first_col} + width;
        return static_cast<std::uint16_t>(e > 0xFFFF ? 0xFFFF : e);
    }
    // Whether the span covers part of the columns [a, b).
    constexpr bool overlaps(unsigned a, unsigned b) const { return first_col < b && a < end_col(); }
    friend constexpr bool operator==(const ImageSpan&, const ImageSpan&) = default;
};

// Line sizes.
inline constexpr std::uint8_t kLineSingle = 0;
inline constexpr std::uint8_t kLineDoubleWidth = 1;
inline constexpr std::uint8_t kLineDoubleTop = 2;
inline constexpr std::uint8_t kLineDoubleBottom = 3;

struct Row {
    std::vector<Cell> cells;
    std::vector<ImageSpan> image_spans;
    // The text continues on the next row because autowrap moved on.
    bool wrapped = false;
    // kLineSingle, or a double size that halves the usable width.
    std::uint8_t line_size = kLineSingle;

    friend bool operator==(const Row&, const Row&) = default;
};

namespace detail {
// Fills a cell field by field (one code point or none).
inline void store_cell(Cell& cell, char32_t c, const CellAttrs& attrs, std::uint8_t len) {
    cell.chars[0] = c;
    cell.chars[1] = 0;
    cell.chars[2] = 0;
    cell.chars[3] = 0;
    cell.chars[4] = 0;
    cell.chars[5] = 0;
    std::memcpy(static_cast<void*>(&cell.attrs), &attrs, sizeof(CellAttrs));
    cell.len = len;
}
// Sets n cells to value: zero bytes for a blank default cell, else copies of
// the first cell doubling in size.
inline void fill_cells(Cell* cells, std::size_t n, const Cell& value) {
    if (n == 0) return;
    static constexpr Cell blank{};
    if (value == blank) {
        std::memset(static_cast<void*>(cells), 0, n * sizeof(Cell));
        return;
    }
    cells[0] = value;
    std::size_t done = 1;
    while (done < n) {
        std::size_t k = done < n - done ? done : n - done;
        std::memcpy(static_cast<void*>(cells + done), cells, k * sizeof(Cell));
        done += k;
    }
}
// Empties a cell but keeps its colours and style; the protected flag goes.
inline void empty_keep_attrs(Cell& cell) {
    CellAttrs attrs = cell.attrs;
    attrs.flags &= static_cast<std::uint8_t>(~CellAttrs::kProtected);
    store_cell(cell, 0, attrs, 0);
}
}  // namespace detail

// Cell operations.
// Stores c as the only code point with attrs as they are (protected flag
// included); marks the cell wide when c takes two columns.
void set_cell(Cell& cell, char32_t c, const CellAttrs& attrs);
// Empties the cell and gives it attrs without the protected flag.
void clear_cell(Cell& cell, const CellAttrs& attrs);
// The cell's code points as UTF-8; empty for an empty or continuation cell.
std::string cell_contents(const Cell& cell);
void append_cell_contents(const Cell& cell, std::string& text);

// Row operations (columns outside the row are ignored).
Row new_row(std::uint16_t n);
// Every cell cleared with attrs, unwrapped, spans removed; line size kept.
void clear_row(Row& row, const CellAttrs& attrs);
// Clears one cell with attrs; the other half of a wide character loses its
// character (it keeps its colours).
void erase_cell(Row& row, std::uint16_t col, const CellAttrs& attrs);
// The same as erase_cell for each column of [first, end) in turn, as one fill.
void erase_cells(Row& row, std::size_t first, std::size_t end, const CellAttrs& attrs);
void insert_cell(Row& row, std::uint16_t col, const Cell& cell);
void remove_cell(Row& row, std::uint16_t col);
void resize_row(Row& row, std::uint16_t n, const Cell& fill);
void truncate_row(Row& row, std::uint16_t n);
void add_image_span(Row& row, const ImageSpan& span);
void remove_image_spans(Row& row, std::uint16_t first_col, std::uint16_t width);

// Appends the text of `width` columns from `start`: blanks between characters
// become spaces, trailing blanks are left out, attributes are ignored.
void row_text(const Row& row, std::uint16_t start, std::uint16_t width, std::string& text);
std::string row_text(const Row& row, std::uint16_t start = 0, std::uint16_t width = 0xFFFF);

}  // namespace kv
