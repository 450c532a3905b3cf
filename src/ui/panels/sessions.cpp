#include <imgui.h>

#include <cmath>

#include "app/confirm.hpp"
#include "app/connect.hpp"
#include "app/menu_commands.hpp"
#include "app/tab_commands.hpp"
#include "app/session_list.hpp"
#include "config/enums.hpp"
#include "core/text.hpp"
#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/context_menus.hpp"
#include "ui/widgets.hpp"

namespace kv {

namespace {

void draw_header(AppState& app) {
    ImGui::Dummy(ImVec2(0, points(5)));
    if (ImFont* heading = text_font(TextStyle::Heading)) ImGui::PushFont(heading);
    ImGui::TextUnformatted("Session Manager");
    if (text_font(TextStyle::Heading)) ImGui::PopFont();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = ImGui::GetFrameHeight();
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - button * 2 - style.ItemSpacing.x);
    if (ImGui::Button("+##new-session", ImVec2(button, button))) new_session(app);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("New Session");
    ImGui::SameLine();
    if (ImGui::Button("x##hide-manager", ImVec2(button, button))) app.settings.show_manager = false;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Hide Session Manager");
    ImGui::Dummy(ImVec2(0, points(5)));
}

void draw_filter(AppState& app) {
    TextFieldOptions options;
    options.hint = "Filter sessions";
    options.size.x = -1;
    (void)text_field("##filter", app.session_filter, options);
    ImGui::Dummy(ImVec2(0, points(7) - ImGui::GetStyle().ItemSpacing.y));
}

// The name of the row just drawn, placed as the toolkit places a label: the
// row reaches half the item spacing beyond the text's room on each side.
void draw_row_name(const std::string& name, Rgba colour) {
    if (name.empty()) return;
    note_ui_text(name);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float left = std::floor(style.ItemSpacing.x * 0.5F), up = std::floor(style.ItemSpacing.y * 0.5F);
    const ImVec2 min(ImGui::GetItemRectMin().x + left, ImGui::GetItemRectMin().y + up);
    const ImVec2 max(ImGui::GetItemRectMax().x - (style.ItemSpacing.x - left),
                     ImGui::GetItemRectMax().y - (style.ItemSpacing.y - up));
    const ImVec2 size = ImGui::CalcTextSize(name.data(), name.data() + name.size());
    const ImVec2 align = style.SelectableTextAlign;
    const ImVec2 at(min.x + std::max(0.0F, (max.x - min.x - size.x) * align.x),
                    min.y + std::max(0.0F, (max.y - min.y - size.y) * align.y));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect(min, max, true);
    draw->AddText(at, to_imgui_colour(colour), name.data(), name.data() + name.size());
    draw->PopClipRect();
}

void draw_tree(AppState& app, std::vector<SessionProfile>& connect) {
    const ThemePalette p = current_palette();
    if (app.settings.sessions.empty()) {
        ImGui::Dummy(ImVec2(0, points(20)));
        ImGui::TextUnformatted("No saved sessions");
        return;
    }
    const SessionListCache& list = session_list(app);
    // Only rows inside the visible part of the list are drawn; the space
    // above and below them is kept as gaps, so scrolling stays the same.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float heading_height = points(4) + spacing + ImGui::GetTextLineHeight() + spacing;
    const float row_height = points(27);
    const float view_top = ImGui::GetScrollY() - row_height;
    const float view_bottom = ImGui::GetScrollY() + ImGui::GetWindowHeight() + row_height;
    const float origin = ImGui::GetCursorPosY();
    const std::size_t first = first_session_row_below(list, view_top - origin, row_height, heading_height);
    const float first_top = session_row_top(list, first, row_height, heading_height);
    if (first_top > 0) ImGui::Dummy(ImVec2(0, first_top - spacing));
    std::size_t row = first;
    for (; row < list.rows.size(); ++row) {
        if (origin + session_row_top(list, row, row_height, heading_height) > view_bottom) break;
        const SessionProfile& s = app.settings.sessions[list.rows[row]];
        if (session_row_starts_folder(list, row)) {
            ImGui::Dummy(ImVec2(0, points(4)));
            ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(p.text_weak));
            note_ui_text(s.folder);
            ImGui::TextUnformatted(s.folder.c_str());
            ImGui::PopStyleColor();
            ImGui::PushID(s.folder.c_str());
            if (ImGui::BeginPopupContextItem("folder-menu")) {
                const std::string name = s.folder;
                folder_context_menu(app, name);
                ImGui::EndPopup();
            }
            ImGui::PopID();
        }
        const bool selected =
            std::find(app.selected_sessions.begin(), app.selected_sessions.end(), s.id) != app.selected_sessions.end();
        const bool ssh = s.protocol == Protocol::Ssh2 || s.protocol == Protocol::Sftp;
        ImGui::PushID(std::to_string(s.id).c_str());
        // The name is the user's text: drawn as it is, never read as a label
        // ("##" in it would hide the rest).
        const bool clicked = ImGui::Selectable("##session", selected, ImGuiSelectableFlags_AllowDoubleClick,
                                               ImVec2(ImGui::GetContentRegionAvail().x - points(5), points(27) -
                                                      ImGui::GetStyle().ItemSpacing.y));
        draw_row_name(s.name, ssh ? p.accent : p.text);
        ImGui::OpenPopupOnItemClick("session-menu", ImGuiPopupFlags_MouseButtonRight);
        if (ImGui::IsItemHovered()) {
            const std::string tip = trim(s.description).empty()
                                        ? std::string(protocol_display_name(s.protocol)) + " " + s.hostname
                                        : s.description;
            note_ui_text(tip);
            ImGui::SetTooltip("%s", tip.c_str());
        }
        if (clicked) {
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                connect.push_back(s);
            else
                click_session(app, s.id, ImGui::GetIO().KeyCtrl);
        }
        if (ImGui::BeginPopup("session-menu")) {
            const SessionProfile session = s;  // the menu may add to the list
            const std::size_t count = app.settings.sessions.size();
            session_context_menu(app, session, connect);
            ImGui::EndPopup();
            if (app.settings.sessions.size() != count) {
                // The rows point into the list that changed: the rest waits for the next frame.
                ImGui::PopID();
                return;
            }
        }
        ImGui::PopID();
    }
    const float rest = session_row_top(list, list.rows.size(), row_height, heading_height) -
                       session_row_top(list, row, row_height, heading_height);
    if (rest > 0) ImGui::Dummy(ImVec2(0, rest - spacing));
}

}  // namespace

