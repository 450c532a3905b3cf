/*
 * Applies the events of a parsed terminal stream (printable characters, control bytes, ESC, CSI,
 * OSC and DCS sequences) to an EmulatorScreen. Most handlers work on the grid that active_grid
 * gives at the time, while the pen, character sets, modes, titles and counters live in the screen
 * and are shared by both grids. A CSI sequence without intermediates first tries the commands that
 * need two numbers at most, then those that need the full parameter list. Text style goes through
 * a fast loop that hands over to a general one. DCS calls must come as hook, put, unhook, because
 * the hook decides where the bytes go.
 */
#include "emulator/handlers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "emulator/debug_log.hpp"
#include "emulator/grid_internal.hpp"
#include "emulator/screen.hpp"
#include "emulator/sixel_hook.hpp"
#include "emulator/width.hpp"

namespace kv {

namespace {

// Indexed by c - 0x5F, so the 32 entries cover 0x5F to 0x7E and print_char must test that range
// first. For example 'q' is 0x71, index 18, which gives U+2500, a horizontal line.
constexpr char32_t kDecGraphics[32] = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0,  // _ ` a b c d e f
    0x00B1, 0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C,  // g h i j k l m n
    0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534,  // o p q r s t u v
    0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,  // w x y z { | } ~
};

// Saturates: at the largest value the counter stays there instead of wrapping round to 0, so a
// nonzero count never reads as no errors.
void bump(std::uint64_t& counter) {
    if (counter != UINT64_MAX) ++counter;
}

// Log form of one parameter group: a single value stands bare, as 38, while several are bracketed,
// as [38, 5, 1].
std::string group_text(std::span<const std::uint16_t> group) {
    if (group.size() == 1) return std::to_string(group[0]);
    std::string text = "[";
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(group[i]);
    }
    return text + "]";
}

std::string final_text(std::uint8_t final_byte) { return std::string(1, static_cast<char>(final_byte)); }

void report(const std::string& message) { emulator_log(message); }

// Clamping the cursor column: at most the last column, then the halved-row clamp.
void clamp_col(Grid& g) {
    // A cursor waiting to wrap stands at col_count, one past the last column, so clamping also
    // ends that wait. The test for zero columns keeps col_count - 1 from going negative.
    if (g.col_count > 0 && g.cursor.col > g.col_count - 1) g.cursor.col = static_cast<std::uint16_t>(g.col_count - 1);
    halved_row_clamp(g);
}

void carriage_return(Grid& g) {
    // A cursor already left of the left margin goes to column 0; at the margin or right of it, it
    // stops at the margin. With a margin of 10, column 4 returns to 0 and column 30 to 10.
    g.cursor.col = g.cursor.col < g.left_margin ? 0 : g.left_margin;
    clamp_col(g);
}

// Keeps the cursor on the line after a write with autowrap off.
void hold_at_line_end(EmulatorScreen& s) {
    // With autowrap on, the cursor may stay past the end of the line, and the next character uses
    // that position to wrap.
    if (s.autowrap) return;
    Grid& g = active_grid(s);
    auto [start, end] = line_extent(g);
    if (g.cursor.col >= end) {
        // The end is exclusive, so the last column of the line is end - 1; an empty extent gives
        // column 0. The second bound keeps the result inside the grid if the extent reaches
        // further.
        unsigned col = std::min<unsigned>(end > 0 ? end - 1u : 0u, g.col_count - 1u);
        g.cursor.col = static_cast<std::uint16_t>(col);
        halved_row_clamp(g);
    }
}

// The save is split: position, origin mode and the margin wait go into the active grid, but pen
// and character sets go into the screen. Each grid thus keeps its own saved position, while a save
// on either one overwrites the same saved pen.
void save_cursor(EmulatorScreen& s) {
    Grid& g = active_grid(s);
    g.saved_cursor = g.cursor;
    g.saved_origin_mode = g.origin_mode;
    g.saved_wrap_waits_at_margin = g.wrap_waits_at_margin;
    s.saved_attrs = s.attrs;
    s.saved_charsets = s.charsets;
    s.saved_active_charset = s.active_charset;
}

// The grid is passed in rather than looked up, because leaving mode 1049 must restore into the
// primary grid whatever grid was active when the sequence began. The pen and character sets come
// from the slot both grids share.
void restore_saved_cursor(EmulatorScreen& s, Grid& g) {
    restore_cursor(g);
    s.attrs = s.saved_attrs;
    s.charsets = s.saved_charsets;
    s.active_charset = s.saved_active_charset;
}

// The scroll offset is cleared before the mode bit changes, while active_grid still gives the grid
// being left. The alternate grid isn't reset here; the callers that want it cleared do that
// themselves.
void enter_alternate(EmulatorScreen& s) {
    active_grid(s).scroll_offset = 0;
    s.modes |= kModeAltScreen;
    allocate_rows(s.alternate_grid);
}

void tab_forward(EmulatorScreen& s, unsigned n) {
    Grid& g = active_grid(s);
    // Waiting to wrap after the last column there is no tab stop ahead: the
    // cursor keeps waiting, and the next character starts the next row.
    if (g.cursor.col >= g.col_count) return;
    // One past the last column a tab can reach: the right margin holds a cursor that starts at or
    // left of it, and the grid's edge holds one that starts beyond it.
    unsigned end = g.cursor.col <= g.right_margin ? g.right_margin + 1u : g.col_count;
    if (end == 0) return;
    unsigned col = std::min<unsigned>(g.cursor.col, end - 1);
    for (unsigned k = 0; k < n; ++k) {
        // The search starts one column on, so a cursor standing on a stop moves to the next one.
        // With stops every 8 columns and 80 columns, column 3 goes to 8, and column 75 finds no
        // stop and ends at 79.
        unsigned next = col + 1;
        while (next < end && !(next < s.tab_stops.size() && s.tab_stops[next])) ++next;
        col = next < end ? next : end - 1;
        // No later round can move the cursor from the last column, so a huge count ends here.
        if (col == end - 1) break;
    }
    g.cursor.col = static_cast<std::uint16_t>(col);
    clamp_col(g);
}

