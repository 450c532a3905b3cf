// The Global Options window's logic: its controls are bound straight to the
// live settings (no copy, no Cancel), so this part holds what the window
// computes from them and what the host does with its three results: Sync
// Now, Restore Defaults and closing (which saves).
#pragma once

#include <string>
#include <vector>

#include "config/settings.hpp"

namespace kv {

struct AppState;

// What the window asked for in one frame.
struct GlobalOptionsFlags {
    bool sync_now = false;
    bool ok = false;
    bool closed = false;  // the title bar's close button
};

// One entry of the "Button bar:" list: the bar's id and its name.
struct BarChoice {
    std::string value;
    std::string label;
    bool operator==(const BarChoice&) const = default;
};

// The saved bars in order.
std::vector<BarChoice> global_bar_choices(const Settings& settings);
// The list's closed text: the name of the bar `global_button_bar` names,
// else "None" (also for an id no bar has any more).
std::string global_bar_closed_text(const Settings& settings);

// The two colour buttons: they set the default session's foreground and
// background and nothing else.
void use_light_terminal_colors(SessionProfile& defaults);
void use_dark_terminal_colors(SessionProfile& defaults);

// "Sync Now" can be pressed: syncing is on and the folder is not blank.
bool sync_now_enabled(const Settings& settings);

// The status line of the sync section and whether it reports a problem.
struct SyncStatusLine {
    std::string text;
    bool problem = false;
    bool operator==(const SyncStatusLine&) const = default;
};
SyncStatusLine sync_status_line(const AppState& app);

// "Browse…" of the sync folder: the folder picker on its worker; the chosen
// folder replaces the field's text in a later frame, a cancel changes nothing.
void browse_for_sync_folder(AppState& app);

// "Restore Defaults…": the host asks before it restores.
void ask_restore_defaults(AppState& app);

// After the window was drawn: Sync Now, then closing (OK or the title bar),
// which saves the settings and closes the window.
void apply_global_options(AppState& app, const GlobalOptionsFlags& flags);

}  // namespace kv
