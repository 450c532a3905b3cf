// How the program tells the user what happened: the status message, the copy
// toast and the Activity log of script output and errors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace kv {

inline constexpr auto kStatusTime = std::chrono::seconds(6);
inline constexpr auto kToastTime = std::chrono::seconds(5);
inline constexpr auto kStartMessageTime = std::chrono::seconds(30);
inline constexpr auto kSyncProblemTime = std::chrono::seconds(20);

// The status message for 6 seconds, replacing the one before.
void set_status(AppState& app, std::string_view text);
void set_status_text(AppState& app, std::string text);
// The status message for a given time.
void set_status_for(AppState& app, std::string text, std::chrono::steady_clock::duration how_long);
// "Opening {name}" for a tab just opened: it lasts while the tab connects,
// at most as long as any message, and goes once the tab has connected or
// failed (its own status then says which), unless another message came.
void set_opening_status(AppState& app, std::uint64_t tab_id, const std::string& name);
// Ends an "Opening …" whose tab no longer connects; called every frame.
void settle_opening_status(AppState& app);
// The toast for 5 seconds, and the same text as the status message for 6.
void show_copy_toast(AppState& app, std::string_view text);

// The status message did not fit its bar: it goes to the Activity log, once.
void log_cut_status(AppState& app);
// The status message while it lasts, else empty.
std::string_view visible_status(const AppState& app);
// The toast's text and the time it has left; none once it has passed (and
// then the toast is cleared).
struct ToastShown {
    std::string text;
    std::chrono::steady_clock::duration left;
};
std::optional<ToastShown> take_visible_toast(AppState& app);

// Shows what helpers beside the window reported, each as the status message.
void show_helper_notices(AppState& app);

// Appends a line (dropping the oldest beyond 2000); an error line opens the panel.
void log_activity(ActivityLog& log, bool is_error, std::string text);
// Rebuilds activity_text when the log changed.
void refresh_activity_text(ActivityLog& log);
// What the Activity panel asked for, applied by the frame.
struct ActivityRequests {
    bool close = false;
    bool clear = false;
    std::optional<std::string> copy;
    // The panel holds a selection; its text is made only when a copy wants it.
    bool has_selection = false;
    std::optional<std::string> selected;
};
// Clear and Close of the panel.
void apply_activity_requests(ActivityLog& log, const ActivityRequests& requests);

}  // namespace kv
