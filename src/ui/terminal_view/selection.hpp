// Selecting text with the pointer and the text of a stretch of the screen.
// No toolkit here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/terminal_view/mouse_input.hpp"
#include "ui/terminal_view/view_events.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

struct EmulatorScreen;
struct TerminalTab;

struct SelectionGeometry {
    GridGeometry grid;
    std::uint64_t top_line = 0;  // buffer line of the first shown row
    std::uint64_t dropped = 0;   // lines the grid has dropped so far
};

struct PointerCell {
    std::uint64_t absolute_line = 0;
    std::uint64_t buffer_line = 0;
    std::uint16_t column = 0;
};

// The cell under a position, clamped to the shown rows and columns; the cell
// width counts double on double-size rows.
PointerCell pointer_to_cell(const SelectionGeometry& geometry, const EmulatorScreen& screen, float x, float y);

// The text between two cells (buffer lines, ends in any order): wrapped
// lines joined, hard line ends as LF, trailing blanks dropped.
std::string screen_text_range(const EmulatorScreen& screen, std::uint64_t start_line, std::uint64_t start_column,
                              std::uint64_t end_line, std::uint64_t end_column);

// The selection's text; none without a selection.
std::optional<std::string> selection_text(const EmulatorScreen& screen, const TerminalView& view);

// Every line of scrollback and screen, trailing blanks dropped.
std::string screen_text_all(const EmulatorScreen& screen);

// Whether the cell holds a character that is neither a space nor one of the
// delimiters.
bool is_word_cell(const EmulatorScreen& screen, std::uint64_t line, std::uint64_t column,
                  std::string_view word_delimiters);

// A selection lasts while its text does: once the host erases or writes
// over its cells on the screen (a `clear`, a program that redraws the
// screen, the other screen shown), or all its lines have left the history,
// it goes, and Copy no longer takes what came in its place. Lines that
// scroll on into the history keep it, and so does a history trimmed at its
// start. Called each frame before the screen is painted.
void drop_selection_of_changed_text(const EmulatorScreen& screen, TerminalView& view);

// Drags select, a click clears the selection, a double click selects a
// word, a triple click a line; copy on select adds a CopyText action.
// `hovered`: the pointer is over the widget; `clicks`: whether this frame's
// press is a single, double or triple click.
void selection_gestures(std::span<const ViewEvent> events, const SelectionGeometry& geometry, const TerminalTab& tab,
                        TerminalView& view, bool hovered, TerminalActions& actions, int clicks = 1);

}  // namespace kv
