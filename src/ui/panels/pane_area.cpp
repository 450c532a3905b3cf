#include "ui/panels/pane_area.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <imgui_internal.h>

#include "app/clipboard.hpp"
#include "app/actions.hpp"
#include "app/confirm.hpp"
#include "app/tab_commands.hpp"
#include "app/panes.hpp"
#include "app/status.hpp"
#include "app/tab_windows.hpp"
#include "app/terminal_fonts.hpp"
#include "emulator/grid.hpp"
#include "emulator/screen.hpp"
#include "gui/palette.hpp"
#include "gui/scale.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/context_menus.hpp"
#include "ui/remote_desktop/remote_view.hpp"
#include "ui/tab_window.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/terminal_view/terminal_view.hpp"
#include "ui/widgets.hpp"

namespace kv {

namespace {

TerminalTab* active_tab(AppState& app) {
    return app.active_tab < app.tabs.size() ? &app.tabs[app.active_tab].tab : nullptr;
}

ImVec4 colour_of(Rgb c) { return ImVec4(c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, 1.0F); }

// The font the session draws with this frame; null: the default monospace.
// With the VGA font, the monospace family draws what the VGA glyphs lack.
ImFont* session_font(AppState& app, UiState& ui, const SessionProfile& profile) {
    if (profile.vga_font) return ui.terminal_fonts->font(std::string(), profile.font_size);
    const std::optional<std::string> family = terminal_font_family(app, profile.font_family);
    return ui.terminal_fonts->font(family.value_or(std::string()), profile.font_size);
}

void write_and_toast(AppState& app, std::string_view text, std::string_view prefix) {
    if (!app.env.clipboard) {
        set_status(app, "The clipboard is not available");
        return;
    }
    show_copy_toast(app, clipboard_refused_message(write_clipboard_text(*app.env.clipboard, text), prefix));
}

void scroll_to_bottom_on_key(AppState& app, UiState& ui, const TerminalTab& tab) {
    if (tab.profile.scroll_on_key) ui.views[app.tabs[app.active_tab].id].scroll_offset = 0;
}

}  // namespace

namespace {

PaneRect rounded_area(ImVec2 min, ImVec2 max) {
    // Whole 1/32 points, so a pane edge does not shimmer as sizes change.
    const float ppp = ui_pixels_per_point();
    auto round = [ppp](float v) { return std::round(v / ppp * 32.0F) / 32.0F * ppp; };
    return {round(min.x), round(min.y), round(max.x), round(max.y)};
}

ImVec2 min_of(const PaneRect& r) { return ImVec2(r.min_x, r.min_y); }
ImVec2 max_of(const PaneRect& r) { return ImVec2(r.max_x, r.max_y); }

ImGuiID id_with_number(const char* text, std::uint64_t n) {
    const ImGuiID seed = ImGui::GetCurrentWindow()->GetID(text);
    return ImHashData(&n, sizeof n, seed);
}

// Draws and drags the dividers; a drag shapes the layout from the next frame.
void handle_dividers(const PaneLayout& layout) {
    const PaneDividerColours colours = pane_divider_colours(current_theme());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImGuiIO& io = ImGui::GetIO();
    for (const PaneDivider& divider : layout.dividers) {
        const ImRect bb(min_of(divider.rect), max_of(divider.rect));
        const ImGuiID id = id_with_number("pane-divider", divider.split_number);
        ImGui::ItemAdd(bb, id);
        // The drag holds while the pointer is over a pane, too.
        if (ImGui::GetActiveID() == id) ImGui::KeepAliveID(id);
        bool hovered = false, held = false;
        ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_None);
        const bool across = divider.orientation == SplitOrientation::LeftRight;
        dl->AddRectFilled(bb.Min, bb.Max, to_imgui_colour(hovered || held ? colours.highlight : colours.normal));
        if (hovered || held) ImGui::SetMouseCursor(across ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
        if (held && ImGui::IsMousePosValid())
            divider.split->ratio =
                dragged_ratio(across ? io.MousePos.x : io.MousePos.y, divider.near_edge, divider.extent);
    }
}

// The pane a pointer button pressed this frame, when it is not the active
// one. Only a press on the pane area itself counts: one on a window or menu
// lying over it leaves the panes alone.
std::optional<std::uint64_t> pressed_pane(const AppState& app, const PaneLayout& layout) {
    if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
        return std::nullopt;
    const ImGuiIO& io = ImGui::GetIO();
    std::optional<std::uint64_t> pressed;
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b)
        if (ImGui::IsMouseClicked(b))
            if (const auto pane = pane_at(layout.slots, io.MouseClickedPos[b].x, io.MouseClickedPos[b].y))
                pressed = pane;
    if (pressed == app.active_pane) return std::nullopt;
    return pressed;
}

void outline_active(ImDrawList* dl, const PaneRect& rect) {
    const float one = points(1);
    dl->PushClipRect(min_of(rect), max_of(rect), false);
    dl->AddRect(ImVec2(rect.min_x + one, rect.min_y + one), ImVec2(rect.max_x - one, rect.max_y - one),
                to_imgui_colour(current_palette().accent), points(2), 0, points(2));
    dl->PopClipRect();
}

// One pane showing a tab: a child area in the session's background holding
// the terminal widget. Returns the widget's actions.
TerminalActions draw_pane(AppState& app, UiState& ui, FrameWindow& window, TerminalTab& tab, std::uint64_t tab_id,
                          const PaneSlot& slot, bool active, bool outline, bool keyboard_blocked) {
    TerminalView& view = ui.views[tab_id];
    // Only the active pane's terminal keeps the keyboard.
    if (!active) view.keyboard_focus = false;

    TerminalViewOptions options;
    options.vga_texture = ui.vga_texture;
    options.font_family = session_font(app, ui, tab.profile);
    options.missing_glyphs = ui.terminal_fonts->missing_glyphs();
    options.focus_elsewhere = keyboard_blocked;
    options.is_active = active;
    options.take_focus = active && !keyboard_blocked && app.pane_focus_pending;
    options.request_repaint = [&window](std::chrono::milliseconds delay) {
        if (delay.count() <= 0)
            window.request_repaint();
        else
            window.request_repaint_after(delay);
    };

    ImGui::SetCursorScreenPos(min_of(slot.rect));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colour_of(tab.profile.background));
    // A remote desktop uses the whole pane.
    const bool remote = tab.remote_desktop != nullptr;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, remote ? ImVec2(0, 0) : ImVec2(points(8), points(5)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0);
    TerminalActions actions;
    const ImVec2 size(std::max(slot.rect.max_x - slot.rect.min_x, 1.0F),
                      std::max(slot.rect.max_y - slot.rect.min_y, 1.0F));
    if (ImGui::BeginChild(id_with_number("pane", slot.pane_id), size, false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        if (remote) {
            const ViewEvents events = window.input_events();
            RemoteViewContext remote_context;
            remote_context.window = &window;
            remote_context.clipboard = app.env.clipboard.get();
            remote_context.focus_now = options.take_focus;
            remote_context.active_pane = active;
            remote_context.keyboard_elsewhere = keyboard_blocked;
            remote_context.events = events;
            remote_context.min = ImGui::GetCursorScreenPos();
            remote_context.max = ImVec2(remote_context.min.x + size.x, remote_context.min.y + size.y);
            actions = show_rdp_view(tab, ui.remote_views[tab_id], remote_context);
            if (outline) outline_active(ImGui::GetWindowDrawList(), slot.rect);
            ImGui::EndChild();
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor();
            return actions;
        }
        actions = paint_terminal_with_menu(tab, view, options, window.input_events());
        if (const auto later = ui.terminal_fonts->add_missing_glyphs()) window.request_repaint_after(*later);
        if (outline) outline_active(ImGui::GetWindowDrawList(), slot.rect);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    return actions;
}

}  // namespace

TerminalActions paint_terminal_with_menu(TerminalTab& tab, TerminalView& view, TerminalViewOptions options,
                                         std::span<const ViewEvent> events,
                                         const std::function<void()>& more_entries) {
    const ImGuiID menu_id = ImGui::GetID("terminal-menu");
    options.context_menu = [menu_id](TerminalActions&) { ImGui::OpenPopupEx(menu_id); };
    TerminalActions actions = paint_terminal(tab, view, options, events);
    if (ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                         ImGuiWindowFlags_NoSavedSettings)) {
        terminal_context_menu(actions, tab);
        if (more_entries) more_entries();
        ImGui::EndPopup();
    }
    return actions;
}