void tab_back(EmulatorScreen& s, unsigned n) {
    Grid& g = active_grid(s);
    // A cursor waiting to wrap past the last column counts as standing on the last column.
    unsigned col = std::min<unsigned>(g.cursor.col, g.col_count - 1u);
    // The left margin stops only a cursor that starts at or right of it; one that starts further
    // left may go back to column 0.
    unsigned lower = col >= g.left_margin ? g.left_margin : 0u;
    for (unsigned k = 0; k < n && col > lower; ++k) {
        // Steps left before testing, so a stop under the cursor doesn't count. Without a stop on
        // the way the walk ends at the lower bound: with stops at 8 and 16, column 17 goes to 16,
        // then 8, then 0 when no margin is set.
        unsigned prev = col;
        while (prev > lower) {
            --prev;
            if (prev < s.tab_stops.size() && s.tab_stops[prev]) break;
        }
        col = prev;
    }
    g.cursor.col = static_cast<std::uint16_t>(col);
    // The cursor has been placed anew, so a wait noted by an earlier write must not make the next
    // character wrap.
    g.wrap_waits_at_margin = false;
    clamp_col(g);
}

// Sets both grids to 132 or 80 columns with the row count unchanged, then clears the active grid
// and homes the cursor. This runs even if the width is already the one asked for, so programs can
// use the mode to clear the screen.
void set_column_mode(EmulatorScreen& s, bool on) {
    s.column_mode_132 = on;
    std::uint16_t cols = on ? 132 : 80;
    std::uint16_t rows = active_grid(s).row_count;
    set_grid_size(s.primary_grid, rows, cols);
    set_grid_size(s.alternate_grid, rows, cols);
    // Taken before the resize, since the loop below fills in only the columns that are new. Stops
    // the program set in the columns that remain are kept.
    std::size_t old = s.tab_stops.size();
    s.tab_stops.resize(cols);
    // Default stops are every 8 columns except column 0. Growing from 80 to 132 adds 80, 88 and so
    // on up to 128.
    for (std::size_t c = old; c < cols; ++c) s.tab_stops[c] = c % 8 == 0 && c != 0;
    for (Grid* g : {&s.primary_grid, &s.alternate_grid}) {
        // The old right margin belongs to the old width, so both grids go back to the full width.
        g->left_margin = 0;
        g->right_margin = static_cast<std::uint16_t>(cols - 1);
    }
    Grid& g = active_grid(s);
    g.scroll_top = 0;
    g.scroll_bottom = static_cast<std::uint16_t>(g.row_count - 1);
    // Erased with default attributes instead of the pen, unlike the erase sequences, which pass
    // s.attrs.
    erase_all(g, CellAttrs{});
    home_cursor(g);
}

void set_private_mode(EmulatorScreen& s, std::uint16_t mode, bool set) {
    // Bound before the mode is applied, so in the cases that switch screens g remains the grid
    // that was active beforehand.
    Grid& g = active_grid(s);
    auto flag = [&](std::uint8_t bit) {
        if (set) {
            s.modes |= bit;
        } else {
            s.modes &= static_cast<std::uint8_t>(~bit);
        }
    };
    // Only one mouse mode holds at a time, the last one set. Resetting a mode that isn't the
    // current one does nothing: after setting 1000 and then 1002, a reset of 1000 leaves 1002 on.
    auto mouse = [&](std::uint8_t value) {
        if (set) {
            s.mouse_mode = value;
        } else if (s.mouse_mode == value) {
            s.mouse_mode = kMouseOff;
        }
    };
    // Same rule as the mouse mode: a reset counts only if it names the encoding in use.
    auto encoding = [&](std::uint8_t value) {
        if (set) {
            s.mouse_encoding = value;
        } else if (s.mouse_encoding == value) {
            s.mouse_encoding = kMouseEncodingDefault;
        }
    };
    switch (mode) {
        case 1: flag(kModeAppCursor); break;
        case 3: set_column_mode(s, set); break;
        case 5: s.reverse_video = set; break;
        case 6: set_origin_mode(g, set); break;
        case 7: s.autowrap = set; break;
        case 9: mouse(kMouseX10); break;
        // The mode means a visible cursor but the bit means a hidden one, so setting the mode
        // clears the bit.
        case 25:
            if (set) {
                s.modes &= static_cast<std::uint8_t>(~kModeCursorHidden);
            } else {
                s.modes |= kModeCursorHidden;
            }
            break;
        // Of the three modes that switch screens, 47 only switches, 1047 also resets the alternate
        // grid on leaving, and 1049 saves and restores the cursor and resets the alternate grid on
        // entering.
        case 47:
            if (set) {
                enter_alternate(s);
            } else {
                s.modes &= static_cast<std::uint8_t>(~kModeAltScreen);
            }
            break;
        case 66: flag(kModeAppKeypad); break;
        case 69:
            s.left_right_margin_mode = set;
            // Margins can only be set while this mode is on, so turning it off restores the full
            // width on both grids. Turning it on leaves the margins alone until CSI s sets them.
            if (!set) {
                for (Grid* grid : {&s.primary_grid, &s.alternate_grid}) {
                    grid->left_margin = 0;
                    grid->right_margin = grid->col_count > 0 ? static_cast<std::uint16_t>(grid->col_count - 1) : 0;
                }
            }
            break;
        // Inverted: setting mode 80 turns sixel scrolling off.
        case 80: s.sixel_scrolling = !set; break;
        case 1000: mouse(kMousePressRelease); break;
        case 1002: mouse(kMouseButtonMotion); break;
        case 1003: mouse(kMouseAnyMotion); break;
        case 1005: encoding(kMouseEncodingUtf8); break;
        case 1006: encoding(kMouseEncodingSgr); break;
        case 1047:
            if (set) {
                enter_alternate(s);
            } else {
                // Tested before the bit is cleared, so a reset of 1047 sent from the primary
                // screen doesn't touch the alternate grid.
                if (alternate_screen_active(s)) reset_grid(s.alternate_grid);
                s.modes &= static_cast<std::uint8_t>(~kModeAltScreen);
            }
            break;
        case 1048:
            if (set) {
                save_cursor(s);
            } else {
                restore_saved_cursor(s, g);
            }
            break;
        case 1049:
            if (set) {
                // Saved first, while the grid being left is still the active one, because
                // save_cursor writes to the active grid. The alternate grid is then reset before
                // the switch, so it never shows what an earlier program left.
                save_cursor(s);
                reset_grid(s.alternate_grid);
                g.scroll_offset = 0;
                s.modes |= kModeAltScreen;
                allocate_rows(s.alternate_grid);
            } else {
                s.modes &= static_cast<std::uint8_t>(~kModeAltScreen);
                // Names the primary grid directly, since g may still be the alternate grid that
                // was active when the sequence came.
                restore_saved_cursor(s, s.primary_grid);
            }
            break;
        case 2004: flag(kModeBracketedPaste); break;
        default:
            if (emulator_log_enabled()) {
                report(std::string(set ? "unhandled DECSET mode: " : "unhandled DECRST mode: ") + std::to_string(mode));
            }
            break;
    }
}

