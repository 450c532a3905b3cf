/*
 * Parses key-mapping lines, writes chords as text and looks up function-key commands. A line is
 * cut at TABs, then its chord at plus signs, and the first problem found ends the parse with a
 * reason. The function-key lookup takes the pressed key and the held modifiers, and gives nothing
 * for a chord that has a mapping of its own.
 */
#include "config/key_mapping.hpp"

#include "core/text.hpp"
#include "config/field_parsers.hpp"

namespace kv {

std::expected<KeyMapping, std::string> parse_key_mapping(std::string_view line) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected("Key mapping \"" + std::string(line) + "\": " + std::string(reason));
    };
    auto fields = split_fields(line, '\t');
    std::string_view chord = trim(fields[0]);
    KeyMapping mapping;
    mapping.action = fields.size() > 1 ? ascii_lower(trim(fields[1])) : std::string();
    mapping.value = fields.size() > 2 ? std::string(fields[2]) : std::string();

    if (!is_key_action_name(mapping.action)) return fail("unknown action (see the list on the Key Mappings page)");

    // The last piece is the key and those before it are modifiers. Pieces aren't trimmed, so "Ctrl
    // + K" fails on "Ctrl ".
    auto pieces = split_fields(chord, '+');
    std::string_view key = pieces.back();
    pieces.pop_back();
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
    auto found = key_from_name(key);
    // A second try in upper case lets "f5" match the name F5.
    if (!found) found = key_from_name(ascii_upper(key));
    if (!found) return fail("unknown key name (examples: F5, Ctrl+Shift+K, Alt+1)");
    mapping.key = *found;
    return mapping;
}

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
    if (key < Key::F1 || key > Key::F12) return std::nullopt;
    if (only_full_screen && key != Key::F11) return std::nullopt;
    // Ctrl and Shift must match the row exactly: with F12, Shift gives 12, Ctrl gives 13, and both
    // together give none.
    for (const auto& row : kFunctionKeyShortcuts)
        if (row.key == key && row.ctrl == held.ctrl && row.shift == held.shift) return row.command;
    return std::nullopt;
}

}  // namespace kv
