/*
 * Turns pointer events into a selection kept in the view, reads ranges of cells as text, and lets
 * a selection go once its cells hold something else. Selections count in absolute lines, which
 * stay put when the history is trimmed; the screen is read by buffer lines, counted from the
 * oldest line still kept, and dropped_rows is the difference. A gesture goes through
 * pointer_to_cell into view.selection, and its text comes out through screen_text_range. The check
 * for changed text compares with what an earlier call stored, so it has to run frame after frame.
 */
#include "ui/terminal_view/selection.hpp"

#include <algorithm>
#include <cmath>

#include "core/unicode.hpp"
#include "emulator/screen.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/row_plan.hpp"

namespace kv {

namespace {

// Removes trailing white space (Unicode) from text.
void trim_trailing_space(std::string& text, std::size_t floor = 0) {
    while (text.size() > floor) {
        // Step back over UTF-8 continuation bytes to the first byte of the last character: for
        // U+3000, stored as E3 80 80, start moves back two bytes to E3.
        std::size_t start = text.size() - 1;
        while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        const char32_t c = next_code_point(text, pos);
        const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
                           c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
        if (!space) break;
        text.resize(start);
    }
}

// The drag threshold in points before a press becomes a drag.
constexpr float kDragThreshold = 3.0F;

// Blanks on a single line are trimmed to an empty text, and then no action is pushed.
void copy_selection_text(const TerminalTab& tab, const TerminalView& view, TerminalActions& actions) {
    if (!tab.profile.copy_on_select) return;
    if (auto text = selection_text(tab.screen, view); text && !text->empty())
        actions.push_back({TerminalAction::CopyText{std::move(*text)}});
}

// The characters of a buffer line's cells from `first` to `last`
// (inclusive), blanks at the end left out (a row may keep fewer cells than
// the screen has columns); none for a line that is not there.
std::optional<std::u32string> line_characters(const EmulatorScreen& screen, std::uint64_t line, std::uint64_t first,
                                              std::uint64_t last) {
    static thread_local Row row;
    if (!row_at_into(screen, line, row)) return std::nullopt;
    std::u32string out;
    // `last` is inclusive, hence the + 1; UINT64_MAX means "to the row's end" and would wrap to 0.
    // With 80 cells, last 4 gives end 5 and UINT64_MAX gives 80.
    const std::uint64_t end = std::min<std::uint64_t>(row.cells.size(), last == UINT64_MAX ? last : last + 1);
    for (std::uint64_t c = first; c < end; ++c) {
        // Only the character is taken, so a cell rewritten with the same character in another
        // colour counts as unchanged.
        const Cell& cell = row.cells[c];
        // A wide character's right half, told apart from a blank.
        out.push_back(cell.is_continuation() ? U'\uFFFF' : cell.count() == 0 ? U' ' : cell.ch);
    }
    while (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

}  // namespace

// The first call for a selection stores the characters of its lines on the live screen in
// view.selection_hold; later calls read the same cells again and compare. Lines already in the
// history are not stored.
void drop_selection_of_changed_text(const EmulatorScreen& screen, TerminalView& view) {
    if (!view.selection) {
        view.selection_hold.reset();
        return;
    }
    const auto drop = [&] {
        view.selection.reset();
        view.selection_hold.reset();
    };
    const Grid& grid = active_grid(screen);
    const Selection s = ordered(*view.selection);
    const std::uint64_t dropped = grid.dropped_rows;
    if (s.end_line < dropped) return drop();
    const std::uint64_t live = dropped + grid.scrollback.size();  // the first live row's absolute line
    const auto columns = [&](std::uint64_t line) {
        return std::pair{line == s.start_line ? s.start_column : 0,
                         line == s.end_line ? s.end_column : std::uint64_t{UINT64_MAX}};
    };
    // Needs line >= dropped, or the subtraction wraps. The loop that stores starts at `live` or
    // later, and the loop that compares erases trimmed lines first.
    const auto characters = [&](std::uint64_t line) {
        const auto [first, last] = columns(line);
        return line_characters(screen, line - dropped, first, last);
    };
    // The hold remembers the selection as it was set, ends unordered, so each move of a drag to
    // another cell brings a new hold.
    if (!view.selection_hold || view.selection_hold->of != *view.selection) {
        // A new selection (or one a drag moved on): what its cells hold now.
        SelectionHold hold{*view.selection, {}};
        for (std::uint64_t line = std::max(s.start_line, live); line <= s.end_line && line < live + grid.rows.size();
             ++line)
            if (std::optional<std::u32string> now = characters(line)) hold.lines.emplace_back(line, std::move(*now));
        view.selection_hold = std::move(hold);
        return;
    }
    auto& lines = view.selection_hold->lines;
    for (auto it = lines.begin(); it != lines.end();) {
        if (it->first < dropped) {  // trimmed from the history's start
            it = lines.erase(it);
            continue;
        }
        // A line that is gone gives none, which differs from any stored text. A line that reached
        // the history since the last call is compared once more before it is let go. drop()
        // destroys the list being walked, so the loop must end here.
        if (characters(it->first) != it->second) return drop();
        // In the history a line no longer changes.
        it = it->first < live ? lines.erase(it) : it + 1;
    }
}

PointerCell pointer_to_cell(const SelectionGeometry& geometry, const EmulatorScreen& screen, float x, float y) {
    const GridGeometry& g = geometry.grid;
    const float rows = std::max<float>(1, g.rows);
    float r = std::floor((y - g.top) / g.cell_height);
    // Written as a negation so that NaN also becomes 0; converting NaN to an integer is undefined.
    if (!(r > 0)) r = 0;
    r = std::min(r, rows - 1);
    PointerCell cell;
    cell.buffer_line = geometry.top_line + static_cast<std::uint64_t>(r);
    cell.absolute_line = cell.buffer_line + geometry.dropped;
    // The row has to be known before the column, since its line size sets the cell width: 45
    // pixels from the left with 10-pixel cells is column 4, or column 2 on a double-size row.
    const float cw = row_line_size_at(screen, cell.buffer_line) != kLineSingle ? g.cell_width * 2 : g.cell_width;
    float c = std::floor((x - g.left) / cw);
    if (!(c > 0)) c = 0;
    cell.column = static_cast<std::uint16_t>(std::min<float>(c, std::max<float>(1, g.columns) - 1));
    return cell;
}

std::string screen_text_range(const EmulatorScreen& screen, std::uint64_t start_line, std::uint64_t start_column,
                              std::uint64_t end_line, std::uint64_t end_column) {
    if (end_line < start_line || (end_line == start_line && end_column < start_column)) {
        std::swap(start_line, end_line);
        std::swap(start_column, end_column);
    }
    std::string text;
    const std::uint64_t total = line_count(screen);
    if (total == 0) return text;
    const std::uint64_t last = std::min(end_line, total - 1);
    if (start_line > last) return text;
    const std::uint16_t columns = active_grid(screen).col_count;
    Row row;
    for (std::uint64_t line = start_line; line <= last; ++line) {
        if (!row_at_into(screen, line, row)) break;
        const std::size_t line_start = text.size();
        const std::uint64_t from = line == start_line ? start_column : 0;
        // Only the first and last lines are cut at the given columns; those between are read in
        // full, up to the cells the row really keeps.
        const std::uint64_t to = line == end_line ? std::min<std::uint64_t>(end_column, columns - 1) : columns - 1;
        for (std::uint64_t c = from; c <= to && c < row.cells.size(); ++c) {
            const Cell& cell = row.cells[c];
            if (cell.is_continuation()) continue;
            if (cell.count() == 0) text.push_back(' ');
            else append_cell_contents(row, c, text);
        }
        if (line == end_line) {
            // The floor keeps the trimming inside this line: without it a blank last line would
            // also take the line feeds before it.
            trim_trailing_space(text, line_start);
            break;
        }
        // The text runs on in the next row, so blanks at the end of this one belong to it and
        // stay.
        if (row.wrapped) continue;
        trim_trailing_space(text, line_start);
        text.push_back('\n');
    }
    return text;
}

std::optional<std::string> selection_text(const EmulatorScreen& screen, const TerminalView& view) {
    if (!view.selection) return std::nullopt;
    const std::uint64_t dropped = active_grid(screen).dropped_rows;
    auto buffer = [dropped](std::uint64_t absolute) { return absolute > dropped ? absolute - dropped : 0; };
    const Selection& s = *view.selection;
    return screen_text_range(screen, buffer(s.start_line), s.start_column, buffer(s.end_line), s.end_column);
}

std::string screen_text_all(const EmulatorScreen& screen) {
    const std::uint64_t total = line_count(screen);
    if (total == 0) return {};
    const std::uint16_t columns = active_grid(screen).col_count;
    std::string text = screen_text_range(screen, 0, 0, total - 1, columns > 0 ? columns - 1 : 0);
    // No floor here, so the line feeds of empty rows at the bottom of the screen go as well.
    trim_trailing_space(text);
    return text;
}

bool is_word_cell(const EmulatorScreen& screen, std::uint64_t line, std::uint64_t column,
                  std::string_view word_delimiters) {
    const std::optional<std::string> found = cell_text_at(screen, line, column);
    if (!found) return false;
    const std::string& text = *found;
    std::size_t pos = 0;
    // One character that is neither a space nor a delimiter is enough. The delimiters are decoded
    // as UTF-8 too, so they need not be ASCII.
    while (pos < text.size()) {
        const char32_t c = next_code_point(text, pos);
        if (c == U' ') continue;
        bool delimiter = false;
        std::size_t d = 0;
        while (d < word_delimiters.size())
            if (next_code_point(word_delimiters, d) == c) {
                delimiter = true;
                break;
            }
        if (!delimiter) return true;
    }
    return false;
}

// A press only records its point and click count. A move past the threshold turns it into a drag,
// and the release either ends the drag or acts on the click count. Until then an older selection
// stays.
void selection_gestures(std::span<const ViewEvent> events, const SelectionGeometry& geometry, const TerminalTab& tab,
                        TerminalView& view, bool hovered, TerminalActions& actions, int clicks) {
    const EmulatorScreen& screen = tab.screen;
    const GridGeometry& g = geometry.grid;
    for (const ViewEvent& event : events) {
        if (const auto* b = std::get_if<ViewPointerButton>(&event)) {
            if (b->button != ViewButton::Primary) continue;
            if (b->pressed) {
                if (!hovered || !g.contains(b->x, b->y)) continue;
                view.press_point = std::pair{b->x, b->y};
                view.selecting = false;
                // Kept from the press because the release may come in a later frame, whose
                // `clicks` no longer tells of it.
                view.press_clicks = static_cast<std::uint8_t>(std::clamp(clicks, 1, 3));
            } else if (view.press_point) {
                view.press_point.reset();
                if (view.selecting) {
                    view.selecting = false;
                    if (view.selection) copy_selection_text(tab, view, actions);
                } else if (view.press_clicks == 3) {
                    const PointerCell cell = pointer_to_cell(geometry, screen, b->x, b->y);
                    const std::uint64_t last = g.columns > 0 ? g.columns - 1u : 0u;
                    view.selection = Selection{cell.absolute_line, 0, cell.absolute_line, last};
                    copy_selection_text(tab, view, actions);
                } else if (view.press_clicks == 2) {
                    const PointerCell cell = pointer_to_cell(geometry, screen, b->x, b->y);
                    const std::string_view delimiters = tab.profile.word_delimiters;
                    std::uint64_t first = cell.column, last = cell.column;
                    // Grows both ways within this row. In "ls foo.txt", with the dot no delimiter,
                    // column 5 gives 3 to 9; on a space or a delimiter just that cell is selected.
                    if (is_word_cell(screen, cell.buffer_line, cell.column, delimiters)) {
                        while (first > 0 && is_word_cell(screen, cell.buffer_line, first - 1, delimiters)) --first;
                        while (last + 1 < g.columns && is_word_cell(screen, cell.buffer_line, last + 1, delimiters))
                            ++last;
                    }
                    view.selection = Selection{cell.absolute_line, first, cell.absolute_line, last};
                    copy_selection_text(tab, view, actions);
                } else {
                    view.selection.reset();
                }
            }
        } else if (const auto* m = std::get_if<ViewPointerMove>(&event)) {
            if (!view.press_point) continue;
            if (!view.selecting) {
                const float dx = m->x - view.press_point->first;
                const float dy = m->y - view.press_point->second;
                if (std::hypot(dx, dy) < kDragThreshold) continue;
                view.selecting = true;
                // Starts at the press, not at the present position, so cells crossed before the
                // threshold are included.
                const PointerCell start =
                    pointer_to_cell(geometry, screen, view.press_point->first, view.press_point->second);
                view.selection = Selection{start.absolute_line, start.column, start.absolute_line, start.column};
            }
            // The selection can be dropped in mid-drag when its text changes; further moves then
            // select nothing until a new press. Only the end moves, so it may lie before the
            // start.
            if (view.selection) {
                const PointerCell end = pointer_to_cell(geometry, screen, m->x, m->y);
                view.selection->end_line = end.absolute_line;
                view.selection->end_column = end.column;
            }
        }
    }
}

}  // namespace kv