void session_panel_buttons(AppState& app) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(points(4), ImGui::GetStyle().ItemSpacing.y));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(points(7), ImGui::GetStyle().FramePadding.y));
    if (ImGui::Button("Connect")) connect_selected(app);
    ImGui::SameLine();
    if (ImGui::Button("New\xE2\x80\xA6")) new_session(app);
    ImGui::SameLine();
    if (ImGui::Button("Edit\xE2\x80\xA6")) edit_manager_selection(app);
    ImGui::SameLine();
    if (ImGui::Button("Delete") && !app.selected_sessions.empty())
        set_confirmation(app, ConfirmDialog{ConfirmDialog::DeleteSessions{app.selected_sessions}});
    ImGui::PopStyleVar(2);
}

std::vector<SessionProfile> draw_sessions_panel(AppState& app, UiState& ui, PanelLayout& layout) {
    std::vector<SessionProfile> connect;
    if (!app.settings.show_manager) return connect;
    const ThemePalette p = current_palette();
    if (layout.begin({"sessions", PanelSide::Left, 240, 6, 2, p.panel, true}, {&ui.sessions_width, 170, 360})) {
        draw_header(app);
        draw_filter(app);
        // The foot: a separator, the buttons and 6 points below them.
        const float foot = ImGui::GetStyle().ItemSpacing.y * 2 + ImGui::GetFrameHeightWithSpacing() + points(6);
        const float tree_height = std::max(ImGui::GetContentRegionAvail().y - foot, points(20));
        ImGui::BeginChild("session-tree", ImVec2(0, tree_height), false);
        draw_tree(app, connect);
        ImGui::EndChild();
        session_panel_foot(app);
    }
    layout.end();
    return connect;
}

}  // namespace kv
