#include "ui/panels/pane_area.hpp"

#include <chrono>
#include <string>

#include <imgui_internal.h>

#include "app/clipboard.hpp"
#include "app/confirm.hpp"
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

// An offer of clipboard text by the remote program is taken this long.
constexpr auto kOfferFresh = std::chrono::seconds(120);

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

void copy_selection(AppState& app, UiState& ui) {
    TerminalTab* tab = active_tab(app);
    if (!tab) return;
    if (tab->remote_desktop) {
        set_status(app, "Copy text in the remote desktop; the clipboard is shared with it when Clipboard is on.");
        return;
    }
    const TerminalView& view = ui.views[app.tabs[app.active_tab].id];
    if (view.selection) {
        if (std::optional<std::string> text = selection_text(tab->screen, view); text && !text->empty())
            write_and_toast(app, *text, "Copied");
        return;
    }
    if (tab->offered_clipboard) {
        const auto age = tab->now() - tab->offered_clipboard->offered_at;
        // A clock that went backwards counts as fresh.
        if (age < kOfferFresh) {
            write_and_toast(app, tab->offered_clipboard->text, "Copied from the remote program:");
            return;
        }
    }
    set_status(app, tab->screen.mouse_mode != kMouseOff
                        ? "Nothing is selected. This program has the mouse: hold Shift while you drag"
                        : "Nothing is selected. Drag over the text first");
}

// The user lets the remote program copy to the clipboard: this connection,
// and the saved session when there is one; a recent offer is copied now.
void allow_host_clipboard(AppState& app) {
    TerminalTab* tab = active_tab(app);
    if (!tab) return;
    SessionProfile profile = tab->profile;
    profile.allow_osc52 = true;
    apply_session_settings(*tab, profile);
    std::optional<std::string> offer;
    if (tab->offered_clipboard && tab->now() - tab->offered_clipboard->offered_at < kOfferFresh)
        offer = std::move(tab->offered_clipboard->text);
    tab->offered_clipboard.reset();

    std::string text = "This connection may copy to the clipboard until it is closed";
    if (profile.id != 0)
        for (SessionProfile& saved : app.settings.sessions)
            if (saved.id == profile.id) {
                saved.allow_osc52 = true;
                (void)save_settings_now(app);  // a failure shows itself
                text = "This session may now copy to the clipboard";
                break;
            }
    if (offer && app.env.clipboard) {
        show_copy_toast(app, text + ". " +
                                 clipboard_refused_message(write_clipboard_text(*app.env.clipboard, *offer), "Copied"));
        return;
    }
    set_status(app, text);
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
                    copy_selection(app, ui);
                } else if constexpr (std::is_same_v<A, TerminalAction::CopyText>) {
                    write_and_toast(app, a.text, "Copied");
                } else if constexpr (std::is_same_v<A, TerminalAction::SelectAll>) {
                    if (!tab) return;
                    if (tab->remote_desktop) {
                        set_status(app, "Select All is not available for RDP and VNC sessions.");
                        return;
                    }
                    if (app.env.clipboard) (void)app.env.clipboard->set_text(screen_text_all(tab->screen));
                    set_status(app, "All terminal text copied");
                } else if constexpr (std::is_same_v<A, TerminalAction::ClearScrollback>) {
                    if (!tab) return;
                    drop_scrollback(active_grid(tab->screen));
                    ui.views[app.tabs[app.active_tab].id].scroll_offset = 0;
                    tab->repaint = true;
                } else if constexpr (std::is_same_v<A, TerminalAction::AllowHostClipboard>) {
                    allow_host_clipboard(app);
                } else if constexpr (std::is_same_v<A, TerminalAction::OpenFind>) {
                    app.open_dialog = DialogKind::Find;
                } else {
                    // A mapped action runs through the named actions, which
                    // this window does not have yet.
                }
            },
            action.value);
    }
}

void prune_terminal_views(const AppState& app, UiState& ui) {
    std::erase_if(ui.views, [&app](const auto& entry) { return !tab_index(app, entry.first).has_value(); });
}

}  // namespace kv
