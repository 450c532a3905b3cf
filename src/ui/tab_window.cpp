#include "ui/tab_window.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <imgui.h>

#include "app/connect.hpp"
#include "app/menu_bar.hpp"
#include "app/session_events.hpp"
#include "app/status.hpp"
#include "app/terminal_fonts.hpp"
#include "gui/font_atlas.hpp"
#include "gui/icon_widgets.hpp"
#include "gui/palette.hpp"
#include "gui/scale.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "gui/viewport_id.hpp"
#include "ui/dialog_host.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/central_area.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/panels/pane_area.hpp"
#include "ui/shortcut_step.hpp"
#include "ui/remote_desktop/remote_view.hpp"
#include "ui/terminal_view/terminal_view.hpp"
#include "ui/widgets.hpp"

namespace kv {

namespace {

inline constexpr float kBarHeight = 30;
inline constexpr float kHandleWidth = 178, kHandleHeight = 22;

// The drag handle's colours in one theme.
struct HandleLook {
    Rgba fill, fill_active, outline, dots, text, logging;
};

HandleLook handle_look(ThemeChoice theme) {
    static constexpr std::array<HandleLook, 10> kLooks = {{
        {rgb(0xF2F2F5), rgb(0xE8E8ED), rgb(0xE2E2E8), rgb(0x60606A), rgb(0x18181C), rgb(0xD23C3C)},  // Light
        {rgb(0x232326), rgb(0x2C2C30), rgb(0x26262A), rgb(0x96969E), rgb(0xECECF0), rgb(0xF06060)},  // Dark
        {rgb(0x000000), rgb(0x282828), rgb(0xFFFFFF), rgb(0xE6E6E6), rgb(0xFFFFFF), rgb(0xFF6E6E)},  // HighContrast
        {rgb(0x3C2E26), rgb(0x48372D), rgb(0x524034), rgb(0xBEA68C), rgb(0xF0E2CE), rgb(0xF06060)},  // Espresso
        {rgb(0x201638), rgb(0x2C1C4C), rgb(0x46286E), rgb(0x96A0D2), rgb(0xDEECFF), rgb(0xF06060)},  // Glitch
        {rgb(0x3A3F44), rgb(0x42474C), rgb(0x54585C), rgb(0xAAA69E), rgb(0xEEE8DE), rgb(0xF06060)},  // Ore
        {rgb(0x424A58), rgb(0x485060), rgb(0x566070), rgb(0xA6B0C0), rgb(0xE6ECF4), rgb(0xF06060)},  // Slate
        {rgb(0xE8EDF4), rgb(0xD6DEEA), rgb(0xB4BECE), rgb(0x505C72), rgb(0x182030), rgb(0xD23C3C)},  // Sterling
        {rgb(0xF0EEE6), rgb(0xE0DED2), rgb(0xC4C2B2), rgb(0x606052), rgb(0x282820), rgb(0xD23C3C)},  // Titanium
        {rgb(0x3C2F58), rgb(0x463764), rgb(0x58467C), rgb(0xB8AAD6), rgb(0xECE2FC), rgb(0xF06060)},  // Twilight
    }};
    const auto index = static_cast<std::size_t>(theme);
    return kLooks[index < kLooks.size() ? index : 0];
}

float to_points(float pixels) { return pixels / std::max(ui_pixels_per_point(), 0.01F); }

void centred_text(const char* text, Rgba colour, ImFont* font = nullptr, float size = 0) {
    const ImVec2 extent = font ? font->CalcTextSizeA(size, 1e9F, 0, text) : ImGui::CalcTextSize(text);
    ImGui::SetCursorPosX(std::max(0.0F, (ImGui::GetContentRegionAvail().x - extent.x) / 2 + ImGui::GetCursorPosX()));
    if (font) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddText(font, size, at, to_imgui_colour(colour), text);
        ImGui::Dummy(extent);
    } else {
        ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colour));
        ImGui::TextUnformatted(text);
        ImGui::PopStyleColor();
    }
}

bool centred_button(const char* label, ImVec2 min_size) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 size(std::max(min_size.x, text.x + style.FramePadding.x * 2), std::max(min_size.y, text.y + style.FramePadding.y * 2));
    const float left = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(std::max(left, left + (ImGui::GetContentRegionAvail().x - size.x) / 2));
    return ImGui::Button(label, size);
}

