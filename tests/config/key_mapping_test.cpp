/*
 * Checks how a line of chord, action and value, separated by tabs, becomes a key mapping or an
 * error, how shortcuts are written as text, and which command a function key gives. The parse
 * tests compare whole mappings or whole messages. The round trip sends each key through naming,
 * formatting and parsing, so a key that can be written but not read back fails.
 */
#include "config/key_mapping.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

// These must equal the parser's wording exactly, since the tests compare the full message.
const std::string kUnknownAction = "unknown action (see the list on the Key Mappings page)";
const std::string kUnknownModifier = "unknown modifier (use Ctrl, Shift or Alt)";
const std::string kUnknownKey = "unknown key name (examples: F5, Ctrl+Shift+K, Alt+1)";

TEST(KeyMappingParse, GoodLines) {
    struct Case {
        std::string line;
        KeyMapping expected;
    };
    // The three flags are ctrl, shift and alt, in that order. The action is trimmed and
    // lower-cased, while the value keeps its spaces and ends at the next tab.
    const Case cases[] = {
        {"Ctrl+Shift+K\tSendLine\tls -la", {"sendline", "ls -la", true, true, false, Key::K}},
        {"Control+meta+1\tcopy", {"copy", "", true, false, true, Key::Num1}},
        {" k \t paste \t  two  spaces \tignored", {"paste", "  two  spaces ", false, false, false, Key::K}},
        {"f5\tReconnect", {"reconnect", "", false, false, false, Key::F5}},
        {"Shift+shift+PageUp\tnext-tab\t", {"next-tab", "", false, true, false, Key::PageUp}},
        {"ALT+ArrowDown\tbreak", {"break", "", false, false, true, Key::ArrowDown}},
        {"Ctrl+KeyK\tclear\r", {"clear", "", true, false, false, Key::K}},
    };
    for (const auto& c : cases) {
        auto got = parse_key_mapping(c.line);
        ASSERT_TRUE(got) << c.line << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.line;
    }
}

TEST(KeyMappingParse, BadLinesGiveTheFirstReason) {
    // Chord parts are not trimmed, so "Ctrl " is no modifier and " K" is no key. "Ctrl++" has an
    // empty part in modifier position, whereas "Ctrl+" has an empty key, hence the different
    // reasons.
    const std::pair<std::string, std::string> cases[] = {
        {"Ctrl+Shift+K\ttransmit\tx", kUnknownAction},
        {"Ctrl+Nope+Bad\ttransmit", kUnknownAction},  // the action is checked first
        {"Ctrl+Shift+K", kUnknownAction},             // no tab: empty action
        {"Ctrl++\tsend", kUnknownModifier},
        {"Ctrl +K\tsend", kUnknownModifier},
        {"Hyper+K\tsend", kUnknownModifier},
        {"Ctrl+ K\tsend", kUnknownKey},
        {"Ctrl+\tsend", kUnknownKey},
        {"pageup\tsend", kUnknownKey},
        {"\tsend", kUnknownKey},
    };
    for (const auto& [line, reason] : cases) {
        auto got = parse_key_mapping(line);
        ASSERT_FALSE(got) << line;
        EXPECT_EQ(got.error(), "Key mapping \"" + line + "\": " + reason);
    }
}

TEST(KeyMappingParse, EveryKeyNameRoundTripsThroughFormatAndParse) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        // The cast relies on the key values running from 0 to kKeyCount - 1 without gaps.
        Key key = static_cast<Key>(i);
        ASSERT_FALSE(key_name(key).empty()) << i;
        EXPECT_EQ(key_from_name(key_name(key)), key) << key_name(key);
        // The divisors 2, 3 and 5 mix the modifiers: index 0 sets all three, 1 none, 6 ctrl and
        // shift. Indices 0 to 15 already contain all eight combinations.
        std::string chord = format_shortcut(key, i % 2 == 0, i % 3 == 0, i % 5 == 0);
        auto parsed = parse_key_mapping(chord + "\tsend\tx");
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->key, key);
        EXPECT_EQ(parsed->ctrl, i % 2 == 0);
        EXPECT_EQ(parsed->shift, i % 3 == 0);
        EXPECT_EQ(parsed->alt, i % 5 == 0);
    }
}

TEST(KeyMappingText, ShortcutTexts) {
    // Modifiers come out in the fixed order Ctrl, Shift, Alt.
    EXPECT_EQ(format_shortcut(Key::F12, true, false, false), "Ctrl+F12");
    EXPECT_EQ(format_shortcut(Key::K, true, true, true), "Ctrl+Shift+Alt+K");
    EXPECT_EQ(format_shortcut(Key::F3, false, true, false), "Shift+F3");
}

TEST(FunctionKeys, TableLookup) {
    struct Case {
        Key key;
        KeyModifiers held;
        bool only_full_screen;
        bool bound;
        std::optional<int> command;
    };
    // The held modifiers must fit exactly: Ctrl+F12 gives 13, but Ctrl+Shift+F12 gives nothing. A
    // key marked as bound gives no command either.
    const Case cases[] = {
        {Key::F1, {}, false, false, 0},
        {Key::F3, {.shift = true}, false, false, 3},
        {Key::F12, {.ctrl = true}, false, false, 13},
        {Key::F12, {.ctrl = true, .shift = true}, false, false, std::nullopt},
        {Key::F11, {}, true, false, 10},
        {Key::F5, {}, true, false, std::nullopt},
        {Key::F4, {.alt = true}, false, false, std::nullopt},
        {Key::F5, {.command = true}, false, false, std::nullopt},
        {Key::F5, {}, false, true, std::nullopt},
        {Key::F1, {.ctrl = true}, false, false, std::nullopt},
        {Key::F5, {.shift = true}, false, false, std::nullopt},
        {Key::F10, {}, false, false, std::nullopt},
        {Key::F13, {}, false, false, std::nullopt},
        {Key::A, {}, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = function_key_shortcut(c.key, c.held, c.only_full_screen, c.bound);
        // Command 0 is a real result (plain F1), so "no command" has to be nullopt and not zero.
        EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.command) << key_name(c.key);
    }
}

}  // namespace
}  // namespace kv
