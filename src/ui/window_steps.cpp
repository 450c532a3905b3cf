/*
 * Holds the steps that tie the application's state to its main window. Some copy facts from the
 * window into the state, others push the theme, the title or a minimize request the other way, and
 * those first compare or test a flag so that repeated calls do no repeated work. repaint_delay
 * relies on tab_is_idle and on the flag that start_minimized_step clears.
 */
#include "ui/window_steps.hpp"

#include "gui/style.hpp"

namespace kv {

void apply_wanted_theme(const AppState& app) {
    const ThemeChoice wanted = theme_in_force(app.settings);
    if (wanted == current_theme()) return;
    // Without a toolkit context nothing is applied, and the next call compares again.
    if (ImGuiContext* context = ImGui::GetCurrentContext()) apply_theme(context, wanted);
}

void record_window_facts(AppState& app, const FrameWindow& window) {
    const WindowGeometry g = window.geometry();
    app.pixels_per_point = g.pixels_per_point;
    // The rectangle holds left, top, right and bottom: 100, 50, 900, 650 at 1.5 pixels per point
    // becomes 150, 75, 1350, 975.
    if (g.inner)
        app.main_window_rect = PixelRect{g.inner->x * g.pixels_per_point, g.inner->y * g.pixels_per_point,
                                         g.inner->z * g.pixels_per_point, g.inner->w * g.pixels_per_point};
    else
        app.main_window_rect.reset();
}

void start_minimized_step(AppState& app, FrameWindow& window) {
    if (app.start_minimized && app.frame_count >= 3) {
        // Cleared first, so this happens once. Until then repaint_delay keeps frames coming, so
        // the third one arrives without any input.
        app.start_minimized = false;
        window.minimize();
    }
}

void record_window_state(WindowState& state, const WindowGeometry& g) {
    // A maximized, minimized or fullscreen window must not overwrite the size and position it
    // returns to. A missing or empty inner rectangle keeps the old values too.
    if (!g.maximized && !g.minimized && !g.fullscreen) {
        if (g.inner && g.inner->z - g.inner->x > 0 && g.inner->w - g.inner->y > 0) {
            state.width = g.inner->z - g.inner->x;
            state.height = g.inner->w - g.inner->y;
            if (g.outer) {
                state.x = g.outer->x;
                state.y = g.outer->y;
            } else {
                // An old position is not kept beside a newly taken size.
                state.x.reset();
                state.y.reset();
            }
        }
    }
    state.maximized = g.maximized;
    state.minimized = g.minimized;
    state.fullscreen = g.fullscreen;
}

std::string main_window_title(const AppState& app) {
    // Also covers an empty tab list, where every index is out of range.
    if (app.active_tab >= app.tabs.size()) return "Kelvaran";
    const TerminalTab& tab = app.tabs[app.active_tab].tab;
    if (!tab.screen.title.empty() && !tab.profile.ignore_title)
        return tab.title + " - " + tab.screen.title + " - Kelvaran";
    return tab.title + " - Kelvaran";
}

void update_window_title(AppState& app, FrameWindow& window) {
    std::string title = main_window_title(app);
    // The title is built each time, but the window is called only when it differs.
    if (title == app.window_title) return;
    window.set_title(title);
    app.window_title = std::move(title);
}

bool tab_is_idle(const TerminalTab& tab) {
    return tab.paste_lines.empty() && tab.paste_line_left() == 0 && !tab.transfer && !tab.reconnect_at &&
           tab.state != TabState::Connecting;
}

std::optional<std::chrono::milliseconds> repaint_delay(const AppState& app) {
    // The busy cases come first, as the shortest delay has to win when several apply.
    if (app.script_host.running_scripts > 0 || app.start_minimized) return kBusyRepaint;
    for (const TabEntry& entry : app.tabs)
        if (!tab_is_idle(entry.tab)) return kBusyRepaint;
    // Tab windows still count on the main window's regular frames.
    if (app.open_dialog || app.button_bar_editor.first_unsaved || !app.detached_windows.empty()) return kIdleRepaint;
    const Instant now = app.now();
    // Rounded up and one more, so that the frame falls after the message's end: 12.3 ms left gives
    // 14. A frame just before it would still show the message.
    if (app.status_until > now)
        return std::chrono::ceil<std::chrono::milliseconds>(app.status_until - now) + std::chrono::milliseconds(1);
    return std::nullopt;
}

}  // namespace kv
