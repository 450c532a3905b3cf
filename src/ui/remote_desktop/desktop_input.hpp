// The input pass of the remote-desktop view: the frame's keys, text,
// clipboard chords, pointer, buttons and wheel turned into input events for
// the remote computer. It reads no toolkit state: the view hands in where the
// picture lies and whether the desktop has the keyboard.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote_desktop/remote_desktop.hpp"
#include "ui/terminal_view/view_events.hpp"

namespace kv {

struct DesktopInputFrame {
    // The picture on screen, and the desktop's size in pixels.
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint16_t width = 0, height = 0;
    bool keyboard = false;     // the desktop has the keyboard focus
    bool hovered = false;      // the pointer is over the desktop's region
    bool button_held = false;  // some pointer button is down
    std::optional<std::pair<float, float>> pointer;  // where the pointer is, for the wheel
    KeyModifierState modifiers;  // the window's modifiers now
};

struct DesktopInput {
    std::vector<RemoteInput> inputs;
    std::optional<std::string> paste;  // a paste's text, offered before its keys
    bool window_lost_focus = false;
};

DesktopInput read_desktop_input(RemoteDesktop& handle, std::span<const ViewEvent> events,
                                const DesktopInputFrame& frame);

}  // namespace kv
