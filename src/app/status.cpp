/*
 * Keeps the short-lived messages and the Activity log. Every status message goes through
 * set_status_for, which stamps its end time and forgets the flags of the message before. Expiry is
 * checked against app.now() when a text is read, so no timer is needed. The log marks itself
 * changed through activity_scroll, and refresh_activity_text rebuilds the joined text only then.
 */
#include "app/status.hpp"

namespace kv {

void set_status(AppState& app, std::string_view text) { set_status_text(app, std::string(text)); }

void set_status_text(AppState& app, std::string text) { set_status_for(app, std::move(text), kStatusTime); }

void set_status_for(AppState& app, std::string text, std::chrono::steady_clock::duration how_long) {
    app.status_text = std::move(text);
    app.status_until = app.now() + how_long;
    app.status_logged = false;
    // Any new message cuts the tie to a connecting tab, so settle_opening_status cannot clear a
    // message that is not its own.
    app.status_opening_tab.reset();
}

void set_opening_status(AppState& app, std::uint64_t tab_id, const std::string& name) {
    set_status_text(app, "Opening " + name);
    // Set after the text, because set_status_text has just reset it.
    app.status_opening_tab = tab_id;
}

void settle_opening_status(AppState& app) {
    if (!app.status_opening_tab) return;
    const std::optional<std::size_t> index = tab_index(app, *app.status_opening_tab);
    // A closed tab has no index and ends the message as well.
    if (index && app.tabs[*index].tab.state == TabState::Connecting) return;
    app.status_opening_tab.reset();
    app.status_text.clear();
    // visible_status needs now to be before this time, so the message is hidden at once.
    app.status_until = app.now();
}

void log_cut_status(AppState& app) {
    if (app.status_logged) return;
    app.status_logged = true;
    log_activity(app.activity(), false, app.status_text);
}

void show_copy_toast(AppState& app, std::string_view text) {
    app.toast_text = std::string(text);
    app.toast_until = app.now() + kToastTime;
    set_status(app, text);
}

std::string_view visible_status(const AppState& app) {
    return app.now() < app.status_until ? std::string_view(app.status_text) : std::string_view();
}

std::optional<ToastShown> take_visible_toast(AppState& app) {
    if (!app.toast_text) return std::nullopt;
    const Instant now = app.now();
    if (app.toast_until <= now) {
        app.toast_text.reset();
        return std::nullopt;
    }
    return ToastShown{*app.toast_text, app.toast_until - now};
}

// When several notices wait, each replaces the one before and the last stays visible.
void show_helper_notices(AppState& app) {
    while (std::optional<std::string> text = app.helper_notices.second.try_recv()) set_status_text(app, std::move(*text));
}

void log_activity(ActivityLog& log, bool is_error, std::string text) {
    log.activity_lines.push_back(ActivityEntry{is_error, std::move(text)});
    while (log.activity_lines.size() > kActivityLimit) {
        log.activity_lines.pop_front();
        ++log.activity_dropped;
    }
    log.activity_scroll = true;
    if (is_error) log.activity_show = true;
}

void refresh_activity_text(ActivityLog& log) {
    if (!log.activity_scroll) return;
    log.activity_text.clear();
    // A flag and not a test for empty text: an empty first entry must still be followed by its
    // line feed.
    bool first = true;
    for (const auto& entry : log.activity_lines) {
        if (!first) log.activity_text += '\n';
        log.activity_text += entry.text;
        first = false;
    }
    log.activity_scroll = false;
}

void apply_activity_requests(ActivityLog& log, const ActivityRequests& requests) {
    if (requests.clear) {
        // Counted before the lines go, so dropped plus present lines stays the same total.
        log.activity_dropped += log.activity_lines.size();
        log.activity_lines.clear();
        log.activity_scroll = true;
    }
    if (requests.close) log.activity_show = false;
}

}  // namespace kv
