#include "gui/input.hpp"

#include <GLFW/glfw3.h>

#include <array>
#include <bitset>

namespace kv {

namespace {

struct GlfwRange {
    int first_glfw;
    int last_glfw;
    Key first_key;
};

// Runs of GLFW key tokens that map onto runs of keys in the same order.
constexpr GlfwRange kGlfwRanges[] = {
    {GLFW_KEY_0, GLFW_KEY_9, Key::Num0},
    {GLFW_KEY_A, GLFW_KEY_Z, Key::A},
    {GLFW_KEY_F1, GLFW_KEY_F25, Key::F1},
    {GLFW_KEY_KP_0, GLFW_KEY_KP_9, Key::Keypad0},
};

}  // namespace

Key key_from_glfw(int glfw_key) {
    for (const GlfwRange& range : kGlfwRanges)
        if (glfw_key >= range.first_glfw && glfw_key <= range.last_glfw)
            return static_cast<Key>(static_cast<int>(range.first_key) + (glfw_key - range.first_glfw));
    switch (glfw_key) {
        case GLFW_KEY_SPACE: return Key::Space;
        case GLFW_KEY_APOSTROPHE: return Key::Quote;
        case GLFW_KEY_COMMA: return Key::Comma;
        case GLFW_KEY_MINUS: return Key::Minus;
        case GLFW_KEY_PERIOD: return Key::Period;
        case GLFW_KEY_SLASH: return Key::Slash;
        case GLFW_KEY_SEMICOLON: return Key::Semicolon;
        case GLFW_KEY_EQUAL: return Key::Equals;
        case GLFW_KEY_LEFT_BRACKET: return Key::OpenBracket;
        case GLFW_KEY_BACKSLASH: return Key::Backslash;
        case GLFW_KEY_RIGHT_BRACKET: return Key::CloseBracket;
        case GLFW_KEY_GRAVE_ACCENT: return Key::Backtick;
        case GLFW_KEY_ESCAPE: return Key::Escape;
        case GLFW_KEY_ENTER: return Key::Enter;
        case GLFW_KEY_TAB: return Key::Tab;
        case GLFW_KEY_BACKSPACE: return Key::Backspace;
        case GLFW_KEY_INSERT: return Key::Insert;
        case GLFW_KEY_DELETE: return Key::Delete;
        case GLFW_KEY_RIGHT: return Key::ArrowRight;
        case GLFW_KEY_LEFT: return Key::ArrowLeft;
        case GLFW_KEY_DOWN: return Key::ArrowDown;
        case GLFW_KEY_UP: return Key::ArrowUp;
        case GLFW_KEY_PAGE_UP: return Key::PageUp;
        case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
        case GLFW_KEY_HOME: return Key::Home;
        case GLFW_KEY_END: return Key::End;
        case GLFW_KEY_CAPS_LOCK: return Key::CapsLock;
        case GLFW_KEY_SCROLL_LOCK: return Key::ScrollLock;
        case GLFW_KEY_NUM_LOCK: return Key::NumLock;
        case GLFW_KEY_PRINT_SCREEN: return Key::PrintScreen;
        case GLFW_KEY_PAUSE: return Key::Pause;
        case GLFW_KEY_KP_DECIMAL: return Key::KeypadDecimal;
        case GLFW_KEY_KP_DIVIDE: return Key::KeypadDivide;
        case GLFW_KEY_KP_MULTIPLY: return Key::KeypadMultiply;
        case GLFW_KEY_KP_SUBTRACT: return Key::KeypadSubtract;
        case GLFW_KEY_KP_ADD: return Key::KeypadAdd;
        case GLFW_KEY_KP_ENTER: return Key::KeypadEnter;
        case GLFW_KEY_KP_EQUAL: return Key::KeypadEquals;
        case GLFW_KEY_LEFT_SHIFT: return Key::LeftShift;
        case GLFW_KEY_LEFT_CONTROL: return Key::LeftCtrl;
        case GLFW_KEY_LEFT_ALT: return Key::LeftAlt;
        case GLFW_KEY_LEFT_SUPER: return Key::LeftSuper;
        case GLFW_KEY_RIGHT_SHIFT: return Key::RightShift;
        case GLFW_KEY_RIGHT_CONTROL: return Key::RightCtrl;
        case GLFW_KEY_RIGHT_ALT: return Key::RightAlt;
        case GLFW_KEY_RIGHT_SUPER: return Key::RightSuper;
        case GLFW_KEY_MENU: return Key::Menu;
        default: return Key::Unknown;
    }
}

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
    bool key_pressed = false;  // a key other than a modifier went down
    std::size_t n = 0;
    for (const InputEvent& event : events) {
        bool conflict = false;
        if (const auto* k = std::get_if<KeyEvent>(&event)) {
            const auto slot = static_cast<std::size_t>(k->key);
            if (!k->repeat && k->key != Key::Unknown && slot < kKeySlots) {
                conflict = keys_changed.test(slot);
                keys_changed.set(slot);
            }
            if (is_modifier_key(k->key)) {
                // The toolkit reads Ctrl, Shift, Alt and Super once a frame: a key
                // or a click of this frame would see the state after the change
                // (Ctrl let go before the A of Ctrl+A).
                conflict = conflict || key_pressed || buttons_changed.any();
            } else if (k->pressed) {
                key_pressed = true;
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
