// What the keyboard sends: the bytes of each key for the session's terminal
// type and settings, and the walk over one frame's keyboard events that turns
// them into the widget's actions (copy and paste chords, key mappings, typed
// text). No toolkit here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/session_profile.hpp"
#include "core/text.hpp"
#include "config/key_mapping.hpp"
#include "core/key.hpp"
#include "ui/terminal_view/view_events.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

KeyModifiers key_modifiers(const ViewModifiers& mods);

// ESC, then "O" in application cursor mode or "[" otherwise, then the letter.
Bytes cursor_key_sequence(bool application_cursor, char letter);

// The bytes a key sends, or none (the text event carries printable keys).
std::optional<Bytes> encode_key(Key key, const KeyModifiers& mods, bool application_cursor,
                                const SessionProfile& profile);

struct KeyScanContext {
    const SessionProfile* profile = nullptr;
    const std::vector<KeyMapping>* key_mappings = nullptr;
    bool application_cursor = false;
    bool has_selection = false;
    // The host offered clipboard text less than 120 s ago.
    bool recent_host_text = false;
};

// Walks the frame's copy, cut, paste, text and key events in order and
// appends the actions (only while the widget holds the keyboard focus).
void scan_key_events(std::span<const ViewEvent> events, TerminalView& view, const KeyScanContext& context,
                     TerminalActions& actions);

}  // namespace kv
