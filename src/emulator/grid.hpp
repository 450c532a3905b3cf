// One screen buffer: its visible rows, scrollback, cursor, scroll region and
// margins, and the operations the escape-sequence handlers apply to it.
//
// Coordinates count from 0. The cursor column may equal the line end (the
// pending-wrap position after writing into the last column); the next printable
// character then wraps first. Counts are 16-bit and saturate.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "emulator/row.hpp"
#include "emulator/scrollback.hpp"

namespace kv {

struct CursorPos {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
    friend constexpr bool operator==(const CursorPos&, const CursorPos&) = default;
};

// The visible rows of a grid, top first, kept in a ring: scrolling the whole
// screen moves where the top is instead of moving every row. Each place of
// the ring names the row kept there by its index in the storage, so a scroll
// of part of the screen turns those indexes and no row moves. It reads like a
// vector of rows; the operations that change its size straighten the ring
// first.
class RowRing {
public:
    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const Row*, Row*>;
        using reference = std::conditional_t<Const, const Row&, Row&>;
        using Ring = std::conditional_t<Const, const RowRing, RowRing>;

        Iter() = default;
        Iter(Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
        operator Iter<true>() const { return Iter<true>(ring_, i_); }
        reference operator*() const { return (*ring_)[i_]; }
        pointer operator->() const { return &(*ring_)[i_]; }
        reference operator[](difference_type n) const { return (*ring_)[static_cast<std::size_t>(static_cast<difference_type>(i_) + n)]; }
        Iter& operator++() { ++i_; return *this; }
        Iter operator++(int) { Iter old = *this; ++i_; return old; }
        Iter& operator--() { --i_; return *this; }
        Iter operator--(int) { Iter old = *this; --i_; return old; }
        Iter& operator+=(difference_type n) { i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n); return *this; }
        Iter& operator-=(difference_type n) { return *this += -n; }
        friend Iter operator+(Iter it, difference_type n) { return it += n; }
        friend Iter operator+(difference_type n, Iter it) { return it += n; }
        friend Iter operator-(Iter it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }
        std::size_t index() const { return i_; }

    private:
        Ring* ring_ = nullptr;
        std::size_t i_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using value_type = Row;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Row&;
    using const_reference = const Row&;

