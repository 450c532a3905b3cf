#include "ui/terminal_view/key_input.hpp"

#include <string_view>

#include "termio/keys.hpp"

namespace kv {

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool is_letter(Key key) { return key >= Key::A && key <= Key::Z; }
bool is_digit(Key key) { return key >= Key::Num0 && key <= Key::Num9; }
bool is_function(Key key) { return key >= Key::F1 && key <= Key::F35; }
int function_number(Key key) { return static_cast<int>(key) - static_cast<int>(Key::F1) + 1; }

bool any_modifier(const KeyModifiers& m) { return m.alt || m.ctrl || m.shift || m.command; }

// The terminal-type table's numbering of a key: the table keys with F1 to
// F12 only.
std::optional<TerminalKey> table_key(Key key) {
    auto special = special_key_of(key);
    if (special && special->key == SpecialKey::Function && special->function_number > 12) return std::nullopt;
    return special;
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

KeyModifiers key_modifiers(const ViewModifiers& mods) { return {mods.alt, mods.ctrl, mods.shift, mods.super}; }

Bytes cursor_key_sequence(bool application_cursor, char letter) {
    return Bytes{0x1B, static_cast<std::uint8_t>(application_cursor ? 'O' : '['), static_cast<std::uint8_t>(letter)};
}

std::optional<Bytes> encode_key(Key key, const KeyModifiers& mods, bool application_cursor,
                                const SessionProfile& profile) {
    const bool bbs = profile.bbs_keys;
    if (!any_modifier(mods) && !bbs) {
        if (auto table = table_key(key); table && table_asked(profile.terminal_type, table->key))
            if (auto bytes = encode_key_for_terminal_type(profile.terminal_type, table->key, table->function_number))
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
        case Key::Enter:
        case Key::KeypadEnter: return Bytes{0x0D};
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
    // The session's own mapping of the chord, when it has one, runs instead
    // of what the key would do; the first mapping of a chord wins.
    auto run_mapping = [&](Key key, const ViewModifiers& m) {
        if (!context.key_mappings) return false;
        for (const KeyMapping& mapping : *context.key_mappings)
            if (mapping.key == key && mapping.ctrl == m.ctrl && mapping.shift == m.shift && mapping.alt == m.alt) {
                actions.push_back({TerminalAction::RunMapping{mapping.action, mapping.value}});
                view.suppress_text = !m.ctrl;
                return true;
            }
        return false;
    };
    for (const ViewEvent& event : events) {
        if (const auto* copy = std::get_if<ViewCopy>(&event)) {
            const ViewModifiers& m = copy->mods;
            // Copy chords (Ctrl+C, Ctrl+Insert) can be mapped like any key.
            if ((m.ctrl || m.shift) && run_mapping(copy->insert ? Key::Insert : Key::C, m)) continue;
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
            // So can the paste chords (Ctrl+V, Shift+Insert).
            const ViewModifiers& m = paste->mods;
            if ((m.ctrl || m.shift) && run_mapping(paste->insert ? Key::Insert : Key::V, m)) continue;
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
            const std::optional<Key> key =
                press->key == Key::Unknown ? std::nullopt : std::optional<Key>(press->key);
            if (!key) continue;
            const ViewModifiers& m = press->mods;
            if (run_mapping(*key, m)) continue;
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
