#include "emulator/grid.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "emulator/grid_internal.hpp"

namespace kv {

namespace {

std::uint16_t sat16(unsigned v) { return static_cast<std::uint16_t>(std::min(v, 0xFFFFu)); }

std::uint16_t last_col(const Grid& g) { return g.col_count == 0 ? 0 : static_cast<std::uint16_t>(g.col_count - 1); }

std::uint16_t last_row(const Grid& g) { return g.row_count == 0 ? 0 : static_cast<std::uint16_t>(g.row_count - 1); }

bool cursor_in_region(const Grid& g) { return g.cursor.row >= g.scroll_top && g.cursor.row <= g.scroll_bottom; }

bool cursor_in_margins(const Grid& g) { return g.cursor.col >= g.left_margin && g.cursor.col <= g.right_margin; }

// Every cell emptied with attrs (without the protected flag), unwrapped, no
// line size, no spans.
void wipe_row(Row& row, const CellAttrs& attrs) {
    clear_row(row, attrs);
    row.line_size = kLineSingle;
}

}  // namespace

namespace {

// The same, for a row of the grid: the grid changes only when the row does.
void wipe_row_watched(Grid& g, Row& row, const CellAttrs& attrs);
// erase_cells on a row of the grid (it reaches the wide partners on either
// side): the grid changes only when the row does.
void erase_watched(Grid& g, Row& row, std::size_t first, std::size_t end, const CellAttrs& attrs);

}  // namespace

namespace detail {

void make_blank(Row& row, std::uint16_t cols) {
    if (row.cells.size() == cols) {
        // A blank default cell is all zero bytes; a plain row has them
        // already past its text.
        const std::size_t dirty = row.known_plain ? row.plain_end : cols;
        std::memset(static_cast<void*>(row.cells.data()), 0, dirty * sizeof(Cell));
    } else {
        row.cells.assign(cols, Cell{});
    }
    row.image_spans.clear();
    row.marks.clear();
    row.wrapped = false;
    row.line_size = kLineSingle;
    set_blank_plain(row);
}

void push_to_history(Grid& g, const Row& row) {
    g.changed = true;
    if (g.scrollback_limit == 0) {
        ++g.dropped_rows;
        return;
    }
    g.scrollback.push_back(row);
    while (g.scrollback.size() > g.scrollback_limit) {
        g.scrollback.pop_front();
        ++g.dropped_rows;
    }
    if (g.scroll_offset != 0) g.scroll_offset = std::min(g.scroll_offset + 1, g.scrollback.size());
}

void resize_grid(Grid& g, std::uint16_t rows, std::uint16_t cols, bool keep_cursor_line) {
    rows = std::max<std::uint16_t>(rows, 1);
    cols = std::max<std::uint16_t>(cols, 1);
    g.changed = true;
    bool cols_changed = cols != g.col_count;
    if (cols_changed) {
        for (Row& r : g.rows) r.wrapped = false;
    }
    // Keep the cursor line: rows above it leave through the top instead of
    // the bottom rows being cut under it.
    if (keep_cursor_line && !g.rows.empty() && g.cursor.row >= rows) {
        std::size_t k = std::min<std::size_t>(g.cursor.row - rows + 1u, g.rows.size());
        for (std::size_t i = 0; i < k; ++i) push_to_history(g, g.rows[i]);
        g.rows.erase(g.rows.begin(), g.rows.begin() + static_cast<std::ptrdiff_t>(k));
        g.cursor.row = static_cast<std::uint16_t>(g.cursor.row - k);
    }
    if (g.scroll_bottom == last_row(g)) g.scroll_bottom = static_cast<std::uint16_t>(rows - 1);
    g.row_count = rows;
    g.col_count = cols;
    if (cols_changed) {
        g.left_margin = 0;
        g.right_margin = static_cast<std::uint16_t>(cols - 1);
    }
    for (Row& r : g.rows) resize_row(r, cols, Cell{});
    if (g.rows.size() > rows) {
        g.rows.resize(rows);
    } else {
        while (g.rows.size() < rows) g.rows.push_back(new_row(cols));
    }
    if (g.scroll_bottom > rows - 1) {
        g.scroll_bottom = static_cast<std::uint16_t>(rows - 1);
        if (g.scroll_bottom < g.scroll_top) g.scroll_top = 0;
    }
    if (g.scroll_top > g.scroll_bottom) g.scroll_top = 0;
    g.cursor.row = std::min<std::uint16_t>(g.cursor.row, static_cast<std::uint16_t>(rows - 1));
    g.cursor.col = std::min<std::uint16_t>(g.cursor.col, static_cast<std::uint16_t>(cols - 1));
    halved_row_clamp(g);
}

namespace {

// What a row watch keeps (one watch at a time: the text and erase paths
// that take one never nest them).
struct Watched {
    std::vector<Cell> cells;
    std::vector<ImageSpan> spans;
    std::vector<CellMarks> marks;
    bool in_use = false;
};
thread_local Watched watched;

}  // namespace

void RowWatch::start(Grid& grid, const Row& row, std::size_t first, std::size_t count) {
    if (watched.in_use) {
        grid.changed = true;
        return;
    }
    watched.in_use = true;
    grid_ = &grid;
    row_ = &row;
    size_ = row.cells.size();
    first_ = std::min(first, size_);
    const std::size_t end = first_ + std::min(count, size_ - first_);
    wrapped_ = row.wrapped;
    line_size_ = row.line_size;
    watched.cells.assign(row.cells.begin() + static_cast<std::ptrdiff_t>(first_),
                         row.cells.begin() + static_cast<std::ptrdiff_t>(end));
    watched.spans.assign(row.image_spans.begin(), row.image_spans.end());
    watched.marks.assign(row.marks.begin(), row.marks.end());
}

void RowWatch::finish() {
    const Row& row = *row_;
    const bool same = row.cells.size() == size_ && row.wrapped == wrapped_ && row.line_size == line_size_ &&
                      std::equal(watched.cells.begin(), watched.cells.end(),
                                 row.cells.begin() + static_cast<std::ptrdiff_t>(first_)) &&
                      row.image_spans == watched.spans && row.marks == watched.marks;
    if (!same) grid_->changed = true;
    watched.in_use = false;
}

}  // namespace detail

namespace {

void wipe_row_watched(Grid& g, Row& row, const CellAttrs& attrs) {
    detail::RowWatch watch(g, row, 0, row.cells.size());
    wipe_row(row, attrs);
}

void erase_watched(Grid& g, Row& row, std::size_t first, std::size_t end, const CellAttrs& attrs) {
    detail::RowWatch watch(g, row, first > 0 ? first - 1 : 0, end + 1 - (first > 0 ? first - 1 : 0));
    erase_cells(row, first, end, attrs);
}

}  // namespace

Grid new_grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit) {
    rows = std::max<std::uint16_t>(rows, 1);
    cols = std::max<std::uint16_t>(cols, 1);
    Grid g;
    g.rows.assign(rows, new_row(cols));
    g.scrollback_limit = scrollback_limit;
    g.row_count = rows;
    g.col_count = cols;
    g.scroll_bottom = static_cast<std::uint16_t>(rows - 1);
    g.right_margin = static_cast<std::uint16_t>(cols - 1);
    return g;
}