PaneDividerColours pane_divider_colours(ThemeChoice theme) {
    switch (theme) {
        case ThemeChoice::Light: return {rgb(0xE2E2E8), rgb(0xAAA0EC)};
        case ThemeChoice::Dark: return {rgb(0x26262A), rgb(0x6860A0)};
        case ThemeChoice::HighContrast: return {rgb(0xFFFFFF), rgb(0xFFE600)};
        case ThemeChoice::Espresso: return {rgb(0x524034), rgb(0xD69654)};
        case ThemeChoice::Glitch: return {rgb(0x46286E), rgb(0x00ECFF)};
        case ThemeChoice::Ore: return {rgb(0x54585C), rgb(0xCE6834)};
        case ThemeChoice::Slate: return {rgb(0x566070), rgb(0x84B0D8)};
        case ThemeChoice::Sterling: return {rgb(0xB4BECE), rgb(0x245CB4)};
        case ThemeChoice::Titanium: return {rgb(0xC4C2B2), rgb(0x307A5C)};
        case ThemeChoice::Twilight: return {rgb(0x58467C), rgb(0xE880C4)};
    }
    return {rgb(0x26262A), rgb(0x6860A0)};
}

TerminalActions draw_pane_area(AppState& app, UiState& ui, FrameWindow& window, bool keyboard_blocked) {
    prune_terminal_views(app, ui);
    restore_keyboard_navigation();
    apply_pane_rules(app);
    TerminalActions actions;
    std::optional<std::uint64_t> focus_request;
    if (!has_main_window_tab(app)) {
        ui.pane_slots.clear();
        no_tab_notice_column(app);
    } else {
        if (!ui.vga_texture_tried) {
            ui.vga_texture_tried = true;
            ui.vga_texture = build_vga_font();
        }
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const PaneRect area = rounded_area(min, ImVec2(min.x + avail.x, min.y + avail.y));
        const PaneLayout layout = pane_layout(app.panes, area, points(kPaneDividerThickness));
        ui.pane_slots = layout.slots;
        handle_dividers(layout);
        focus_request = pressed_pane(app, layout);

        const bool outline = layout.slots.size() > 1;
        for (const PaneSlot& slot : layout.slots) {
            const bool active = slot.pane_id == app.active_pane;
            const std::optional<std::size_t> index = slot.tab ? tab_index(app, *slot.tab) : std::nullopt;
            if (!index) {
                empty_pane_placeholder(min_of(slot.rect), max_of(slot.rect));
                if (active && outline) outline_active(ImGui::GetWindowDrawList(), slot.rect);
                continue;
            }
            TerminalActions pane_actions = draw_pane(app, ui, window, app.tabs[*index].tab, *slot.tab, slot, active,
                                                     active && outline, keyboard_blocked);
            if (active) actions = std::move(pane_actions);
        }
        ImGui::SetCursorScreenPos(min_of(area));
        ImGui::Dummy(ImVec2(std::max(area.max_x - area.min_x, 0.0F), std::max(area.max_y - area.min_y, 0.0F)));
    }
    // The active pane's terminal has taken the keyboard unless a dialog has it.
    if (!keyboard_blocked) app.pane_focus_pending = false;
    if (focus_request) focus_pane(app, *focus_request);
    return actions;
}

