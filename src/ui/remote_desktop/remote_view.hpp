// The remote-desktop tab view, drawn in a pane in place of the terminal: a
// toolbar, the remote picture (scaled down to fit, never enlarged), the
// certificate, login and end panels, and the user's keys, pointer, wheel and
// clipboard sent to the session as requests.
#pragma once

#include <span>

#include <imgui.h>

#include "app/services.hpp"
#include "ui/frame_window.hpp"
#include "ui/remote_desktop/desktop_texture.hpp"
#include "ui/terminal_view/view_events.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

struct TerminalTab;

// What the view keeps of a tab between frames besides the handle's fields.
struct RemoteDesktopView {
    RemoteDesktopTexture texture;
    // The desktop took the keyboard (clicked, dragged or asked to) and
    // nothing else has taken it since.
    bool keyboard_focus = false;
};

struct RemoteViewContext {
    FrameWindow* window = nullptr;
    SystemClipboard* clipboard = nullptr;
    bool focus_now = false;           // the application asks the active pane to take the keyboard
    bool active_pane = false;         // this pane shows the window's active tab
    bool keyboard_elsewhere = false;  // a dialog is open
    std::span<const ViewEvent> events;
    ImVec2 min, max;  // the pane's rectangle
};

// Draws the view for a tab with a remote desktop; the terminal path gets
// nothing from it.
TerminalActions show_rdp_view(TerminalTab& tab, RemoteDesktopView& view, const RemoteViewContext& context);

// The picture's size on screen for a desktop of w x h pixels in an area of
// area_w x area_h (all in the toolkit's pixels): scaled down to fit, never up.
ImVec2 picture_size(float w, float h, float area_w, float area_h);

// Gives the keyboard's Tab, arrows and Escape back to the toolkit's
// navigation; a focused desktop takes them again while it is drawn.
void restore_keyboard_navigation();

}  // namespace kv
