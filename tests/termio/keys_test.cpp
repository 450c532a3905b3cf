/*
 * Checks the special-key bytes of encode_key_for_terminal_type against the terminfo database
 * installed on the machine, then against fixed bytes. In the first test a key goes to the encoder
 * and, through capability_for, to a capability name; that name is looked up in the map from
 * terminfo_strings, and the two byte strings must agree. An absent result from the encoder means
 * the table has no entry for that type and key, which the later tests expect for several pairs.
 * The last test covers the step before the table, where special_key_of turns a key of the program
 * into a TerminalKey.
 */
#include "termio/keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "termio/terminfo_support.hpp"

namespace kv {
namespace {

// An absent encoding becomes a visible marker, so it compares unequal to real key bytes and reads
// clearly in a failure message.
std::string as_string(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

// The terminfo capability a key of our table corresponds to on a terminal type.
std::string capability_for(std::string_view term, SpecialKey key, int f) {
    switch (key) {
        case SpecialKey::Up: return "kcuu1";
        case SpecialKey::Down: return "kcud1";
        case SpecialKey::Left: return "kcub1";
        case SpecialKey::Right: return "kcuf1";
        // The VT220 has Find and Select where a PC keyboard has Home and End;
        // the WYSE End key is its "clear line" key.
        case SpecialKey::Home: return term == "vt220" ? "kfnd" : "khome";
        case SpecialKey::End: return term == "vt220" ? "kslt" : term.starts_with("wy") ? "kel" : "kend";
        case SpecialKey::PageUp: return "kpp";
        case SpecialKey::PageDown: return "knp";
        case SpecialKey::Insert: return "kich1";
        case SpecialKey::Delete: return "kdch1";
        case SpecialKey::Backspace: return "kbs";
        case SpecialKey::Enter: return "cr";
        case SpecialKey::Tab: return "ht";
        case SpecialKey::Function:
            // For the VT220, F15 and F16 are looked up as khlp and krdo, while its other function
            // keys keep the kf name, so F14 gives "kf14".
            if (term == "vt220" && f == 15) return "khlp";
            if (term == "vt220" && f == 16) return "krdo";
            return "kf" + std::to_string(f);
    }
    return "";
}

TEST(TerminalTypeKeys, MatchTheTerminalDescriptions) {
    const SpecialKey keys[] = {SpecialKey::Up,     SpecialKey::Down,     SpecialKey::Left,   SpecialKey::Right,
                               SpecialKey::Home,   SpecialKey::End,      SpecialKey::PageUp, SpecialKey::PageDown,
                               SpecialKey::Insert, SpecialKey::Delete,   SpecialKey::Backspace,
                               SpecialKey::Enter,  SpecialKey::Tab};
    for (std::string term : {"vt100", "vt220", "wy50", "wy60", "scoansi"}) {
        auto caps = test::terminfo_strings(term);
        // Counts the comparisons that reach a real terminfo entry. The early returns in check,
        // including the Backspace and implied Enter and Tab cases, do not add to it.
        int compared = 0;
        auto check = [&](SpecialKey key, int f) {
            auto ours = encode_key_for_terminal_type(term, key, f);
            // A key without a table entry is skipped and not failed, because the types differ in
            // the keys they have. The minimum after the loops keeps this from hiding an empty
            // table.
            if (!ours) return;
            std::string cap = capability_for(term, key, f);
            // DEC terminals send DEL from their backspace key, which is what
            // the host's erase character expects; their descriptions say ^H.
            if (key == SpecialKey::Backspace && term.starts_with("vt")) {
                EXPECT_EQ(as_string(ours), "\x7f");
                return;
            }
            auto it = caps.find(cap);
            if (it == caps.end() && (key == SpecialKey::Enter || key == SpecialKey::Tab)) {
                // Carriage return and tab are implied when a description omits them.
                EXPECT_EQ(as_string(ours), key == SpecialKey::Enter ? "\r" : "\t") << term;
                return;
            }
            if (it == caps.end()) {
                // Only the F5 of the VT220 (a local Break key there) has no entry.
                EXPECT_TRUE(term == "vt220" && f == 5) << term << " " << cap;
                return;
            }
            EXPECT_EQ(as_string(ours), it->second) << term << " " << cap;
            ++compared;
        };
        // These keys carry no number; capability_for reads f just for Function keys, so 0 is a
        // filler here.
        for (SpecialKey key : keys) check(key, 0);
        // The range is tried in full for each type, and numbers a type has no entry for fall out
        // at the first return in check.
        for (int f = 1; f <= 20; ++f) check(SpecialKey::Function, f);
        // Without this floor the test would pass even if the encoder returned nothing for a type,
        // since check accepts a missing encoding.
        EXPECT_GE(compared, 4) << term;
    }
}

TEST(TerminalTypeKeys, TypesAndKeysWithoutAnEntryUseTheOrdinaryEncoding) {
    // The type names here differ in case and spelling from those in the first test, so the lookup
    // must not depend on one exact form. In the literal the hex escape stops at L, which is no hex
    // digit, giving the three bytes 0x01, L and carriage return.
    EXPECT_EQ(as_string(encode_key_for_terminal_type("WYSE60", SpecialKey::Function, 13)), "\x01L\r");
    EXPECT_EQ(as_string(encode_key_for_terminal_type("Sco-Ansi", SpecialKey::Function, 12)), "\x1b[X");
    EXPECT_EQ(as_string(encode_key_for_terminal_type("VT220", SpecialKey::Function, 20)), "\x1b[34~");
    const std::pair<std::string_view, SpecialKey> none[] = {
        {"xterm-256color", SpecialKey::Function},
        {"xterm", SpecialKey::Home},
        {"vt220", SpecialKey::Up},
        {"vt100", SpecialKey::Home},
        {"ansi", SpecialKey::Backspace},
    };
    // Each pair is asked with the number 1, so the xterm-256color row stands for F1.
    for (auto [term, key] : none) EXPECT_FALSE(encode_key_for_terminal_type(term, key, 1)) << term;
    // The numbers lie outside what each type has: F12 has an entry for Sco-Ansi above, but F13 has
    // none for sco, and 0 is no function key at all.
    EXPECT_FALSE(encode_key_for_terminal_type("sco", SpecialKey::Function, 13));
    EXPECT_FALSE(encode_key_for_terminal_type("wy60", SpecialKey::Function, 17));
    EXPECT_FALSE(encode_key_for_terminal_type("vt100", SpecialKey::Function, 5));
    EXPECT_FALSE(encode_key_for_terminal_type("vt220", SpecialKey::Function, 0));
}

TEST(TerminalTypeKeys, KeysOfTheProgramMapOntoTheTable) {
    // An empty optional marks keys that must stay out of the table, such as letters and modifiers.
    // F35 keeps its number although the terminal types above are tried just up to F20, because the
    // mapping does not depend on a type.
    const std::pair<Key, std::optional<TerminalKey>> cases[] = {
        {Key::ArrowUp, TerminalKey{SpecialKey::Up}},       {Key::ArrowRight, TerminalKey{SpecialKey::Right}},
        {Key::PageDown, TerminalKey{SpecialKey::PageDown}}, {Key::KeypadEnter, TerminalKey{SpecialKey::Enter}},
        {Key::F1, TerminalKey{SpecialKey::Function, 1}},   {Key::F35, TerminalKey{SpecialKey::Function, 35}},
        {Key::A, std::nullopt},                            {Key::Keypad5, std::nullopt},
        {Key::Unknown, std::nullopt},                      {Key::LeftShift, std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(special_key_of(key), expected) << key_name(key);
}

}  // namespace
}  // namespace kv
