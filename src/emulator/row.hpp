// One line of the terminal: cells with their attributes, the image slices shown
// in it, its wrapped flag and its line size.
//
// Cells are plain 16-byte values holding their base character inline, so
// writing text never allocates. The combining marks of the rare cell that has
// them are kept aside in the row, by column.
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
    // Bits of `flags`: the protected flag that selective erase respects,
    // and above it the underline's colour: 0 draws the underline in the
    // text's colour, n the colour of entry n - 1 of the screen's underline
    // colours (EmulatorScreen::underline_colours).
    static constexpr std::uint8_t kProtected = 0x01;
    static constexpr int kUnderlineColourShift = 1;
    static constexpr std::size_t kMaxUnderlineColours = 0xFF >> kUnderlineColourShift;

    CellColour fg;
    CellColour bg;
    std::uint8_t style = 0;
    std::uint8_t flags = 0;

    constexpr bool has(std::uint8_t style_bit) const { return (style & style_bit) != 0; }
    constexpr bool is_protected() const { return (flags & kProtected) != 0; }
    // 0, or 1 + the index of the underline's colour.
    constexpr std::uint8_t underline_colour() const {
        return static_cast<std::uint8_t>(flags >> kUnderlineColourShift);
    }
    constexpr void set_underline_colour(std::uint8_t ref) {
        flags = static_cast<std::uint8_t>((flags & kProtected) | ref << kUnderlineColourShift);
    }
    bool is_default() const {
        static constexpr CellAttrs zero{};
        return *this == zero;
    }
    // The ten bytes compared as two words, without a call or a branch.
    friend bool operator==(const CellAttrs& a, const CellAttrs& b) {
        std::uint64_t a_low;
        std::uint64_t b_low;
        std::uint16_t a_high;
        std::uint16_t b_high;
        std::memcpy(&a_low, &a, 8);
        std::memcpy(&b_low, &b, 8);
        std::memcpy(&a_high, reinterpret_cast<const unsigned char*>(&a) + 8, 2);
        std::memcpy(&b_high, reinterpret_cast<const unsigned char*>(&b) + 8, 2);
        return ((a_low ^ b_low) | std::uint64_t{static_cast<std::uint16_t>(a_high ^ b_high)}) == 0;
    }
};
static_assert(sizeof(CellAttrs) == 10);

struct Cell {
    // A base character and up to five combining marks.
    static constexpr int kMaxChars = 6;
    // Bits of `len`: the count of code points in use (the base character and
    // its marks), the right half of a wide character (holds no code point)
    // and a wide character's left half.
    static constexpr std::uint8_t kCountMask = 0x0F;
    static constexpr std::uint8_t kContinuation = 0x40;
    static constexpr std::uint8_t kWide = 0x80;

    char32_t ch = 0;  // the base character; 0 when the count is 0
    CellAttrs attrs;
    std::uint8_t len = 0;
    std::uint8_t spare = 0;  // always 0

    constexpr int count() const { return len & kCountMask; }
    // No code point and no wide half: what erasing leaves.
    constexpr bool empty() const { return len == 0; }
    constexpr bool is_wide() const { return (len & kWide) != 0; }
    constexpr bool is_continuation() const { return (len & kContinuation) != 0; }
    // Marks kept in the row's side storage.
    constexpr bool has_marks() const { return count() > 1; }
    friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 16);

// The combining marks of one cell of a row, in the order they came; the
// codes past the cell's count minus one are 0.
struct CellMarks {
    std::uint16_t col = 0;
    char32_t codes[Cell::kMaxChars - 1] = {0, 0, 0, 0, 0};
    friend bool operator==(const CellMarks&, const CellMarks&) = default;
};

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
    // Marks of the cells with more than one code point, one entry a column at
    // most. An entry whose cell has one code point or none is left over from
    // an earlier character and means nothing: the cell's count decides.
    std::vector<CellMarks> marks;
    // The text continues on the next row because autowrap moved on.
    bool wrapped = false;
    // kLineSingle, or a double size that halves the usable width.
    std::uint8_t line_size = kLineSingle;
    // What the text path knows of the cells, so the history can keep the row
    // as a copy of its bytes without looking at each cell: while
    // `known_plain` is set, each cell before `plain_end` holds one printable
    // ASCII character with the attributes of the first, the same characters
    // stand in `plain_bytes`, and every cell from `plain_end` on is a blank
    // default cell (all zero bytes). Set when the row is blanked; whatever
    // writes the cells another way clears it. Not part of the row's value.
    std::vector<std::uint8_t> plain_bytes;
    std::uint16_t plain_end = 0;
    bool known_plain = false;

    // Cells, spans, flags and the marks the cells use.
    friend bool operator==(const Row& a, const Row& b);
};