// The drag handle of a tab window's bar: true when the drag ended on the
// main window's drop target.
bool dock_handle(AppState& app, DetachedWindow& record, const WindowGeometry& geometry, const HandleLook& look) {
    const ImVec2 size(points(kHandleWidth), points(kHandleHeight));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImGui::InvisibleButton("##dock-handle", size);
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const bool dragging = active && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    bool dock = false;
    auto pointer_in_target = [&](float x, float y) {
        // Pointer (points) plus the window's inner corner, on the screen in pixels.
        const float scale = geometry.pixels_per_point;
        return inside_dock_target(app, (x + geometry.inner->x) * scale, (y + geometry.inner->y) * scale);
    };
    if (dragging) {
        const ImVec2 pointer = ImGui::GetIO().MousePos;
        if (ImGui::IsMousePosValid(&pointer)) {
            record.drag_x = to_points(pointer.x);
            record.drag_y = to_points(pointer.y);
            record.handle_dragging = true;
        }
        if (record.handle_dragging) app.dock_highlight = pointer_in_target(record.drag_x, record.drag_y);
    }
    if (ImGui::IsItemDeactivated() && record.handle_dragging) {
        record.handle_dragging = false;
        app.dock_highlight = false;
        if (pointer_in_target(record.drag_x, record.drag_y)) {
            dock_at_pointer(app, record.tab_id, (record.drag_x + geometry.inner->x) * geometry.pixels_per_point);
            dock = true;
        }
    }
    if (active || dragging) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
    else if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (hovered && !active) ImGui::SetTooltip("Drag this onto the main window's tab bar to dock the tab");

    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_imgui_colour(hovered || active ? look.fill_active : look.fill), points(3));
    draw->AddRect(min, max, to_imgui_colour(look.outline), points(3), 0, points(1));
    const float mid = (min.y + max.y) / 2;
    for (float column : {8.0F, 12.0F})
        for (float row : {-4.0F, 0.0F, 4.0F})
            draw->AddCircleFilled(ImVec2(min.x + points(column), mid + points(row)), points(1.2F), to_imgui_colour(look.dots));
    const char* label = record.handle_dragging ? "Drop on the tab bar" : "Drag to the tab bar";
    ImFont* font = ImGui::GetFont();
    const float text_size = points(12);
    const ImVec2 extent = font->CalcTextSizeA(text_size, 1e9F, 0, label);
    draw->AddText(font, text_size, ImVec2(min.x + points(20), mid - extent.y / 2), to_imgui_colour(look.text), label);
    return dock;
}

// The bar along the top of a tab window; true when it asks to dock.
bool draw_tab_window_bar(AppState& app, DetachedWindow& record, const TerminalTab& tab, const WindowGeometry& geometry) {
    const HandleLook look = handle_look(current_theme());
    bool dock = false;
    ImGui::AlignTextToFramePadding();
    if (ImGui::Button("Dock to Main Window")) dock = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Move this tab back into the main window");
    if (geometry.inner && app.main_window_rect) {
        ImGui::SameLine();
        if (dock_handle(app, record, geometry, look)) dock = true;
    }
    auto separator = [] {
        ImGui::SameLine();
        ImGui::TextDisabled("|");
        ImGui::SameLine();
    };
    separator();
    const std::string protocol(protocol_display_name(tab.profile.protocol));
    ImGui::TextUnformatted(protocol.c_str());
    separator();
    ImGui::TextUnformatted(tab_window_size_text(tab).c_str());
    separator();
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(look.dots));
    ImGui::TextUnformatted(tab.status_text.c_str());
    ImGui::PopStyleColor();
    if (tab.session_log) {
        separator();
        ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(look.logging));
        ImGui::TextUnformatted("Logging");
        ImGui::PopStyleColor();
    }
    // The status message at the right end, only while it lasts.
    const std::string_view status = visible_status(app);
    if (!status.empty() && detached_status_label(status)) log_cut_status(app);
    return dock;
}

ImVec4 colour_of(Rgb c) { return ImVec4(c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, 1.0F); }

// The Transfer menu's entries, at the end of the terminal's right-click
// menu: the window has no menu bar of its own. The command chosen is kept
// for after the terminal is drawn.
void transfer_submenu(AppState& app, std::function<void(AppState&)>& chosen) {
    ImGui::Separator();
    if (ImGui::BeginMenu("Transfer")) {
        if (auto command = draw_menu_entries(app, build_menu(app, menu_facts(app), kTransferMenu)))
            chosen = std::move(command);
        ImGui::EndMenu();
    }
}

