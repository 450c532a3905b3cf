#include "ui/panels/pane_area.hpp"

#include <chrono>
#include <string>

#include <imgui_internal.h>

#include "app/clipboard.hpp"
#include "app/actions.hpp"
#include "app/confirm.hpp"
#include "app/tab_commands.hpp"
#include "app/status.hpp"
#include "app/terminal_fonts.hpp"
#include "emulator/grid.hpp"
#include "emulator/screen.hpp"
#include "gui/palette.hpp"
#include "gui/scale.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/context_menus.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/terminal_view/terminal_view.hpp"

namespace kv {

namespace {

TerminalTab* active_tab(AppState& app) {
    return app.active_tab < app.tabs.size() ? &app.tabs[app.active_tab].tab : nullptr;
}

ImVec4 colour_of(Rgb c) { return ImVec4(c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, 1.0F); }

// The font the session draws with this frame; null: the default monospace.
ImFont* session_font(AppState& app, UiState& ui, const SessionProfile& profile) {
    if (profile.vga_font) return nullptr;  // the VGA glyphs need no text font
    const std::optional<std::string> family = terminal_font_family(app, profile.font_family);
    return ui.terminal_fonts->font(family.value_or(std::string()), profile.font_size);
}

void notice(const char* text) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::SetCursorPos(ImVec2((avail.x - size.x) / 2, (avail.y - size.y) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(current_palette().text_weak));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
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

TerminalActions draw_pane_area(AppState& app, UiState& ui, FrameWindow& window, bool keyboard_blocked) {
    prune_terminal_views(app, ui);
    TerminalTab* tab = active_tab(app);
    if (!tab) {
        notice("No sessions");
        return {};
    }
    if (!ui.vga_texture_tried) {
        ui.vga_texture_tried = true;
        ui.vga_texture = build_vga_font();
    }
    const std::uint64_t id = app.tabs[app.active_tab].id;
    TerminalView& view = ui.views[id];

    TerminalViewOptions options;
    options.vga_texture = ui.vga_texture;
    options.font_family = session_font(app, ui, tab->profile);
    options.focus_elsewhere = keyboard_blocked;
    options.is_active = true;
    // A tab that just became active takes the keyboard.
    options.take_focus = !keyboard_blocked && ui.focused_tab != id;
    options.request_repaint = [&window](std::chrono::milliseconds delay) {
        if (delay.count() <= 0)
            window.request_repaint();
        else
            window.request_repaint_after(delay);
    };

    ImGui::PushStyleColor(ImGuiCol_ChildBg, colour_of(tab->profile.background));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(points(8), points(5)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0);
    TerminalActions actions;
    if (ImGui::BeginChild("pane", ImVec2(0, 0), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                              ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        const ImGuiID menu_id = ImGui::GetID("terminal-menu");
        options.context_menu = [menu_id](TerminalActions&) { ImGui::OpenPopupEx(menu_id); };
        actions = paint_terminal(*tab, view, options, window.input_events());
        if (ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                             ImGuiWindowFlags_NoSavedSettings)) {
            terminal_context_menu(actions, *tab);
            ImGui::EndPopup();
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    if (!keyboard_blocked) ui.focused_tab = id;
    return actions;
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

void prune_terminal_views(const AppState& app, UiState& ui) {
    std::erase_if(ui.views, [&app](const auto& entry) { return !tab_index(app, entry.first).has_value(); });
}

}  // namespace kv
