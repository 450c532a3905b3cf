#include "emulator/row.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "emulator/width.hpp"

namespace kv {

namespace {

using detail::empty_keep_attrs;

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

void empty_wide_last(Row& row) {
    if (!row.cells.empty() && row.cells.back().is_wide()) empty_keep_attrs(row.cells.back());
}

}  // namespace

void set_cell(Cell& cell, char32_t c, const CellAttrs& attrs) {
    bool wide = c >= 0xA0 && display_width(c) >= 2;
    detail::store_cell(cell, c, attrs, wide ? (Cell::kWide | 1) : 1);
}

void clear_cell(Cell& cell, const CellAttrs& attrs) {
    CellAttrs a = attrs;
    a.flags &= static_cast<std::uint8_t>(~CellAttrs::kProtected);
    detail::store_cell(cell, 0, a, 0);
}

void append_cell_contents(const Cell& cell, std::string& text) {
    int n = std::min(cell.count(), Cell::kMaxChars);
    for (int i = 0; i < n; ++i) append_utf8(text, cell.chars[i]);
}

std::string cell_contents(const Cell& cell) {
    std::string text;
    append_cell_contents(cell, text);
    return text;
}

Row new_row(std::uint16_t n) {
    Row row;
    row.cells.resize(n);
    return row;
}

void clear_row(Row& row, const CellAttrs& attrs) {
    Cell blank;
    clear_cell(blank, attrs);
    detail::fill_cells(row.cells.data(), row.cells.size(), blank);
    row.wrapped = false;
    row.image_spans.clear();
}

void erase_cell(Row& row, std::uint16_t col, const CellAttrs& attrs) {
    if (col >= row.cells.size()) return;
    remove_spans_if(row, [&](const ImageSpan& s) { return s.overlaps(col, col + 1u); });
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
    const bool last_takes_partner = wide_run % 2 == 1;
    if (last_takes_partner && end < size) empty_keep_attrs(cells[end]);
    if (end == size || (end + 1 == size && last_takes_partner)) row.wrapped = false;
    Cell blank;
    clear_cell(blank, attrs);
    detail::fill_cells(cells + first, end - first, blank);
}

void insert_cell(Row& row, std::uint16_t col, const Cell& cell) {
    if (col > row.cells.size()) return;
    remove_spans_if(row, [&](const ImageSpan& s) { return s.end_col() > col; });
    row.cells.insert(row.cells.begin() + col, cell);
    row.wrapped = false;
}

void remove_cell(Row& row, std::uint16_t col) {
    if (col >= row.cells.size()) return;
    remove_spans_if(row, [&](const ImageSpan& s) { return s.end_col() > col; });
    empty_partner(row, col);
    row.cells.erase(row.cells.begin() + col);
    row.wrapped = false;
}

void resize_row(Row& row, std::uint16_t n, const Cell& fill) {
    row.cells.resize(n, fill);
    row.wrapped = false;
    empty_wide_last(row);
}

void truncate_row(Row& row, std::uint16_t n) {
    if (row.cells.size() > n) row.cells.resize(n);
    row.wrapped = false;
    empty_wide_last(row);
}

void add_image_span(Row& row, const ImageSpan& span) {
    remove_spans_if(row, [&](const ImageSpan& s) { return s.overlaps(span.first_col, span.end_col()); });
    row.image_spans.push_back(span);
}

void remove_image_spans(Row& row, std::uint16_t first_col, std::uint16_t width) {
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
        if (col > pos) text.append(col - pos, ' ');
        append_cell_contents(cell, text);
        after_wide = cell.is_wide();
        pos = col + (after_wide ? 2 : 1);
    }
}

std::string row_text(const Row& row, std::uint16_t start, std::uint16_t width) {
    std::string text;
    row_text(row, start, width, text);
    return text;
}

}  // namespace kv