bool margins_active(const Grid& g) { return g.left_margin != 0 || g.right_margin != last_col(g); }

std::uint16_t half_width(const Grid& g) { return std::max<std::uint16_t>(1, g.col_count / 2); }

std::pair<std::uint16_t, std::uint16_t> line_extent(const Grid& g) {
    if (g.cursor.row < g.rows.size() && g.rows[g.cursor.row].line_size != kLineSingle) return {0, half_width(g)};
    if (margins_active(g) && g.cursor.col >= g.left_margin) {
        if (g.cursor.col <= g.right_margin + 1u) return {g.left_margin, sat16(g.right_margin + 1u)};
        return {0, g.col_count};
    }
    return {0, g.col_count};
}

std::uint64_t absolute_line_count(const Grid& g) { return g.dropped_rows + g.scrollback.size() + g.rows.size(); }

void set_grid_size(Grid& g, std::uint16_t rows, std::uint16_t cols) { detail::resize_grid(g, rows, cols, false); }

void allocate_rows(Grid& g) {
    if (!g.rows.empty()) return;
    g.changed = true;
    g.rows.assign(g.row_count, new_row(g.col_count));
}

void reset_grid(Grid& g) {
    g.changed = true;
    for (Row& r : g.rows) wipe_row(r, CellAttrs{});
    g.cursor = {};
    g.saved_cursor = {};
    g.wrap_waits_at_margin = false;
    g.saved_wrap_waits_at_margin = false;
    g.scroll_top = 0;
    g.scroll_bottom = last_row(g);
    g.left_margin = 0;
    g.right_margin = last_col(g);
    g.origin_mode = false;
    g.saved_origin_mode = false;
}

