// The bytes of each key for each terminal type and setting, checked against
// the terminal descriptions of the system where they agree, and the walk over
// a frame's keyboard events.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ui/terminal_view/key_input.hpp"

namespace kv {
namespace {

std::string str(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

// Starts from the default profile and changes the terminal type alone, so a difference from the
// default-type results comes from the type.
SessionProfile profile_for(std::string type) {
    SessionProfile p = default_session_profile();
    p.terminal_type = std::move(type);
    return p;
}

// KeyModifiers is filled by position here: Alt first, then Ctrl, then Shift. ViewModifiers, used
// further down for window events, starts with Shift and has Alt third, so the same braces mean
// different keys in the two types.
KeyModifiers ctrl{false, true, false, false};
KeyModifiers alt{true, false, false, false};
KeyModifiers shift{false, false, true, false};
KeyModifiers ctrl_alt{true, true, false, false};
KeyModifiers alt_shift{true, false, true, false};

// One row of the default-type table. Rows are positional, and setup comes last with an empty
// default so that rows on default settings can leave it out.
struct KeyCase {
    const char* name;
    Key key;
    KeyModifiers mods;
    bool app_cursor;
    // Built from a C string literal, so it ends at the first NUL. A hex escape takes every hex
    // digit that follows it, which is why the Alt+1 row splits its literal into "\x1b" "1":
    // written as one piece, the 1 would become part of the escape.
    std::string expected;
    std::function<void(SessionProfile&)> setup = {};
};

TEST(KeyEncoding, DefaultTerminalTypeAndSettings) {
    const KeyCase cases[] = {
        {"up", Key::ArrowUp, {}, false, "\x1b[A"},
        {"up, application mode", Key::ArrowUp, {}, true, "\x1bOA"},
        {"left, application mode", Key::ArrowLeft, {}, true, "\x1bOD"},
        {"home, application mode", Key::Home, {}, true, "\x1bOH"},
        {"end", Key::End, {}, false, "\x1b[F"},
        {"page up stays in application mode", Key::PageUp, {}, true, "\x1b[5~"},
        {"ctrl+up is up", Key::ArrowUp, ctrl, false, "\x1b[A"},
        {"backspace sends DEL", Key::Backspace, {}, false, "\x7f"},
        {"backspace with backspace_delete off", Key::Backspace, {}, false, "\x08",
         [](SessionProfile& p) { p.backspace_delete = false; }},
        {"delete", Key::Delete, {}, false, "\x1b[3~"},
        {"delete with delete_backspace", Key::Delete, {}, false, "\x08",
         [](SessionProfile& p) { p.delete_backspace = true; }},
        {"insert", Key::Insert, {}, false, "\x1b[2~"},
        {"tab", Key::Tab, {}, false, "\t"},
        {"shift+tab", Key::Tab, shift, false, "\x1b[Z"},
        {"ctrl+tab stays tab", Key::Tab, ctrl, false, "\t"},
        {"enter", Key::Enter, {}, false, "\r"},
        {"escape", Key::Escape, {}, false, "\x1b"},
        {"F1", Key::F1, {}, false, "\x1bOP"},
        {"F4", Key::F4, {}, false, "\x1bOS"},
        {"F5", Key::F5, {}, false, "\x1b[15~"},
        {"shift+F5", Key::F5, shift, false, "\x1b[15~"},
        {"F11", Key::F11, {}, false, "\x1b[23~"},
        {"F12", Key::F12, {}, false, "\x1b[24~"},
        {"F13 sends nothing", Key::F13, {}, false, "<none>"},
        {"ctrl+a", Key::A, ctrl, false, "\x01"},
        {"ctrl+z", Key::Z, ctrl, false, "\x1a"},
        {"alt+x", Key::X, alt, false, "\x1bx"},
        {"alt+shift+x", Key::X, alt_shift, false, "\x1bX"},
        {"ctrl+alt+x", Key::X, ctrl_alt, false, "\x1b\x18"},
        {"ctrl+1 sends nothing", Key::Num1, ctrl, false, "<none>"},
        {"alt+1", Key::Num1, alt, false, "\x1b" "1"},
        {"plain letter goes by text", Key::X, {}, false, "<none>"},
        {"ctrl+[ is escape", Key::OpenBracket, ctrl, false, "\x1b"},
        {"plain [ goes by text", Key::OpenBracket, {}, false, "<none>"},
        {"ctrl+space sends nothing", Key::Space, ctrl, false, "<none>"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new profile for each row, since setup changes it in place and a setting must not reach
        // the next row.
        SessionProfile p = default_session_profile();
        // Calling an empty std::function throws std::bad_function_call, so rows without a setup
        // have to be skipped here.
        if (c.setup) c.setup(p);
        EXPECT_EQ(str(encode_key(c.key, c.mods, c.app_cursor, p)), c.expected);
    }
}

// With bbs_keys on, Backspace sends 0x08 and Delete sends 0x7f, while the default settings give
// 0x7f for Backspace and ESC [3~ for Delete. ArrowUp and F1 keep their default bytes, which shows
// that the setting replaces some keys and leaves others alone.
TEST(KeyEncoding, BbsKeys) {
    SessionProfile p = default_session_profile();
    p.bbs_keys = true;
    const std::pair<Key, std::string> cases[] = {
        {Key::Backspace, "\x08"},  {Key::Insert, "\x1b[@"},   {Key::Delete, "\x7f"},
        {Key::Home, "\x1b[H"},     {Key::End, "\x1b[K"},      {Key::PageUp, "\x1b[V"},
        {Key::PageDown, "\x1b[U"}, {Key::ArrowUp, "\x1b[A"}, {Key::F1, "\x1bOP"},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(std::string(key_name(key)));
        EXPECT_EQ(str(encode_key(key, {}, false, p)), expected);
    }
    // BBS keys win over backspace_delete, and over the terminal type's table.
    p.terminal_type = "scoansi";
    // bbs_keys is still set from above, so the type is the one thing that differs from the Insert
    // row in the loop, and the bytes must stay the same.
    EXPECT_EQ(str(encode_key(Key::Insert, {}, false, p)), "\x1b[@");
}

TEST(KeyEncoding, Vt100AndVt220AskTheirTablesOnlyForSomeKeys) {
    // vt100's table has no backspace of its own to offer here: backspace
    // follows the session setting; vt220's Enter is the plain rule.
    EXPECT_EQ(str(encode_key(Key::Backspace, {}, false, profile_for("vt100"))), "\x7f");
    EXPECT_EQ(str(encode_key(Key::Enter, {}, false, profile_for("vt220"))), "\r");
    EXPECT_EQ(str(encode_key(Key::Delete, {}, false, profile_for("vt220"))), "\x1b[3~");
    // Read together with the Shift+Home check below: the vt220 table gives ESC [1~ for plain Home,
    // while Shift+Home gives ESC [H. The different bytes show which path was taken.
    EXPECT_EQ(str(encode_key(Key::Home, {}, false, profile_for("vt220"))), "\x1b[1~");
    EXPECT_EQ(str(encode_key(Key::F5, {}, false, profile_for("vt220"))), "\x1b[15~");
    // A held modifier skips the table.
    EXPECT_EQ(str(encode_key(Key::Home, shift, false, profile_for("vt220"))), "\x1b[H");
    // WYSE keys come from the table, also for the types named in any case.
    EXPECT_EQ(str(encode_key(Key::ArrowUp, {}, false, profile_for("WY60"))), "\x0b");
}

// Reads one capability of a terminal description with infocmp: its bytes,
// with \E, ^X, \r, \n and friends decoded; none when absent.
std::optional<std::string> terminfo_key(const std::string& type, const std::string& cap) {
    // Keeps the whole infocmp listing for each type, so a type asked for many keys starts one
    // process. An empty listing is kept too, and later lookups for that type then find nothing
    // without running the command again.
    static std::map<std::string, std::string> cache;
    auto it = cache.find(type);
    if (it == cache.end()) {
        std::string out;
        // The -1 option prints one capability per line, and the search below depends on that
        // layout. Error output is dropped so that an unknown type or an absent infocmp just yields
        // an empty listing.
        const std::string command = "infocmp -1 " + type + " 2>/dev/null";
        // pclose is the deleter, so the pipe is closed on each way out of this block; unique_ptr
        // doesn't call it for a null pointer. popen can succeed even when infocmp doesn't exist,
        // because it is the shell that starts. That case shows up as empty output rather than as a
        // null pipe.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) return std::nullopt;
        // fread adds no terminator, so the loop appends exactly the n bytes it was given and stops
        // when a read returns zero.
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
        // Points the iterator at the new entry, so the lookup below is the same for a fresh
        // listing and a cached one.
        it = cache.emplace(type, out).first;
    }
    // The leading tab ties the match to the start of a capability line, and the equals sign ends
    // the name. Without the sign, a search for kf1 could stop at kf10, kf11 or kf12.
    const std::string needle = "\t" + cap + "=";
    const std::size_t at = it->second.find(needle);
    if (at == std::string::npos) return std::nullopt;
    std::string raw = it->second.substr(at + needle.size());
    // A value ends at a comma directly followed by a newline, so a comma inside the value doesn't
    // cut it short. If no such end is found, find returns npos and substr keeps the rest.
    raw = raw.substr(0, raw.find(",\n"));
    std::string bytes;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The bounds test makes a backslash in last place count as a literal character instead of
        // reading past the end. The increment in the body consumes the escaped character, so the
        // loop doesn't see it again.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char c = raw[++i];
            switch (c) {
                case 'E': case 'e': bytes += '\x1b'; break;
                case 'r': bytes += '\r'; break;
                case 'n': bytes += '\n'; break;
                case 't': bytes += '\t'; break;
                // Other escaped characters stand for themselves, such as an escaped backslash,
                // caret or comma.
                default: bytes += c;
            }
        } else if (raw[i] == '^' && i + 1 < raw.size()) {
            const char c = raw[++i];
            // A caret pair keeps the low five bits: ^H is 0x48 and becomes 0x08, ^K is 0x4b and
            // becomes 0x0b. ^? needs its own case, since masking 0x3f would give 0x1f instead of
            // DEL.
            bytes += c == '?' ? '\x7f' : static_cast<char>(c & 0x1f);
        } else {
            bytes += raw[i];
        }
    }
    return bytes;
}

// Pairs each key with a capability name instead of bytes; the bytes are looked up when the test
// runs.
struct TerminfoCase {
    const char* type;
    bool app_cursor;  // terminal descriptions assume the keypad's transmit mode
    std::vector<std::pair<Key, const char*>> keys;
};

TEST(KeyEncoding, AgreesWithTheSystemsTerminalDescriptions) {
    // This first lookup doubles as the probe for infocmp and also fills the cache for the type.
    // Without it, a machine that lacks the tool would fail at the ASSERT below instead of
    // skipping.
    if (!terminfo_key("xterm-256color", "kf1")) GTEST_SKIP() << "infocmp is not available";
    const std::vector<std::pair<Key, const char*>> f1_to_f12 = {
        {Key::F1, "kf1"}, {Key::F2, "kf2"}, {Key::F3, "kf3"},   {Key::F4, "kf4"},   {Key::F5, "kf5"},
        {Key::F6, "kf6"}, {Key::F7, "kf7"}, {Key::F8, "kf8"},   {Key::F9, "kf9"},   {Key::F10, "kf10"},
        {Key::F11, "kf11"}, {Key::F12, "kf12"}};
    // Takes the list by value, so the function keys are appended to a copy that is then returned.
    // The vt100 and vt220 rows don't go through it, because they name just the function keys they
    // compare.
    auto with = [&](std::vector<std::pair<Key, const char*>> keys, bool functions = true) {
        if (functions) keys.insert(keys.end(), f1_to_f12.begin(), f1_to_f12.end());
        return keys;
    };
    // Keys missing from a row are not compared with the description. For vt220 that includes Home
    // and F5, whose bytes are fixed by the vt100 and vt220 test above.
    const TerminfoCase cases[] = {
        {"xterm-256color", true,
         with({{Key::ArrowUp, "kcuu1"}, {Key::ArrowDown, "kcud1"}, {Key::Home, "khome"}, {Key::End, "kend"},
               {Key::PageUp, "kpp"}, {Key::PageDown, "knp"}, {Key::Insert, "kich1"}, {Key::Delete, "kdch1"},
               {Key::Backspace, "kbs"}})},
        {"vt100", true,
         {{Key::ArrowUp, "kcuu1"}, {Key::ArrowDown, "kcud1"}, {Key::F1, "kf1"}, {Key::F2, "kf2"}, {Key::F3, "kf3"},
          {Key::F4, "kf4"}}},
        {"vt220", false,
         {{Key::ArrowUp, "kcuu1"}, {Key::ArrowDown, "kcud1"}, {Key::PageUp, "kpp"}, {Key::PageDown, "knp"},
          {Key::Insert, "kich1"}, {Key::Delete, "kdch1"}, {Key::F1, "kf1"}, {Key::F4, "kf4"}, {Key::F6, "kf6"},
          {Key::F10, "kf10"}, {Key::F12, "kf12"}}},
        {"scoansi", false,
         with({{Key::ArrowUp, "kcuu1"}, {Key::ArrowDown, "kcud1"}, {Key::Home, "khome"}, {Key::End, "kend"},
               {Key::PageUp, "kpp"}, {Key::PageDown, "knp"}, {Key::Insert, "kich1"}, {Key::Delete, "kdch1"},
               {Key::Backspace, "kbs"}})},
        {"wy60", false,
         with({{Key::ArrowUp, "kcuu1"}, {Key::ArrowDown, "kcud1"}, {Key::Home, "khome"}, {Key::PageUp, "kpp"},
               {Key::PageDown, "knp"}, {Key::Insert, "kich1"}, {Key::Delete, "kdch1"}, {Key::Backspace, "kbs"}})},
    };
    for (const TerminfoCase& c : cases) {
        for (const auto& [key, cap] : c.keys) {
            SCOPED_TRACE(std::string(c.type) + " " + cap);
            const auto expected = terminfo_key(c.type, cap);
            // Has to be an ASSERT, because the next line dereferences the optional. The first
            // missing capability therefore ends the whole test, while a mismatch in bytes lets the
            // remaining keys run.
            ASSERT_TRUE(expected) << "the description has no " << cap;
            EXPECT_EQ(str(encode_key(key, {}, c.app_cursor, profile_for(c.type))), *expected);
        }
    }
}

constexpr Key kC = Key::C, kV = Key::V, kX = Key::X, kF5 = Key::F5, kInsert = Key::Insert, kNum1 = Key::Num1;

// Positions here are Shift, Ctrl, Alt. Copying an initializer from the KeyModifiers values above
// would swap Shift and Alt.
ViewModifiers vctrl{false, true, false, false};
ViewModifiers vctrl_shift{true, true, false, false};
ViewModifiers vshift{true, false, false, false};
ViewModifiers valt{false, false, true, false};

// One scan of an event list. The three flags are positional and default to false, so a row that
// needs copy_hotkeys must spell out the two before it, as the Ctrl+V row with copy hotkeys does.
struct ScanCase {
    const char* name;
    ViewEvents events;
    TerminalActions expected;
    bool has_selection = false;
    bool recent_host_text = false;
    bool copy_hotkeys = false;
};

// Key presses become SendTyped with encoded bytes, while text events become SendText. The actions
// are compared as a whole, so the right characters under the wrong kind still fail.
TerminalAction typed(std::string s) { return {TerminalAction::SendTyped{Bytes(s.begin(), s.end())}}; }
TerminalAction text(std::string s) { return {TerminalAction::SendText{std::move(s)}}; }
// Without an argument the action carries no text. That is the result when the chord arrives as a
// key press; a ViewPaste event brings the clipboard text along, and the action must then contain
// it.
TerminalAction paste(std::optional<std::string> s = std::nullopt) { return {TerminalAction::Paste{std::move(s)}}; }
TerminalAction copy() { return {TerminalAction::CopySelection{}}; }

// The flag in ViewCopy and ViewPaste is true for the Insert chords and false for the letter
// chords, and it decides the outcome: with a selection and default settings, Ctrl+Insert copies
// but Ctrl+C still sends 0x03. In the Alt+1 row the press drops one text event, so "1" disappears
// and "2" is sent.
TEST(KeyEvents, CopyPasteChordsKeysAndText) {
    const ScanCase cases[] = {
        {"ctrl+c without selection interrupts", {ViewCopy{false, vctrl}}, {typed("\x03")}},
        {"ctrl+c with selection still interrupts", {ViewCopy{false, vctrl}}, {typed("\x03")}, true},
        {"ctrl+c copies with copy hotkeys and a selection", {ViewCopy{false, vctrl}}, {copy()}, true, false, true},
        {"ctrl+shift+c always copies", {ViewCopy{false, vctrl_shift}}, {copy()}},
        {"ctrl+v sends 0x16", {ViewPaste{"clip", false, vctrl}}, {typed("\x16")}},
        {"ctrl+v pastes with copy hotkeys", {ViewPaste{"clip", false, vctrl}}, {paste("clip")}, false, false, true},
        {"ctrl+shift+v pastes", {ViewPaste{"clip", false, vctrl_shift}}, {paste("clip")}},
        {"shift+insert pastes", {ViewPaste{"clip", true, vshift}}, {paste("clip")}},
        {"ctrl+insert copies with a selection", {ViewCopy{true, vctrl}}, {copy()}, true},
        {"ctrl+insert copies with recent host text", {ViewCopy{true, vctrl}}, {copy()}, false, true},
        {"ctrl+insert does nothing otherwise", {ViewCopy{true, vctrl}}, {}},
        {"cut sends 0x18", {ViewCut{}}, {typed("\x18")}},
        {"text", {ViewText{"ls"}}, {text("ls")}},
        {"alt+1 drops the text that follows", {ViewKeyPress{kNum1, valt}, ViewText{"1"}, ViewText{"2"}},
         {typed("\x1b" "1"), text("2")}},
        {"ctrl+x key sends its control code", {ViewKeyPress{kX, vctrl}}, {typed("\x18")}},
        {"ctrl+shift+v key pastes", {ViewKeyPress{kV, vctrl_shift}}, {paste()}},
        {"ctrl+shift+c key copies", {ViewKeyPress{kC, vctrl_shift}}, {copy()}},
        {"shift+insert key pastes", {ViewKeyPress{kInsert, vshift}}, {paste()}},
        {"ctrl+insert key without anything to copy falls through", {ViewKeyPress{kInsert, vctrl}},
         {typed("\x1b[2~")}},
        {"alt+F5 acts as F5", {ViewKeyPress{kF5, valt}, ViewText{"x"}}, {typed("\x1b[15~")}},
        {"unknown key", {ViewKeyPress{Key::Unknown, {}}}, {}},
        {"keypad enter", {ViewKeyPress{Key::KeypadEnter, {}}}, {typed("\r")}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionProfile p = default_session_profile();
        p.copy_hotkeys = c.copy_hotkeys;
        std::vector<KeyMapping> mappings;
        // Holds the addresses of the profile and the mapping list, so both must outlive the scan.
        // The last two values are the selection and recent host text flags.
        KeyScanContext context{&p, &mappings, false, c.has_selection, c.recent_host_text};
        // A new view for each row, because a key press can leave suppress_text set, which would
        // swallow the first text of the next row.
        TerminalView view;
        TerminalActions actions;
        scan_key_events(c.events, view, context, actions);
        EXPECT_EQ(actions, c.expected);
    }
}

TEST(KeyEvents, KeyMappingsComeFirst) {
    SessionProfile p = default_session_profile();
    // After the two strings come the Ctrl and Shift flags. Two entries share plain F5 so that the
    // result shows the first match winning and running alone.
    std::vector<KeyMapping> mappings = {
        {"send", "first", false, false, false, Key::F5},
        {"send", "second", false, false, false, Key::F5},
        {"disconnect", "", true, false, false, Key::X},
    };
    KeyScanContext context{&p, &mappings, false, false, false};
    TerminalView view;
    TerminalActions actions;
    // Alt+X has no mapping, since the X entry asks for Ctrl, so it falls through to the ordinary
    // encoding. It is placed last so that its pending text drop is still visible in the view
    // afterwards.
    scan_key_events(ViewEvents{ViewKeyPress{kF5, {}}, ViewText{"t"}, ViewKeyPress{kX, vctrl}, ViewText{"u"},
                               ViewKeyPress{kX, valt}},
                    view, context, actions);
    const TerminalActions expected = {
        {TerminalAction::RunMapping{"send", "first"}},
        // Ctrl was not held with F5: its text is dropped.
        {TerminalAction::RunMapping{"disconnect", ""}},
        text("u"),  // Ctrl was held: the text goes through
        typed("\x1bx"),
    };
    EXPECT_EQ(actions, expected);
    // Alt+X dropped nothing yet: the next text is the one to drop.
    EXPECT_TRUE(view.suppress_text);
}

TEST(KeyEvents, AMappedClipboardChordRunsTheMappingInsteadOfPastingOrCopying) {
    SessionProfile p = default_session_profile();
    std::vector<KeyMapping> mappings = {
        {"sendline", "from shift+insert", false, true, false, Key::Insert},
        {"send", "from ctrl+c", true, false, false, Key::C},
    };
    // The selection flag is on, which the unmapped Ctrl+Insert at the end needs in order to copy.
    // It also shows that the Ctrl+C mapping runs even when there is something to copy.
    KeyScanContext context{&p, &mappings, false, true, false};
    TerminalView view;
    TerminalActions actions;
    // The window reports these chords as clipboard commands, not as keys.
    scan_key_events(ViewEvents{ViewPaste{"clip", true, vshift}, ViewCopy{false, vctrl}, ViewPaste{"clip", false, vctrl},
                               ViewCopy{true, vctrl}},
                    view, context, actions);
    const TerminalActions expected = {
        {TerminalAction::RunMapping{"sendline", "from shift+insert"}},
        {TerminalAction::RunMapping{"send", "from ctrl+c"}},
        typed("\x16"),    // Ctrl+V is not mapped
        copy(),           // nor Ctrl+Insert
    };
    EXPECT_EQ(actions, expected);
}

TEST(KeyEvents, FunctionKeysWithAltGoToTheHostWhenAskedTo) {
    SessionProfile p = default_session_profile();
    p.fn_keys_remote = true;
    // An empty list, so no mapping can take the key before it is encoded.
    std::vector<KeyMapping> none;
    KeyScanContext context{&p, &none, false, false, false};
    TerminalView view;
    TerminalActions actions;
    scan_key_events(ViewEvents{ViewKeyPress{kF5, valt}}, view, context, actions);
    // Modifiers other than Shift leave the sequence as it is.
    EXPECT_EQ(actions, TerminalActions{typed("\x1b[15~")});
}

}  // namespace
}  // namespace kv
