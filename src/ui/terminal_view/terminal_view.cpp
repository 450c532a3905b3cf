/*
 * Runs one frame of a terminal pane: fits the grid to its rectangle, settles the keyboard focus,
 * turns wheel, pointer and key input into actions, and paints the screen. The steps build on one
 * another: the size is applied before the grid is measured, scrolling is done before the first
 * shown line is worked out, and changed selections are dropped before painting and before keys are
 * read. What must last between frames lives in TerminalView, and the actions are handed back to
 * the caller. Rectangles are in pixels and fitting is in points, with ppp converting between them.
 */
#include "ui/terminal_view/terminal_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/scale.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/colours.hpp"
#include "ui/terminal_view/fitting.hpp"
#include "ui/terminal_view/key_input.hpp"
#include "ui/terminal_view/mouse_input.hpp"
#include "ui/terminal_view/paint.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/terminal_view/vga_font.hpp"

namespace kv {

namespace {

ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// The caller's font comes first, then the monospace text font, then whatever font ImGui has
// current.
ImFont* terminal_font(const TerminalViewOptions& options) {
    if (options.font_family) return options.font_family;
    if (ImFont* mono = text_font(TextStyle::Monospace)) return mono;
    return ImGui::GetFont();
}

}  // namespace

// Measures at the pixel size really drawn and converts back to points, averaging over 100 letters.
// At size 14 and 2 pixels per point the text is measured at 28; a width of 1680 pixels gives 1680
// / 100 / 2 = 8.4 points.
float measure_cell_width(float font_size, ImFont* font) {
    if (!font) font = ImGui::GetFont();
    static const std::string hundred(100, 'M');
    const float ppp = ui_pixels_per_point();
    const ImVec2 size = font->CalcTextSizeA(font_size * ppp, FLT_MAX, 0.0F, hundred.data(), hundred.data() + 100);
    return size.x / 100.0F / ppp;
}

// Each call asks the host for another texture. There is none without a host or when creating it
// fails.
std::optional<ImTextureID> build_vga_font() {
    TextureHost* host = texture_host();
    if (!host) return std::nullopt;
    const std::vector<std::uint8_t> pixels = vga_texture_pixels();
    const TextureHandle handle = host->create_texture(kVgaTextureWidth, kVgaTextureHeight, pixels.data(), false);
    if (!handle) return std::nullopt;
    return reinterpret_cast<ImTextureID>(handle);
}

void empty_pane_placeholder(ImVec2 min, ImVec2 max) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ViewColours& colours = view_colours(current_theme());
    dl->AddRectFilled(min, max, to_u32(colours.empty_fill));
    const float ppp = ui_pixels_per_point();
    ImFont* font = text_font(TextStyle::Body);
    if (!font) font = ImGui::GetFont();
    const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
    // Centres a line of text on the pane's middle, moved down by dy points; a negative dy moves it
    // up. At 2 pixels per point, a dy of 12 puts the line's middle 24 pixels below.
    auto centred = [&](const char* text, float size_points, float dy, Rgba colour) {
        const float size = size_points * ppp;
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0F, text);
        dl->AddText(font, size, ImVec2(centre.x - extent.x / 2, centre.y + dy * ppp - extent.y / 2), to_u32(colour),
                    text);
    };
    centred("Empty pane", 16, -10, colours.empty_title);
    centred("Click here, then choose a tab or open a session", 13, 12, colours.thumb);
}

// The result points into the tab's profile and key mappings, so it must not outlive the tab.
KeyScanContext key_scan_context(const TerminalTab& tab, const TerminalView& view) {
    KeyScanContext keys;
    keys.profile = &tab.profile;
    keys.key_mappings = &tab.key_mappings;
    keys.application_cursor = mode_set(tab.screen, kModeAppCursor);
    keys.has_selection = view.selection.has_value();
    // Text the host offered for the clipboard counts as recent for two minutes: at 119 seconds it
    // does, at 120 it no longer does.
    keys.recent_host_text =
        tab.offered_clipboard && tab.now() - tab.offered_clipboard->offered_at < std::chrono::seconds(120);
    return keys;
}

