// Grid helpers shared by the emulator's own sources.
#pragma once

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

}  // namespace kv::detail
