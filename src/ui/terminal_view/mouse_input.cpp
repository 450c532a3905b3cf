/*
 * Turns a frame's pointer events into the mouse reports a tracking host receives, and wheel
 * movement into whole lines or wheel reports. Positions become clamped cells, buttons become codes
 * with modifier bits added, and each report is encoded and appended as a SendBytes action. The
 * view carries the pressed button, the last reported cell and the wheel's fraction from frame to
 * frame, so a drag or a slow scroll can span several calls.
 */
#include "ui/terminal_view/mouse_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "termio/mouse.hpp"

namespace kv {

namespace {

MouseEncoding encoding_of(std::uint8_t encoding) {
    if (encoding == 2) return MouseEncoding::Sgr;
    if (encoding == 1) return MouseEncoding::Utf8;
    return MouseEncoding::X10;
}

// Alt adds 8 and Ctrl 16, so Ctrl with the middle button gives 1 + 16 = 17. Shift is not added.
std::uint8_t with_modifiers(std::uint8_t code, const ViewModifiers& mods) {
    if (mods.alt) code = static_cast<std::uint8_t>(code + 8);
    if (mods.ctrl) code = static_cast<std::uint8_t>(code + 16);
    return code;
}

void report(const MouseScanContext& context, std::uint8_t code, std::pair<std::uint16_t, std::uint16_t> cell,
            bool release, TerminalActions& actions) {
    // When the encoder yields no bytes for a report, no action is appended.
    if (auto bytes = encode_mouse_report(encoding_of(context.encoding), code, cell.first, cell.second, release))
        actions.push_back({TerminalAction::SendBytes{std::move(*bytes)}});
}

std::optional<std::uint8_t> button_code_of(ViewButton button) {
    switch (button) {
        case ViewButton::Primary: return 0;
        case ViewButton::Middle: return 1;
        case ViewButton::Secondary: return 2;
        case ViewButton::Extra1:
        case ViewButton::Extra2:
        case ViewButton::Other: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> cell_at_point(const GridGeometry& g, float x, float y) {
    auto index = [](float offset, float size, std::uint16_t count) -> std::uint16_t {
        if (count == 0 || !(size > 0)) return 0;
        const float f = std::floor(offset / size);
        if (!(f > 0)) return 0;  // also NaN
        // Capping before the cast keeps the value in range: with 80 columns 10 points wide, offset
        // 45 gives column 4 and offset 805 gives 79.
        return static_cast<std::uint16_t>(std::min<float>(f, static_cast<float>(count - 1)));
    };
    return {index(x - g.left, g.cell_width, g.columns), index(y - g.top, g.cell_height, g.rows)};
}

void scan_mouse_events(std::span<const ViewEvent> events, const GridGeometry& geometry, TerminalView& view,
                       const MouseScanContext& context, TerminalActions& actions) {
    const bool x10 = context.mode == 1;
    ViewModifiers held = context.held;
    for (const ViewEvent& event : events) {
        if (const auto* b = std::get_if<ViewPointerButton>(&event)) {
            // Taken before the button is judged, so even an unreported button updates the
            // modifiers that later moves in this frame carry.
            held = b->mods;
            const auto code = button_code_of(b->button);
            if (!code) continue;
            const auto cell = cell_at_point(geometry, b->x, b->y);
            const std::uint8_t reported = x10 ? *code : with_modifiers(*code, b->mods);
            if (b->pressed) {
                // Without Ctrl a secondary press leaves the view's button state alone, so its
                // release finds no match below and is not reported either.
                if (*code == 2 && !b->mods.ctrl) continue;
                if (!geometry.contains(b->x, b->y) || !context.hovered) continue;
                view.button_down = true;
                view.button_code = *code;
                if (*code == 0) view.selection.reset();
                view.last_report_cell = cell;
                report(context, reported, cell, false, actions);
            } else if (view.button_down && view.button_code == *code) {
                // The position is not checked here: a drag released outside the widget still ends,
                // reported at the nearest edge cell.
                view.button_down = false;
                if (!x10) report(context, reported, cell, true, actions);
            }
        } else if (const auto* m = std::get_if<ViewPointerMove>(&event)) {
            const bool inside = geometry.contains(m->x, m->y);
            const bool tracked = (context.mode == 3 && view.button_down) ||
                                 (context.mode == 4 && (view.button_down || inside));
            if (!tracked) continue;
            const auto cell = cell_at_point(geometry, m->x, m->y);
            // Moves within one cell send nothing; a press sets this cell too, so a drag reports
            // only once it leaves it.
            if (view.last_report_cell == cell) continue;
            view.last_report_cell = cell;
            // Motion adds 32 to the held button, so a middle drag sends 33; 35 is motion with no
            // button.
            const std::uint8_t code =
                view.button_down ? static_cast<std::uint8_t>(32 + view.button_code) : std::uint8_t{35};
            report(context, with_modifiers(code, held), cell, false, actions);
        }
    }
}

float wheel_delta(std::span<const ViewEvent> events) {
    float dx = 0, dy = 0;
    bool shift = false;
    for (const ViewEvent& event : events)
        if (const auto* w = std::get_if<ViewWheel>(&event)) {
            dx += w->dx;
            dy += w->dy;
            shift = shift || w->mods.shift;
        }
    if (dy != 0) return dy * kWheelStepPoints;
    if (shift) return dx * kWheelStepPoints;
    return 0;
}

int wheel_lines(TerminalView& view, float delta_points, float cell_height) {
    if (delta_points == 0 || !(cell_height > 0)) return 0;
    const float lines = delta_points / cell_height + view.wheel_remainder;
    // Truncation rounds toward zero in both directions. With 20-point cells, a 50-point step gives
    // 2.5: 2 lines now and 0.5 kept, so the next such step gives 3.
    const float whole = std::trunc(lines);
    view.wheel_remainder = lines - whole;
    return static_cast<int>(std::clamp(whole, -100000.0F, 100000.0F));
}

void wheel_reports(int lines, std::pair<std::uint16_t, std::uint16_t> cell, const MouseScanContext& context,
                   TerminalActions& actions) {
    // Zero lines would pick 65, but the loop then sends nothing.
    const std::uint8_t base = lines > 0 ? 64 : 65;
    const std::uint8_t code = with_modifiers(base, context.held);
    for (int i = 0; i < std::abs(lines); ++i) report(context, code, cell, false, actions);
}

}  // namespace kv
