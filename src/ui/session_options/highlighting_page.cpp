// Highlighting: the words and patterns coloured in the terminal output,
// edited as a table of rows kept in the profile's keywords text.
#include <imgui_internal.h>

#include "config/editor_rows.hpp"
#include "config/field_parsers.hpp"
#include "terminal/session_lists.hpp"
#include "ui/session_options/colour_button.hpp"
#include "ui/session_options/row_tables.hpp"

namespace kv {

namespace {

// Seeds both the id of the kept rows and the ids of the colour buttons.
constexpr const char* kHighlightTable = "highlight-table";
constexpr Rgb kUnparsedSwatch{128, 128, 128};

void pattern_cell(KeywordRow& row, bool& changed) {
    if (cell_text("##pattern", row.pattern, 200, "word or pattern", "Pattern", "keywords")) changed = true;
    // Checked after the field, so the note matches what was just typed. Plain words need only be
    // non-empty; the expression check runs for regex rows alone. A row with a problem is still
    // kept.
    if (trim(row.pattern).empty())
        error_note("Enter a pattern");
    else if (row.regex)
        if (const auto problem = keyword_pattern_problem(row.pattern)) error_note(*problem);
}

void colour_cell(KeywordRow& row, std::size_t index, bool& changed) {
    const std::optional<Rgb> parsed = parse_colour(row.colour);
    // An unreadable colour gets a grey swatch, but the typed text stays until a colour is picked.
    Rgb swatch = parsed.value_or(kUnparsedSwatch);
    const int pair[2] = {0, static_cast<int>(index)};
    // Chained from the table name, "colour" and the row index, so the id does not depend on the
    // window or the id stack.
    const ImGuiID id = ImHashData(pair, sizeof pair, ImHashStr("colour", 0, ImHashStr(kHighlightTable)));
    if (colour_button(id, "Choose highlight colour", swatch)) {
        row.colour = colour_hex(swatch);
        changed = true;
    }
    ImGui::SameLine();
    if (cell_text("##colour", row.colour, 78, nullptr, "Colour", "keywords", true)) changed = true;
    // Parsed afresh, because the picker or the field may have changed the text since the first
    // parse.
    if (!parse_colour(row.colour)) error_note("Unknown colour");
}

void highlight_rows(std::vector<KeywordRow>& rows, bool& changed, std::optional<RowAction>& action) {
    RowTable table("highlight-grid");
    if (!table.open()) return;
    table.header({"Pattern", "Colour", "Regex", ""});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        KeywordRow& row = rows[i];
        // The cells use the same ids in every row; the index keeps them distinct.
        ImGui::PushID(static_cast<int>(i));
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        pattern_cell(row, changed);
        ImGui::TableSetColumnIndex(1);
        colour_cell(row, i, changed);
        ImGui::TableSetColumnIndex(2);
        if (ImGui::Checkbox("##regex", &row.regex)) changed = true;
        form_detail::record("check", "Regex", nullptr, "keywords");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("The pattern is a regular expression");
        ImGui::TableSetColumnIndex(3);
        // The click is only noted: moving or removing rows inside the loop would upset the index
        // and the row reference.
        row_buttons(i, rows.size(), action);
        ImGui::PopID();
    }
}

}  // namespace

// Each frame takes the rows for the keywords text, edits that local copy, and turns it back into
// text if something changed.
void highlighting_page(SessionProfile& profile, PageContext&) {
    section_header("Highlighting", "Colour words or patterns in the terminal output.");
    const ImGuiID table_id = ImHashStr(kHighlightTable);
    std::vector<KeywordRow> rows = cached_rows<KeywordRow>(table_id, profile.keywords, keyword_rows_of);
    bool changed = false;
    std::optional<RowAction> action;
    if (!rows.empty())
        highlight_rows(rows, changed, action);
    else
        hint_line("No highlighting entries yet.");
    // Runs once the table is finished, so a moved row shows in its new place on a later frame.
    if (apply_row_action(rows, action)) changed = true;
    form_space(4);
    if (ImGui::Button("Add entry")) {
        rows.push_back(KeywordRow{});
        changed = true;
    }
    form_detail::record("button", "Add entry", nullptr, "keywords");
    // Rewritten only after a change, so just opening the page leaves the saved text as it was.
    if (changed) profile.keywords = keyword_rows_text(rows);
    // Must follow the rewrite, so the rows are kept together with the text they now stand for.
    // They are moved away here and must not be used below.
    keep_rows(table_id, profile.keywords, std::move(rows));
    form_space(6);
    hint_line("The colour box takes #rgb, #rrggbb or red, green, yellow, blue, magenta, cyan, orange, gray, white, "
              "black; the swatch opens a colour picker. Tick Regex to use a regular expression.");
    form_space(6);
    check_box("Case-sensitive", KV_FIELD(profile, keyword_case));
    check_box("Whole words only", KV_FIELD(profile, keyword_whole));
}

}  // namespace kv