namespace detail {
// The attributes as the two words the text path reads them as: both colours,
// then style and flags. Code that changes the pen often writes it back as
// these words too, since a read of bytes stored apart waits for the stores.
static_assert(offsetof(CellAttrs, fg) == 0 && offsetof(CellAttrs, bg) == 4 && offsetof(CellAttrs, style) == 8 &&
              offsetof(CellAttrs, flags) == 9 && sizeof(CellColour) == 4);
inline std::uint64_t colour_word(const CellAttrs& attrs) {
    std::uint64_t w;
    std::memcpy(&w, &attrs, 8);
    return w;
}
inline std::uint16_t style_word(const CellAttrs& attrs) {
    std::uint16_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&attrs) + 8, 2);
    return w;
}
inline void set_colour_word(CellAttrs& attrs, std::uint64_t w) { std::memcpy(static_cast<void*>(&attrs), &w, 8); }
inline void set_style_word(CellAttrs& attrs, std::uint16_t w) {
    std::memcpy(reinterpret_cast<unsigned char*>(&attrs) + 8, &w, 2);
}
// Fills a cell field by field (one code point or none).
inline void store_cell(Cell& cell, char32_t c, const CellAttrs& attrs, std::uint8_t len) {
    cell.ch = c;
    std::memcpy(static_cast<void*>(&cell.attrs), &attrs, sizeof(CellAttrs));
    cell.len = len;
    cell.spare = 0;
}
// Sets n cells to value: zero bytes for a blank default cell, else the
// cell's 16 bytes stored n times.
void fill_cells(Cell* cells, std::size_t n, const Cell& value);
// The side storage follows cells that moved: n cells were inserted at col
// (the marks from col on move right; past column 65535 they go), or the n
// cells from col on were removed (their marks go, the later ones move left).
void marks_inserted(Row& row, std::size_t col, std::size_t n);
void marks_removed(Row& row, std::size_t col, std::size_t n);
// Marks at columns from n on go (the row got shorter).
void drop_marks_from(Row& row, std::size_t n);
// The row's cells are about to change other than by ASCII text.
inline void forget_plain(Row& row) { row.known_plain = false; }
// The row is all blank default cells.
inline void set_blank_plain(Row& row) {
    if (row.plain_bytes.size() < row.cells.size()) row.plain_bytes.resize(row.cells.size());
    row.known_plain = true;
    row.plain_end = 0;
}
// The n bytes of printable ASCII at text were written with attrs, one
// character a cell, from column `from` on: the row stays known plain when the
// text joins its plain columns without a gap and in their attributes.
inline void note_plain_text(Row& row, std::size_t from, const std::uint8_t* text, std::size_t n,
                            const CellAttrs& attrs) {
    if (!row.known_plain || n == 0) return;
    const std::size_t end = row.plain_end;
    const std::size_t to = from + n;
    // A cell the text left alone carries the row's attributes.
    const Cell* kept = from > 0 ? row.cells.data() : (to < end ? row.cells.data() + to : nullptr);
    if (from > end || to > row.plain_bytes.size() || (kept != nullptr && !(kept->attrs == attrs))) {
        row.known_plain = false;
        return;
    }
    std::memcpy(row.plain_bytes.data() + from, text, n);
    if (to > end) row.plain_end = static_cast<std::uint16_t>(to);
}
// Whether the cells are as the row's known_plain claim says (true when it
// makes none); for checks.
bool plain_claim_holds(const Row& row);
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
// The marks of the cell at col (count() - 1 of them), or none when it has
// none or col is outside the row.
const char32_t* cell_marks(const Row& row, std::size_t col);
// The code points of the cell at col into out (kMaxChars room): its count.
int cell_code_points(const Row& row, std::size_t col, char32_t* out);
// The cell's code points as UTF-8; empty for an empty or continuation cell.
std::string cell_contents(const Row& row, std::size_t col);
void append_cell_contents(const Row& row, std::size_t col, std::string& text);
// A combining mark joins the cell at col: an empty cell gets a space under
// it; a cell already holding kMaxChars code points is left as it is.
void add_mark(Row& row, std::size_t col, char32_t mark);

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
// Copies the cell at src_col of src over the cell at col of row, marks included.
void copy_cell(Row& row, std::size_t col, const Row& src, std::size_t src_col);
void remove_image_spans(Row& row, std::uint16_t first_col, std::uint16_t width);

// Appends the text of `width` columns from `start`: blanks between characters
// become spaces, trailing blanks are left out, attributes are ignored.
void row_text(const Row& row, std::uint16_t start, std::uint16_t width, std::string& text);
std::string row_text(const Row& row, std::uint16_t start = 0, std::uint16_t width = 0xFFFF);

}  // namespace kv