void fill_alignment_pattern(Grid& g) {
    Cell e;
    e.ch = 'E';
    e.len = 1;
    g.changed = true;
    for (Row& r : g.rows) {
        wipe_row(r, CellAttrs{});
        detail::forget_plain(r);
        std::fill(r.cells.begin(), r.cells.end(), e);
    }
    g.scroll_top = 0;
    g.scroll_bottom = last_row(g);
    g.left_margin = 0;
    g.right_margin = last_col(g);
    g.cursor = {};
}

Row& current_row(Grid& g) { return g.rows[g.cursor.row]; }
const Row& current_row(const Grid& g) { return g.rows[g.cursor.row]; }

Row* grid_row(Grid& g, std::size_t i) { return i < g.rows.size() ? &g.rows[i] : nullptr; }
const Row* grid_row(const Grid& g, std::size_t i) { return i < g.rows.size() ? &g.rows[i] : nullptr; }

std::optional<Cell> grid_cell(const Grid& g, std::size_t row, std::size_t col) {
    if (row >= g.rows.size() || col >= g.rows[row].cells.size()) return std::nullopt;
    return g.rows[row].cells[col];
}

void halved_row_clamp(Grid& g) {
    if (g.cursor.row >= g.rows.size() || g.rows[g.cursor.row].line_size == kLineSingle) return;
    std::uint16_t half = half_width(g);
    if (g.cursor.col >= half) g.cursor.col = static_cast<std::uint16_t>(half - 1);
}

// A cursor waiting to wrap after the last column stops waiting when it moves
// up or down: it stands on the last column of its new row.
void end_wrap_wait(Grid& g) {
    if (g.cursor.col >= g.col_count && g.col_count > 0) g.cursor.col = static_cast<std::uint16_t>(g.col_count - 1);
}

void cursor_up(Grid& g, std::uint16_t n) {
    end_wrap_wait(g);
    bool inside = cursor_in_region(g);
    unsigned row = g.cursor.row > n ? g.cursor.row - n : 0u;
    if (inside && row < g.scroll_top) row = g.scroll_top;
    g.cursor.row = static_cast<std::uint16_t>(row);
    halved_row_clamp(g);
}

void cursor_down(Grid& g, std::uint16_t n) {
    end_wrap_wait(g);
    unsigned limit = cursor_in_region(g) ? g.scroll_bottom : last_row(g);
    g.cursor.row = static_cast<std::uint16_t>(std::min(unsigned{g.cursor.row} + n, limit));
    halved_row_clamp(g);
}

void cursor_forward(Grid& g, std::uint16_t n) {
    unsigned limit = margins_active(g) && g.cursor.col <= g.right_margin ? g.right_margin : last_col(g);
    unsigned col = std::min<unsigned>(g.cursor.col, limit);
    col = std::min({col + n, limit, unsigned{last_col(g)}});
    g.cursor.col = static_cast<std::uint16_t>(col);
    halved_row_clamp(g);
}