void private_modes(EmulatorScreen& s, const Params& params, bool set) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        auto group = params.group(i);
        // A mode is a single number. A group with ":" in it is logged and skipped and the others
        // still apply, so in ?25;1:2;7h modes 25 and 7 are set.
        if (group.size() != 1) {
            if (emulator_log_enabled()) {
                report(std::string(set ? "unhandled DECSET mode: " : "unhandled DECRST mode: ") + group_text(group));
            }
            continue;
        }
        set_private_mode(s, group[0], set);
    }
}

// Knows only insert mode (4) and newline mode (20). An unknown mode is logged with the whole
// parameter list, and the loop carries on with the next one.
void ansi_modes(EmulatorScreen& s, const Params& params, bool set) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        auto group = params.group(i);
        if (group.size() == 1 && group[0] == 4) {
            s.insert_mode = set;
        } else if (group.size() == 1 && group[0] == 20) {
            s.newline_mode = set;
        } else if (emulator_log_enabled()) {
            report(std::string(set ? "unhandled SM mode: " : "unhandled RM mode: ") + param_text(params));
        }
    }
}

// Graphic rendition from the parameters the generic reader collected.
void sgr(EmulatorScreen& s, const Params& params) { apply_sgr(s, params.values(), params.sub_mask()); }

// Mode 3 concerns the scrollback and writes no cells, so it is the one case that takes no pen.
void erase_display(EmulatorScreen& s, std::uint16_t mode) {
    Grid& g = active_grid(s);
    switch (mode) {
        case 0: erase_below(g, s.attrs); break;
        case 1: erase_above(g, s.attrs); break;
        case 2: erase_all(g, s.attrs); break;
        case 3: drop_scrollback(g); break;
        default:
            if (emulator_log_enabled()) report("unhandled ED mode: " + std::to_string(mode));
            break;
    }
}

void erase_line(EmulatorScreen& s, std::uint16_t mode) {
    Grid& g = active_grid(s);
    switch (mode) {
        case 0: erase_right(g, s.attrs); break;
        case 1: erase_left(g, s.attrs); break;
        case 2: erase_row(g, s.attrs); break;
        default:
            if (emulator_log_enabled()) report("unhandled EL mode: " + std::to_string(mode));
            break;
    }
}

void selective_erase_display(EmulatorScreen& s, std::uint16_t mode) {
    Grid& g = active_grid(s);
    // selective_erase takes an end row that is not included but a last column that is, hence
    // row_count beside col_count - 1 in the calls below.
    std::uint16_t last = g.col_count > 0 ? static_cast<std::uint16_t>(g.col_count - 1) : 0;
    std::uint16_t col = std::min(g.cursor.col, g.col_count);
    switch (mode) {
        case 0: selective_erase(g, g.cursor.row, g.row_count, col, last, 0); break;
        case 1:
            // The cursor's own row belongs to the area, so the end row is one further: with the
            // cursor in row 2, rows 0 to 2 are covered. A cursor waiting to wrap is taken as being
            // in the last column.
            selective_erase(g, 0, static_cast<std::uint16_t>(g.cursor.row + 1), 0, std::min(g.cursor.col, last), 0);
            break;
        case 2: selective_erase(g, 0, g.row_count, 0, last, 2); break;
        default:
            if (emulator_log_enabled()) report("unhandled DECSED mode: " + std::to_string(mode));
            break;
    }
}

// The same three modes as for the display, held to the cursor's row by the range from row to row +
// 1.
void selective_erase_line(EmulatorScreen& s, std::uint16_t mode) {
    Grid& g = active_grid(s);
    std::uint16_t last = g.col_count > 0 ? static_cast<std::uint16_t>(g.col_count - 1) : 0;
    std::uint16_t row = g.cursor.row;
    std::uint16_t end = static_cast<std::uint16_t>(row + 1);
    switch (mode) {
        case 0: selective_erase(g, row, end, g.cursor.col, last, 0); break;
        case 1: selective_erase(g, row, end, 0, std::min(g.cursor.col, last), 0); break;
        case 2: selective_erase(g, row, end, 0, last, 2); break;
        default:
            if (emulator_log_enabled()) report("unhandled DECSEL mode: " + std::to_string(mode));
            break;
    }
}

void repeat_last(EmulatorScreen& s, std::uint16_t n) {
    // Nothing suitable has been printed yet, so there is nothing to repeat.
    if (s.last_char == kNoLastChar) return;
    const Grid& g = active_grid(s);
    // The count comes from the program and may be 65535. It is held to one screenful, 1920
    // characters on a grid of 24 by 80, to bound the work.
    std::size_t times = std::min<std::size_t>(n, std::size_t{g.row_count} * g.col_count);
    for (std::size_t k = 0; k < times; ++k) {
        // last_char is stored after character set translation, so it goes straight to write_char;
        // passing it through print_char could translate it a second time and would use up a
        // pending single shift.
        write_char(s, s.last_char);
        // Needed after each character, not just at the end, so that with autowrap off the next
        // write starts from within the line.
        hold_at_line_end(s);
    }
}

