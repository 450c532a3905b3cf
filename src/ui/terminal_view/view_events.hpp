// The input of one frame as the terminal widget reads it: keys, text,
// clipboard commands, the pointer and the wheel, in the order they arrived.
// Made from a window's events by terminal_events (gui_events.hpp); tests
// build them directly.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/key.hpp"

namespace kv {

struct ViewModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
    bool any() const { return shift || ctrl || alt || super; }
    bool operator==(const ViewModifiers&) const = default;
};

struct ViewKeyPress {
    Key key = Key::Unknown;
    ViewModifiers mods;
};

// A key let go (the terminal has no use for them; a remote desktop has).
struct ViewKeyRelease {
    Key key = Key::Unknown;
    ViewModifiers mods;
};

// The window gained or lost the keyboard.
struct ViewWindowFocus {
    bool focused = true;
};

struct ViewText {
    std::string text;  // UTF-8
};

// A clipboard command, with the key that made it (Insert or a letter).
struct ViewCopy {
    bool insert = false;
    ViewModifiers mods;
};
struct ViewCut {};
struct ViewPaste {
    std::string text;
    bool insert = false;
    ViewModifiers mods;
};

struct ViewPointerMove {
    float x = 0, y = 0;
};

enum class ViewButton : std::uint8_t { Primary, Secondary, Middle, Extra1, Extra2, Other };

struct ViewPointerButton {
    ViewButton button = ViewButton::Primary;
    bool pressed = true;
    ViewModifiers mods;
    float x = 0, y = 0;
};

struct ViewWheel {
    float dx = 0, dy = 0;  // wheel steps; positive dy scrolls up
    ViewModifiers mods;
};

using ViewEvent = std::variant<ViewKeyPress, ViewText, ViewCopy, ViewCut, ViewPaste, ViewPointerMove,
                               ViewPointerButton, ViewWheel, ViewKeyRelease, ViewWindowFocus>;
using ViewEvents = std::vector<ViewEvent>;

}  // namespace kv