void cursor_back(Grid& g, std::uint16_t n) {
    unsigned stop = margins_active(g) && g.cursor.col >= g.left_margin ? g.left_margin : 0u;
    unsigned col = g.cursor.col >= stop + n ? g.cursor.col - n : stop;
    g.cursor.col = static_cast<std::uint16_t>(std::max(col, stop));
    g.wrap_waits_at_margin = false;
    halved_row_clamp(g);
}

void set_cursor_position(Grid& g, std::uint16_t row, std::uint16_t col) {
    unsigned r = row;
    unsigned c = col;
    if (g.origin_mode) {
        r = sat16(r + g.scroll_top);
        c = std::min<unsigned>(sat16(c + g.left_margin), g.right_margin);
        r = std::min<unsigned>(r, g.scroll_bottom);
    } else {
        r = std::min<unsigned>(r, last_row(g));
    }
    g.cursor.row = static_cast<std::uint16_t>(std::min<unsigned>(r, last_row(g)));
    g.cursor.col = static_cast<std::uint16_t>(std::min<unsigned>(c, last_col(g)));
    g.wrap_waits_at_margin = false;
    halved_row_clamp(g);
}

void set_cursor_col(Grid& g, std::uint16_t col) {
    unsigned c = col;
    if (g.origin_mode) c = std::min<unsigned>(sat16(c + g.left_margin), g.right_margin);
    g.cursor.col = static_cast<std::uint16_t>(std::min<unsigned>(c, last_col(g)));
    g.wrap_waits_at_margin = false;
    halved_row_clamp(g);
}

void set_cursor_col_absolute(Grid& g, std::uint16_t col) {
    g.cursor.col = std::min(col, last_col(g));
    g.wrap_waits_at_margin = false;
    halved_row_clamp(g);
}

void restore_cursor(Grid& g) {
    g.cursor = g.saved_cursor;
    g.origin_mode = g.saved_origin_mode;
    g.wrap_waits_at_margin = g.saved_wrap_waits_at_margin;
    g.cursor.row = std::min(g.cursor.row, last_row(g));
    if (g.cursor.col > g.col_count) g.cursor.col = last_col(g);
    halved_row_clamp(g);
}

void home_cursor(Grid& g) {
    if (g.origin_mode) {
        g.cursor.row = std::min(g.scroll_top, g.scroll_bottom);
        g.cursor.col = g.left_margin;
    } else {
        g.cursor = {};
    }
    g.cursor.row = std::min(g.cursor.row, last_row(g));
    g.cursor.col = std::min(g.cursor.col, last_col(g));
    halved_row_clamp(g);
}

namespace {

void pull_rows_up(Grid& g, std::size_t top, std::size_t bottom, unsigned times, bool history);
void push_rows_down(Grid& g, std::size_t top, std::size_t bottom, unsigned times);

// A scroll region of whole rows (no margins) that scroll_region turns as it
// is, one row at a time: what an index or reverse index on its edge scrolls.
bool plain_region(const Grid& g) {
    return g.scroll_top <= g.scroll_bottom && g.scroll_bottom < g.rows.size() && g.scroll_top < g.row_count &&
           !margins_active(g);
}

}  // namespace

std::uint16_t cursor_down_scrolling(Grid& g, std::uint16_t n) {
    if (n == 1 && g.cursor.row == g.scroll_bottom && plain_region(g)) {
        // A line feed on the region's last row, the commonest scroll: the
        // region moves up one row, the same as scroll_up would move it.
        halved_row_clamp(g);
        pull_rows_up(g, g.scroll_top, g.scroll_bottom, 1, g.scroll_top == 0);
        return 1;
    }
    bool inside = cursor_in_region(g);
    unsigned row = unsigned{g.cursor.row} + n;
    unsigned limit = inside ? g.scroll_bottom : last_row(g);
    unsigned excess = row > limit ? row - limit : 0u;
    g.cursor.row = static_cast<std::uint16_t>(std::min(row, limit));
    if (margins_active(g) && (g.cursor.col < g.left_margin || g.cursor.col > g.right_margin + 1u)) excess = 0;
    halved_row_clamp(g);
    if (!inside) return 0;
    if (excess > 0) scroll_up(g, static_cast<std::uint16_t>(excess));
    return static_cast<std::uint16_t>(excess);
}