// The sequences of csi_plain that read no more than the first values of
// their first two groups and change no mode and not the active screen.
bool csi_plain_neutral(EmulatorScreen& s, std::uint16_t first, std::uint16_t second, std::uint8_t final_byte) {
    Grid& g = active_grid(s);
    // A count or position that is missing or 0 means 1. The cases where 0 has its own meaning (J,
    // K and g) read first instead.
    const std::uint16_t n = first == 0 ? 1 : first;
    switch (final_byte) {
        case '@': insert_chars(g, n); break;
        case 'A': cursor_up(g, n); break;
        case 'B':
        case 'e': cursor_down(g, n); break;
        case 'C':
        case 'a': cursor_forward(g, n); break;
        case 'D': cursor_back(g, n); break;
        case 'E':
            cursor_down(g, n);
            carriage_return(g);
            break;
        case 'F':
            cursor_up(g, n);
            carriage_return(g);
            break;
        case 'G':
        // Parameters count from 1 and the grid from 0, so CSI 5 G goes to column 4. As n is at
        // least 1, the subtraction can't wrap.
        case '`': set_cursor_col(g, static_cast<std::uint16_t>(n - 1)); break;
        case 'H':
        case 'f':
            // Row first, then column: CSI 3;7 H goes to row 2, column 6, and CSI H with no values
            // goes to 0, 0.
            set_cursor_position(g, static_cast<std::uint16_t>(n - 1),
                                static_cast<std::uint16_t>((second == 0 ? 1 : second) - 1));
            break;
        case 'I': tab_forward(s, n); break;
        case 'J': erase_display(s, first); break;
        case 'K': erase_line(s, first); break;
        case 'L': insert_lines(g, n); break;
        case 'M': delete_lines(g, n); break;
        case 'P': delete_chars(g, n); break;
        case 'S': scroll_up(g, n); break;
        case 'T': scroll_down(g, n); break;
        case 'X': erase_chars(g, n, s.attrs); break;
        case 'Z': tab_back(s, n); break;
        case 'b': repeat_last(s, n); break;
        case 'd': {
            unsigned row = n - 1u;
            if (g.origin_mode) {
                // In origin mode rows count from the top of the scroll region and stop at its
                // bottom. With a region of rows 4 to 9, CSI 3 d gives 2 + 4 = 6, and CSI 20 d
                // gives 23, held to 9.
                row = std::min<unsigned>(std::min(row + g.scroll_top, 0xFFFFu), g.scroll_bottom);
            } else {
                row = std::min<unsigned>(row, g.row_count - 1u);
            }
            g.cursor.row = static_cast<std::uint16_t>(row);
            break;
        }
        case 'g':
            if (first == 0) {
                // The bounds test matters for a cursor waiting to wrap, whose column lies one past
                // the last tab stop entry. Values other than 0, 3 and 5 are accepted and do
                // nothing.
                if (g.cursor.col < s.tab_stops.size()) s.tab_stops[g.cursor.col] = false;
            } else if (first == 3 || first == 5) {
                std::fill(s.tab_stops.begin(), s.tab_stops.end(), false);
            }
            break;
        case 'r':
            // A missing or zero bottom means the last row: on 24 rows, CSI r gives 0 to 23, and
            // CSI 5;10 r gives 4 to 9.
            set_scroll_region(g, static_cast<std::uint16_t>(n - 1),
                              static_cast<std::uint16_t>((second == 0 ? g.row_count : second) - 1));
            break;
        // Returns before anything on the screen has changed, which lets the caller try the same
        // sequence elsewhere.
        default: return false;
    }
    return true;
}

void csi_plain(EmulatorScreen& s, const Params& p, std::uint8_t final_byte) {
    if (csi_plain_neutral(s, p.first(0), p.first(1), final_byte)) return;
    Grid& g = active_grid(s);
    switch (final_byte) {
        case 'h': ansi_modes(s, p, true); break;
        case 'l': ansi_modes(s, p, false); break;
        case 'm': sgr(s, p); break;
        case 's':
            // CSI s has two meanings. With mode 69 on it sets the margins, so CSI 5;40 s gives
            // columns 4 to 39; otherwise it saves the cursor.
            if (s.left_right_margin_mode) {
                set_left_right_margins(g, static_cast<std::uint16_t>(p.first_or(0, 1) - 1),
                                       static_cast<std::uint16_t>(p.first_or(1, g.col_count) - 1));
            } else {
                save_cursor(s);
            }
            break;
        case 'u': restore_saved_cursor(s, g); break;
        default:
            if (emulator_log_enabled()) report("unhandled csi sequence: CSI " + param_text(p) + " " + final_text(final_byte));
            break;
    }
}

}  // namespace

void print_char(EmulatorScreen& s, char32_t c) {
    // Both are counted as errors but still written: the replacement character, even if the program
    // sent it as such, and the code points 0x80 to 0x9F.
    if (c == kReplacementChar || (c >= 0x80 && c <= 0x9F)) bump(s.error_count);
    std::uint8_t set = s.active_charset;
    // A single shift holds for one character, so it is cleared as it is used, and the active set
    // applies again from the next one.
    if (s.single_shift.pending) {
        set = s.single_shift.set;
        s.single_shift.pending = false;
    }
    // The mask keeps the index within the four sets.
    std::uint8_t charset = s.charsets[set & 3];
    if (charset == kCharsetDecGraphics && c >= 0x5F && c <= 0x7E) {
        c = kDecGraphics[c - 0x5F];
    } else if (charset == kCharsetUk && c == '#') {
        c = 0xA3;
    }
    write_char(s, c);
    // Remembers the translated character for CSI b. Characters of no width, such as combining
    // marks, and control codes are passed over, so a repeat uses the last character that took up a
    // cell.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && display_width(c) != 0)) s.last_char = c;
    hold_at_line_end(s);
}

