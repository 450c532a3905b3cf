#include "core/key.hpp"

#include <array>
#include <cstddef>

namespace kv {

namespace {

// Names in the order of Key.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "Down", "Left", "Right", "Up",
    "Escape", "Tab", "Backspace", "Enter", "Space",
    "Insert", "Delete", "Home", "End", "PageUp", "PageDown",
    "Copy", "Cut", "Paste",
    "Colon", "Comma", "Backslash", "Slash", "Pipe", "Questionmark", "Exclamationmark",
    "OpenBracket", "CloseBracket", "OpenCurlyBracket", "CloseCurlyBracket",
    "Backtick", "Minus", "Period", "Plus", "Equals", "Semicolon", "Quote",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "F25", "F26", "F27", "F28", "F29", "F30", "F31", "F32", "F33", "F34", "F35",
    "LeftShift", "RightShift", "LeftCtrl", "RightCtrl", "LeftAlt", "RightAlt", "LeftSuper", "RightSuper",
    "Menu", "CapsLock", "ScrollLock", "NumLock", "PrintScreen", "Pause",
    "Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4",
    "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9",
    "KeypadDecimal", "KeypadDivide", "KeypadMultiply", "KeypadSubtract", "KeypadAdd", "KeypadEnter",
    "KeypadEquals",
};

struct Alias {
    std::string_view name;
    Key key;
};

// W3C key codes that name the same keys differently. "KeyA".."KeyZ",
// "Digit0".."Digit9" and "Numpad0".."Numpad9" are recognised by pattern.
constexpr Alias kAliases[] = {
    {"ArrowDown", Key::ArrowDown}, {"ArrowLeft", Key::ArrowLeft}, {"ArrowRight", Key::ArrowRight},
    {"ArrowUp", Key::ArrowUp}, {"Esc", Key::Escape}, {"Return", Key::Enter},
    {"Backquote", Key::Backtick}, {"BracketLeft", Key::OpenBracket}, {"BracketRight", Key::CloseBracket},
    {"Equal", Key::Equals}, {"ShiftLeft", Key::LeftShift}, {"ShiftRight", Key::RightShift},
    {"ControlLeft", Key::LeftCtrl}, {"ControlRight", Key::RightCtrl}, {"AltLeft", Key::LeftAlt},
    {"AltRight", Key::RightAlt}, {"MetaLeft", Key::LeftSuper}, {"MetaRight", Key::RightSuper},
    {"ContextMenu", Key::Menu}, {"NumpadDecimal", Key::KeypadDecimal}, {"NumpadDivide", Key::KeypadDivide},
    {"NumpadMultiply", Key::KeypadMultiply}, {"NumpadSubtract", Key::KeypadSubtract},
    {"NumpadAdd", Key::KeypadAdd}, {"NumpadEnter", Key::KeypadEnter}, {"NumpadEqual", Key::KeypadEquals},
};

Key key_at(std::size_t index) { return static_cast<Key>(index); }

}  // namespace

std::optional<Key> key_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i)
        if (kKeyNames[i] == name) return key_at(i);
    for (const auto& alias : kAliases)
        if (alias.name == name) return alias.key;
    auto suffix_digit = [&](std::string_view prefix) -> std::optional<int> {
        if (name.size() == prefix.size() + 1 && name.starts_with(prefix) && name.back() >= '0' && name.back() <= '9')
            return name.back() - '0';
        return std::nullopt;
    };
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
        return key_at(static_cast<std::size_t>(Key::A) + static_cast<std::size_t>(name[3] - 'A'));
    if (auto d = suffix_digit("Digit")) return key_at(static_cast<std::size_t>(Key::Num0) + static_cast<std::size_t>(*d));
    if (auto d = suffix_digit("Numpad"))
        return key_at(static_cast<std::size_t>(Key::Keypad0) + static_cast<std::size_t>(*d));
    return std::nullopt;
}

std::string_view key_name(Key key) {
    auto index = static_cast<std::size_t>(key);
    return index < kKeyNames.size() ? kKeyNames[index] : std::string_view{};
}

}  // namespace kv