// The tab's terminal filling the rest of the window; a command chosen in its
// right-click menu goes to `chosen`.
TerminalActions draw_tab_terminal(AppState& app, UiState& ui, FrameWindow& window, std::size_t index,
                                  bool take_focus, std::function<void(AppState&)>& chosen) {
    TerminalTab& tab = app.tabs[index].tab;
    if (!ui.vga_texture_tried) {
        ui.vga_texture_tried = true;
        ui.vga_texture = build_vga_font();
    }
    const bool blocked = keyboard_held_elsewhere(app, ui);
    TerminalViewOptions options;
    options.vga_texture = ui.vga_texture;
    if (tab.profile.vga_font) {
        // The monospace family draws what the VGA glyphs lack.
        options.font_family = ui.terminal_fonts->font(std::string(), tab.profile.font_size);
    } else {
        const std::optional<std::string> family = terminal_font_family(app, tab.profile.font_family);
        options.font_family = ui.terminal_fonts->font(family.value_or(std::string()), tab.profile.font_size);
    }
    options.missing_glyphs = ui.terminal_fonts->missing_glyphs();
    options.focus_elsewhere = blocked;
    options.is_active = true;
    options.take_focus = take_focus && !blocked;
    options.request_repaint = [&window](std::chrono::milliseconds delay) {
        if (delay.count() <= 0) window.request_repaint();
        else window.request_repaint_after(delay);
    };
    TerminalView& view = ui.views[app.tabs[index].id];
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colour_of(tab.profile.background));
    // A remote desktop uses the whole area.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, tab.remote_desktop ? ImVec2(0, 0) : ImVec2(points(8), points(5)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0);
    TerminalActions actions;
    restore_keyboard_navigation();
    if (ImGui::BeginChild("pane", ImVec2(0, 0), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        if (tab.remote_desktop) {
            const ViewEvents events = window.input_events();
            RemoteViewContext remote_context;
            remote_context.window = &window;
            remote_context.clipboard = app.env.clipboard.get();
            remote_context.focus_now = options.take_focus;
            remote_context.active_pane = true;
            remote_context.keyboard_elsewhere = blocked;
            remote_context.events = events;
            remote_context.min = ImGui::GetCursorScreenPos();
            const ImVec2 avail = ImGui::GetContentRegionAvail();
            remote_context.max = ImVec2(remote_context.min.x + avail.x, remote_context.min.y + avail.y);
            actions = show_rdp_view(tab, ui.remote_views[app.tabs[index].id], remote_context);
        } else {
            actions = paint_terminal_with_menu(tab, view, options, window.input_events(),
                                               [&app, &chosen] { transfer_submenu(app, chosen); });
        }
    }
    if (const auto later = ui.terminal_fonts->add_missing_glyphs()) window.request_repaint_after(*later);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    return actions;
}

}  // namespace

TabWindowsFrame begin_tab_windows_step(AppState& app, FrameWindow& window) {
    app.native_windows = window.tab_windows() != nullptr;
    TabWindowsFrame frame = begin_tab_windows_frame(app);
    if (frame.focus_main) window.focus();
    return frame;
}

void end_tab_windows_step(AppState& app, UiState& ui, FrameWindow& window, const TabWindowsFrame& frame) {
    end_tab_windows_frame(app, frame);
    TabWindowHost* host = window.tab_windows();
    if (!host || !app.native_windows) return;
    if (!app.tab_window_repaint)
        app.tab_window_repaint = [repaint = host->repaint_handle()](std::uint64_t tab_id) {
            repaint(detached_tab_viewport_id(tab_id));
        };
    if (!app.tab_window_focus)
        app.tab_window_focus = [focus = host->focus_handle()](std::uint64_t tab_id) {
            return focus(detached_tab_viewport_id(tab_id));
        };
    // A window about to open is placed on the screens once.
    std::optional<std::vector<PixelRect>> screens;
    for (DetachedWindow& record : app.detached_windows) {
        if (record.placed) continue;
        if (!screens) {
            screens.emplace();
            for (const ImVec4& a : window.work_areas()) screens->push_back(PixelRect{a.x, a.y, a.z, a.w});
        }
        const WindowGeometry g = window.geometry();
        FrameExtents frame;
        if (g.inner && g.outer) {
            const float s = g.pixels_per_point;
            frame = FrameExtents{(g.inner->x - g.outer->x) * s, (g.inner->y - g.outer->y) * s,
                                 (g.outer->z - g.inner->z) * s, (g.outer->w - g.inner->w) * s};
        }
        place_new_tab_window(record, app.main_window_rect, *screens, app.pixels_per_point, frame);
    }
    for (const DetachedWindow& record : app.detached_windows) {
        const std::optional<std::size_t> index = tab_index(app, record.tab_id);
        if (!index) continue;
        TabWindowDeclaration d;
        d.id = detached_tab_viewport_id(record.tab_id);
        d.title = tab_window_title(app.tabs[*index].tab);
        d.width = record.width;
        d.height = record.height;
        d.min_width = kTabWindowMinWidth;
        d.min_height = kTabWindowMinHeight;
        if (record.position_given) d.position = std::pair(record.x, record.y);
        d.repaint = app.script_host.running_scripts > 0;
        d.on_frame = [weak = app.self_weak, &ui, id = record.tab_id](TabWindowArea& area) {
            const SharedApp shared = weak.lock();
            if (!shared) return;
            auto locked = shared->lock();
            update_detached_window(*locked, ui, area, id);
        };
        host->declare(d);
    }
    host->end_declarations();
}

