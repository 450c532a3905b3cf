// The terminal widget: draws one terminal tab inside a pane of the current
// window each frame, fits the grid to the pane, and turns the frame's input
// into actions the frame carries out afterwards. It changes nothing outside
// the tab and its view by itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include <imgui.h>

#include "ui/terminal_view/view_events.hpp"
#include "ui/terminal_view/key_input.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

struct TerminalTab;
class MissingGlyphs;

struct TerminalViewOptions {
    // The VGA font's texture (build_vga_font), built once and kept by the caller.
    std::optional<ImTextureID> vga_texture;
    // The session's font; null: the monospace text font.
    ImFont* font_family = nullptr;
    // Where characters the font lacks are noted for the font's owner to
    // look up; none: they stay replacement boxes.
    MissingGlyphs* missing_glyphs = nullptr;
    // The keyboard belongs to a dialog or another part of the window this frame.
    bool focus_elsewhere = false;
    // This pane is the window's active pane.
    bool is_active = false;
    // Take the keyboard focus this frame.
    bool take_focus = false;
    // Where to draw, in window coordinates; none: the space still free in
    // the current window from its cursor on.
    std::optional<ImVec2> rect_min;
    std::optional<ImVec2> rect_max;
    // Asks for another frame after a delay (0: at once); blinking, the bell
    // and new output use it.
    std::function<void(std::chrono::milliseconds)> request_repaint;
    // Shows the terminal's context menu after a secondary click; its entries
    // append actions.
    std::function<void(TerminalActions&)> context_menu;
};

// The whole widget for one frame: fits the grid (resizing the screen and the
// connection), handles the wheel, mouse, selection and keys of `events` (the
// window's input of this frame, terminal_events) and paints. Returns what the
// user asked for, in order.
TerminalActions paint_terminal(TerminalTab& tab, TerminalView& view, const TerminalViewOptions& options,
                               std::span<const ViewEvent> events);

// What the widget's key scan (scan_key_events) needs of the tab and its view.
KeyScanContext key_scan_context(const TerminalTab& tab, const TerminalView& view);

// Paints a pane that shows no tab.
void empty_pane_placeholder(ImVec2 min, ImVec2 max);

// The advance of "M" in the font at a size (points), measured over a line
// of 100 of them.
float measure_cell_width(float font_size, ImFont* font);

// Makes the texture of the VGA font (named "vga-font") with the texture host
// in force; none when there is no host or it fails.
std::optional<ImTextureID> build_vga_font();

}  // namespace kv