    RowRing() = default;
    RowRing(std::size_t n, const Row& value) : rows_(n, value), size_(n) { number_in_order(); }
    RowRing(const RowRing&) = default;
    RowRing& operator=(const RowRing&) = default;
    // A ring moved from is left empty, its count with it.
    RowRing(RowRing&& other) noexcept
        : rows_(std::move(other.rows_)),
          places_(std::move(other.places_)),
          size_(std::exchange(other.size_, 0)),
          head_(std::exchange(other.head_, 0)) {
        other.rows_.clear();
        other.places_.clear();
    }
    RowRing& operator=(RowRing&& other) noexcept {
        if (this == &other) return *this;
        rows_ = std::move(other.rows_);
        places_ = std::move(other.places_);
        other.rows_.clear();
        other.places_.clear();
        size_ = std::exchange(other.size_, 0);
        head_ = std::exchange(other.head_, 0);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Row& operator[](std::size_t i) { return rows_[places_[slot(i)]]; }
    const Row& operator[](std::size_t i) const { return rows_[places_[slot(i)]]; }
    Row& at(std::size_t i) {
        check(i);
        return (*this)[i];
    }
    const Row& at(std::size_t i) const {
        check(i);
        return (*this)[i];
    }
    Row& front() { return (*this)[0]; }
    const Row& front() const { return (*this)[0]; }
    Row& back() { return (*this)[size() - 1]; }
    const Row& back() const { return (*this)[size() - 1]; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    void assign(std::size_t n, const Row& value) {
        rows_.assign(n, value);
        size_ = n;
        number_in_order();
    }
    void clear() {
        rows_.clear();
        places_.clear();
        size_ = 0;
        head_ = 0;
    }
    void resize(std::size_t n) {
        straighten();
        rows_.resize(n);
        size_ = n;
        number_in_order();
    }
    void push_back(Row row) {
        straighten();
        rows_.push_back(std::move(row));
        size_ = rows_.size();
        number_in_order();
    }
    iterator erase(const_iterator first, const_iterator last) {
        straighten();
        std::size_t at = first.index();
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows_.begin() + static_cast<std::ptrdiff_t>(last.index()));
        size_ = rows_.size();
        number_in_order();
        return {this, at};
    }
    // The top row becomes the bottom one and the others move up one.
    void rotate_up() {
        if (size_ != 0) head_ = slot(1);
    }
    // The bottom row becomes the top one and the others move down one.
    void rotate_down() {
        if (size_ != 0) head_ = slot(size_ - 1);
    }
    // The same for the rows first..last - 1 alone: the row at first moves to
    // last - 1 and the others up one (or the other way).
    void rotate_up(std::size_t first, std::size_t last) { rotate_up(first, last, 1); }
    void rotate_down(std::size_t first, std::size_t last) { rotate_down(first, last, 1); }
    // The same by `times` rows at once (at most last - first): the rows
    // from first on move to the end of the range and the others up (or the
    // rows before last to the start and the others down).
    void rotate_up(std::size_t first, std::size_t last, std::size_t times) {
        if (last <= first + 1 || times == 0) return;
        std::uint32_t* p = places_in_order();
        if (times == 1) {
            const std::uint32_t taken = p[first];
            std::copy(p + first + 1, p + last, p + first);
            p[last - 1] = taken;
            return;
        }
        std::rotate(p + first, p + first + times, p + last);
    }
    void rotate_down(std::size_t first, std::size_t last, std::size_t times) {
        if (last <= first + 1 || times == 0) return;
        std::uint32_t* p = places_in_order();
        if (times == 1) {
            const std::uint32_t taken = p[last - 1];
            std::copy_backward(p + first, p + last - 1, p + last);
            p[first] = taken;
            return;
        }
        std::rotate(p + first, p + last - times, p + last);
    }

    friend bool operator==(const RowRing& a, const RowRing& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::size_t slot(std::size_t i) const {
        std::size_t s = head_ + i;
        return s >= size_ ? s - size_ : s;
    }
    void check(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("row index past the grid");
    }
    // The places table turned so the top row's place comes first (no row
    // moves): a range of rows is then one piece of the table.
    std::uint32_t* places_in_order() {
        if (head_ != 0) {
            std::rotate(places_.begin(), places_.begin() + static_cast<std::ptrdiff_t>(head_), places_.end());
            head_ = 0;
        }
        return places_.data();
    }
    // The storage holds the rows in the ring's order.
    void number_in_order() {
        places_.resize(size_);
        for (std::size_t i = 0; i < size_; ++i) places_[i] = static_cast<std::uint32_t>(i);
        head_ = 0;
    }
    void straighten() {
        bool in_order = true;
        for (std::size_t i = 0; i < size_ && in_order; ++i) in_order = places_[slot(i)] == i;
        if (in_order) return;
        std::vector<Row> ordered;
        ordered.reserve(rows_.size());
        for (std::size_t i = 0; i < size_; ++i) ordered.push_back(std::move((*this)[i]));
        rows_ = std::move(ordered);
        number_in_order();
    }

    std::vector<Row> rows_;
    std::vector<std::uint32_t> places_;  // for each place of the ring, its row's index in rows_
    std::size_t size_ = 0;  // rows_.size(), kept so an index costs no division
    std::size_t head_ = 0;  // the place of the top row
};

struct Grid {
    RowRing rows;  // visible rows, top first; row_count of them (none for an unused alternate grid)
    Scrollback scrollback;  // rows that left the top, oldest first
    std::size_t scrollback_limit = 0;
    std::size_t scroll_offset = 0;  // rows the view is scrolled back; 0 shows the live rows
    std::uint64_t dropped_rows = 0;  // rows that left the history for good
    std::uint16_t row_count = 0;
    std::uint16_t col_count = 0;
    CursorPos cursor;
    CursorPos saved_cursor;
    std::uint16_t scroll_top = 0;  // scroll region, inclusive
    std::uint16_t scroll_bottom = 0;
    std::uint16_t left_margin = 0;  // horizontal margins, inclusive
    std::uint16_t right_margin = 0;
    bool origin_mode = false;
    bool saved_origin_mode = false;
    // Printing left the cursor one column past the right margin, where it
    // waits to wrap. A cursor moved to that column stands there without
    // waiting (as far as the cursor report goes): moves that can put it
    // there clear this.
    bool wrap_waits_at_margin = false;
    bool saved_wrap_waits_at_margin = false;
    // Whether what the grid shows (its rows and their cells, the history)
    // may differ from when this was last cleared (take_screen_changes).
    // While it is clear, text and erases keep the cells they reach and set
    // it only when the cells come out different; any other change of the
    // rows sets it.
    bool changed = true;
};

// A grid of rows x cols blank cells with an empty scrollback of the given limit.
Grid new_grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit);

// Queries.
bool margins_active(const Grid& grid);
// Usable width of a halved (double-size) row: max(1, cols / 2).
std::uint16_t half_width(const Grid& grid);
// Start and end (exclusive) columns of horizontal operations on the cursor row.
std::pair<std::uint16_t, std::uint16_t> line_extent(const Grid& grid);
// dropped_rows + scrollback + visible rows: grows as output arrives.
std::uint64_t absolute_line_count(const Grid& grid);

// Sizing and rows.
void set_grid_size(Grid& grid, std::uint16_t rows, std::uint16_t cols);
void allocate_rows(Grid& grid);
void reset_grid(Grid& grid);
void fill_alignment_pattern(Grid& grid);
Row& current_row(Grid& grid);
const Row& current_row(const Grid& grid);
Row* grid_row(Grid& grid, std::size_t i);
const Row* grid_row(const Grid& grid, std::size_t i);
std::optional<Cell> grid_cell(const Grid& grid, std::size_t row, std::size_t col);

// Cursor.
void cursor_up(Grid& grid, std::uint16_t n);
void cursor_down(Grid& grid, std::uint16_t n);
void cursor_forward(Grid& grid, std::uint16_t n);
void cursor_back(Grid& grid, std::uint16_t n);
void set_cursor_position(Grid& grid, std::uint16_t row, std::uint16_t col);
void set_cursor_col(Grid& grid, std::uint16_t col);
void set_cursor_col_absolute(Grid& grid, std::uint16_t col);
void restore_cursor(Grid& grid);
// Home: (scroll_top, left_margin) in origin mode, else (0, 0).
void home_cursor(Grid& grid);
// Index / line feed; returns the rows scrolled.
std::uint16_t cursor_down_scrolling(Grid& grid, std::uint16_t n);
// Reverse index.
void cursor_up_scrolling(Grid& grid, std::uint16_t n);
void wrap_if_needed(Grid& grid, std::uint16_t width, bool mark);
// Brings a column past a halved row's usable width back inside it.
void halved_row_clamp(Grid& grid);

// Regions.
void set_scroll_region(Grid& grid, std::uint16_t top, std::uint16_t bottom);
void set_left_right_margins(Grid& grid, std::uint16_t left, std::uint16_t right);
void set_origin_mode(Grid& grid, bool on);
void set_line_size(Grid& grid, std::uint8_t size);

// Scrolling. Rows leaving the top of a region that starts at row 0 go to the
// scrollback (or are counted in dropped_rows when the limit is 0).
void scroll_up(Grid& grid, std::uint16_t n);
void scroll_down(Grid& grid, std::uint16_t n);
void shift_block_up(Grid& grid, std::uint16_t first_row, std::uint16_t last_row, std::uint16_t n);
void shift_block_down(Grid& grid, std::uint16_t first_row, std::uint16_t last_row, std::uint16_t n);
void insert_lines(Grid& grid, std::uint16_t n);
void delete_lines(Grid& grid, std::uint16_t n);

// Characters of the cursor row.
void insert_chars(Grid& grid, std::uint16_t n);
void delete_chars(Grid& grid, std::uint16_t n);
void erase_chars(Grid& grid, std::uint16_t n, const CellAttrs& attrs);

// Erasing; erased cells take attrs without the protected flag.
void erase_all(Grid& grid, const CellAttrs& attrs);
void erase_below(Grid& grid, const CellAttrs& attrs);
void erase_above(Grid& grid, const CellAttrs& attrs);
void erase_row(Grid& grid, const CellAttrs& attrs);
void erase_right(Grid& grid, const CellAttrs& attrs);
void erase_left(Grid& grid, const CellAttrs& attrs);
// Erases the unprotected cells of rows [first_row, end_row), keeping their own
// colours. On the cursor row, cursor_row_rule 0 limits it to the columns
// first_col..last_col, 1 skips the row, 2 takes the whole row.
void selective_erase(Grid& grid, std::uint16_t first_row, std::uint16_t end_row, std::uint16_t first_col,
                     std::uint16_t last_col, std::uint8_t cursor_row_rule);

// Scrollback and view.
void set_scroll_offset(Grid& grid, std::size_t n);
void drop_scrollback(Grid& grid);

// Rows as shown with the scroll offset applied; i counts from the top of the view.
std::optional<Row> visible_row(const Grid& grid, std::size_t i);
// The same into out, reusing its storage; false (out untouched) when there is no such row.
bool visible_row_into(const Grid& grid, std::size_t i, Row& out);

// The rows of the view, top first, decoded one at a time.
class VisibleRows {
public:
    class iterator {
    public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Grid* grid, std::size_t i) : grid_(grid), i_(i) {}
        Row operator*() const { return *visible_row(*grid_, i_); }
        iterator& operator++() { ++i_; return *this; }
        iterator operator++(int) { auto old = *this; ++i_; return old; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

    private:
        const Grid* grid_ = nullptr;
        std::size_t i_ = 0;
    };
    explicit VisibleRows(const Grid& grid) : grid_(&grid) {}
    iterator begin() const { return {grid_, 0}; }
    iterator end() const { return {grid_, grid_->rows.size()}; }
    std::size_t size() const { return grid_->rows.size(); }

private:
    const Grid* grid_;
};
inline VisibleRows visible_rows(const Grid& grid) { return VisibleRows(grid); }

}  // namespace kv
