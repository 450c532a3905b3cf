// The Button Bars window's logic: it edits the live `button_bars` of the
// settings in place (no copy, no OK, no Cancel). Edits are written to
// settings.json once typing pauses for half a second and when the window
// closes, never on every keystroke; typing on without a pause is written
// every two seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "terminal/clock.hpp"

namespace kv {

struct AppState;

struct ButtonBarEditor {
    // The selected bar; past the end of the list: none.
    std::size_t selected = 0;
    // The first and the last edit not yet written.
    std::optional<Instant> first_unsaved;
    std::optional<Instant> last_unsaved;
};

// How long typing must pause before the edits are written, and how long an
// edit waits at most.
inline constexpr auto kBarSavePause = std::chrono::milliseconds(500);
inline constexpr auto kBarSaveLongest = std::chrono::seconds(2);


// Tools > Button Bars… and the command palette: the first bar selected.
void open_button_bar_editor(AppState& app);

// "New bar": a bar with a unique id ("bar-" and the time in milliseconds,
// counted on while that id is taken), named "Buttons {n}", with an example
// button; it becomes the selected bar.
void add_button_bar(AppState& app);
// "Delete bar": the selected bar, or the last one when the selection is past
// the end; the global bar choice is cleared when it named it.
void delete_button_bar(AppState& app);
// "Add button": an empty sendline button on the selected bar.
void add_bar_button(AppState& app);
// "Up" and "Remove" of a row of the selected bar.
void move_bar_button_up(AppState& app, std::size_t row);
void remove_bar_button(AppState& app, std::size_t row);

// Any edit in the window (typing in a field, a choice in a list).
void note_bar_edit(AppState& app);
// Writes the edits once they have rested for the pause (or waited the
// longest time), or at once when the window is no longer open. Called every
// frame.
void save_bar_edits_when_due(AppState& app);
// The title bar's close button: the edits are written and the window closes.
void close_button_bar_editor(AppState& app);

}  // namespace kv
