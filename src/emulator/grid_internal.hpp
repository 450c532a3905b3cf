// Grid helpers shared by the emulator's own sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/grid.hpp"

namespace kv::detail {

// The row becomes cols blank default cells, unwrapped, single size, no spans;
// its storage is kept.
void make_blank(Row& row, std::uint16_t cols);
// A row leaving the top of the grid: into the scrollback (the oldest rows
// dropping out at the limit, a scrolled-back view following), or counted in
// dropped_rows when the grid keeps no scrollback.
void push_to_history(Grid& grid, const Row& row);
// set_grid_size; with keep_cursor_line, rows above a cursor that would fall
// below the new last row leave through the top instead.
void resize_grid(Grid& grid, std::uint16_t rows, std::uint16_t cols, bool keep_cursor_line);

// Watches the cells [first, first + count) of a row (and the row's own
// flags, spans and marks) for as long as it lives, while the grid shows what
// it showed (its `changed` is clear): when it ends, `changed` is set if they
// came out different. A host that writes its cells again as they are (a
// status line redrawn, a screen repainted in place) then changes nothing.
// The row must stay where it is meanwhile (no scroll in between).
class RowWatch {
public:
    // Costs a text run a test while the grid has changed already (a flood):
    // only start() sets the other fields.
    RowWatch(Grid& grid, const Row& row, std::size_t first, std::size_t count) : grid_(nullptr) {
        if (!grid.changed) [[unlikely]]
            start(grid, row, first, count);
    }
    ~RowWatch() {
        if (grid_) [[unlikely]]
            finish();
    }
    RowWatch(const RowWatch&) = delete;
    RowWatch& operator=(const RowWatch&) = delete;

private:
    void start(Grid& grid, const Row& row, std::size_t first, std::size_t count);
    void finish();

    Grid* grid_;
    const Row* row_;
    std::size_t first_;
    std::size_t size_;
    bool wrapped_;
    std::uint8_t line_size_;
};

}  // namespace kv::detail