void apply_tab_strip_drag(AppState& app, const TabStripOutput& out) {
    if (out.strip_rect)
        app.tab_strip_rect = PointRect{to_points(out.strip_rect->x), to_points(out.strip_rect->y),
                                       to_points(out.strip_rect->z), to_points(out.strip_rect->w)};
    else
        app.tab_strip_rect.reset();
    const ThemePalette p = current_palette();
    ImDrawList* foreground = ImGui::GetForegroundDrawList();
    if (app.dock_highlight && out.strip_rect) {
        const ImVec4& r = *out.strip_rect;
        const float inset = points(1);
        foreground->AddRect(ImVec2(r.x + inset, r.y + inset), ImVec2(r.z - inset, r.w - inset), to_imgui_colour(p.accent),
                            points(3), 0, points(2));
    }

    TabDragReport report;
    for (const auto& [index, left, right] : out.tab_spans) report.spans.push_back({index, to_points(left), to_points(right)});
    report.dragged = out.dragged;
    if (out.drag_position) report.drag_position = std::pair(to_points(out.drag_position->x), to_points(out.drag_position->y));
    if (out.drag_origin) report.drag_origin = std::pair(to_points(out.drag_origin->x), to_points(out.drag_origin->y));
    report.dropped = out.dropped;
    const std::optional<std::string> hint = apply_tab_drag(app, report);

    if (hint && app.tear_off_drag) {
        ImFont* font = ImGui::GetFont();
        const float size = points(12.5F);
        const ImVec2 text = font->CalcTextSizeA(size, 1e9F, 0, hint->c_str());
        const float x = app.tear_off_drag->current_x, y = app.tear_off_drag->current_y;
        const ImVec2 min(points(x + 14), points(y + 14));
        const ImVec2 max(min.x + text.x + points(14), min.y + text.y + points(8));
        foreground->AddRectFilled(min, max, to_imgui_colour(p.window), points(4));
        foreground->AddRect(min, max, to_imgui_colour(p.separator), points(4), 0, points(1));
        foreground->AddText(font, size, ImVec2(min.x + points(7), min.y + points(4)), to_imgui_colour(p.text), hint->c_str());
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
    }
}

void draw_no_session_notice(AppState& app) {
    const ThemePalette p = current_palette();
    ImGui::Dummy(ImVec2(0, points(100)));
    const float icon = points(48);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (ImGui::GetContentRegionAvail().x - icon) / 2));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    paint_icon(Icon::SquareTerminal, at, ImVec2(at.x + icon, at.y + icon), false);
    ImGui::Dummy(ImVec2(icon, icon));
    ImGui::Dummy(ImVec2(0, points(12)));
    centred_text("No session is open", p.text_weak, text_font(TextStyle::Heading), points(22));
    ImGui::Dummy(ImVec2(0, points(6)));
    centred_text("Choose Quick Connect to open a terminal session.", p.text);
    if (centred_button("Quick Connect\xE2\x80\xA6", ImVec2(points(160), points(32)))) reset_quick_connect(app);
    if (!app.detached_windows.empty()) {
        ImGui::Dummy(ImVec2(0, points(14)));
        centred_text(tab_windows_sentence(app.detached_windows.size()).c_str(), p.text);
        if (centred_button("Dock All Tabs", ImVec2(points(160), points(28)))) dock_all_tabs(app);
    }
}

