#include "app/panes.hpp"

#include <algorithm>

#include "app/tab_windows.hpp"


namespace kv {

namespace {

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The first main-window tab, in tab order, that no pane shows.
std::optional<std::uint64_t> first_unshown_tab(const AppState& app, const std::vector<std::uint64_t>& main_tabs) {
    std::vector<PaneEntry> panes;
    collect_panes(app.panes, panes);
    for (std::uint64_t id : main_tabs) {
        const bool shown = std::any_of(panes.begin(), panes.end(), [id](const PaneEntry& p) { return p.tab == id; });
        if (!shown) return id;
    }
    return std::nullopt;
}

// Makes the tab the active tab (when it still exists) and records it as the
// main-window tab the panes follow.
void activate_pane_tab(AppState& app, std::uint64_t tab_id) {
    if (const std::optional<std::size_t> index = tab_index(app, tab_id)) {
        app.active_tab = *index;
        app.pane_sync_tab = PaneSyncTab{tab_id, true};
    }
}

void make_active(AppState& app, std::uint64_t pane_id) {
    app.active_pane = pane_id;
    app.pane_focus_pending = true;
    if (const std::optional<std::uint64_t> tab = tab_in_pane(app.panes, pane_id)) activate_pane_tab(app, *tab);
}

}  // namespace

void divide_active_pane(AppState& app, SplitOrientation orientation) {
    const std::optional<std::uint64_t> tab = first_unshown_tab(app, main_window_tab_ids(app));
    const std::uint64_t new_id = app.next_pane_id;
    if (!split_pane(app.panes, app.active_pane, orientation, new_id, tab)) return;
    ++app.next_pane_id;
    if (!tab) {
        app.active_pane = new_id;
        app.pane_focus_pending = true;
    }
}

void activate_next_pane(AppState& app) {
    const std::vector<std::uint64_t> ids = pane_ids(app.panes);
    if (ids.size() < 2) return;
    const auto at = std::find(ids.begin(), ids.end(), app.active_pane);
    const std::uint64_t next =
        at == ids.end() ? ids[1] : ids[(static_cast<std::size_t>(at - ids.begin()) + 1) % ids.size()];
    make_active(app, next);
}

void close_active_pane(AppState& app) {
    if (pane_count(app.panes) < 2) return;
    const std::optional<std::uint64_t> closed_tab = tab_in_pane(app.panes, app.active_pane);
    remove_pane(app.panes, app.active_pane);
    const std::uint64_t first = pane_ids(app.panes).front();
    if (!tab_in_pane(app.panes, first)) set_pane_tab(app.panes, first, closed_tab);
    make_active(app, first);
}

void single_pane(AppState& app) {
    const std::optional<std::uint64_t> tab = tab_in_pane(app.panes, app.active_pane);
    app.panes = pane_leaf(app.active_pane, tab);
}

void apply_pane_rules(AppState& app) {
    const std::vector<std::uint64_t> main_tabs = main_window_tab_ids(app);

    // Panes whose tab closed or went to a window of its own take the next
    // tab no pane shows.
    std::vector<PaneEntry> panes;
    collect_panes(app.panes, panes);
    for (const PaneEntry& pane : panes)
        if (pane.tab && !contains(main_tabs, *pane.tab)) {
            set_pane_tab(app.panes, pane.pane_id, std::nullopt);
            set_pane_tab(app.panes, pane.pane_id, first_unshown_tab(app, main_tabs));
        }

    const std::vector<std::uint64_t> ids = pane_ids(app.panes);
    if (!contains(ids, app.active_pane)) {
        app.active_pane = ids.front();
        app.pane_focus_pending = true;
    }

    // The active pane follows the active tab.
    const TerminalTab* active = app.active();
    const std::optional<std::uint64_t> active_id =
        active ? std::optional<std::uint64_t>(app.tabs[app.active_tab].id) : std::nullopt;
    if (!active_id || !contains(main_tabs, *active_id)) {
        app.pane_sync_tab = PaneSyncTab{active_id.value_or(0), false};
        return;
    }
    const bool single_empty = ids.size() == 1 && !tab_in_pane(app.panes, ids.front());
    const bool changed = !app.pane_sync_tab.main_window || app.pane_sync_tab.tab != *active_id;
    if (!changed && !single_empty) return;
    if (const std::optional<std::uint64_t> showing = find_pane(app.panes, *active_id))
        app.active_pane = *showing;
    else
        set_pane_tab(app.panes, app.active_pane, *active_id);
    app.pane_focus_pending = true;
    app.pane_sync_tab = PaneSyncTab{*active_id, true};
}

void focus_pane(AppState& app, std::uint64_t pane_id) { make_active(app, pane_id); }

bool show_docked_tab(AppState& app, std::uint64_t tab_id) {
    if (find_pane(app.panes, tab_id)) return false;
    std::vector<PaneEntry> panes;
    collect_panes(app.panes, panes);
    for (const PaneEntry& pane : panes)
        if (!pane.tab) {
            set_pane_tab(app.panes, pane.pane_id, tab_id);
            app.active_pane = pane.pane_id;
            app.pane_focus_pending = true;
            return true;
        }
    return false;
}

}  // namespace kv