void send_typing_ahead(AppState& app, UiState& ui, FrameWindow& window, int frame) {
    if (ui.typing_ahead_frame == frame) return;  // done before the frame started
    ui.typing_ahead_frame = frame;
    ui.typed_ahead.clear();
    TerminalTab* tab = active_tab(app);
    if (!tab || tab->remote_desktop) return;
    const auto view = ui.views.find(app.tabs[app.active_tab].id);
    if (view == ui.views.end() || view->second.keys_frame != frame - 1 ||
        view->second.keys_context != ImGui::GetCurrentContext())
        return;
    if (keyboard_held_elsewhere(app, ui)) return;
    const ViewEvents events = window.input_events();
    bool text = false;
    for (const ViewEvent& event : events) {
        if (const auto* press = std::get_if<ViewKeyPress>(&event)) {
            if (press->mods.ctrl || press->mods.alt || press->mods.super) return;
        } else if (std::holds_alternative<ViewText>(event)) {
            text = true;
        } else if (!std::holds_alternative<ViewKeyRelease>(event)) {
            return;
        }
    }
    if (!text) return;
    // The scan the terminal does later in the frame, on a view of its own.
    TerminalView scratch;
    scratch.suppress_text = view->second.suppress_text;
    TerminalActions actions;
    scan_key_events(events, scratch, key_scan_context(*tab, view->second), actions);
    if (actions.empty()) return;
    for (const TerminalAction& action : actions)
        if (!std::holds_alternative<TerminalAction::SendText>(action.value)) return;
    for (const TerminalAction& action : actions) {
        const std::string& typed = std::get<TerminalAction::SendText>(action.value).text;
        send_text(*tab, typed);
        ui.typed_ahead.push_back(typed);
    }
}