void cursor_up_scrolling(Grid& g, std::uint16_t n) {
    if (n == 1 && g.cursor.row == g.scroll_top && plain_region(g)) {
        // A reverse index on the region's first row: the region moves down
        // one row, the same as scroll_down would move it.
        halved_row_clamp(g);
        push_rows_down(g, g.scroll_top, g.scroll_bottom, 1);
        return;
    }
    unsigned r = g.cursor.row;
    unsigned count = n > r ? n - r : 0u;
    unsigned row = r > n ? r - n : 0u;
    if (r >= g.scroll_top && r <= g.scroll_bottom && row < g.scroll_top) {
        count = n - (r - g.scroll_top);
        row = g.scroll_top;
    }
    g.cursor.row = static_cast<std::uint16_t>(row);
    halved_row_clamp(g);
    if (margins_active(g) && !cursor_in_margins(g)) return;
    if (count > 0) scroll_down(g, sat16(count));
}

void wrap_if_needed(Grid& g, std::uint16_t width, bool mark) {
    auto [start, end] = line_extent(g);
    if (unsigned{g.cursor.col} + width <= end) return;
    g.cursor.col = start;
    unsigned old_row = g.cursor.row;
    unsigned scrolled = cursor_down_scrolling(g, 1);
    if (start == 0 && end == g.col_count && old_row >= scrolled && old_row - scrolled + 1 == g.cursor.row) {
        bool& wrapped = g.rows[old_row - scrolled].wrapped;
        if (wrapped != mark) g.changed = true;
        wrapped = mark;
    }
}

namespace {

// first..second with second at most last when first < second, else 0..last.
std::pair<std::uint16_t, std::uint16_t> range_or_whole(std::uint16_t first, std::uint16_t second, std::uint16_t last) {
    second = std::min(second, last);
    if (first < second) return {first, second};
    return {0, last};
}

}  // namespace

void set_scroll_region(Grid& g, std::uint16_t top, std::uint16_t bottom) {
    std::tie(g.scroll_top, g.scroll_bottom) = range_or_whole(top, bottom, last_row(g));
    g.cursor = {g.scroll_top, 0};
}

void set_left_right_margins(Grid& g, std::uint16_t left, std::uint16_t right) {
    std::tie(g.left_margin, g.right_margin) = range_or_whole(left, right, last_col(g));
    home_cursor(g);
}

void set_origin_mode(Grid& g, bool on) {
    g.origin_mode = on;
    home_cursor(g);
}

void set_line_size(Grid& g, std::uint8_t size) {
    if (g.cursor.row >= g.rows.size()) return;
    Row& row = g.rows[g.cursor.row];
    if (row.line_size != size) g.changed = true;
    row.line_size = size;
    if (size == kLineSingle) return;
    detail::RowWatch watch(g, row, g.col_count / 2u, row.cells.size());
    for (std::size_t col = g.col_count / 2u; col < row.cells.size(); ++col) {
        erase_cell(row, static_cast<std::uint16_t>(col), CellAttrs{});
    }
    std::uint16_t half = half_width(g);
    if (g.cursor.col >= half) g.cursor.col = static_cast<std::uint16_t>(half - 1);
}

