/*
 * Turns one row of terminal cells into things to paint: background runs, text runs, single glyphs,
 * box characters and lines. plan_row walks the cells once from left to right and carries the open
 * background run, the last text run and a count of blanks from cell to cell, so that neighbours
 * merge. keyword_columns gives one optional colour per column in the form plan_row reads through
 * its rules, so it has to run first where keywords are coloured. row_key hashes the same cells and
 * their marks into 64 bits, and ordered gives a selection the start-before-end order that plan_row
 * relies on.
 */
#include "ui/terminal_view/row_plan.hpp"

#include <algorithm>
#include <cstring>

#include "core/unicode.hpp"
#include "terminal/session_lists.hpp"
#include "ui/terminal_view/box_drawing.hpp"
#include "ui/terminal_view/vga_font.hpp"

namespace kv {

Selection ordered(const Selection& s) {
    if (s.end_line < s.start_line || (s.end_line == s.start_line && s.end_column < s.start_column))
        return {s.end_line, s.end_column, s.start_line, s.start_column};
    return s;
}

namespace {

bool in_selection(const Selection& s, std::uint64_t line, std::uint64_t column) {
    if (line < s.start_line || line > s.end_line) return false;
    if (line == s.start_line && column < s.start_column) return false;
    if (line == s.end_line && column > s.end_column) return false;
    return true;
}

// The end is exclusive: a match at column 4 of length 3 covers columns 4 to 6, and one of length 0
// covers none.
bool in_find(const FindMatch& m, std::uint64_t line, std::uint64_t column) {
    return m.line == line && column >= m.column && column < m.column + m.length;
}

}  // namespace

// The plan is emptied first, so one object can serve row after row. rules.selection must already
// be ordered; rules.keyword_colours may be shorter than the row, and columns past its end keep
// their own colour.
void plan_row(const Row& row, const RowPlanRules& rules, RowPlan& plan) {
    plan.clear();
    const bool normal = row.line_size == kLineSingle;
    const bool top_half = row.line_size == kLineDoubleTop;
    std::size_t count = std::min<std::size_t>(rules.columns, row.cells.size());
    const bool marks_possible = rules.selection.has_value() || rules.find_match.has_value();
    const Rgba profile_bg = rules.colours.background;
    // The blank default cells a row ends in (most of a shell's screen) draw
    // nothing where their background is the profile's.
    if (!marks_possible && cell_colours(CellAttrs{}, rules.colours).background == profile_bg) {
        // plain_end only shortens the search; the loop below still drops the blanks before it.
        // With marks possible nothing is cut, since a selected blank has a background to paint.
        if (row.known_plain) count = std::min<std::size_t>(count, row.plain_end);
        while (count > 0 && row.cells[count - 1] == Cell{}) --count;
    }

    std::optional<BackgroundRun> bg_run;
    std::uint16_t pending_blanks = 0;  // blanks after the last run, not yet part of it
    CellAttrs last_attrs;
    CellColours last_colours;
    std::optional<Rgba> last_underline;  // the colour the host set for the underline
    auto flush_bg = [&] {
        if (bg_run && !(bg_run->colour == profile_bg)) plan.backgrounds.push_back(*bg_run);
        bg_run.reset();
    };

    // Plain text: on a normal row without marks, keywords or the VGA font, a
    // printable ASCII cell with the attributes of the run before it (and no
    // lines or blinking) only lengthens that run and its background.
    const bool fast = normal && !marks_possible && !rules.keyword_colours && !rules.vga_font;
    constexpr std::uint8_t kNotPlain =
        CellAttrs::kUnderline | CellAttrs::kStrikethrough | CellAttrs::kHidden | CellAttrs::kBlink;
    bool run_open = false;  // the previous cell went into the last run with last_attrs

    for (std::size_t c = 0; c < count; ++c) {
        if (fast && run_open && pending_blanks == 0) {
            std::size_t j = c;
            const std::size_t at = plan.text.size();
            // Grows the text to the most this stretch could need, writes through a bare pointer,
            // then cuts it to what was used: from column 3 of 80 it reserves 77 bytes, and a stop
            // at column 10 keeps 7.
            plan.text.resize(at + (count - c));
            char* out = plan.text.data() + at;
            while (j < count) {
                const Cell& k = row.cells[j];
                if (k.len != 1 || !(k.attrs == last_attrs)) break;
                const char32_t q = k.ch;
                // A space stops the stretch too, because blanks are counted in pending_blanks and
                // join the text only once another character follows.
                if (q <= 0x20 || q >= 0x7F) break;
                *out++ = static_cast<char>(q);
                ++j;
            }
            const std::size_t n = j - c;
            plan.text.resize(at + n);
            if (n > 0) {
                TextRun& last = plan.runs.back();
                last.cells = static_cast<std::uint16_t>(last.cells + n);
                last.text_end = static_cast<std::uint32_t>(plan.text.size());
                // run_open implies that an earlier cell opened bg_run, and equal attributes
                // without marks mean an equal background, so the run can grow unchecked.
                bg_run->cells = static_cast<std::uint16_t>(bg_run->cells + n);
                // The cell that stopped the stretch is handled below in this same pass. When none
                // is left, the break still leads to the final flush_bg.
                c = j;
                if (c >= count) break;
            }
        }
        run_open = false;
        const Cell& cell = row.cells[c];
        const auto column = static_cast<std::uint16_t>(c);
        // A wide character is one character over two cells: its right half
        // holds no attributes of its own and is painted as its left half is
        // (background, inverse, keyword, selection and find), so the glyph
        // that reaches over it stays on one colour.
        const std::size_t owner = cell.is_continuation() && c > 0 && row.cells[c - 1].is_wide() ? c - 1 : c;
        const CellAttrs& attrs = row.cells[owner].attrs;
        // Neighbours mostly share their attributes: resolve each change once.
        if (c == 0 || !(attrs == last_attrs)) {
            // The test for column 0 is needed because last_attrs starts out equal to default
            // attributes while last_colours has not been resolved yet.
            last_attrs = attrs;
            last_colours = cell_colours(attrs, rules.colours);
            last_underline.reset();
            // The reference counts from 1 and 0 means none, so 3 reads entry 2. One past the list
            // is ignored, and the line then takes the text's colour.
            if (const std::uint8_t ref = attrs.underline_colour(); ref != 0 && ref <= rules.underline_colours.size())
                last_underline = detail::resolve(rules.underline_colours[ref - 1u], rules.colours.foreground,
                                                 rules.colours.ansi_bbs, false);
        }
        // A copy, so that a keyword or mark on this cell does not carry over to the next cell with
        // the same attributes.
        CellColours colours = last_colours;
        plan.has_blink = plan.has_blink || colours.blinks;
        if (rules.keyword_colours && owner < rules.keyword_colours->size())
            if (const auto& k = (*rules.keyword_colours)[owner]) colours.text = *k;
        if (marks_possible) {
            // Marks come after keywords and so override their colour; where both cover a cell, the
            // find match wins over the selection.
            const bool found = rules.find_match && in_find(*rules.find_match, rules.absolute_line, owner);
            if (found || (rules.selection && in_selection(*rules.selection, rules.absolute_line, owner))) {
                colours.text = kMarkedText;
                colours.background = found ? kFindBackground : kSelectionBackground;
            }
        }

        if (bg_run && bg_run->colour == colours.background) {
            ++bg_run->cells;
        } else {
            flush_bg();
            bg_run = BackgroundRun{column, 1, colours.background};
        }

        // Comes after the background step, so right halves and hidden text still get their
        // background. A skipped cell leaves a gap in the columns, which keeps later text from
        // joining the run before it.
        if (cell.is_continuation() || cell.attrs.has(CellAttrs::kHidden) || colours.text_hidden) continue;

        const bool underline = cell.attrs.has(CellAttrs::kUnderline) && !top_half;
        const bool strike = cell.attrs.has(CellAttrs::kStrikethrough) && (normal || row.line_size == kLineDoubleWidth);
        // Stands before the test for blanks, so underlined or struck spaces get their line.
        if (underline || strike)
            plan.lines.push_back({column, static_cast<std::uint16_t>(cell.is_wide() ? 2 : 1), colours.text,
                                  last_underline.value_or(colours.text), underline, strike});

        const int n = cell.count();
        if (n == 0 || (n == 1 && cell.ch == U' ')) {
            // Blanks draw nothing; between two cells of one run they stay
            // inside it, so plain text is one run per colour.
            if (normal && !plan.runs.empty() && plan.runs.back().merged_kind &&
                plan.runs.back().first_column + plan.runs.back().cells + pending_blanks == column)
                ++pending_blanks;
            continue;
        }
        // The VGA glyph has first claim, then the box shapes; a character that neither takes goes
        // on to the font's text runs.
        if (rules.vga_font && n == 1)
            if (auto glyph = vga_glyph_for_cell(std::u32string_view(&cell.ch, 1), cell.is_wide())) {
                plan.glyphs.push_back({column, *glyph, colours.text});
                continue;
            }
        if (n == 1 && is_box_drawing(cell.ch)) {
            plan.boxes.push_back({column, static_cast<std::uint16_t>(cell.is_wide() ? 2 : 1), cell.ch, colours.text});
            continue;
        }
        // Only narrow ASCII on a normal row may share a run; any other character gets its own,
        // with its own column. A base with marks has n above 1, so it never merges.
        const bool ascii = n == 1 && cell.ch < 0x80 && !cell.is_wide() && normal;
        if (ascii && !plan.runs.empty()) {
            TextRun& last = plan.runs.back();
            // For "ab", two blanks and "c", the run starts at 0 with 2 cells and 2 blanks are
            // pending: 0 + 2 + 2 is column 4, so the text becomes "ab  c" with 5 cells.
            if (last.merged_kind && last.colour == colours.text &&
                last.first_column + last.cells + pending_blanks == column) {
                if (pending_blanks) plan.text.append(pending_blanks, ' ');
                plan.text.push_back(static_cast<char>(cell.ch));
                last.text_end = static_cast<std::uint32_t>(plan.text.size());
                last.cells = static_cast<std::uint16_t>(last.cells + pending_blanks + 1);
                pending_blanks = 0;
                run_open = (last_attrs.style & kNotPlain) == 0 && colours.text == last_colours.text;
                continue;
            }
        }
        // Blanks before a new run are dropped: they lie between the runs and draw nothing.
        pending_blanks = 0;
        TextRun run;
        run.first_column = column;
        run.cells = static_cast<std::uint16_t>(cell.is_wide() ? 2 : 1);
        run.colour = colours.text;
        run.merged_kind = ascii;
        // Runs hold byte offsets into the shared text, not pointers, so they stay valid when the
        // text grows and moves.
        run.text_begin = static_cast<std::uint32_t>(plan.text.size());
        if (ascii) {
            plan.text.push_back(static_cast<char>(cell.ch));
        } else if (n == 1) {
            append_utf8(plan.text, cell.ch);
        } else {
            // A base with combining marks: its composed character when there
            // is one, else the base with the marks to draw over it.
            char32_t codes[Cell::kMaxChars];
            const int count = cell_code_points(row, c, codes);
            if (const auto composed = composed_character(std::u32string_view(codes, count))) {
                append_utf8(plan.text, *composed);
            } else {
                for (int i = 0; i < count; ++i) append_utf8(plan.text, codes[i]);
                run.stacked_marks = true;
            }
        }
        run.text_end = static_cast<std::uint32_t>(plan.text.size());
        plan.runs.push_back(run);
        run_open = ascii && (last_attrs.style & kNotPlain) == 0 && colours.text == last_colours.text;
    }
    flush_bg();
}

// Covers the cells, line size, column count and combining marks. Colours, selection and whatever
// else changes the picture count only if the caller works them into the salt.
std::uint64_t row_key(const Row& row, std::uint16_t columns, std::uint64_t salt) {
    const std::size_t count = std::min<std::size_t>(columns, row.cells.size());
    // Four lanes over the cells' 16 bytes, two cells a step: each lane's
    // chain of multiplies runs beside the others.
    std::uint64_t lanes[4] = {salt, salt ^ 0x243F6A8885A308D3ULL, salt ^ 0x13198A2E03707344ULL,
                              salt ^ 0xA4093822299F31D0ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(row.cells.data());
    std::size_t c = 0;
    for (; c + 2 <= count; c += 2) {
        std::uint64_t w[4];
        std::memcpy(w, bytes + c * sizeof(Cell), sizeof w);
        for (int k = 0; k < 4; ++k) lanes[k] = mix_key(lanes[k], w[k]);
    }
    // An odd last cell is read alone, as a full step would run 16 bytes past the cells. With 5
    // cells there are two steps and this one.
    if (c < count) {
        std::uint64_t w[2];
        std::memcpy(w, bytes + c * sizeof(Cell), sizeof w);
        lanes[0] = mix_key(lanes[0], w[0]);
        lanes[1] = mix_key(lanes[1], w[1]);
    }
    std::uint64_t h = mix_key(mix_key(lanes[0], lanes[1]), mix_key(lanes[2], lanes[3]));
    // The line size fills the upper half and the count the lower, so neither can pass for the
    // other.
    h = mix_key(h, std::uint64_t{row.line_size} << 32 | count);
    for (const CellMarks& m : row.marks) {
        // Marks beyond the shown columns are not painted, so they must not change the key.
        if (m.col >= count) continue;
        h = mix_key(h, m.col);
        for (const char32_t code : m.codes) h = mix_key(h, code);
    }
    return h;
}

// The result has exactly one entry per column, even without keywords or with a shorter row. Where
// matches overlap, the keyword earlier in the list keeps the column.
void keyword_columns(const Row& row, std::uint16_t columns, const std::vector<Keyword>& keywords,
                     std::vector<std::optional<Rgba>>& out) {
    out.assign(columns, std::nullopt);
    if (keywords.empty()) return;
    std::string text;
    std::vector<std::size_t> starts;  // byte where each column begins
    const std::size_t count = std::min<std::size_t>(columns, row.cells.size());
    for (std::size_t c = 0; c < count; ++c) {
        starts.push_back(text.size());
        const Cell& cell = row.cells[c];
        // An empty cell counts as a space, so words on either side of it do not run together in
        // the searched text.
        if (cell.count() == 0) text.push_back(' ');
        else append_cell_contents(row, c, text);
    }
    auto column_of = [&](std::size_t byte) {
        // Finds the first column starting after the byte and steps back one. With a two-byte
        // character in column 0 the starts are 0, 2, ...: byte 1 gives column 0, byte 2 column 1.
        auto it = std::upper_bound(starts.begin(), starts.end(), byte);
        return static_cast<std::size_t>(it - starts.begin()) - 1;
    };
    for (const Keyword& keyword : keywords)
        for (auto [begin, end] : keyword_match_ranges(keyword, text)) {
            // An empty match has no last byte: end - 1 would fall before its begin, and wrap
            // around at 0.
            if (end <= begin) continue;
            const std::size_t first = column_of(begin);
            const std::size_t last = column_of(end - 1);
            // A match over bytes 2 to 5, end exclusive, colours columns 2 to 4 in ASCII text; a
            // character matched only in part is coloured whole.
            for (std::size_t c = first; c <= last && c < out.size(); ++c)
                if (!out[c]) out[c] = opaque(keyword.colour);
        }
}

}  // namespace kv
