/*
 * Turns the text of a key chord into a Key with modifiers and back, and finds the command of a
 * pressed function key. Names go through one lookup, shared by key_from_name and
 * parse_key_mapping, which tries the name table, then the aliases, then the patterned codes. A
 * Key's numeric value doubles as its index into the name table, so the table and the enum must
 * keep the same order. No state is kept between calls; results come from the arguments and
 * constant tables.
 */
#include "store/key_mapping.hpp"

#include "core/text.hpp"
#include "store/field_parsers.hpp"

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

// An extra spelling accepted on input only: "Esc" is found here, but key_name gives back "Escape".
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

// There is no range check, so callers must pass an index below kKeyCount.
Key key_at(std::size_t index) { return static_cast<Key>(index); }

// Case matters and the whole name must match; a caller wanting leniency has to change the case
// itself, as parse_key_mapping does.
std::optional<Key> lookup_key(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i)
        if (kKeyNames[i] == name) return key_at(i);
    for (const auto& alias : kAliases)
        if (alias.name == name) return alias.key;
    // The size test admits exactly one digit after the prefix: "Numpad7" gives 7, while "Numpad10"
    // gives none.
    auto suffix_digit = [&](std::string_view prefix) -> std::optional<int> {
        if (name.size() == prefix.size() + 1 && name.starts_with(prefix) && name.back() >= '0' && name.back() <= '9')
            return name.back() - '0';
        return std::nullopt;
    };
    // Relies on A to Z being consecutive in Key: for "KeyK", 'K' - 'A' is 10, and ten places after
    // Key::A is Key::K.
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
        return key_at(static_cast<std::size_t>(Key::A) + static_cast<std::size_t>(name[3] - 'A'));
    if (auto d = suffix_digit("Digit")) return key_at(static_cast<std::size_t>(Key::Num0) + static_cast<std::size_t>(*d));
    if (auto d = suffix_digit("Numpad"))
        return key_at(static_cast<std::size_t>(Key::Keypad0) + static_cast<std::size_t>(*d));
    return std::nullopt;
}

}  // namespace

// A value outside the enum gives an empty name instead of reading past the table. The view points
// at constant text, so it stays valid for the whole run.
std::string_view key_name(Key key) {
    auto index = static_cast<std::size_t>(key);
    return index < kKeyNames.size() ? kKeyNames[index] : std::string_view{};
}

std::optional<Key> key_from_name(std::string_view name) { return lookup_key(name); }

std::expected<KeyMapping, std::string> parse_key_mapping(std::string_view line) {
    // Every failure quotes the whole line, not just the bad piece, so the user can find it among
    // the other mappings.
    auto fail = [&](std::string_view reason) {
        return std::unexpected("Key mapping \"" + std::string(line) + "\": " + std::string(reason));
    };
    auto fields = split_fields(line, '\t');
    std::string_view chord = trim(fields[0]);
    KeyMapping mapping;
    // A line without a tab gets an empty action here and goes through the same check as a misspelt
    // one.
    mapping.action = fields.size() > 1 ? ascii_lower(trim(fields[1])) : std::string();
    // Unlike the chord and the action, the value is not trimmed, because spaces in it belong to
    // the argument.
    mapping.value = fields.size() > 2 ? std::string(fields[2]) : std::string();

    if (!is_key_action_name(mapping.action)) return fail("unknown action (see the list on the Key Mappings page)");

    // The last piece is the key and those before it are modifiers: "Ctrl+Shift+K" leaves Ctrl and
    // Shift once K is taken off. As '+' separates, the plus key has to be written by name, as in
    // "Ctrl+Plus".
    auto pieces = split_fields(chord, '+');
    std::string_view key = pieces.back();
    pieces.pop_back();
    // Modifiers may come in any order and in any case, and a repeated one changes nothing. "Meta"
    // means Alt here, although the key names MetaLeft and MetaRight stand for the Super keys.
    for (std::string_view modifier : pieces) {
        std::string piece = ascii_lower(modifier);
        if (piece == "ctrl" || piece == "control")
            mapping.ctrl = true;
        else if (piece == "shift")
            mapping.shift = true;
        else if (piece == "alt" || piece == "meta")
            mapping.alt = true;
        else
            return fail("unknown modifier (use Ctrl, Shift or Alt)");
    }
    auto found = lookup_key(key);
    // The exact spelling goes first because upper-casing would spoil names such as "Down". The
    // second try lets "k" and "f5" through as "K" and "F5", but "down" becomes "DOWN" and stays
    // unknown.
    if (!found) found = lookup_key(ascii_upper(key));
    if (!found) return fail("unknown key name (examples: F5, Ctrl+Shift+K, Alt+1)");
    mapping.key = *found;
    return mapping;
}

// The chord text can be read back by parse_key_mapping, since no key name contains a '+': Ctrl and
// Alt with Key::Num1 give "Ctrl+Alt+1".
std::string format_shortcut(Key key, bool ctrl, bool shift, bool alt) {
    std::string text;
    if (ctrl) text += "Ctrl+";
    if (shift) text += "Shift+";
    if (alt) text += "Alt+";
    text += key_name(key);
    return text;
}

std::optional<std::uint8_t> function_key_shortcut(Key key, KeyModifiers held, bool only_full_screen,
                                                  bool chord_bound) {
    if (held.alt || held.command || chord_bound) return std::nullopt;
    // The range test needs F1 to F12 to stay consecutive in Key.
    if (key < Key::F1 || key > Key::F12) return std::nullopt;
    if (only_full_screen && key != Key::F11) return std::nullopt;
    // Ctrl and Shift must equal the row's flags exactly, so Shift+F3 gives 3 but Ctrl+F3 gives
    // none. The result is the row's command, not the key's number: F12 gives 11 and Ctrl+F12 gives
    // 13.
    for (const auto& row : kFunctionKeyShortcuts)
        if (row.key == key && row.ctrl == held.ctrl && row.shift == held.shift) return row.command;
    return std::nullopt;
}

}  // namespace kv