namespace {

// Moves the rows top..bottom up `times` rows: each row leaving the top goes
// to the history when `history` is set and comes back blank at the bottom.
void pull_rows_up(Grid& g, std::size_t top, std::size_t bottom, unsigned times, bool history) {
    if (times == 0) return;
    g.changed = true;
    const bool whole = top == 0 && bottom + 1 == g.rows.size();
    if (!whole && times <= bottom - top + 1) {
        // The leaving rows are blanked where they are and the region turned
        // once.
        for (unsigned t = 0; t < times; ++t) {
            Row& leaving = g.rows[top + t];
            if (history) detail::push_to_history(g, leaving);
            detail::make_blank(leaving, g.col_count);
        }
        g.rows.rotate_up(top, bottom + 1, times);
        return;
    }
    for (unsigned t = 0; t < times; ++t) {
        Row& leaving = g.rows[top];
        if (history) detail::push_to_history(g, leaving);
        detail::make_blank(leaving, g.col_count);
        if (whole) {
            g.rows.rotate_up();
        } else {
            g.rows.rotate_up(top, bottom + 1);
        }
    }
}

// Moves the rows top..bottom down `times` rows (at most the region's
// height): each row leaving the bottom comes back blank at the top, and the
// row then at the bottom is unwrapped.
void push_rows_down(Grid& g, std::size_t top, std::size_t bottom, unsigned times) {
    if (times == 0) return;
    g.changed = true;
    if (top == 0 && bottom + 1 == g.rows.size()) {
        for (unsigned t = 0; t < times; ++t) {
            detail::make_blank(g.rows[bottom], g.col_count);
            g.rows.rotate_down();
            g.rows[bottom].wrapped = false;
        }
        return;
    }
    for (unsigned t = 0; t < times; ++t) detail::make_blank(g.rows[bottom - t], g.col_count);
    g.rows.rotate_down(top, bottom + 1, times);
    // The rows that came to the bottom one by one were unwrapped in turn:
    // all but the last of them are blank.
    if (times > 0) g.rows[bottom].wrapped = false;
}

// The block between the margins of rows first_row..last_row moves up (or
// down) by n rows; blank cells come in.
void shift_block(Grid& g, std::uint16_t first_row, std::uint16_t last_row_, std::uint16_t n, bool up) {
    if (g.rows.empty()) return;
    unsigned last = std::min<unsigned>(last_row_, static_cast<unsigned>(g.rows.size() - 1));
    if (last < first_row) return;
    unsigned count = std::min<unsigned>(n, last - first_row + 1);
    g.changed = true;
    for (unsigned k = 0; k <= last - first_row; ++k) {
        unsigned i = up ? first_row + k : last - k;
        bool from_block = up ? i + count <= last : i >= first_row + count;
        const Row* src = from_block ? &g.rows[up ? i + count : i - count] : nullptr;
        Row& dst = g.rows[i];
        detail::forget_plain(dst);
        for (unsigned col = g.left_margin; col <= g.right_margin && col < dst.cells.size(); ++col) {
            remove_image_spans(dst, static_cast<std::uint16_t>(col), 1);
            if (src != nullptr && col < src->cells.size()) {
                copy_cell(dst, col, *src, col);
            } else {
                dst.cells[col] = Cell{};
            }
        }
        dst.wrapped = false;
    }
}

// Inserts (or deletes) n lines at the cursor row within the scroll region.
void change_lines(Grid& g, std::uint16_t n, bool insert) {
    if (g.rows.empty() || !cursor_in_region(g)) return;
    if (margins_active(g)) {
        if (!cursor_in_margins(g)) return;
        g.cursor.col = g.left_margin;
        shift_block(g, g.cursor.row, g.scroll_bottom, n, !insert);
        return;
    }
    g.cursor.col = 0;
    std::size_t bottom = std::min<std::size_t>(g.scroll_bottom, g.rows.size() - 1);
    unsigned times = std::min<unsigned>(n, static_cast<unsigned>(bottom - g.cursor.row + 1));
    if (insert) {
        push_rows_down(g, g.cursor.row, bottom, times);
    } else {
        pull_rows_up(g, g.cursor.row, bottom, times, false);  // deleted rows never enter the history
    }
}

}  // namespace