void take_in_echo(AppState& app, UiState& ui) {
    if (ui.typed_ahead.empty()) return;
    TerminalTab* tab = active_tab(app);
    if (!tab || tab->state != TabState::Connected || tab->transfer || tab->profile.local_echo || !tab->connection)
        return;
    // Output taken in since the tab was last drawn: the host is busy, and
    // what it sends next waits for the next frame as all its output does.
    if (tab->repaint) return;
    // Asleep until it comes, not looking for it in a loop: what brings the
    // echo needs a core, and on a busy machine a loop here would keep one
    // from it for as long as it looks. A local program's echo is read here
    // as soon as it is there.
    (void)take_in_reply(*tab, ui.echo_wait);
}

void apply_terminal_actions(AppState& app, UiState& ui, const TerminalActions& actions) {
    for (const TerminalAction& action : actions) {
        TerminalTab* tab = active_tab(app);
        std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, TerminalAction::SendTyped>) {
                    if (!tab) return;
                    scroll_to_bottom_on_key(app, ui, *tab);
                    send_typed_bytes(*tab, a.bytes);
                } else if constexpr (std::is_same_v<A, TerminalAction::SendBytes>) {
                    if (tab) send_to_connection(*tab, a.bytes);
                } else if constexpr (std::is_same_v<A, TerminalAction::SendText>) {
                    if (!tab) return;
                    scroll_to_bottom_on_key(app, ui, *tab);
                    if (!ui.typed_ahead.empty() && ui.typed_ahead.front() == a.text) {
                        ui.typed_ahead.erase(ui.typed_ahead.begin());  // sent before the frame drew
                        return;
                    }
                    send_text(*tab, a.text);
                } else if constexpr (std::is_same_v<A, TerminalAction::Paste>) {
                    paste_clipboard(app, a.text);
                } else if constexpr (std::is_same_v<A, TerminalAction::CopySelection>) {
                    copy_selection(app);
                } else if constexpr (std::is_same_v<A, TerminalAction::CopyText>) {
                    write_and_toast(app, a.text, "Copied");
                } else if constexpr (std::is_same_v<A, TerminalAction::SelectAll>) {
                    if (refuse_for_remote_desktop(app, "Select All") || !tab) return;
                    if (app.env.clipboard) (void)app.env.clipboard->set_text(screen_text_all(tab->screen));
                    set_status(app, "All terminal text copied");
                } else if constexpr (std::is_same_v<A, TerminalAction::ClearScrollback>) {
                    clear_scrollback(app);
                } else if constexpr (std::is_same_v<A, TerminalAction::AllowHostClipboard>) {
                    allow_host_clipboard(app);
                } else if constexpr (std::is_same_v<A, TerminalAction::OpenFind>) {
                    open_find_window(app);
                } else {
                    run_action(app, a.action, a.value);
                }
            },
            action.value);
    }
}

bool keyboard_held_elsewhere(const AppState& app, UiState& ui) {
    if (something_modal_is_open(app)) return true;
    if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) return true;
    if (text_field_menu_state().open) return true;
    const auto last = ui.popups_open_at_frame_end.find(ImGui::GetCurrentContext());
    return last != ui.popups_open_at_frame_end.end() && last->second;
}

void note_open_popups(UiState& ui) {
    ui.popups_open_at_frame_end[ImGui::GetCurrentContext()] =
        ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) ||
        text_field_menu_state().open.has_value();
}

void prune_terminal_views(const AppState& app, UiState& ui) {
    std::erase_if(ui.views, [&app](const auto& entry) { return !tab_index(app, entry.first).has_value(); });
    std::erase_if(ui.remote_views, [&app](const auto& entry) { return !tab_index(app, entry.first).has_value(); });
}

}  // namespace kv