void execute_control(EmulatorScreen& s, std::uint8_t byte) {
    Grid& g = active_grid(s);
    switch (byte) {
        case 0x07: ++s.audible_bell_count; break;
        case 0x08: cursor_back(g, 1); break;
        case 0x09: tab_forward(s, 1); break;
        // Line feed, vertical tab and form feed act alike: one row down, scrolling when needed.
        // The column is kept unless newline mode adds the carriage return.
        case 0x0A:
        case 0x0B:
        case 0x0C:
            cursor_down_scrolling(g, 1);
            if (s.newline_mode) carriage_return(g);
            break;
        case 0x0D: carriage_return(g); break;
        case 0x0E: s.active_charset = 1; break;
        case 0x0F: s.active_charset = 0; break;
        default:
            // Every control byte without a case above counts as an error, whether or not logging
            // is on.
            bump(s.error_count);
            if (emulator_log_enabled()) report("unhandled control character: " + std::to_string(byte));
            break;
    }
}

void esc_dispatch(EmulatorScreen& s, std::span<const std::uint8_t> intermediates, bool, std::uint8_t final_byte) {
    Grid& g = active_grid(s);
    // Each branch of this switch returns, so the code after it can read intermediates[0] without a
    // further test.
    if (intermediates.empty()) {
        switch (final_byte) {
            case '7': save_cursor(s); return;
            case '8': restore_saved_cursor(s, g); return;
            case '=': s.modes |= kModeAppKeypad; return;
            case '>': s.modes &= static_cast<std::uint8_t>(~kModeAppKeypad); return;
            case 'D': cursor_down_scrolling(g, 1); return;
            case 'E':
                // Returns to the line start whatever newline mode says, unlike a plain line feed.
                carriage_return(g);
                cursor_down_scrolling(g, 1);
                return;
            case 'H':
                // A cursor waiting to wrap has no entry in the table, so no stop is set for it.
                if (g.cursor.col < s.tab_stops.size()) s.tab_stops[g.cursor.col] = true;
                return;
            case 'M': cursor_up_scrolling(g, 1); return;
            // N and O borrow set 2 or 3 for the next printed character only, while n and o below
            // switch to those sets until another switch.
            case 'N': s.single_shift = {true, 2}; return;
            case 'O': s.single_shift = {true, 3}; return;
            case 'c': full_reset(s); return;
            case 'g': ++s.visual_bell_count; return;
            case 'n': s.active_charset = 2; return;
            case 'o': s.active_charset = 3; return;
            case '\\': return;  // string terminator; the string itself ended when ESC arrived
            default:
                if (emulator_log_enabled()) report("unhandled escape code: ESC " + std::to_string(final_byte));
                return;
        }
    }
    std::uint8_t inter = intermediates[0];
    auto designate = [&](int index) {
        // '0' and '2' select the line drawing set and 'A' the UK set; any other final byte falls
        // back to ASCII without a log entry. ESC ( 0 thus turns set 0 into line drawing.
        s.charsets[index] = final_byte == '0' || final_byte == '2' ? kCharsetDecGraphics
                            : final_byte == 'A'                    ? kCharsetUk
                                                                   : kCharsetAscii;
    };
    switch (inter) {
        case '#':
            switch (final_byte) {
                case '3': set_line_size(g, kLineDoubleTop); return;
                case '4': set_line_size(g, kLineDoubleBottom); return;
                case '5': set_line_size(g, kLineSingle); return;
                case '6': set_line_size(g, kLineDoubleWidth); return;
                case '8': fill_alignment_pattern(g); return;
                default: break;
            }
            break;
        case '(': designate(0); return;
        case ')':
        case '-': designate(1); return;
        case '*':
        case '.': designate(2); return;
        case '+':
        case '/': designate(3); return;
        default: break;
    }
    if (emulator_log_enabled()) {
        report("unhandled escape code: ESC " + std::to_string(inter) + " " + std::to_string(final_byte));
    }
}

namespace {

// A colour as RGB for comparing colours: the palette's entries as the
// common defaults give them (the view may show the first 16 otherwise).
std::array<int, 3> approximate_rgb(const CellColour& c) {
    if (c.tag == CellColour::kRgb) return {c.value[0], c.value[1], c.value[2]};
    const int i = c.index();
    if (i < 16) {
        // The low three bits are red, green and blue, and indexes from 8 on are the bright half.
        // Index 3 gives 170, 170, 0 and index 9 gives 255, 85, 85.
        const int on = i >= 8 ? 255 : 170, off = i >= 8 ? 85 : 0;
        return {i & 1 ? on : off, i & 2 ? on : off, i & 4 ? on : off};
    }
    if (i < 232) {
        // A cube of 6 levels a channel: 0, 95, 135, 175, 215 and 255. Index 208 is 192 into the
        // cube, so its levels are 5, 2 and 0, which gives 255, 135, 0.
        auto level = [](int l) { return l == 0 ? 0 : l * 40 + 55; };
        return {level((i - 16) / 36), level((i - 16) / 6 % 6), level((i - 16) % 6)};
    }
    // 24 greys in steps of 10, from 8 at index 232 to 238 at index 255.
    const int grey = (i - 232) * 10 + 8;
    return {grey, grey, grey};
}

// The reference (1 + index) of an underline colour in the screen's table,
// added when new. A full table gives the entry nearest to the colour.
std::uint8_t underline_colour_ref(EmulatorScreen& s, const CellColour& colour) {
    // References start at 1 because 0 stands for no colour of its own, the value a reset sets.
    // Entries are only appended here, so references already stored in cells keep their meaning.
    std::vector<CellColour>& table = s.underline_colours;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] == colour) return static_cast<std::uint8_t>(i + 1);
    if (table.size() < CellAttrs::kMaxUnderlineColours) {
        table.push_back(colour);
        return static_cast<std::uint8_t>(table.size());
    }
    // The table is full and stays as it is: the entry with the smallest squared RGB distance
    // stands in, the earliest one on a tie.
    const std::array<int, 3> want = approximate_rgb(colour);
    std::size_t best = 0;
    int best_distance = -1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::array<int, 3> have = approximate_rgb(table[i]);
        int distance = 0;
        for (int k = 0; k < 3; ++k) distance += (have[k] - want[k]) * (have[k] - want[k]);
        if (best_distance < 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return static_cast<std::uint8_t>(best + 1);
}

