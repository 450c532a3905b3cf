#include "gui/input.hpp"

#include <array>
#include <bitset>

namespace kv {

namespace {

constexpr bool known_key_number(int n) {
    if (n == 32 || n == 39 || (n >= 44 && n <= 57) || n == 59 || n == 61 || (n >= 65 && n <= 93) || n == 96)
        return true;
    if (n == 161 || n == 162) return true;
    if ((n >= 256 && n <= 269) || (n >= 280 && n <= 284) || (n >= 290 && n <= 314)) return true;
    return (n >= 320 && n <= 336) || (n >= 340 && n <= 348);
}

}  // namespace

Key key_from_number(int number) { return known_key_number(number) ? static_cast<Key>(number) : Key::Unknown; }

std::optional<ClipboardCommand> clipboard_command(Key key, const Modifiers& mods) {
    if (mods.alt || mods.super) return std::nullopt;
    if (mods.ctrl) {
        switch (key) {
            case Key::C: return ClipboardCommand::Copy;
            case Key::X: return ClipboardCommand::Cut;
            case Key::V: return ClipboardCommand::Paste;
            case Key::Insert: return mods.shift ? std::nullopt : std::optional(ClipboardCommand::Copy);
            default: return std::nullopt;
        }
    }
    if (mods.shift) {
        if (key == Key::Insert) return ClipboardCommand::Paste;
        if (key == Key::Delete) return ClipboardCommand::Cut;
    }
    return std::nullopt;
}

std::size_t frame_batch_length(std::span<const InputEvent> events) {
    std::bitset<kKeySlots> keys_changed;
    std::bitset<kPointerButtons> buttons_changed;
    std::size_t n = 0;
    for (const InputEvent& event : events) {
        bool conflict = false;
        if (const auto* k = std::get_if<KeyEvent>(&event)) {
            const auto slot = static_cast<std::size_t>(k->key);
            if (!k->repeat && k->key != Key::Unknown && slot < kKeySlots) {
                conflict = keys_changed.test(slot);
                keys_changed.set(slot);
            }
        } else if (const auto* b = std::get_if<PointerButtonEvent>(&event)) {
            const auto slot = static_cast<std::size_t>(b->button);
            conflict = buttons_changed.test(slot);
            buttons_changed.set(slot);
        } else if (std::holds_alternative<PointerMoveEvent>(event) || std::holds_alternative<PointerLeftEvent>(event)) {
            conflict = buttons_changed.any();
        }
        if (conflict && n > 0) break;
        ++n;
    }
    return n;
}

std::vector<InputEvent> EventQueue::take_frame_batch() {
    const std::size_t n = frame_batch_length(events_);
    std::vector<InputEvent> batch(std::make_move_iterator(events_.begin()),
                                  std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    return batch;
}

}  // namespace kv