namespace {

// Scrolls the scroll region up (or down) by n rows.
void scroll_region(Grid& g, std::uint16_t n, bool up) {
    if (g.rows.empty()) return;
    if (margins_active(g)) {
        shift_block(g, g.scroll_top, g.scroll_bottom, n, up);
        return;
    }
    std::size_t top = g.scroll_top;
    std::size_t bottom = std::min<std::size_t>(g.scroll_bottom, g.rows.size() - 1);
    if (top > bottom) return;
    if (up) {
        unsigned times = std::min<unsigned>(n, g.row_count > top ? g.row_count - static_cast<unsigned>(top) : 0u);
        pull_rows_up(g, top, bottom, times, top == 0);
    } else {
        push_rows_down(g, top, bottom, std::min<unsigned>(n, static_cast<unsigned>(bottom - top + 1)));
    }
}

}  // namespace

void scroll_up(Grid& g, std::uint16_t n) { scroll_region(g, n, true); }

void scroll_down(Grid& g, std::uint16_t n) { scroll_region(g, n, false); }

void shift_block_up(Grid& g, std::uint16_t first_row, std::uint16_t last_row, std::uint16_t n) {
    shift_block(g, first_row, last_row, n, true);
}

void shift_block_down(Grid& g, std::uint16_t first_row, std::uint16_t last_row, std::uint16_t n) {
    shift_block(g, first_row, last_row, n, false);
}

void insert_lines(Grid& g, std::uint16_t n) { change_lines(g, n, true); }

void delete_lines(Grid& g, std::uint16_t n) { change_lines(g, n, false); }

void insert_chars(Grid& g, std::uint16_t n) {
    if (g.rows.empty()) return;
    g.changed = true;
    Row& row = current_row(g);
    detail::forget_plain(row);
    std::uint16_t col = g.cursor.col;
    if (margins_active(g)) {
        if (!cursor_in_margins(g)) return;
        unsigned count = std::min<unsigned>(n, g.right_margin - col + 1u);
        for (unsigned k = 0; k < count; ++k) {
            remove_cell(row, g.right_margin);
            insert_cell(row, col, Cell{});
        }
        return;
    }
    if (col >= g.col_count) return;
    unsigned count = std::min<unsigned>(n, g.col_count - col);
    if (count == 0) return;
    if (!row.image_spans.empty()) std::erase_if(row.image_spans, [&](const ImageSpan& s) { return s.end_col() > col; });
    if (col < row.cells.size()) {
        bool continuation = row.cells[col].is_continuation();
        if (continuation) row.cells[col].len = 0;
        row.cells.insert(row.cells.begin() + col, count, Cell{});
        detail::marks_inserted(row, col, count);
        if (continuation) row.cells[col].len = Cell::kContinuation;
    }
    truncate_row(row, g.col_count);
}

void delete_chars(Grid& g, std::uint16_t n) {
    if (g.rows.empty()) return;
    g.changed = true;
    Row& row = current_row(g);
    detail::forget_plain(row);
    std::uint16_t col = g.cursor.col;
    if (margins_active(g)) {
        if (!cursor_in_margins(g)) return;
        unsigned count = std::min<unsigned>(n, g.right_margin - col + 1u);
        for (unsigned k = 0; k < count; ++k) {
            remove_cell(row, col);
            insert_cell(row, g.right_margin, Cell{});
        }
        return;
    }
    if (col >= g.col_count || col >= row.cells.size()) return;
    unsigned count = std::min<unsigned>(n, static_cast<unsigned>(row.cells.size()) - col);
    count = std::min<unsigned>(count, g.col_count - col);
    if (count == 0) return;
    // The same as removing the cell at the cursor count times: each removed
    // wide half empties its partner first.
    for (unsigned k = 0; k < count; ++k) {
        std::size_t at = col + k;
        const Cell& cell = row.cells[at];
        if (cell.is_wide()) {
            if (at + 1 < row.cells.size()) detail::empty_keep_attrs(row.cells[at + 1]);
        } else if (cell.is_continuation() && col > 0) {
            detail::empty_keep_attrs(row.cells[col - 1u]);
        }
    }
    if (!row.image_spans.empty()) std::erase_if(row.image_spans, [&](const ImageSpan& s) { return s.end_col() > col; });
    row.cells.erase(row.cells.begin() + col, row.cells.begin() + col + count);
    detail::marks_removed(row, col, count);
    resize_row(row, g.col_count, Cell{});
}

