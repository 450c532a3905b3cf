// What painting one terminal row draws, worked out without the toolkit:
// background runs, underline and strike-through lines, text runs (ASCII cells
// of one colour merged), VGA glyphs, each cell's colour after the keyword,
// selection and find rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/row.hpp"
#include "gui/palette.hpp"
#include "ui/terminal_view/colours.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

struct BackgroundRun {
    std::uint16_t first_column = 0;
    std::uint16_t cells = 0;
    Rgba colour;
};

struct LineMark {
    std::uint16_t column = 0;
    std::uint16_t cells = 1;  // 2 for a wide character
    Rgba colour;            // the strike-through's: the text's
    Rgba underline_colour;  // the text's, or the one the host set
    bool underline = false;
    bool strike = false;
};

struct TextRun {
    std::uint16_t first_column = 0;
    std::uint16_t cells = 0;
    std::uint32_t text_begin = 0;  // bytes of the plan's text
    std::uint32_t text_end = 0;
    Rgba colour;
    bool merged_kind = false;  // a run of single ASCII cells on a normal row
    // One cell whose base character is drawn with its combining marks over
    // it (they compose to no single character).
    bool stacked_marks = false;
};

struct GlyphCell {
    std::uint16_t column = 0;
    std::uint16_t glyph = 0;
    Rgba colour;
};

// A box-drawing or block character, drawn as shapes that fill the cell.
struct BoxCell {
    std::uint16_t column = 0;
    std::uint16_t cells = 1;  // 2 for a wide character
    char32_t ch = 0;
    Rgba colour;
};

struct RowPlan {
    std::vector<BackgroundRun> backgrounds;
    std::vector<LineMark> lines;
    std::vector<TextRun> runs;
    std::string text;  // the runs' UTF-8 text, one after the other
    std::vector<GlyphCell> glyphs;
    std::vector<BoxCell> boxes;
    bool has_blink = false;  // some cell blinks: repaint for its phase
    void clear() {
        backgrounds.clear();
        lines.clear();
        runs.clear();
        text.clear();
        glyphs.clear();
        boxes.clear();
        has_blink = false;
    }
};

// A selection with its ends in reading order.
Selection ordered(const Selection& selection);

struct RowPlanRules {
    CellColourRules colours;
    bool vga_font = false;
    std::uint16_t columns = 0;  // columns painted (halved already on double-size rows)
    std::uint64_t absolute_line = 0;
    std::optional<Selection> selection;  // ordered
    std::optional<FindMatch> find_match;
    // Keyword colour of each column, or none (empty: no keywords).
    const std::vector<std::optional<Rgba>>* keyword_colours = nullptr;
    // The screen's underline colours, which cells name by number.
    std::span<const CellColour> underline_colours;
};

void plan_row(const Row& row, const RowPlanRules& rules, RowPlan& plan);

// Mixes a value into a running key.
inline std::uint64_t mix_key(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 32);
}
// A key of what plan_row() reads of a row with the given `columns` painted:
// its cells, their marks and its line size, mixed into `salt` (the rest of
// the rules). Rows whose cells differ get different keys, in practice.
std::uint64_t row_key(const Row& row, std::uint16_t columns, std::uint64_t salt);

// The text of one run of a plan.
inline std::string_view run_text(const RowPlan& plan, const TextRun& run) {
    return std::string_view(plan.text).substr(run.text_begin, run.text_end - run.text_begin);
}

struct Keyword;
// The keyword colour of every column: each rule's matches in the row text
// (empty cells count as one space) mark the columns they cover; the first
// colour marked wins.
void keyword_columns(const Row& row, std::uint16_t columns, const std::vector<Keyword>& keywords,
                     std::vector<std::optional<Rgba>>& out);

}  // namespace kv