// Every SGR value from `first` on, one group at a time.
void apply_sgr_groups(EmulatorScreen& s, std::span<const std::uint16_t> values, std::uint32_t sub_mask,
                      std::size_t first) {
    CellAttrs& a = s.attrs;
    const std::uint16_t* v = values.data();
    const std::size_t n = values.size();
    // The number of values in the group that starts at value k.
    auto group_len = [&](std::size_t k) -> std::size_t {
        // Bit i of sub_mask says that value i belongs to the group of the value before it. The run
        // of set bits after bit k, plus one, is the length: 38:5:9;1 has bits 1 and 2 set, so the
        // group at 0 has 3 values and the one at 3 has 1. Widening to 64 bits keeps the shift
        // defined for k = 31.
        return 1 + static_cast<std::size_t>(std::countr_zero(~(std::uint64_t{sub_mask} >> (k + 1))));
    };
    for (std::size_t k = first; k < n;) {
        const std::uint16_t x = v[k];
        const std::size_t len = sub_mask == 0 ? 1 : group_len(k);
        if (len > 1) {
            // One group with ":" between its values: 38:5:n, 38:2:r:g:b (and
            // 48 and 58); the underline's colour may also come as
            // 58:2:cs:r:g:b, with a colour space (mostly left empty).
            std::span<const std::uint16_t> group(v + k, len);
            const bool colour = x == 38 || x == 48 || x == 58;
            // Only 58 with six values has the colour space slot: in 58:2::10:20:30 the red value
            // is at 3, otherwise at 2. A group for 38 or 48 with six values doesn't match below
            // and is logged.
            const std::size_t rgb_at = x == 58 && len == 6 ? 3 : 2;
            std::optional<CellColour> c;
            if (colour && group[1] == 5 && len == 3) {
                // A component over 255 ends the whole sequence, so later values are dropped too;
                // what earlier values did to the pen stays.
                if (group[2] > 255) return;
                c = CellColour::palette(static_cast<std::uint8_t>(group[2]));
            } else if (colour && group[1] == 2 && len == rgb_at + 3) {
                if (group[rgb_at] > 255 || group[rgb_at + 1] > 255 || group[rgb_at + 2] > 255) return;
                const std::uint16_t* rgb = group.data() + rgb_at;
                c = CellColour::rgb(static_cast<std::uint8_t>(rgb[0]), static_cast<std::uint8_t>(rgb[1]),
                                    static_cast<std::uint8_t>(rgb[2]));
            } else if (emulator_log_enabled()) {
                // An unknown group is only skipped, as its length is known, and the values after
                // it still apply. A styled underline such as 4:3 ends up here and leaves the pen
                // unchanged.
                report("unhandled SGR mode: " + group_text(group));
            }
            if (c) {
                if (x == 38) a.fg = *c;
                else if (x == 48) a.bg = *c;
                else a.set_underline_colour(underline_colour_ref(s, *c));
            }
            k += len;
            continue;
        }
        // Stepped before the switch, so that the colour cases find k at the value after 38, 48 or
        // 58.
        ++k;
        switch (x) {
            case 0:
                a.fg = {};
                a.bg = {};
                a.style = 0;
                // The flags are not cleared as a whole: protection is set by its own sequence and
                // survives a style reset.
                a.set_underline_colour(0);
                break;
            case 1: a.style |= CellAttrs::kBold; break;
            case 2: a.style |= CellAttrs::kDim; break;
            case 3: a.style |= CellAttrs::kItalic; break;
            case 4:
            case 21: a.style |= CellAttrs::kUnderline; break;
            case 5:
            case 6: a.style |= CellAttrs::kBlink; break;
            case 7: a.style |= CellAttrs::kInverse; break;
            case 8: a.style |= CellAttrs::kHidden; break;
            case 9: a.style |= CellAttrs::kStrikethrough; break;
            // Bold and dim have no separate off value, so 22 clears both.
            case 22: a.style &= static_cast<std::uint8_t>(~(CellAttrs::kBold | CellAttrs::kDim)); break;
            case 23: a.style &= static_cast<std::uint8_t>(~CellAttrs::kItalic); break;
            case 24: a.style &= static_cast<std::uint8_t>(~CellAttrs::kUnderline); break;
            case 25: a.style &= static_cast<std::uint8_t>(~CellAttrs::kBlink); break;
            case 27: a.style &= static_cast<std::uint8_t>(~CellAttrs::kInverse); break;
            case 28: a.style &= static_cast<std::uint8_t>(~CellAttrs::kHidden); break;
            case 29: a.style &= static_cast<std::uint8_t>(~CellAttrs::kStrikethrough); break;
            case 39: a.fg = {}; break;
            case 49: a.bg = {}; break;
            case 59: a.set_underline_colour(0); break;
            case 38:
            case 48:
            case 58: {
                // The colour in the groups that follow: 5;n or 2;r;g;b, each a
                // group of one value. Anything else ends the sequence.
                if (k >= n) return;
                const std::size_t kind_len = sub_mask == 0 ? 1 : group_len(k);
                if (kind_len != 1 || (v[k] != 5 && v[k] != 2)) {
                    if (emulator_log_enabled()) {
                        report("unhandled SGR mode: " + std::to_string(x) + " " +
                               group_text(std::span<const std::uint16_t>(v + k, kind_len)));
                    }
                    return;
                }
                // A palette colour needs one more value and an RGB colour three.
                const std::size_t count = v[k] == 5 ? 1 : 3;
                ++k;
                std::uint16_t c[3] = {0, 0, 0};
                for (std::size_t m = 0; m < count; ++m, ++k) {
                    // The pen is only written once all components are in, so a colour cut short,
                    // such as 38;2;255;128, changes nothing.
                    if (k >= n) return;
                    if ((sub_mask != 0 && group_len(k) != 1) || v[k] > 255) return;
                    c[m] = v[k];
                }
                const CellColour colour =
                    count == 1 ? CellColour::palette(static_cast<std::uint8_t>(c[0]))
                               : CellColour::rgb(static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                                                 static_cast<std::uint8_t>(c[2]));
                if (x == 38) a.fg = colour;
                else if (x == 48) a.bg = colour;
                else a.set_underline_colour(underline_colour_ref(s, colour));
                break;
            }
            default:
                if (x >= 30 && x <= 37) {
                    a.fg = CellColour::palette(static_cast<std::uint8_t>(x - 30));
                } else if (x >= 40 && x <= 47) {
                    a.bg = CellColour::palette(static_cast<std::uint8_t>(x - 40));
                } else if (x >= 90 && x <= 97) {
                    // The bright colours follow the first eight in the palette: 90 - 82 = 8 up to
                    // 97 - 82 = 15, and likewise 100 - 92 = 8 for the background.
                    a.fg = CellColour::palette(static_cast<std::uint8_t>(x - 82));
                } else if (x >= 100 && x <= 107) {
                    a.bg = CellColour::palette(static_cast<std::uint8_t>(x - 92));
                } else if (emulator_log_enabled()) {
                    report("unhandled SGR mode: " + std::to_string(x));
                }
                break;
        }
    }
}

}  // namespace