TerminalActions paint_terminal(TerminalTab& tab, TerminalView& view, const TerminalViewOptions& options,
                               std::span<const ViewEvent> events) {
    TerminalActions actions;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float ppp = ui_pixels_per_point();
    const SessionProfile& profile = tab.profile;

    const ImVec2 min = options.rect_min.value_or(ImGui::GetCursorScreenPos());
    ImVec2 max;
    if (options.rect_max) {
        max = *options.rect_max;
    } else {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        // At least one pixel each way, because ImGui's InvisibleButton does not accept a size of
        // zero.
        max = ImVec2(min.x + std::max(avail.x, 1.0F), min.y + std::max(avail.y, 1.0F));
    }
    const Rgba background = opaque(profile.background);

    // Leaves before the button and the focus code, so a remote desktop gets no actions from here
    // and its grid is not fitted.
    if (tab.remote_desktop) {
        // Remote desktops draw themselves; their view plugs in here.
        dl->AddRectFilled(min, max, to_u32(background));
        return actions;
    }

    // Fit the grid and apply the size.
    ImFont* font = terminal_font(options);
    FitRequest request;
    request.width = (max.x - min.x) / ppp;
    request.height = (max.y - min.y) / ppp;
    request.mode = profile.resize_mode;
    request.profile_rows = profile.rows;
    request.profile_columns = profile.columns;
    request.font_size = profile.font_size;
    request.vga_font = profile.vga_font;
    request.column_mode_132 = tab.screen.column_mode_132;
    // The measuring is passed in as a function, so the fit can try font sizes with the same font
    // that paints the text.
    const FitResult fit = fit_grid(request, [font](float size) { return measure_cell_width(size, font); });
    // Has to come before the grid's rows and columns are read below, or pointer and paint would
    // work with the old size.
    apply_grid_size(tab, fit, ppp);
    const Grid& grid = active_grid(tab.screen);

    // The rectangle, its background and the interaction.
    const float grow = 8.0F * ppp;
    dl->AddRectFilled(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow), to_u32(background));
    // The rectangle may come from the caller, so the cursor is moved to it for the button to cover
    // exactly that area.
    ImGui::SetCursorScreenPos(min);
    ImGui::PushID("terminal");
    const ImVec2 size(max.x - min.x, max.y - min.y);
    ImGui::InvisibleButton("terminal", size,
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    // This and the IsItem calls further down ask about the last item submitted, so no other widget
    // may come between the button and them.
    const ImGuiID id = ImGui::GetItemID();
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    const bool clicked_any = ImGui::IsItemClicked(ImGuiMouseButton_Left) ||
                             ImGui::IsItemClicked(ImGuiMouseButton_Right) ||
                             ImGui::IsItemClicked(ImGuiMouseButton_Middle);
    const bool drag_started = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);

    // Focus: taken by a click, a drag or the caller; lost to a click
    // elsewhere or to a text field.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiIO& io = ImGui::GetIO();
    if (clicked_any || drag_started || options.take_focus) {
        view.keyboard_focus = true;
        ImGui::SetFocusID(id, window);
        g.NavDisableHighlight = true;
    } else if ((ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right) ||
                ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) &&
               !hovered) {
        view.keyboard_focus = false;
    }
    // Comes after the focus is taken, so an active text field wins even over a click or take_focus
    // in the same frame.
    if (io.WantTextInput) view.keyboard_focus = false;
    const bool other_focus = g.ActiveId != 0 && g.ActiveId != id;
    // While a dialog, a question, a menu or a popup has the keyboard, no key
    // reaches the host, however the terminal took the focus before.
    const bool focused = !options.focus_elsewhere &&
                         (view.keyboard_focus || (options.is_active && !other_focus && !io.WantTextInput));

    // Follow the output.
    follow_output(view, tab);

    const float cell_w = fit.cell_width * ppp;
    const float cell_h = fit.cell_height * ppp;
    GridGeometry geometry{min.x, min.y, size.x, size.y, cell_w, cell_h, grid.col_count, grid.row_count};

    // Wheel, mouse reports, selection, clicks. Modifiers held: the
    // keyboard's, and those the frame's pointer events carry.
    ViewModifiers held{io.KeyShift, io.KeyCtrl, io.KeyAlt, io.KeySuper};
    for (const ViewEvent& event : events) {
        const ViewModifiers* m = nullptr;
        if (const auto* b = std::get_if<ViewPointerButton>(&event)) m = &b->mods;
        if (const auto* w = std::get_if<ViewWheel>(&event)) m = &w->mods;
        if (m) {
            // Modifiers are joined, not replaced: a Shift let go before the frame ended still
            // counts if a click or wheel event carried it.
            held.shift = held.shift || m->shift;
            held.ctrl = held.ctrl || m->ctrl;
            held.alt = held.alt || m->alt;
            held.super = held.super || m->super;
        }
    }
    const bool connected = tab.state == TabState::Connected;
    // Holding Shift suspends the reports, which lets the user select text and scroll while a
    // program has the mouse.
    const bool reporting = connected && tab.screen.mouse_mode != 0 && !held.shift;
    // Forget the held button and last reported cell, so that reporting starts afresh when it
    // resumes.
    if (!reporting) {
        view.button_down = false;
        view.last_report_cell.reset();
    }
    MouseScanContext mouse;
    mouse.mode = tab.screen.mouse_mode;
    mouse.encoding = tab.screen.mouse_encoding;
    // A drag that leaves the rectangle keeps the button active and so still counts as over the
    // terminal.
    mouse.hovered = hovered || ImGui::IsItemActive();
    mouse.held = held;

    if (hovered) {
        const float delta = wheel_delta(events);
        if (delta != 0) {
            const int n = wheel_lines(view, delta, cell_h / ppp);
            if (n != 0) {
                if (reporting) {
                    const bool have_pointer = ImGui::IsMousePosValid();
                    const auto cell = have_pointer ? cell_at_point(geometry, io.MousePos.x, io.MousePos.y)
                                                   : std::pair<std::uint16_t, std::uint16_t>{0, 0};
                    wheel_reports(n, cell, mouse, actions);
                } else if (connected && !held.shift && alternate_screen_active(tab.screen) &&
                           view.scroll_offset == 0) {
                    // A full-screen program on the alternate screen gets arrow keys in place of
                    // scrolling, one for each line: n = -3 sends ArrowDown three times. The cursor
                    // key mode decides their encoding.
                    const bool app = mode_set(tab.screen, kModeAppCursor);
                    for (int i = 0; i < std::abs(n); ++i)
                        if (auto bytes = encode_key(n > 0 ? Key::ArrowUp : Key::ArrowDown, {}, app, profile))
                            actions.push_back({TerminalAction::SendBytes{std::move(*bytes)}});
                } else {
                    // Signed, since n can exceed the offset: 2 lines back and n = -3 gives -1,
                    // which is clamped to 0, where an unsigned sum would wrap.
                    const auto back = static_cast<std::int64_t>(view.scroll_offset) + n;
                    view.scroll_offset = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
                        back, 0, static_cast<std::int64_t>(scrollback_length(tab.screen))));
                }
            }
        }
    }

    // Taken after the wheel has moved the offset; the gestures and the painting share it, so a
    // click lands on the line seen under the pointer.
    const std::uint64_t top_line = first_shown_line(tab, view.scroll_offset, grid.row_count);
    if (reporting) {
        scan_mouse_events(events, geometry, view, mouse, actions);
    } else {
        SelectionGeometry sel_geometry{geometry, top_line, grid.dropped_rows};
        // The toolkit tells double clicks; a press soon after one is a triple click.
        int clicks = 1;
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            // Noting the time lets a third press be told from a new single click. With a
            // double-click time of 0.3 seconds, a press 0.2 seconds later is a triple click and
            // one after 0.5 is not; either way the note is used up.
            clicks = 2;
            view.last_double_click = ImGui::GetTime();
        } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && view.last_double_click) {
            if (ImGui::GetTime() - *view.last_double_click <= io.MouseDoubleClickTime) clicks = 3;
            view.last_double_click.reset();
        }
        selection_gestures(events, sel_geometry, tab, view, hovered, actions, clicks);
    }

    if (!reporting && ImGui::IsItemClicked(ImGuiMouseButton_Middle) && profile.mouse_paste == MousePaste::Middle)
        actions.push_back({TerminalAction::Paste{}});
    // The right button pastes or opens the menu even while the host gets mouse reports, unless
    // Ctrl is held as well.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right) && !(reporting && held.ctrl)) {
        if (profile.mouse_paste == MousePaste::Right) actions.push_back({TerminalAction::Paste{}});
        else if (options.context_menu) options.context_menu(actions);
    }

    // A selection whose text the host erased or wrote over is not painted.
    drop_selection_of_changed_text(tab.screen, view);

    // Paint.
    PaintGeometry paint_geometry;
    paint_geometry.min = min;
    paint_geometry.max = max;
    paint_geometry.cell_width = cell_w;
    paint_geometry.cell_height = cell_h;
    paint_geometry.text_size = fit.text_size * ppp;
    paint_geometry.pixels_per_point = ppp;
    paint_geometry.rows = grid.row_count;
    paint_geometry.columns = grid.col_count;
    paint_geometry.top_line = top_line;
    // The delay, if there is one, says when the screen wants painting again; it is passed on at
    // the end.
    const RepaintDelay delay = paint_screen(dl, tab, view, paint_geometry, {font, options.vga_texture, options.missing_glyphs});

    // Keys.
    if (focused) {
        view.keys_frame = ImGui::GetFrameCount();
        view.keys_context = ImGui::GetCurrentContext();
        // The context is built only now, so has_selection already reflects this frame's gestures
        // and any selection dropped above. Key actions follow the pointer's in the list.
        scan_key_events(events, view, key_scan_context(tab, view), actions);
    }

    if (tab.repaint) {
        // Cleared before asking, so one request from the tab leads to one immediate repaint and
        // not to one in each frame.
        tab.repaint = false;
        if (options.request_repaint) options.request_repaint(std::chrono::milliseconds(0));
    }
    if (delay && options.request_repaint) options.request_repaint(*delay);
    return actions;
}

}  // namespace kv
