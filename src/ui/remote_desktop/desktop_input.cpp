#include "ui/remote_desktop/desktop_input.hpp"

#include "core/unicode.hpp"

namespace kv {

namespace {

KeyModifierState modifiers_of(const ViewModifiers& m) { return {m.shift, m.ctrl, m.alt}; }

std::optional<std::uint8_t> button_number(ViewButton button) {
    switch (button) {
        case ViewButton::Primary: return 0;
        case ViewButton::Middle: return 1;
        case ViewButton::Secondary: return 2;
        case ViewButton::Extra1: return 3;
        case ViewButton::Extra2: return 4;
        case ViewButton::Other: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

DesktopInput read_desktop_input(RemoteDesktop& handle, std::span<const ViewEvent> events,
                                const DesktopInputFrame& f) {
    namespace ri = remote_input;
    DesktopInput out;
    std::vector<RemoteInput>& inputs = out.inputs;
    RemoteKeyState& keys = handle.key_state;
    auto inside = [&](float x, float y) { return x >= f.x0 && x <= f.x1 && y >= f.y0 && y <= f.y1; };
    auto move_to = [&](float x, float y) {
        const auto point = map_to_desktop(x, y, f.x0, f.y0, f.x1, f.y1, f.width, f.height);
        if (handle.last_pointer == point) return;
        handle.last_pointer = point;
        inputs.emplace_back(ri::PointerMove{point.first, point.second});
    };

    for (const ViewEvent& event : events) {
        if (const auto* press = std::get_if<ViewKeyPress>(&event)) {
            if (f.keyboard) translate_key(keys, press->key, true, modifiers_of(press->mods), inputs);
        } else if (const auto* release = std::get_if<ViewKeyRelease>(&event)) {
            if (f.keyboard) translate_key(keys, release->key, false, modifiers_of(release->mods), inputs);
        } else if (const auto* text = std::get_if<ViewText>(&event)) {
            if (f.keyboard) translate_text(keys, to_u32(text->text), inputs);
        } else if (std::holds_alternative<ViewCopy>(event)) {
            if (f.keyboard) send_shortcut_key(keys, Key::C, inputs);
        } else if (std::holds_alternative<ViewCut>(event)) {
            if (f.keyboard) send_shortcut_key(keys, Key::X, inputs);
        } else if (const auto* paste = std::get_if<ViewPaste>(&event)) {
            if (!f.keyboard) continue;
            send_shortcut_key(keys, Key::V, inputs);
            out.paste = paste->text;
        } else if (const auto* move = std::get_if<ViewPointerMove>(&event)) {
            if (inside(move->x, move->y) && (f.hovered || f.button_held)) move_to(move->x, move->y);
        } else if (const auto* button = std::get_if<ViewPointerButton>(&event)) {
            const std::optional<std::uint8_t> number = button_number(button->button);
            if (!number) continue;
            if (button->pressed && !(inside(button->x, button->y) && f.hovered)) continue;
            move_to(button->x, button->y);
            if (button->pressed) inputs.emplace_back(ri::ButtonDown{*number});
            else inputs.emplace_back(ri::ButtonUp{*number});
        } else if (const auto* wheel = std::get_if<ViewWheel>(&event)) {
            if (f.pointer && inside(f.pointer->first, f.pointer->second) && f.hovered)
                add_wheel(handle.wheel, wheel->dx, wheel->dy, WheelUnit::Lines);
        } else if (const auto* focus = std::get_if<ViewWindowFocus>(&event)) {
            if (!focus->focused) out.window_lost_focus = true;
        }
    }
    if (f.keyboard) sync_modifiers(keys, f.modifiers, inputs);
    take_wheel_steps(handle.wheel, inputs);
    return out;
}

}  // namespace kv