void apply_sgr(EmulatorScreen& s, std::span<const std::uint16_t> values, std::uint32_t sub_mask) {
    // The values programs send most, with no ":" groups, taken with the pen
    // in registers; the first other one hands the rest to the general loop.
    const std::uint16_t* v = values.data();
    const std::size_t n = values.size();
    std::size_t k = 0;
    // With ":" groups present k stays 0, and the general loop does the whole list.
    if (sub_mask == 0) {
        // The pen goes back as the words the text path reads it as.
        std::uint64_t colours = detail::colour_word(s.attrs);
        std::uint16_t style_flags = detail::style_word(s.attrs);
        // The foreground is the low half of the word and the background the high half.
        auto fg = static_cast<std::uint32_t>(colours);
        auto bg = static_cast<std::uint32_t>(colours >> 32);
        auto style = static_cast<std::uint8_t>(style_flags);
        // A reset also takes the underline's colour back to the text's.
        std::uint16_t keep_flags = 0xFF00u;
        // A colour in these words has its tag in the lowest byte and its values above it: a
        // palette index in bits 8 to 15, or red, green and blue from bits 8, 16 and 24.
        constexpr std::uint32_t kPalette = CellColour::kPalette;
        constexpr std::uint32_t kRgb = CellColour::kRgb;
        while (k < n) {
            const unsigned x = v[k];
            if (x == 0) {
                // An all-zero word is the default colour, so clearing the words matches assigning
                // an empty colour in the general loop.
                fg = bg = 0;
                style = 0;
                keep_flags = std::uint16_t{CellAttrs::kProtected} << 8;
            } else if (x == 1) {
                style |= CellAttrs::kBold;
            } else if (x - 30u < 8u) {
                // The unsigned difference tests both ends of the range at once: 34 gives 4, which
                // is below 8, while 5 wraps to a huge number and fails.
                fg = kPalette | (x - 30u) << 8;
            } else if (x - 40u < 8u) {
                bg = kPalette | (x - 40u) << 8;
            } else if (x == 38 || x == 48) {
                std::uint32_t colour;
                // The bounds are tested before the values are read. The two steps here and the one
                // at the end of the loop take k past the colour.
                if (k + 2 < n && v[k + 1] == 5 && v[k + 2] <= 255) {
                    colour = kPalette | std::uint32_t{v[k + 2]} << 8;
                    k += 2;
                } else if (k + 4 < n && v[k + 1] == 2 && (v[k + 2] | v[k + 3] | v[k + 4]) <= 255) {
                    // The values were tested by a single comparison on their OR: a bit above the
                    // low eight in one of them survives the OR and makes it exceed 255.
                    colour = kRgb | std::uint32_t{v[k + 2]} << 8 | std::uint32_t{v[k + 3]} << 16 |
                             std::uint32_t{v[k + 4]} << 24;
                    k += 4;
                } else {
                    // Leaves k on the 38 or 48, so the general loop reads the colour again from
                    // its start and decides whether to log it or stop.
                    break;
                }
                (x == 38 ? fg : bg) = colour;
            } else if (x == 39) {
                fg = 0;
            } else if (x == 49) {
                bg = 0;
            } else {
                break;
            }
            ++k;
        }
        colours = fg | std::uint64_t{bg} << 32;
        // The low byte is the new style and the high byte the flags. Without a reset in the list
        // the old flags all stay; after a 0 only the protected bit does.
        style_flags = static_cast<std::uint16_t>((style_flags & keep_flags) | style);
        // The pen must be written back before the general loop runs, since that one works on
        // s.attrs directly and would otherwise start from the old pen.
        detail::set_colour_word(s.attrs, colours);
        detail::set_style_word(s.attrs, style_flags);
    }
    if (k < n) apply_sgr_groups(s, values, sub_mask, k);
}

bool csi_neutral(EmulatorScreen& s, std::uint16_t first, std::uint16_t second, std::uint8_t final_byte) {
    // Returns false with the screen untouched when the final byte isn't one of these commands; the
    // sequence then needs csi_dispatch with its full parameters.
    return csi_plain_neutral(s, first, second, final_byte);
}

