#include "ui/session_options/row_tables.hpp"

#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"
#include "gui/text_field.hpp"
#include "ui/dialogs/dialog_frame.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

RowTable::RowTable(const char* id) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(4), points(3)));
    open_ = ImGui::BeginTable(id, 4, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX);
}

RowTable::~RowTable() {
    if (open_) ImGui::EndTable();
    ImGui::PopStyleVar();
}

void RowTable::header(const char* const (&titles)[4]) {
    if (!open_) return;
    ImGui::TableNextRow();
    for (int column = 0; column < 4; ++column) {
        ImGui::TableSetColumnIndex(column);
        // On one line: a title sets its column's width.
        bar_text(titles[column], 13, BarColour::Normal, TextStyle::Heading);
    }
}

bool cell_text(const char* id, std::string& text, float width, const char* hint, const char* column, const char* key,
               bool monospace) {
    FieldHeight tall(22);
    ImFont* mono = monospace ? text_font(TextStyle::Monospace) : nullptr;
    if (mono) ImGui::PushFont(mono);
    TextFieldOptions options;
    options.hint = hint;
    options.size = ImVec2(points(width), 0);
    const bool edited = text_field(id, text, options);
    if (mono) ImGui::PopFont();
    form_detail::record("text", column, hint, key);
    return edited;
}

}  // namespace kv
