#include "app/tab_windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/panes.hpp"
#include "app/status.hpp"

namespace kv {

DetachedWindow* detached_window(AppState& app, std::uint64_t tab_id) {
    for (DetachedWindow& w : app.detached_windows)
        if (w.tab_id == tab_id) return &w;
    return nullptr;
}

const DetachedWindow* detached_window(const AppState& app, std::uint64_t tab_id) {
    for (const DetachedWindow& w : app.detached_windows)
        if (w.tab_id == tab_id) return &w;
    return nullptr;
}

bool is_main_window_tab(const AppState& app, std::uint64_t tab_id) { return detached_window(app, tab_id) == nullptr; }

bool has_main_window_tab(const AppState& app) {
    return std::ranges::any_of(app.tabs, [&](const TabEntry& e) { return is_main_window_tab(app, e.id); });
}

std::vector<std::uint64_t> main_window_tab_ids(const AppState& app) {
    std::vector<std::uint64_t> ids;
    for (const TabEntry& e : app.tabs)
        if (is_main_window_tab(app, e.id)) ids.push_back(e.id);
    return ids;
}

namespace {

// The first main-window tab at or after the index, else the nearest one before it.
std::optional<std::size_t> main_window_tab_near(const AppState& app, std::size_t from) {
    for (std::size_t i = from; i < app.tabs.size(); ++i)
        if (is_main_window_tab(app, app.tabs[i].id)) return i;
    for (std::size_t i = std::min(from, app.tabs.size()); i > 0; --i)
        if (is_main_window_tab(app, app.tabs[i - 1].id)) return i - 1;
    return std::nullopt;
}

// Moves a docked tab before the first strip tab whose middle lies right of
// the drop, else after the last one.
void place_docked_tab(AppState& app, const DockDrop& drop) {
    const std::optional<std::size_t> from = tab_index(app, drop.tab_id);
    if (!from) return;
    std::optional<std::uint64_t> before;
    std::optional<std::uint64_t> after;
    for (const StripTab& s : app.strip_tabs) {
        if (s.tab_id == drop.tab_id || !tab_index(app, s.tab_id)) continue;
        if ((s.left + s.right) / 2 > drop.x) {
            before = s.tab_id;
            break;
        }
        after = s.tab_id;
    }
    if (!before && !after) return;
    const std::optional<std::uint64_t> active_id =
        app.active_tab < app.tabs.size() ? std::optional(app.tabs[app.active_tab].id) : std::nullopt;
    TabEntry moving = std::move(app.tabs[*from]);
    app.tabs.erase(app.tabs.begin() + static_cast<std::ptrdiff_t>(*from));
    const std::size_t at = before ? *tab_index(app, *before) : *tab_index(app, *after) + 1;
    app.tabs.insert(app.tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
    if (active_id) app.active_tab = tab_index(app, *active_id).value_or(app.active_tab);
}

bool dialog_open(const AppState& app) { return app.open_dialog.has_value() || app.pending_confirm.has_value(); }

}  // namespace

void move_tab_to_window(AppState& app, std::size_t index, std::optional<std::pair<float, float>> position) {
    if (index >= app.tabs.size()) {
        set_status(app, "Open a session first");
        return;
    }
    const std::uint64_t id = app.tabs[index].id;
    if (detached_window(app, id)) {
        set_status(app, "This tab already has its own window");
        return;
    }
    if (!app.native_windows) {
        set_status(app, "Tabs cannot be moved to new windows on this system");
        return;
    }
    DetachedWindow w;
    w.tab_id = id;
    if (auto size = app.tab_window_sizes.find(id); size != app.tab_window_sizes.end()) {
        w.width = size->second.first;
        w.height = size->second.second;
    }
    if (position) {
        const float scale = std::max(app.pixels_per_point, 0.1F);
        w.x = position->first / scale;
        w.y = position->second / scale;
        w.position_given = true;
        w.position_pending = true;
        w.target_x = position->first;
        w.target_y = position->second;
    }
    app.detached_windows.push_back(w);
    if (app.active_tab == index)
        if (auto next = main_window_tab_near(app, index)) app.active_tab = *next;
}

namespace {

// How far the point lies outside the rectangle (0 inside), squared.
float distance_squared(const PixelRect& r, float x, float y) {
    const float dx = std::max({r.min_x - x, 0.0F, x - r.max_x});
    const float dy = std::max({r.min_y - y, 0.0F, y - r.max_y});
    return dx * dx + dy * dy;
}

// The first area holding the point, else the nearest one.
const PixelRect& area_for(const std::vector<PixelRect>& areas, float x, float y) {
    const PixelRect* best = &areas.front();
    for (const PixelRect& area : areas)
        if (distance_squared(area, x, y) < distance_squared(*best, x, y)) best = &area;
    return *best;
}

// The start of a span of the length inside [low, high]: moved in from the
// far end first, so that a span longer than the room starts at `low`.
float inside(float start, float length, float low, float high) { return std::max(low, std::min(start, high - length)); }

}  // namespace

void place_new_tab_window(DetachedWindow& window, const std::optional<PixelRect>& main,
                          const std::vector<PixelRect>& work_areas, float scale, FrameExtents frame) {
    if (window.placed) return;
    window.placed = true;
    if (work_areas.empty()) return;
    const float s = scale > 0 ? scale : 1;
    const float width = window.width * s + frame.left + frame.right;
    const float height = window.height * s + frame.top + frame.bottom;
    // The outer corner, and the point whose screen the window goes to: the
    // pointer that let the tab go, or the main window's centre.
    float x = 0, y = 0, anchor_x = 0, anchor_y = 0;
    if (window.position_given) {
        x = window.target_x;
        y = window.target_y;
        anchor_x = x + kTearOffPointerLeft * s;
        anchor_y = y + kTearOffPointerTop * s;
    } else if (main) {
        anchor_x = (main->min_x + main->max_x) / 2;
        anchor_y = (main->min_y + main->max_y) / 2;
        x = anchor_x - width / 2;
        y = anchor_y - height / 2;
    } else {
        return;
    }
    const PixelRect& area = area_for(work_areas, anchor_x, anchor_y);
    x = inside(x, width, area.min_x, area.max_x);
    y = inside(y, height, area.min_y, area.max_y);
    window.target_x = x;
    window.target_y = y;
    window.x = x / s;
    window.y = y / s;
    window.position_given = true;
    window.position_pending = true;
}

bool dock_all_tabs(AppState& app) {
    if (app.detached_windows.empty()) {
        set_status(app, "No tabs are in separate windows");
        return false;
    }
    for (DetachedWindow& w : app.detached_windows) w.dock_requested = true;
    return true;
}

TabWindowsFrame begin_tab_windows_frame(AppState& app) {
    TabWindowsFrame frame;
    // Windows of closed tabs go; docked tabs come back, the last one active.
    std::erase_if(app.detached_windows, [&](const DetachedWindow& w) { return !tab_index(app, w.tab_id); });
    std::vector<std::uint64_t> docking;
    for (const DetachedWindow& w : app.detached_windows)
        if (w.dock_requested) docking.push_back(w.tab_id);
    std::erase_if(app.detached_windows, [](const DetachedWindow& w) { return w.dock_requested; });
    if (const std::optional<DockDrop> drop = std::exchange(app.dock_drop, std::nullopt))
        if (std::ranges::find(docking, drop->tab_id) != docking.end()) place_docked_tab(app, *drop);
    // A docked tab that no pane shows goes into the first empty pane.
    for (std::uint64_t id : docking) show_docked_tab(app, id);
    if (!docking.empty()) {
        if (auto index = tab_index(app, docking.back())) {
            app.active_tab = *index;
            app.main_tab = docking.back();
            (void)show_docked_tab(app, docking.back());
        }
        frame.focus_main = true;
    }

    // The main window shows only its own tabs.
    if (app.active_tab < app.tabs.size() && !app.detached_windows.empty() &&
        !is_main_window_tab(app, app.tabs[app.active_tab].id)) {
        std::optional<std::size_t> main_index;
        if (app.main_tab && is_main_window_tab(app, *app.main_tab)) main_index = tab_index(app, *app.main_tab);
        if (!main_index) main_index = main_window_tab_near(app, std::min(app.active_tab, app.tabs.size() - 1));
        if (main_index) {
            app.active_tab = *main_index;
        } else {
            frame.parked_tab = app.tabs[app.active_tab].id;
            app.active_tab = app.tabs.size();
        }
    }
    frame.open_dialog = app.open_dialog;
    frame.confirm_pending = app.pending_confirm.has_value();
    return frame;
}

void end_tab_windows_frame(AppState& app, const TabWindowsFrame& frame) {
    // The dialog owner: the main window owns dialogs it opened, changed or closed.
    if (!dialog_open(app) ||
        app.open_dialog != frame.open_dialog || app.pending_confirm.has_value() != frame.confirm_pending)
        app.dialog_owner.reset();
    if (frame.parked_tab && app.active_tab >= app.tabs.size())
        app.active_tab = tab_index(app, *frame.parked_tab).value_or(0);
    if (app.active_tab < app.tabs.size() && is_main_window_tab(app, app.tabs[app.active_tab].id))
        app.main_tab = app.tabs[app.active_tab].id;
}

bool main_window_owns_dialogs(const AppState& app) {
    return !app.dialog_owner || !tab_index(app, *app.dialog_owner) || !detached_window(app, *app.dialog_owner);
}

std::optional<std::string> apply_tab_drag(AppState& app, const TabDragReport& report) {
    const std::optional<PointRect> strip = app.tab_strip_rect;
    std::optional<std::size_t> dropped = report.dropped;
    app.strip_tabs.clear();
    for (const TabSpan& s : report.spans)
        if (s.index < app.tabs.size()) app.strip_tabs.push_back({app.tabs[s.index].id, s.left, s.right});
    auto below = [&](const TearOffDrag& t) {
        return strip && t.current_y > strip->max_y + kTearOffThreshold && t.current_y - t.origin_y > kTearOffThreshold;
    };

    // Reordering: the dragged tab moves to the tab under the pointer.
    if (report.dragged && report.drag_position && strip) {
        const auto [x, y] = *report.drag_position;
        const float origin_y = app.tear_off_drag ? app.tear_off_drag->origin_y
                               : report.drag_origin ? report.drag_origin->second
                                                    : y;
        const bool well_below = y > strip->max_y + kTearOffThreshold && y - origin_y > kTearOffThreshold;
        const std::vector<TabSpan>& spans = report.spans;
        std::optional<std::size_t> target;
        if (!well_below && !spans.empty()) {
            if (x < spans.front().left) target = spans.front().index;
            else if (x > spans.back().right) target = spans.back().index;
            else
                for (const TabSpan& s : spans)
                    if (s.left <= x && x <= s.right) {
                        target = s.index;
                        break;
                    }
        }
        const std::size_t from = *report.dragged;
        const bool has_span = std::ranges::any_of(spans, [from](const TabSpan& s) { return s.index == from; });
        if (target && *target != from && has_span && from < app.tabs.size() && *target < app.tabs.size()) {
            const std::optional<std::uint64_t> active_id =
                app.active_tab < app.tabs.size() ? std::optional(app.tabs[app.active_tab].id) : std::nullopt;
            TabEntry moving = std::move(app.tabs[from]);
            app.tabs.erase(app.tabs.begin() + static_cast<std::ptrdiff_t>(from));
            app.tabs.insert(app.tabs.begin() + static_cast<std::ptrdiff_t>(*target), std::move(moving));
            if (active_id) app.active_tab = tab_index(app, *active_id).value_or(app.active_tab);
            if (dropped == from) dropped = *target;
        }
    }

    // The tear-off track follows the pointer while the drag lasts.
    std::optional<std::string> hint;
    if (report.drag_position) {
        const auto [x, y] = *report.drag_position;
        if (app.tear_off_drag) {
            app.tear_off_drag->current_x = x;
            app.tear_off_drag->current_y = y;
        } else {
            const auto [ox, oy] = report.drag_origin.value_or(std::pair(x, y));
            app.tear_off_drag = TearOffDrag{ox, oy, x, y};
        }
        if (strip && app.native_windows) hint = below(*app.tear_off_drag) ? kReleaseHint : kDragAlongHint;
    } else if (!dropped) {
        app.tear_off_drag.reset();
    }

    // A release well below the strip opens the tab in a window of its own,
    // its corner placed so the pointer sits near its top left.
    if (dropped) {
        const std::optional<TearOffDrag> track = std::exchange(app.tear_off_drag, std::nullopt);
        if (track && below(*track)) {
            std::optional<std::pair<float, float>> position;
            if (app.main_window_rect)
                position = std::pair(app.main_window_rect->min_x + app.pixels_per_point * (track->current_x - kTearOffPointerLeft),
                                     app.main_window_rect->min_y + app.pixels_per_point * (track->current_y - kTearOffPointerTop));
            move_tab_to_window(app, *dropped, position);
            hint.reset();
        }
    }
    return hint;
}

std::optional<std::pair<float, float>> correct_tab_window_position(DetachedWindow& window,
                                                                   std::optional<std::pair<float, float>> outer_px,
                                                                   float scale) {
    if (!window.position_pending || !outer_px) return std::nullopt;
    if (window.position_attempts < 255) ++window.position_attempts;
    const float dx = outer_px->first - window.target_x, dy = outer_px->second - window.target_y;
    if (std::hypot(dx, dy) > 2 && window.position_attempts <= kPositionAttempts) {
        const float s = scale > 0 ? scale : 1;
        return std::pair(window.target_x / s, window.target_y / s);
    }
    window.position_pending = false;
    return std::nullopt;
}

bool inside_dock_target(const AppState& app, float x, float y) {
    if (!app.main_window_rect) return false;
    const PixelRect& main = *app.main_window_rect;
    PixelRect target = main;
    if (app.tab_strip_rect) {
        const float s = app.pixels_per_point;
        const PointRect& r = *app.tab_strip_rect;
        target = PixelRect{main.min_x + r.min_x * s, main.min_y + r.min_y * s - 10, main.min_x + r.max_x * s,
                           main.min_y + r.max_y * s + 10};
    }
    return x >= target.min_x && x <= target.max_x && y >= target.min_y && y <= target.max_y;
}

void dock_at_pointer(AppState& app, std::uint64_t tab_id, float x_px) {
    DetachedWindow* window = detached_window(app, tab_id);
    if (!window) return;
    window->dock_requested = true;
    if (app.main_window_rect)
        app.dock_drop = DockDrop{tab_id, (x_px - app.main_window_rect->min_x) / std::max(app.pixels_per_point, 0.1F)};
}

std::string tab_window_title(const TerminalTab& tab) {
    if (!tab.screen.title.empty() && !tab.profile.ignore_title) return tab.title + " - " + tab.screen.title + " - Kelvaran";
    return tab.title + " - Kelvaran";
}

std::string tab_windows_sentence(std::size_t count) {
    const bool one = count == 1;
    return std::to_string(count) + " session" + (one ? " is" : "s are") + " open in " + (one ? "its" : "their") +
           " own window" + (one ? "" : "s") + ".";
}

std::string tab_strip_placeholder(const AppState& app) {
    if (app.tabs.empty()) return "No sessions";
    if (!has_main_window_tab(app)) return "All sessions are in their own windows";
    return {};
}

std::string tab_window_size_text(const TerminalTab& tab) {
    if (tab.remote_desktop) return tab.profile.hostname + ":" + std::to_string(tab.profile.port);
    const Grid& grid = active_grid(tab.screen);
    char text[48];
    std::snprintf(text, sizeof text, "%03u Rows, %03u Cols", unsigned{grid.row_count}, unsigned{grid.col_count});
    return text;
}

std::chrono::milliseconds tab_window_repaint_delay(const AppState& app, const TerminalTab& tab) {
    const bool busy = !tab.paste_lines.empty() || tab.paste_line_left() != 0 || tab.transfer || tab.reconnect_at ||
                      tab.state == TabState::Connecting;
    return busy || app.script_host.running_scripts > 0 ? std::chrono::milliseconds(20) : std::chrono::milliseconds(500);
}

bool focus_tab_window(const AppState& app, std::uint64_t tab_id) {
    return detached_window(app, tab_id) && app.tab_window_focus && app.tab_window_focus(tab_id);
}

void repaint_tab_window(const AppState& app, std::uint64_t tab_id) {
    if (app.tab_window_repaint && detached_window(app, tab_id)) app.tab_window_repaint(tab_id);
}

std::optional<std::size_t> transfer_tab(const AppState& app) {
    if (!app.tab_window_context && app.focused_tab_window && detached_window(app, *app.focused_tab_window))
        if (const std::optional<std::size_t> index = tab_index(app, *app.focused_tab_window)) return index;
    if (app.active_tab < app.tabs.size()) return app.active_tab;
    return std::nullopt;
}

void run_on_transfer_tab(AppState& app, const std::function<void(AppState&)>& command) {
    const std::optional<std::size_t> target = transfer_tab(app);
    if (!target || *target == app.active_tab) {
        command(app);
        return;
    }
    const std::uint64_t id = app.tabs[*target].id;
    const std::optional<std::uint64_t> main_active =
        app.active_tab < app.tabs.size() ? std::optional(app.tabs[app.active_tab].id) : std::nullopt;
    const std::size_t tabs_before = app.tabs.size();
    app.active_tab = *target;
    command(app);
    if (app.tabs.size() > tabs_before && app.active_tab + 1 == app.tabs.size()) {
        // A tab the command opened stays active.
    } else if (const std::optional<std::size_t> again = main_active ? tab_index(app, *main_active) : std::nullopt) {
        app.active_tab = *again;
    } else if (!main_active) {
        app.active_tab = app.tabs.size();  // the main window showed no tab
    }
    repaint_tab_window(app, id);
}

}  // namespace kv