void csi_dispatch(EmulatorScreen& s, const Params& params, std::span<const std::uint8_t> intermediates, bool,
                  std::uint8_t final_byte) {
    if (intermediates.empty()) {
        csi_plain(s, params, final_byte);
        return;
    }
    // Only the first intermediate decides, and the private marker '?' arrives in this same list.
    std::uint8_t inter = intermediates[0];
    if (inter == ' ' && final_byte == 'q') {
        std::uint16_t style = params.first(0);
        // Styles 0 to 6 are stored as they are, and larger numbers become 0.
        s.cursor_style = static_cast<std::uint8_t>(style < 7 ? style : 0);
        return;
    }
    if (inter == '!' && final_byte == 'p') {
        soft_reset(s);
        return;
    }
    if (inter == '"' && final_byte == 'q') {
        // Only 1 turns protection on; every other value, a missing one included, turns it off. The
        // flag goes into the pen, so it concerns cells written from now on.
        if (params.first(0) == 1) {
            s.attrs.flags |= CellAttrs::kProtected;
        } else {
            s.attrs.flags &= static_cast<std::uint8_t>(~CellAttrs::kProtected);
        }
        return;
    }
    if (inter == '?') {
        switch (final_byte) {
            case 'J': selective_erase_display(s, params.first(0)); return;
            case 'K': selective_erase_line(s, params.first(0)); return;
            case 'h': private_modes(s, params, true); return;
            case 'l': private_modes(s, params, false); return;
            default:
                if (emulator_log_enabled()) {
                    report("unhandled csi sequence: CSI ? " + param_text(params) + " " + final_text(final_byte));
                }
                return;
        }
    }
    if (emulator_log_enabled()) {
        report("unhandled csi sequence: CSI " + std::to_string(inter) + " " + param_text(params) + " " +
               final_text(final_byte));
    }
}

void osc_dispatch(EmulatorScreen& s, std::span<const std::string_view> params, bool) {
    // The titles need a one-character command and a text; everything else goes to the log below.
    if (params.size() >= 2 && params[0].size() == 1) {
        std::string_view text = params[1];
        char kind = params[0][0];
        if (kind == '0' || kind == '1' || kind == '2') {
            // Text that isn't valid UTF-8 is dropped without a log entry, and the old titles stay.
            if (is_valid_utf8(text)) {
                // Command 0 sets both names, 1 only the icon name and 2 only the title. The
                // comparison must come before the assignments, so that sending the same title
                // again doesn't mark the screen as changed.
                if ((kind != '2' && s.icon_name != text) || (kind != '1' && s.title != text)) s.changed = true;
                if (kind != '2') s.icon_name.assign(text);
                if (kind != '1') s.title.assign(text);
            }
            return;
        }
    }
    if (emulator_log_enabled()) {
        std::string text = "unhandled osc sequence: OSC ";
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i > 0) text += " ; ";
            text += '"' + utf8_lossy(params[i]) + '"';
        }
        report(text);
    }
}

void dcs_hook(EmulatorScreen& s, const Params& params, std::span<const std::uint8_t> intermediates, bool,
              std::uint8_t final_byte) {
    // Set anew for each string, so dcs_put and dcs_unhook know whether the bytes are sixel data.
    // The bytes of other strings are dropped.
    s.parser.dcs_sixel = intermediates.empty() && final_byte == 'q';
    if (s.parser.dcs_sixel) {
        sixel_start(s, params);
        return;
    }
    if (emulator_log_enabled()) {
        if (intermediates.empty()) {
            report("unhandled dcs sequence: DCS " + param_text(params) + " " + final_text(final_byte));
        } else {
            report("unhandled dcs sequence: DCS " + std::to_string(intermediates[0]) + " " + param_text(params) + " " +
                   final_text(final_byte));
        }
    }
}

void dcs_put(EmulatorScreen& s, std::uint8_t byte) {
    if (s.parser.dcs_sixel) sixel_byte(s, byte);
}

void dcs_unhook(EmulatorScreen& s, bool cancelled) {
    if (!s.parser.dcs_sixel) return;
    // Cleared before the image is finished, so bytes or a second unhook that come later don't
    // reach the sixel code.
    s.parser.dcs_sixel = false;
    sixel_end(s, cancelled);
}

void full_reset(EmulatorScreen& s) {
    // Built from the primary grid's size and limit before anything is moved out of s. The new
    // screen replaces both grids, so contents, scrollback, modes and tab stops all start afresh.
    EmulatorScreen fresh =
        new_screen(s.primary_grid.row_count, s.primary_grid.col_count, s.primary_grid.scrollback_limit, s.options);
    // The titles and counters belong to the session rather than the display, so they are carried
    // over.
    fresh.title = std::move(s.title);
    fresh.icon_name = std::move(s.icon_name);
    fresh.audible_bell_count = s.audible_bell_count;
    fresh.visual_bell_count = s.visual_bell_count;
    fresh.error_count = s.error_count;
    // The reset runs in the middle of handling ESC c, so the parser's state has to survive the
    // exchange of the screen around it.
    fresh.parser = s.parser;
    // Assigned in place, so references to the screen held by callers remain valid.
    s = std::move(fresh);
}

// Resets modes, pen, character sets and margins, but leaves the cells, the cursor position, the
// tab stops, autowrap and the mouse settings as they are.
void soft_reset(EmulatorScreen& s) {
    s.insert_mode = false;
    // Only these three bits go; the alternate screen bit stays, so a soft reset doesn't switch
    // screens and the grid handled below is the one in use.
    s.modes &= static_cast<std::uint8_t>(~(kModeAppKeypad | kModeAppCursor | kModeCursorHidden));
    s.single_shift = {};
    s.left_right_margin_mode = false;
    s.attrs = {};
    s.saved_attrs = {};
    s.charsets = {};
    s.active_charset = 0;
    s.saved_charsets = {};
    s.saved_active_charset = 0;
    Grid& g = active_grid(s);
    g.scroll_top = 0;
    g.scroll_bottom = g.row_count > 0 ? static_cast<std::uint16_t>(g.row_count - 1) : 0;
    g.left_margin = 0;
    g.right_margin = g.col_count > 0 ? static_cast<std::uint16_t>(g.col_count - 1) : 0;
    g.origin_mode = false;
    g.saved_origin_mode = false;
    // The saved pen and character sets were cleared above, so a restore without a new save now
    // gives the home position with default attributes.
    g.saved_cursor = {};
    g.saved_wrap_waits_at_margin = false;
}

}  // namespace kv