void erase_chars(Grid& g, std::uint16_t n, const CellAttrs& attrs) {
    if (g.rows.empty()) return;
    Row& row = current_row(g);
    unsigned end = std::min<unsigned>(g.col_count, unsigned{g.cursor.col} + n);
    erase_watched(g, row, g.cursor.col, end, attrs);
}

void erase_all(Grid& g, const CellAttrs& attrs) {
    for (Row& r : g.rows) wipe_row_watched(g, r, attrs);
}

void erase_right(Grid& g, const CellAttrs& attrs) {
    if (g.rows.empty()) return;
    Row& row = current_row(g);
    erase_watched(g, row, g.cursor.col, g.col_count, attrs);
}

void erase_left(Grid& g, const CellAttrs& attrs) {
    if (g.rows.empty()) return;
    Row& row = current_row(g);
    unsigned last = std::min<unsigned>(g.cursor.col, last_col(g));
    erase_watched(g, row, 0, last + 1u, attrs);
}

void erase_below(Grid& g, const CellAttrs& attrs) {
    for (std::size_t i = g.cursor.row + 1u; i < g.rows.size(); ++i) wipe_row_watched(g, g.rows[i], attrs);
    erase_right(g, attrs);
}

void erase_above(Grid& g, const CellAttrs& attrs) {
    for (std::size_t i = 0; i < g.cursor.row && i < g.rows.size(); ++i) wipe_row_watched(g, g.rows[i], attrs);
    erase_left(g, attrs);
}

void erase_row(Grid& g, const CellAttrs& attrs) {
    if (g.rows.empty()) return;
    Row& row = current_row(g);
    detail::RowWatch watch(g, row, 0, row.cells.size());
    clear_row(row, attrs);
}

void selective_erase(Grid& g, std::uint16_t first_row, std::uint16_t end_row, std::uint16_t first_col,
                     std::uint16_t last_col_, std::uint8_t cursor_row_rule) {
    g.changed = true;
    for (std::size_t i = first_row; i < end_row && i < g.rows.size(); ++i) {
        Row& row = g.rows[i];
        std::size_t from = 0;
        std::size_t to = g.col_count;  // exclusive
        if (i == g.cursor.row) {
            if (cursor_row_rule == 1) continue;
            if (cursor_row_rule == 0) {
                from = first_col;
                to = std::size_t{last_col_} + 1;
            }
        }
        to = std::min(to, row.cells.size());
        for (std::size_t col = from; col < to; ++col) {
            if (row.cells[col].attrs.is_protected()) continue;
            CellAttrs own = row.cells[col].attrs;
            erase_cell(row, static_cast<std::uint16_t>(col), own);
        }
    }
}

void set_scroll_offset(Grid& g, std::size_t n) {
    const std::size_t offset = std::min(n, g.scrollback.size());
    if (offset != g.scroll_offset) g.changed = true;
    g.scroll_offset = offset;
}

void drop_scrollback(Grid& g) {
    if (!g.scrollback.empty()) g.changed = true;
    g.dropped_rows += g.scrollback.size();
    g.scrollback.clear();
    g.scroll_offset = 0;
}

bool visible_row_into(const Grid& g, std::size_t i, Row& out) {
    if (i >= g.rows.size()) return false;
    std::size_t o = std::min(g.scroll_offset, g.scrollback.size());
    if (i < o) {
        g.scrollback.row_into(g.scrollback.size() - o + i, out);
    } else {
        out = g.rows[i - o];
    }
    return true;
}

std::optional<Row> visible_row(const Grid& g, std::size_t i) {
    Row row;
    if (!visible_row_into(g, i, row)) return std::nullopt;
    return row;
}

}  // namespace kv