void update_detached_window(AppState& app, UiState& ui, TabWindowArea& window, std::uint64_t tab_id) {
    if (!detached_window(app, tab_id)) return;
    if (window.take_close_request()) {
        // Closing the window docks the tab; the tab itself stays open.
        detached_window(app, tab_id)->dock_requested = true;
        window.request_main_repaint();
        return;
    }
    window.use_theme(theme_in_force(app.settings));
    handle_session_events(app, [&window] { window.request_repaint(); });
    std::optional<std::size_t> index = tab_index(app, tab_id);
    if (!index) {
        window.request_main_repaint();
        return;
    }
    // The main window's Transfer menu acts on this tab from now on, until the
    // user works in the main window.
    if (window.has_focus()) app.focused_tab_window = tab_id;

    const WindowGeometry geometry = window.geometry();
    if (geometry.inner && geometry.inner->z > geometry.inner->x && geometry.inner->w > geometry.inner->y)
        app.tab_window_sizes[tab_id] = {geometry.inner->z - geometry.inner->x, geometry.inner->w - geometry.inner->y};
    {
        DetachedWindow& record = *detached_window(app, tab_id);
        std::optional<std::pair<float, float>> outer;
        if (geometry.outer)
            outer = std::pair(geometry.outer->x * geometry.pixels_per_point, geometry.outer->y * geometry.pixels_per_point);
        if (auto move = correct_tab_window_position(record, outer, geometry.pixels_per_point)) {
            window.set_outer_position(move->first, move->second);
            window.request_repaint_after(kPositionRetry);
        }
    }

    // Commands act on this window's tab while it is drawn.
    const std::optional<std::uint64_t> main_active =
        app.active_tab < app.tabs.size() ? std::optional(app.tabs[app.active_tab].id) : std::nullopt;
    const std::size_t tabs_before = app.tabs.size();
    const std::optional<DialogKind> dialog_before = app.open_dialog;
    const bool confirm_before = app.pending_confirm.has_value();
    app.active_tab = *index;
    app.tab_window_context = tab_id;
    track_text_field_menu();
    // The keyboard shortcuts act on this window's tab; one of them may close it.
    ShortcutFilteredWindow keys = take_shortcuts(app, ui, window);
    index = tab_index(app, tab_id);
    if (!index || !detached_window(app, tab_id)) {
        app.tab_window_context.reset();
        if (auto again = main_active ? tab_index(app, *main_active) : std::nullopt) app.active_tab = *again;
        else app.active_tab = app.tabs.empty() ? 0 : std::min(app.active_tab, app.tabs.size() - 1);
        window.request_main_repaint();
        return;
    }
    app.active_tab = *index;

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    PanelLayout layout(ImVec2(0, 0), display);
    const ThemePalette p = current_palette();
    bool dock = false;
    const bool highlight_before = app.dock_highlight;
    if (layout.begin({"detached-bar", PanelSide::Top, kBarHeight, 8, 3, p.panel, false}))
        dock = draw_tab_window_bar(app, *detached_window(app, tab_id), app.tabs[*index].tab, geometry);
    layout.end();
    if (app.dock_highlight != highlight_before) window.request_main_repaint();

    const bool focus = detached_window(app, tab_id)->focus_on_open;
    layout.begin({"detached-terminal", PanelSide::Rest, 0, 0, 0, p.extreme, false});
    std::function<void(AppState&)> chosen;
    const TerminalActions actions = draw_tab_terminal(app, ui, keys, *index, focus, chosen);
    layout.end();
    detached_window(app, tab_id)->focus_on_open = false;
    apply_terminal_actions(app, ui, actions);
    if (chosen && tab_index(app, tab_id)) {
        app.active_tab = *tab_index(app, tab_id);
        chosen(app);
    }
    if (dock) {
        if (DetachedWindow* record = detached_window(app, tab_id)) {
            app.dock_highlight = false;
            record->dock_requested = true;
        }
        window.request_main_repaint();
    }

    // The dialogs this window owns.
    if (app.dialog_owner == tab_id) show_dialogs(app);
    const bool dialog_now = app.open_dialog.has_value() || app.pending_confirm.has_value();
    if (!dialog_now) {
        app.dialog_owner.reset();
    } else if ((app.open_dialog && app.open_dialog != dialog_before) || (app.pending_confirm && !confirm_before)) {
        app.dialog_owner = tab_id;
        window.request_repaint();
    }
    show_text_field_menu();
    note_open_popups(ui);
    app.tab_window_context.reset();

    // Give the main window its active tab back, unless a tab was opened here.
    if (app.tabs.size() > tabs_before && app.active_tab + 1 == app.tabs.size()) {
        window.request_main_repaint();
    } else if (auto again = main_active ? tab_index(app, *main_active) : std::nullopt) {
        app.active_tab = *again;
    } else {
        app.active_tab = app.tabs.empty() ? 0 : std::min(app.active_tab, app.tabs.size() - 1);
    }
    index = tab_index(app, tab_id);
    if (!index) {
        window.request_main_repaint();
        return;
    }
    window.request_repaint_after(tab_window_repaint_delay(app, app.tabs[*index].tab));
}

}  // namespace kv
