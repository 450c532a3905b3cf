// Clicks on the main window's menu bar and its open menus on the headless
// harness: the bar's titles are found where the toolkit lays them out, and
// a menu's entries by their labels, and each is pressed with the pointer.
#pragma once

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>

#include "gui/headless.hpp"

namespace kv::test {

// The name of the active window whose name begins with the text.
inline std::string window_named(HeadlessUi& ui, std::string_view prefix) {
    ImGui::SetCurrentContext(ui.context());
    for (ImGuiWindow* w : ui.context()->Windows)
        if (w->Active && std::string_view(w->Name).starts_with(prefix)) return w->Name;
    return {};
}

// A press and release of the button at a point, then frames until the
// events are used.
inline void press(HeadlessUi& ui, PointerButton button, float x, float y) {
    ui.push(PointerMoveEvent{x, y});
    ui.push(PointerButtonEvent{button, true, {}, x, y});
    ui.push(PointerButtonEvent{button, false, {}, x, y});
    ui.settle();
}

inline void press_at(HeadlessUi& ui, PointerButton button, const std::string& path) {
    auto r = ui.locate(path);
    ASSERT_TRUE(r) << r.error();
    press(ui, button, r->x + r->width / 2, r->y + r->height / 2);
}

// Where a title of the menu bar is: the toolkit records the rectangle of
// the widget that has the navigation focus, in the bar's own layer.
inline std::optional<WidgetRect> menu_title_rect(HeadlessUi& ui, std::string_view title) {
    const std::string row = window_named(ui, "menubar/menu-row");
    ImGuiWindow* w = ImGui::FindWindowByName(row.c_str());
    if (!w) return std::nullopt;
    const ImGuiID bar = ImHashStr("##menubar", 0, w->ID);
    const ImGuiID id = ImHashStr(title.data(), title.size(), bar);
    ImGuiContext& g = *ui.context();
    for (int attempt = 0; attempt < 3 && (g.NavId != id || w->NavRectRel[ImGuiNavLayer_Menu].GetWidth() <= 0);
         ++attempt) {
        ImGui::FocusWindow(w);
        ImGui::SetNavID(id, ImGuiNavLayer_Menu, 0, ImRect());
        ui.frame();
    }
    if (g.NavId != id) {
        ADD_FAILURE() << "nav " << g.NavId << " want " << id << " layer " << g.NavLayer << " navwin "
                      << (g.NavWindow ? g.NavWindow->Name : "-");
        return std::nullopt;
    }
    const ImRect rel = w->NavRectRel[ImGuiNavLayer_Menu];
    const ImVec2 origin = w->DC.CursorStartPos;
    ImGui::SetNavID(0, ImGuiNavLayer_Main, 0, ImRect());
    ImGui::FocusWindow(nullptr);
    g.NavDisableHighlight = true;
    return WidgetRect{rel.Min.x + origin.x, rel.Min.y + origin.y, rel.GetWidth(), rel.GetHeight()};
}

// Opens a menu of the bar by its title, with a click on it.
inline void open_menu(HeadlessUi& ui, std::string_view title) {
    const std::optional<WidgetRect> r = menu_title_rect(ui, title);
    ASSERT_TRUE(r) << title;
    press(ui, PointerButton::Primary, r->x + r->width / 2, r->y + r->height / 2);
    ASSERT_FALSE(window_named(ui, "##Menu_00").empty()) << title << " did not open";
}

}  // namespace kv::test
