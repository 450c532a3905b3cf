#include "ui/terminal_view/key_input.hpp"

#include <string_view>

#include "termio/keys.hpp"

namespace kv {

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The numbers the window uses for its keys (GLFW's key tokens).
namespace wk {
constexpr std::uint16_t Space = 32, Apostrophe = 39, Comma = 44, Minus = 45, Period = 46, Slash = 47, Num0 = 48,
                        Num9 = 57, Semicolon = 59, Equal = 61, A = 65, Z = 90, LeftBracket = 91, Backslash = 92,
                        RightBracket = 93, GraveAccent = 96, Escape = 256, Enter = 257, Tab = 258, Backspace = 259,
                        Insert = 260, Delete = 261, Right = 262, Left = 263, Down = 264, Up = 265, PageUp = 266,
                        PageDown = 267, Home = 268, End = 269, CapsLock = 280, ScrollLock = 281, NumLock = 282,
                        PrintScreen = 283, Pause = 284, F1 = 290, F25 = 314, Keypad0 = 320, Keypad9 = 329,
                        KeypadDecimal = 330, KeypadDivide = 331, KeypadMultiply = 332, KeypadSubtract = 333,
                        KeypadAdd = 334, KeypadEnter = 335, KeypadEqual = 336, LeftShift = 340, LeftControl = 341,
                        LeftAlt = 342, LeftSuper = 343, RightShift = 344, RightControl = 345, RightAlt = 346,
                        RightSuper = 347, Menu = 348;
}  // namespace wk

Key offset_key(Key first, int offset) { return static_cast<Key>(static_cast<int>(first) + offset); }

bool is_letter(Key key) { return key >= Key::A && key <= Key::Z; }
bool is_digit(Key key) { return key >= Key::Num0 && key <= Key::Num9; }
bool is_function(Key key) { return key >= Key::F1 && key <= Key::F35; }
int function_number(Key key) { return static_cast<int>(key) - static_cast<int>(Key::F1) + 1; }

bool any_modifier(const KeyModifiers& m) { return m.alt || m.ctrl || m.shift || m.command; }

// The terminal-type table's numbering of a key, with its function number.
std::optional<std::pair<SpecialKey, int>> table_key(Key key) {
    switch (key) {
        case Key::ArrowUp: return std::pair{SpecialKey::Up, 0};
        case Key::ArrowDown: return std::pair{SpecialKey::Down, 0};
        case Key::ArrowLeft: return std::pair{SpecialKey::Left, 0};
        case Key::ArrowRight: return std::pair{SpecialKey::Right, 0};
        case Key::Home: return std::pair{SpecialKey::Home, 0};
        case Key::End: return std::pair{SpecialKey::End, 0};
        case Key::PageUp: return std::pair{SpecialKey::PageUp, 0};
        case Key::PageDown: return std::pair{SpecialKey::PageDown, 0};
        case Key::Insert: return std::pair{SpecialKey::Insert, 0};
        case Key::Delete: return std::pair{SpecialKey::Delete, 0};
        case Key::Backspace: return std::pair{SpecialKey::Backspace, 0};
        case Key::Enter: return std::pair{SpecialKey::Enter, 0};
        case Key::Tab: return std::pair{SpecialKey::Tab, 0};
        default: break;
    }
    if (is_function(key) && function_number(key) <= 12) return std::pair{SpecialKey::Function, function_number(key)};
    return std::nullopt;
}

// Whether a terminal type of exactly "vt100" or "vt220" asks its table for the key.
bool table_asked(std::string_view terminal_type, SpecialKey key) {
    if (terminal_type == "vt100") {
        switch (key) {
            case SpecialKey::Delete:
            case SpecialKey::Backspace:
            case SpecialKey::Enter:
            case SpecialKey::Tab: return false;
            default: return true;
        }
    }
    if (terminal_type == "vt220") {
        return key != SpecialKey::Tab && key != SpecialKey::Backspace && key != SpecialKey::Enter &&
               key != SpecialKey::Delete;
    }
    return true;
}

}  // namespace

std::optional<Key> key_from_window_number(std::uint16_t n) {
    if (n >= wk::A && n <= wk::Z) return offset_key(Key::A, n - wk::A);
    if (n >= wk::Num0 && n <= wk::Num9) return offset_key(Key::Num0, n - wk::Num0);
    if (n >= wk::F1 && n <= wk::F25) return offset_key(Key::F1, n - wk::F1);
    // The keypad's digits and Enter act as the main ones.
    if (n >= wk::Keypad0 && n <= wk::Keypad9) return offset_key(Key::Num0, n - wk::Keypad0);
    switch (n) {
        case wk::Space: return Key::Space;
        case wk::Apostrophe: return Key::Quote;
        case wk::Comma: return Key::Comma;
        case wk::Minus: return Key::Minus;
        case wk::Period: return Key::Period;
        case wk::Slash: return Key::Slash;
        case wk::Semicolon: return Key::Semicolon;
        case wk::Equal: return Key::Equals;
        case wk::LeftBracket: return Key::OpenBracket;
        case wk::Backslash: return Key::Backslash;
        case wk::RightBracket: return Key::CloseBracket;
        case wk::GraveAccent: return Key::Backtick;
        case wk::Escape: return Key::Escape;
        case wk::Enter: return Key::Enter;
        case wk::KeypadEnter: return Key::Enter;
        case wk::Tab: return Key::Tab;
        case wk::Backspace: return Key::Backspace;
        case wk::Insert: return Key::Insert;
        case wk::Delete: return Key::Delete;
        case wk::Right: return Key::ArrowRight;
        case wk::Left: return Key::ArrowLeft;
        case wk::Down: return Key::ArrowDown;
        case wk::Up: return Key::ArrowUp;
        case wk::PageUp: return Key::PageUp;
        case wk::PageDown: return Key::PageDown;
        case wk::Home: return Key::Home;
        case wk::End: return Key::End;
        case wk::CapsLock: return Key::CapsLock;
        case wk::ScrollLock: return Key::ScrollLock;
        case wk::NumLock: return Key::NumLock;
        case wk::PrintScreen: return Key::PrintScreen;
        case wk::Pause: return Key::Pause;
        case wk::KeypadDecimal: return Key::KeypadDecimal;
        case wk::KeypadDivide: return Key::KeypadDivide;
        case wk::KeypadMultiply: return Key::KeypadMultiply;
        case wk::KeypadSubtract: return Key::KeypadSubtract;
        case wk::KeypadAdd: return Key::KeypadAdd;
        case wk::KeypadEqual: return Key::KeypadEquals;
        case wk::LeftShift: return Key::LeftShift;
        case wk::RightShift: return Key::RightShift;
        case wk::LeftControl: return Key::LeftCtrl;
        case wk::RightControl: return Key::RightCtrl;
        case wk::LeftAlt: return Key::LeftAlt;
        case wk::RightAlt: return Key::RightAlt;
        case wk::LeftSuper: return Key::LeftSuper;
        case wk::RightSuper: return Key::RightSuper;
        case wk::Menu: return Key::Menu;
        default: return std::nullopt;
    }
}

KeyModifiers key_modifiers(const ViewModifiers& mods) { return {mods.alt, mods.ctrl, mods.shift, mods.super}; }

Bytes cursor_key_sequence(bool application_cursor, char letter) {
    return Bytes{0x1B, static_cast<std::uint8_t>(application_cursor ? 'O' : '['), static_cast<std::uint8_t>(letter)};
}

std::optional<Bytes> encode_key(Key key, const KeyModifiers& mods, bool application_cursor,
                                const SessionProfile& profile) {
    const bool bbs = profile.bbs_keys;
    if (!any_modifier(mods) && !bbs) {
        if (auto table = table_key(key); table && table_asked(profile.terminal_type, table->first))
            if (auto bytes = encode_key_for_terminal_type(profile.terminal_type, table->first, table->second))
                return bytes;
    }
    switch (key) {
        case Key::ArrowUp: return cursor_key_sequence(application_cursor, 'A');
        case Key::ArrowDown: return cursor_key_sequence(application_cursor, 'B');
        case Key::ArrowRight: return cursor_key_sequence(application_cursor, 'C');
        case Key::ArrowLeft: return cursor_key_sequence(application_cursor, 'D');
        case Key::Escape: return Bytes{0x1B};
        case Key::Tab: return mods.shift ? bytes_of("\x1b[Z") : Bytes{0x09};
        case Key::Backspace: return Bytes{static_cast<std::uint8_t>(profile.backspace_delete && !bbs ? 0x7F : 0x08)};
        case Key::Enter: return Bytes{0x0D};
        case Key::Insert: return bbs ? Bytes{0x1B, 0x5B, 0x40} : bytes_of("\x1b[2~");
        case Key::Delete:
            if (bbs) return Bytes{0x7F};
            return profile.delete_backspace ? Bytes{0x08} : bytes_of("\x1b[3~");
        case Key::Home: return bbs ? bytes_of("\x1b[H") : cursor_key_sequence(application_cursor, 'H');
        case Key::End: return bbs ? bytes_of("\x1b[K") : cursor_key_sequence(application_cursor, 'F');
        case Key::PageUp: return bytes_of(bbs ? "\x1b[V" : "\x1b[5~");
        case Key::PageDown: return bytes_of(bbs ? "\x1b[U" : "\x1b[6~");
        case Key::OpenBracket:
            if (mods.ctrl) return Bytes{0x1B};
            return std::nullopt;
        default: break;
    }
    if (is_function(key)) {
        static constexpr std::string_view kSequences[12] = {"\x1bOP",   "\x1bOQ",   "\x1bOR",   "\x1bOS",
                                                            "\x1b[15~", "\x1b[17~", "\x1b[18~", "\x1b[19~",
                                                            "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~"};
        const int n = function_number(key);
        if (n <= 12) return bytes_of(kSequences[n - 1]);
        return std::nullopt;
    }
    if (is_letter(key) || is_digit(key)) {
        if (mods.ctrl) {
            if (!is_letter(key)) return std::nullopt;
            const auto code = static_cast<std::uint8_t>(static_cast<int>(key) - static_cast<int>(Key::A) + 1);
            if (mods.alt) return Bytes{0x1B, code};
            return Bytes{code};
        }
        if (mods.alt) {
            char c = is_digit(key) ? static_cast<char>('0' + (static_cast<int>(key) - static_cast<int>(Key::Num0)))
                                   : static_cast<char>('a' + (static_cast<int>(key) - static_cast<int>(Key::A)));
            if (is_letter(key) && mods.shift) c = static_cast<char>(c - 'a' + 'A');
            return Bytes{0x1B, static_cast<std::uint8_t>(c)};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void scan_key_events(std::span<const ViewEvent> events, TerminalView& view, const KeyScanContext& context,
                     TerminalActions& actions) {
    const SessionProfile& profile = *context.profile;
    const bool copy_available = context.has_selection || context.recent_host_text;
    auto send_typed = [&](Bytes bytes) { actions.push_back({TerminalAction::SendTyped{std::move(bytes)}}); };
    for (const ViewEvent& event : events) {
        if (const auto* copy = std::get_if<ViewCopy>(&event)) {
            const ViewModifiers& m = copy->mods;
            if (copy->insert) {
                if (m.alt) continue;
                if (m.shift) actions.push_back({TerminalAction::Paste{}});
                else if (m.ctrl && copy_available) actions.push_back({TerminalAction::CopySelection{}});
            } else if ((m.ctrl && m.shift) || (profile.copy_hotkeys && context.has_selection)) {
                actions.push_back({TerminalAction::CopySelection{}});
            } else {
                send_typed(Bytes{0x03});
            }
        } else if (std::holds_alternative<ViewCut>(event)) {
            send_typed(Bytes{0x18});
        } else if (const auto* paste = std::get_if<ViewPaste>(&event)) {
            if (paste->mods.ctrl && !paste->mods.shift && !profile.copy_hotkeys && !paste->insert)
                send_typed(Bytes{0x16});
            else
                actions.push_back({TerminalAction::Paste{paste->text}});
        } else if (const auto* text = std::get_if<ViewText>(&event)) {
            if (view.suppress_text) {
                view.suppress_text = false;
                continue;
            }
            actions.push_back({TerminalAction::SendText{text->text}});
        } else if (const auto* press = std::get_if<ViewKeyPress>(&event)) {
            view.suppress_text = false;
            const auto key = key_from_window_number(press->window_key);
            if (!key) continue;
            const ViewModifiers& m = press->mods;
            bool mapped = false;
            if (context.key_mappings)
                for (const KeyMapping& mapping : *context.key_mappings)
                    if (mapping.key == *key && mapping.ctrl == m.ctrl && mapping.shift == m.shift &&
                        mapping.alt == m.alt) {
                        actions.push_back({TerminalAction::RunMapping{mapping.action, mapping.value}});
                        view.suppress_text = !m.ctrl;
                        mapped = true;
                        break;
                    }
            if (mapped) continue;
            if (!m.alt) {
                if (*key == Key::V && m.ctrl && m.shift) {
                    actions.push_back({TerminalAction::Paste{}});
                    continue;
                }
                if (*key == Key::C && m.ctrl && m.shift) {
                    actions.push_back({TerminalAction::CopySelection{}});
                    continue;
                }
                if (*key == Key::Insert && m.shift) {
                    actions.push_back({TerminalAction::Paste{}});
                    continue;
                }
                if (*key == Key::Insert && m.ctrl && copy_available) {
                    actions.push_back({TerminalAction::CopySelection{}});
                    continue;
                }
            }
            KeyModifiers mods = key_modifiers(m);
            if (is_function(*key) && function_number(*key) <= 12 && m.alt && !m.ctrl && !m.shift &&
                !profile.fn_keys_remote)
                mods = {};
            if (auto bytes = encode_key(*key, mods, context.application_cursor, profile)) {
                send_typed(std::move(*bytes));
                view.suppress_text = m.alt;
            }
        }
    }
}

}  // namespace kv
