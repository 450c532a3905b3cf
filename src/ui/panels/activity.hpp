// The Activity panel: script output and error lines, with Hide, Clear and
// Copy All. Only the lines in view are drawn, each cut to a length that
// reads on a screen, so a long log costs a frame no more than a short one.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/status.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

class ShortcutFilteredWindow;
struct UiState;

// What of one line the panel shows: at most this many bytes (cut at a
// character), followed by an ellipsis when there is more.
inline constexpr std::size_t kActivityShownBytes = 2000;
std::string_view activity_shown_part(std::string_view line);

// A place in the log: the line, counted from the first line ever logged (so
// a selection stays on its text as old lines go), and a byte offset in it.
struct ActivityPlace {
    std::uint64_t line = 0;
    std::size_t offset = 0;
    auto operator<=>(const ActivityPlace&) const = default;
};

// The panel's selection, from where the pointer went down to where it is.
struct ActivitySelection {
    std::optional<ActivityPlace> anchor;
    ActivityPlace cursor;
    bool empty() const { return !anchor || *anchor == cursor; }
};

// The selected text, lines joined by line feeds; lines gone from the log are
// left out.
std::string activity_selected_text(const ActivityLog& log, const ActivitySelection& selection);

// Draws the panel's contents inside the "activity" panel.
ActivityRequests draw_activity_panel(ActivityLog& log, ActivitySelection& selection);

// The "activity" panel frame and its contents, then what the frame does with
// the results: focus, Ctrl+C on a selection (taken from the terminal's
// input), copy, clear and close.
void draw_activity(AppState& app, UiState& ui, PanelLayout& layout, ShortcutFilteredWindow& keys);

}  // namespace kv
