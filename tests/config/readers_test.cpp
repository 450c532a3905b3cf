// Reading the saved records, from text and from trees, as tables of cases.
// In each JSON text "¦" marks the point a text failure is reported at (it is
// removed before reading); the tree column says how the same input fares as a
// parsed tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/record_readers.hpp"
#include "support/env_guard.hpp"
#include "json/reader.hpp"

namespace kv {
namespace {

using test::EnvGuard;

// Runs tables of JSON inputs through the readers of saved records, once as text and, where a tree
// reader is given, again as a parsed tree. Each row goes through run_cases, which has unmark strip
// the mark and turn its place into the line and column of the expected text error, then compares
// the message or, through check, the record read. Long profile arrays come from profile_array with
// help from last_variant. Tests that expect folders under a fixed home set HOME before they read,
// as the defaults depend on it.
constexpr std::string_view kMarker = "\xC2\xA6";
constexpr std::string_view kSame = "<same>";       // the tree fails with the text's message
constexpr std::string_view kTreeReads = "<ok>";    // the tree reads (and passes the check)
constexpr std::string_view kNotATree = "<none>";   // the text is not valid JSON, or not read from trees

// One row of a table. With an empty error both forms must read, and tree matters only if it is
// kNotATree; otherwise tree is one of the constants above or the tree's own message. A check runs
// on each record that was read, so it must hold for both forms.
template <class R>
struct Case {
    std::string json;
    std::string error;  // empty: the text reads
    std::string_view tree = kSame;
    std::function<void(const R&)> check = {};
};

struct Marked {
    std::string text;
    std::size_t line = 1, column = 0;
};

Marked unmark(const std::string& json) {
    Marked m;
    std::size_t at = json.find(kMarker);
    m.text = json;
    if (at == std::string::npos) return m;
    m.text.erase(at, kMarker.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (json[i] == '\n') {
            ++m.line;
            line_start = i + 1;
        }
    m.column = at - line_start;
    return m;
}

// A failed ASSERT returns from this function, so the later rows of that table do not run; the
// caller carries on with its next table.
template <class R, class TextRead, class TreeRead>
void run_cases(const std::vector<Case<R>>& cases, TextRead text_read, TreeRead tree_read) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Marked m = unmark(c.json);
        auto from_text = read_whole_text(m.text, text_read);
        if (c.error.empty()) {
            ASSERT_TRUE(from_text) << from_text.error().text();
            if (c.check) c.check(*from_text);
        } else {
            ASSERT_FALSE(from_text);
            EXPECT_EQ(from_text.error().text(),
                      c.error + " at line " + std::to_string(m.line) + " column " + std::to_string(m.column));
        }
        // With nullptr as the tree reader this part is discarded at compile time; otherwise the
        // call to tree_read below would not compile.
        if constexpr (!std::is_same_v<TreeRead, std::nullptr_t>) {
            // Skipping has to come before parse_json, whose failure on such a row would end the
            // table.
            if (c.tree == kNotATree) continue;
            auto tree = parse_json(m.text);
            ASSERT_TRUE(tree) << tree.error().text();
            auto from_tree = tree_read(std::move(*tree));
            // The kTreeReads rows hold a duplicate key: the text fails on it, while the tree has
            // kept one value for the key and reads. check then sees the tree's record only.
            if (c.error.empty() || c.tree == kTreeReads) {
                ASSERT_TRUE(from_tree) << from_tree.error().text();
                if (c.check) c.check(*from_tree);
            } else {
                ASSERT_FALSE(from_tree);
                // Trees carry no positions, so the message is compared without line and column.
                EXPECT_EQ(from_tree.error().text(), c.tree == kSame ? c.error : std::string(c.tree));
            }
        }
    }
}

// The last variant name of the enumeration behind a profile key.
std::string_view last_variant(std::string_view key) {
    if (key == "protocol") return "Ftp";
    if (key == "ssh_engine") return "OpenSsh";
    if (key == "parity") return "Space";
    if (key == "stop_bits") return "Two";
    if (key == "flow") return "XonXoff";
    if (key == "resize_mode") return "RetainGrid";
    if (key == "cursor_shape") return "Bar";
    if (key == "mouse_paste") return "Right";
    // Any other key ends here, so a new enumeration key needs its own line above unless it has a
    // variant of this name; otherwise profile_array builds an array that does not read.
    return "Skip";
}

// A session profile array of n items, each of the kind of its key.
std::string profile_array(std::size_t n) {
    // The closing bracket is left to the caller, who can then add a further element or a trailing
    // comma: n = 0 plus "]" gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        // Past the last kind the items are plain sevens, so n may exceed the number of keys
        // without reading outside the arrays.
        switch (i < kSessionProfileKinds.size() ? kSessionProfileKinds[i] : FieldKind::U8) {
            case FieldKind::Text: out += "\"t\""; break;
            case FieldKind::Flag: out += "true"; break;
            case FieldKind::F32: out += "9.5"; break;
            case FieldKind::Colour:
            case FieldKind::OptionalColour: out += "[1,2,3]"; break;
            case FieldKind::Enum: out += "\"" + std::string(last_variant(kSessionProfileKeys[i])) + "\""; break;
            default: out += "7"; break;
        }
    }
    return out;
}

TEST(ConfigReaders, WholeTextsAndRecordForms) {
    EnvGuard env;
    // The expected download folder below is built from this home, so the variable has to be set
    // before a profile is read.
    env.set("HOME", "/home/tester");
    const std::vector<Case<Settings>> cases = {
        {"¦", "EOF while parsing a value", kNotATree},
        {"  \n ¦", "EOF while parsing a value", kNotATree},
        {"{} \t\r\n ", ""},
        {"{} x¦", "trailing characters", kNotATree},
        {"\xEF¦\xBB\xBF{}", "expected value", kNotATree},
        {"42¦", "invalid type: integer `42`, expected struct Settings"},
        {"null¦", "invalid type: null, expected struct Settings"},
        {R"({"next_id": 1, "next_id"¦: 2})", "duplicate field `next_id`", kTreeReads,
         [](const Settings& s) { EXPECT_EQ(s.next_id, 2U); }},
        {R"({"default_session": "abc"¦})", R"(invalid type: string "abc", expected struct SessionProfile)"},
        // A failure inside a session of the list is reported where it is.
        {"{\"version\": 2,\n \"sessions\": [{}, {\"name\": \"x\",\n   \"port\": 70000¦}]}",
         "invalid value: integer `70000`, expected u16"},
        // Values under unknown keys may nest past the limit; a tree of them may not.
        {"{\"extra\": " + std::string(200, '[') + std::string(200, ']') + "}", "", kNotATree},
    };
    run_cases(cases, read_settings, read_settings_value);
    // Shows why the last row is kNotATree: parse_json refuses the 200 nested arrays that the text
    // reader passes over.
    ASSERT_FALSE(parse_json("{\"extra\": " + std::string(200, '[') + std::string(200, ']') + "}"));

    std::vector<Case<SessionProfile>> arrays;
    // The lengths stand for no key, all but the last and all keys. Keys past the end of the array
    // keep their defaults.
    for (std::size_t n : {0, 134, 135})
        arrays.push_back({profile_array(n) + "]", "", kSame, [n](const SessionProfile& p) {
                              EXPECT_EQ(p.id, n > 0 ? 7U : 0U);
                              // modem_packet is the 135th key, so 134 items leave it at 1024 and
                              // 135 set it to 7.
                              EXPECT_EQ(p.modem_packet, n == 135 ? 7 : 1024);
                              EXPECT_EQ(p.download_dir, n >= 131 ? "t" : "/home/tester/Downloads");
                          }});
    // The text reader stops at the first extra element without counting on, while the tree knows
    // its size and names 136.
    arrays.push_back({profile_array(135) + ",7¦]", "trailing characters", "invalid length 136, expected fewer elements in array"});
    // A trailing comma is a syntax error at the closing bracket, whether the array is already full
    // or, as in the next row, has three items.
    arrays.push_back({profile_array(135) + ",]¦", "trailing comma", kNotATree});
    arrays.push_back({profile_array(3) + ",]¦", "trailing comma", kNotATree});
    arrays.push_back({"[0, null¦]", "invalid type: null, expected a string"});
    run_cases(arrays, read_session_profile, read_session_profile_value);
}

TEST(ConfigReaders, SessionProfileIdentityAndConnectionKeys) {
    // Expected defaults come from default_session_profile() in the same environment as the read,
    // so no variable has to be set here. Numbers written as 22.0 or 2e1 count as floating point
    // and are refused for integers. Where username and hostname are both wrong, the text stops at
    // the first in the document, but the tree meets hostname first. A duplicate port is found
    // before the cut-off end of its text.
    const std::vector<Case<SessionProfile>> cases = {
        {"{}", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p, default_session_profile()); }},
        {R"({"port": 0, "data_bits": 255, "baud": 4294967295, "id": 18446744073709551615})", "", kSame,
         [](const SessionProfile& p) {
             // Zero passes: the reader checks the range of the integer type, not whether a port or
             // a number of data bits makes sense.
             EXPECT_EQ(p.port, 0);
             EXPECT_EQ(p.data_bits, 255);
             EXPECT_EQ(p.baud, 4294967295U);
             // This is the largest u64. One more, in a row below, is taken as a floating point
             // number and so fails by type instead of by value.
             EXPECT_EQ(p.id, 18446744073709551615ULL);
         }},
        {R"({"port": 65535})", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.port, 65535); }},
        {R"({"port": 65536¦})", "invalid value: integer `65536`, expected u16"},
        {R"({"port": -1¦})", "invalid value: integer `-1`, expected u16"},
        {R"({"port": 22.0¦})", "invalid type: floating point `22.0`, expected u16"},
        {R"({"port": 2e1¦})", "invalid type: floating point `20.0`, expected u16"},
        {R"({"data_bits": 256¦})", "invalid value: integer `256`, expected u8"},
        {R"({"baud": 4294967296¦})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"id": 18446744073709551616¦})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"PORT": 1, " port": 2, "id2": 3, "Name": "x"})", "", kSame,
         [](const SessionProfile& p) { EXPECT_EQ(p, default_session_profile()); }},
        {R"({"p\u006frt": 2})", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.port, 2); }},
        {R"({"folder": null¦})", "invalid type: null, expected a string"},
        {R"({"hostname": 5¦})", "invalid type: integer `5`, expected a string"},
        {R"({"compression": "true"¦})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"compression": 1¦})", "invalid type: integer `1`, expected a boolean"},
        {R"({"parity": n¦ull})", "expected value", "invalid type: null, expected string or map"},
        {R"({"parity": "None", "flow": "RtsCts"})", "", kSame,
         [](const SessionProfile& p) {
             EXPECT_EQ(p.parity, Parity::None);
             EXPECT_EQ(p.flow, FlowControl::RtsCts);
         }},
        {R"({"x": {"a": [1, {"b": []}]}, "name": "n", "x": 5})", "", kSame, [](const SessionProfile& p) {
             // The unknown key x comes twice with different types of value and raises no error:
             // its values are skipped, and only known keys are checked for duplicates.
             SessionProfile expected = default_session_profile();
             expected.name = "n";
             EXPECT_EQ(p, expected);
         }},
        {R"({"port": 22, "port"¦: 23})", "duplicate field `port`", kTreeReads,
         [](const SessionProfile& p) { EXPECT_EQ(p.port, 23); }},
        {R"({"port": 22, "port"¦)", "duplicate field `port`", kNotATree},
        {R"({"username": 1¦, "hostname": 2})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `2`, expected a string"},
        {R"({"protocol": "ssh2"¦})",
         "unknown variant `ssh2`, expected one of `Ssh2`, `Sftp`, `Telnet`, `Rlogin`, `LocalShell`, `Serial`, `Raw`, "
         "`Rdp`, `Vnc`, `Ftp`"},
        {R"({"protocol": "Rdp", "port": 3389, "proxy_jump": "-x", "environment": "NOEQUALS"})", "", kSame,
         [](const SessionProfile& p) {
             EXPECT_EQ(p.protocol, Protocol::Rdp);
             EXPECT_EQ(p.port, 3389);
             // A proxy_jump with a leading dash and an environment without an equals sign are
             // accepted; the reader judges types, not contents.
             EXPECT_EQ(p.proxy_jump, "-x");
         }},
    };
    run_cases(cases, read_session_profile, read_session_profile_value);
}

TEST(ConfigReaders, SessionProfileTerminalAndBehaviourKeys) {
    // A colour must have exactly three parts: two fail where the array ends, and a fourth fails as
    // trailing characters in the text and by its length in the tree. Null means no cursor_color
    // but is an error for font_size or answerback. The second cursor_color is a duplicate although
    // the first was null, so an empty value cannot serve as the sign that a key is still unseen.
    const std::vector<Case<SessionProfile>> cases = {
        {R"({"rows": 0, "columns": 1, "font_size": -3, "scrollback": 5000000, "modem_packet": 512})", "", kSame,
         [](const SessionProfile& p) {
             EXPECT_EQ(p.rows, 0);
             EXPECT_EQ(p.columns, 1);
             // A negative size is kept as it is; 1e39, which overflows a float, gives the default
             // instead.
             EXPECT_EQ(p.font_size, -3.0F);
             EXPECT_EQ(p.scrollback, 5000000U);
             EXPECT_EQ(p.modem_packet, 512);
         }},
        {R"({"font_size": 14})", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.font_size, 14.0F); }},
        {R"({"font_size": 14.1})", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.font_size, 14.1F); }},
        // A size beyond the float range would be an infinity, written as null and then unreadable: it is the default.
        {R"({"font_size": 1e39})", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.font_size, 14.0F); }},
        {R"({"font_size": -1e39})", "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.font_size, 14.0F); }},
        {R"({"font_size": "14"¦})", R"(invalid type: string "14", expected f32)"},
        {R"({"font_size": null¦})", "invalid type: null, expected f32"},
        {R"({"scrollback": -1¦})", "invalid value: integer `-1`, expected usize"},
        {R"({"modem_packet": 65536¦})", "invalid value: integer `65536`, expected u16"},
        {R"({"line_delay_ms": -1¦})", "invalid value: integer `-1`, expected u32"},
        {R"({"line_delay_ms": 2.5¦})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"foreground": [255, 0, 0]})", "", kSame,
         [](const SessionProfile& p) { EXPECT_EQ(p.foreground, (Rgb{255, 0, 0})); }},
        {R"({"foreground": [255, 0¦]})", "invalid length 2, expected an array of length 3"},
        {R"({"foreground": [¦]})", "invalid length 0, expected an array of length 3"},
        {R"({"foreground": [0, 0, 256¦]})", "invalid value: integer `256`, expected u8"},
        {R"({"foreground": [0, 0, 0, 0¦]})", "trailing characters", "invalid length 4, expected fewer elements in array"},
        {R"({"foreground": "#ff0000"¦})", R"(invalid type: string "#ff0000", expected an array of length 3)"},
        {R"({"background": {¦"r": 1, "g": 2, "b": 3}})", "invalid type: map, expected an array of length 3"},
        {R"({"cursor_color": null})", "", kSame, [](const SessionProfile& p) { EXPECT_FALSE(p.cursor_color); }},
        {R"({"cursor_color": [0, 255, 0]})", "", kSame,
         [](const SessionProfile& p) { EXPECT_EQ(p.cursor_color, (Rgb{0, 255, 0})); }},
        {R"({"cursor_color": null, "cursor_color"¦: null})", "duplicate field `cursor_color`", kTreeReads},
        {R"({"cursor_shape": "Bar"})", "", kSame,
         [](const SessionProfile& p) { EXPECT_EQ(p.cursor_shape, CursorShape::Bar); }},
        {R"({"cursor_shape": { "Bar" :	null
          }})",
         "", kSame, [](const SessionProfile& p) { EXPECT_EQ(p.cursor_shape, CursorShape::Bar); }},
        {R"({"cursor_shape": "bar"¦})", "unknown variant `bar`, expected one of `Block`, `Underline`, `Bar`"},
        {R"({"answerback": null¦})", "invalid type: null, expected a string"},
        {R"({"answerback": "", "button_bar": "none", "keywords": "\t\tbad", "terminal_type": "nonsense"})", "",
         kSame, [](const SessionProfile& p) {
             EXPECT_EQ(p.answerback, "");
             EXPECT_EQ(p.button_bar, "none");
             // The JSON escapes are decoded to two real tabs, and the text is otherwise kept
             // without a look at its format.
             EXPECT_EQ(p.keywords, "\t\tbad");
             EXPECT_EQ(p.terminal_type, "nonsense");
         }},
    };
    run_cases(cases, read_session_profile, read_session_profile_value);
}

TEST(ConfigReaders, TransferFoldersOfMissingKeysFollowTheEnvironment) {
    struct Env {
        std::optional<std::string> home, userprofile;
        std::string upload, download;
    };
    // USERPROFILE serves when HOME has no value. The upload folder is the home as written, so
    // "/work/" keeps its slash, while the download folder joins without doubling it. With neither
    // variable both are empty, not "/Downloads".
    for (const Env& e : {Env{"/home/ann", std::nullopt, "/home/ann", "/home/ann/Downloads"},
                         Env{"/work/", std::nullopt, "/work/", "/work/Downloads"},
                         Env{std::nullopt, "/home/bob", "/home/bob", "/home/bob/Downloads"},
                         Env{std::nullopt, std::nullopt, "", ""}}) {
        EnvGuard env;
        // Both variables are set in each round, because one left over from the machine could
        // decide the result.
        env.set("HOME", e.home);
        env.set("USERPROFILE", e.userprofile);
        for (std::string_view text : {"{}", "[]", R"({"upload_dir": "/given"})"}) {
            auto p = read_whole_text(text, read_session_profile);
            ASSERT_TRUE(p);
            // Only the third text is longer than two characters, so the length tells it apart from
            // "{}" and "[]". Its download folder still follows the environment, not the given
            // upload folder.
            EXPECT_EQ(p->upload_dir, text.size() > 2 ? "/given" : e.upload);
            EXPECT_EQ(p->download_dir, e.download);
        }
    }
}

TEST(ConfigReaders, Settings) {
    EnvGuard env;
    env.set("HOME", "/home/tester");
    Settings defaults = default_settings();
    // A text without a version key reads as version 0, not as the version that default_settings()
    // fills in; the other keys get their defaults.
    defaults.version = 0;
    auto is_defaults_v0 = [defaults](const Settings& s) { EXPECT_EQ(s, defaults); };
    // Keys match by exact case, so Version is unknown and skipped. Null is accepted for theme,
    // last_profile and the window's x, but not for window, sync, default_session or sessions.
    // Records may be arrays in key order, and a shorter array leaves the rest at their defaults:
    // [800, 600] sets width and height. Numbers beyond the float range give 0 for width and height
    // and no value for x.
    const std::vector<Case<Settings>> cases = {
        {"{}", "", kSame, is_defaults_v0},
        {"[]", "", kSame, is_defaults_v0},
        {R"({"Version": 2})", "", kSame, is_defaults_v0},
        {"[2]", "", kSame, [](const Settings& s) {
             // The single element is the version, and the result equals default_settings() in
             // full, so the default version is 2.
             Settings expected = default_settings();
             EXPECT_EQ(s, expected);
         }},
        {R"({"theme": null, "last_profile": null, "window": {"x": null}})", "", kSame,
         [](const Settings& s) {
             EXPECT_FALSE(s.theme);
             EXPECT_FALSE(s.last_profile);
             EXPECT_FALSE(s.window.x);
         }},
        {R"({"theme": "Ore", "last_profile": 4, "dark_theme": true})", "", kSame,
         [](const Settings& s) {
             EXPECT_EQ(s.theme, ThemeChoice::Ore);
             EXPECT_EQ(s.last_profile, 4U);
             EXPECT_TRUE(s.dark_theme);
         }},
        {R"({"theme": {"Slate": null}})", "", kSame,
         [](const Settings& s) { EXPECT_EQ(s.theme, ThemeChoice::Slate); }},
        {R"({"theme": "dark"¦})",
         "unknown variant `dark`, expected one of `Light`, `Dark`, `HighContrast`, `Espresso`, `Glitch`, `Ore`, "
         "`Slate`, `Sterling`, `Titanium`, `Twilight`"},
        {R"({"window": null¦})", "invalid type: null, expected struct WindowState"},
        {R"({"sync": null¦})", "invalid type: null, expected struct SyncSettings"},
        {R"({"default_session": null¦})", "invalid type: null, expected struct SessionProfile"},
        {R"({"sessions": null¦})", "invalid type: null, expected a sequence"},
        {R"({"sessions": []})", "", kSame, [](const Settings& s) { EXPECT_TRUE(s.sessions.empty()); }},
        {R"({"window": [800, 600]})", "", kSame,
         [](const Settings& s) { EXPECT_EQ(s.window, (WindowState{.width = 800, .height = 600})); }},
        {R"({"window": [1, 2, 3, 4, true, false, true]})", "", kSame,
         [](const Settings& s) {
             EXPECT_EQ(s.window, (WindowState{1, 2, 3.0F, 4.0F, true, false, true}));
         }},
        {R"({"window": [1, 2, 3, 4, true, false, true, 0¦]})", "trailing characters",
         "invalid length 8, expected fewer elements in array"},
        {R"({"window": {"width": 1e39, "height": 2e39, "x": 1e39, "y": -5}})", "", kSame,
         [](const Settings& s) { EXPECT_EQ(s.window, (WindowState{.width = 0, .height = 0, .x = {}, .y = -5.0F})); }},
        {R"({"sync": {"enabled": true}})", "", kSame,
         [](const Settings& s) { EXPECT_EQ(s.sync, (SyncSettings{true, ""})); }},
        {R"({"sync": ["/s"¦, 1]})", "invalid type: string \"/s\", expected a boolean"},
        {R"({"version": 4294967295})", "", kSame, [](const Settings& s) { EXPECT_EQ(s.version, 4294967295U); }},
        {R"({"version": 4294967296¦})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"version": -1¦})", "invalid value: integer `-1`, expected u32"},
        {R"({"version": 2.5¦})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"next_id": 1, "next_id"¦: 1})", "duplicate field `next_id`", kTreeReads},
        {R"({"extra": {"deep": [[[{"x": null}]]]}, "next_id": 9})", "", kSame,
         [](const Settings& s) { EXPECT_EQ(s.next_id, 9U); }},
        {R"({"extra": [1, 2 3¦]})", "expected `,` or `]`", kNotATree},
        {R"({"credentials": [{"name": "a"}, {"name": 5¦}]})", "invalid type: integer `5`, expected a string"},
    };
    run_cases(cases, read_settings, read_settings_value);

    // Every key in order as an array of 27; a 28th element fails.
    std::string all = R"([7, [], 11, false, false, false, false, true, true, false, false, 5, {}, [], [], "g", true,)"
                      R"( "Glitch", false, 99, "1.2", "s", "a", "d", {}, {"enabled": true}, [])";
    // A new key changes the count: the array above needs its value in the right place, and the
    // length in the last row goes up by one.
    const std::vector<Case<Settings>> arrays = {
        {all + "]", "", kSame, [](const Settings& s) {
             // The numbers 7, 11 and 5 differ, so a key filled from the place of another shows up
             // in these checks.
             EXPECT_EQ(s.version, 7U);
             EXPECT_TRUE(s.sessions.empty());
             EXPECT_EQ(s.next_id, 11U);
             EXPECT_FALSE(s.show_manager);
             EXPECT_TRUE(s.show_command);
             EXPECT_EQ(s.last_profile, 5U);
             EXPECT_EQ(s.global_button_bar, "g");
             EXPECT_EQ(s.theme, ThemeChoice::Glitch);
             EXPECT_FALSE(s.update_notifications);
             EXPECT_EQ(s.last_script_dir, "d");
             EXPECT_TRUE(s.sync.enabled);
             EXPECT_TRUE(s.unread_items.empty());
             EXPECT_FALSE(s.load_error);
         }},
        {all + ", 0¦]", "trailing characters", "invalid length 28, expected fewer elements in array"},
    };
    run_cases(arrays, read_settings, read_settings_value);
}

TEST(ConfigReaders, CredentialsButtonBarsAndTombstones) {
    // Two items set the first two fields and leave the rest empty or zero. Name and UID differ in
    // case from the real keys and are skipped, while the escape in the last key of that row is
    // decoded before the match, so it sets username.
    const std::vector<Case<Credential>> credentials = {
        {"{}", "", kSame, [](const Credential& c) { EXPECT_EQ(c, Credential{}); }},
        {R"(["a", "b"])", "", kSame, [](const Credential& c) { EXPECT_EQ(c, (Credential{"a", "b", "", 0})); }},
        {R"(["a", "b", "c", 4, 5¦])", "trailing characters", "invalid length 5, expected fewer elements in array"},
        {R"({"name": "a", "name"¦: "a"})", "duplicate field `name`", kTreeReads},
        {R"({"Name": "x", "UID": "y", "user\u006eame": "z"})", "", kSame,
         [](const Credential& c) { EXPECT_EQ(c, (Credential{.username = "z"})); }},
        {R"({"uid": null¦})", "invalid type: null, expected a string"},
        {R"({"modified": 1.5¦})", "invalid type: floating point `1.5`, expected u64"},
        {R"(5¦)", "invalid type: integer `5`, expected struct Credential"},
    };
    run_cases(credentials, read_credential, read_credential_value);

    // A wrong value deep in a list is reported where it stands. For a fourth element in a button
    // array the mark is after its opening quote: one byte of it is enough to show that the array
    // is too long.
    const std::vector<Case<ButtonBar>> bars = {
        {"[]", "", kSame, [](const ButtonBar& b) { EXPECT_EQ(b, ButtonBar{}); }},
        {R"({"id": 3¦})", "invalid type: integer `3`, expected a string"},
        {R"({"buttons": null¦})", "invalid type: null, expected a sequence"},
        {R"({"buttons": []})", "", kSame, [](const ButtonBar& b) { EXPECT_TRUE(b.buttons.empty()); }},
        {R"({"buttons": [{"label": "a"}, {"label": 1¦}]})", "invalid type: integer `1`, expected a string"},
        {R"({"buttons": [["Go", "sendline", "ls"], {"label": "x", "action": "explode"}]})", "", kSame,
         [](const ButtonBar& b) {
             // Guards the two index accesses below; on failure it leaves only this lambda, and the
             // table goes on.
             ASSERT_EQ(b.buttons.size(), 2U);
             EXPECT_EQ(b.buttons[0], (BarButton{"Go", "sendline", "ls"}));
             // The action is kept as plain text, whatever it says, and the missing third field
             // stays empty.
             EXPECT_EQ(b.buttons[1], (BarButton{"x", "explode", ""}));
         }},
        {R"({"buttons": [["a", "b", "c", "¦d"]]})", "trailing characters",
         "invalid length 4, expected fewer elements in array"},
        {R"({"buttons": "send"¦})", R"(invalid type: string "send", expected a sequence)"},
    };
    run_cases(bars, read_button_bar, read_button_bar_value);

    // As an array the order is uid, kind, deleted. The kind is not checked against a list, so
    // "gadget" reads.
    const std::vector<Case<Tombstone>> tombstones = {
        {R"({"kind": "gadget", "uid": "u"})", "", kSame,
         [](const Tombstone& t) { EXPECT_EQ(t, (Tombstone{"u", "gadget", 0})); }},
        {R"(["u", "session", 3, 4¦])", "trailing characters", "invalid length 4, expected fewer elements in array"},
        {R"({"deleted": -1¦})", "invalid value: integer `-1`, expected u64"},
        {R"({"deleted": 5, "deleted"¦: 6})", "duplicate field `deleted`", kTreeReads,
         [](const Tombstone& t) { EXPECT_EQ(t.deleted, 6U); }},
    };
    run_cases(tombstones, read_tombstone, read_tombstone_value);

    const std::vector<Case<BarButton>> buttons = {
        {R"({"label": "L", "action": "paste"})", "", kSame,
         [](const BarButton& b) { EXPECT_EQ(b, (BarButton{"L", "paste", ""})); }},
        {R"(true¦)", "invalid type: boolean `true`, expected struct BarButton"},
    };
    run_cases(buttons, read_bar_button, read_bar_button_value);
}

TEST(ConfigReaders, SyncFile) {
    auto defaults = [](const SyncFile& f) { EXPECT_EQ(f, SyncFile{}); };
    // No tree reader is passed for this type, so the tree column goes unused; kSame fills its
    // place where a check follows. The array form has nine elements, so a tenth is an error. A
    // missing uid is reported at the end of the entry, after any white space before the brace. An
    // entry must be a map: an array in its place is refused right after its opening bracket.
    const std::vector<Case<SyncFile>> cases = {
        {"{}", "", kSame, defaults},
        {"[]", "", kSame, defaults},
        {R"(["drovaine-sync", 1])", "", kSame,
         [](const SyncFile& f) {
             EXPECT_EQ(f.format, kSyncFormat);
             EXPECT_EQ(f.version, 1U);
         }},
        {R"(["", 0, "", 0, null, [], [], [], [], 0¦])", "trailing characters"},
        {R"(["", 0, "", 0, null, [], [], [], [],]¦)", "trailing comma"},
        {R"({"format": "a", "format"¦: 1})", "duplicate field `format`"},
        {R"({"Format": "a", "FORMAT": "b", "version": 2})", "", kSame,
         [](const SyncFile& f) {
             // Format and FORMAT are two unknown keys, so they neither set format nor count as
             // duplicates.
             EXPECT_EQ(f.format, "");
             EXPECT_EQ(f.version, 2U);
         }},
        {R"({"tomb\u0073tones": [{"uid": "u"}], "x": [{"a": [1]}]})", "", kSame,
         [](const SyncFile& f) { EXPECT_EQ(f.tombstones, (std::vector<Tombstone>{{"u", "", 0}})); }},
        {R"({"x": [1 2¦]})", "expected `,` or `]`"},
        {R"({"defaults": null})", "", kSame, defaults},
        {R"({"defaults": {¦}})", "missing field `uid`"},
        {R"({"defaults": {"modified": 1 ¦}})", "missing field `uid`"},
        {R"({"sessions": null¦})", "invalid type: null, expected a sequence"},
        {R"({"sessions": [[¦"uid"]]})", "invalid type: sequence, expected struct Entry"},
        {R"({"sessions": [{"uid": "a"}, {"name": "b"¦}]})", "missing field `uid`"},
        {R"({"sessions": [{"uid": "a"}]})", "", kSame,
         [](const SyncFile& f) { EXPECT_EQ(f.sessions, (std::vector<SyncItem>{{"a", 0, {}}})); }},
        {R"({"credentials": [{"uid": "a", "modified": 5, "name": "a", "folder": "b", "name": "c", "": [1]}]})", "",
         kSame,
         [](const SyncFile& f) {
             ASSERT_EQ(f.credentials.size(), 1U);
             const SyncItem& item = f.credentials[0];
             EXPECT_EQ(item.modified, 5U);
             // Brackets make the empty key visible. The entry lists name, folder, name and "" in
             // that order, but its fields come back sorted, with one name and without uid and
             // modified.
             std::string order;
             for (const auto& m : item.fields.object()) order += "[" + m.key + "]";
             EXPECT_EQ(order, "[][folder][name]");
             // Among these free fields a repeated key is no error and the last value wins, "c"
             // over "a"; a repeated uid or modified fails.
             EXPECT_EQ(item.fields.find("name")->as_string(), "c");
         }},
        {R"({"sessions": [{"uid": "a", "modified": 1.5¦}]})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"sessions": [{"uid": "a", "modified": -1¦}]})", "invalid value: integer `-1`, expected u64"},
        {R"({"sessions": [{"uid": 7¦}]})", "invalid type: integer `7`, expected a string"},
        {R"({"sessions": [{"uid": "a", "uid"¦: "a"}]})", "duplicate field `uid`"},
        {R"({"button_bars": [{"uid": "a", "modified": 2, "modified"¦: 2}]})", "duplicate field `modified`"},
        {R"({"tombstones": [{"deleted": "x"¦}]})", R"(invalid type: string "x", expected u64)"},
    };
    run_cases(cases, read_sync_file, nullptr);
    // White space around the single value is allowed; a second value after it, as in the last
    // check, is not.
    auto whole = sync_file_from_text(" {\"format\": \"drovaine-sync\"} \n");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->format, kSyncFormat);
    EXPECT_FALSE(sync_file_from_text("{} {}"));
}

// The enumerations through the protocol and cursor keys of a profile, in both
// flavours, and through the readers of each form directly.
TEST(ConfigReaders, Enumerations) {
    // The tail shared by the unknown-name messages of this test; a new protocol changes it and the
    // same list in the identity table.
    const std::string protocols =
        "expected one of `Ssh2`, `Sftp`, `Telnet`, `Rlogin`, `LocalShell`, `Serial`, `Raw`, `Rdp`, `Vnc`, `Ftp`";
    auto is_ssh2 = [](const SessionProfile& p) { EXPECT_EQ(p.protocol, Protocol::Ssh2); };
    // An enumeration is read from its name or from a map with that name as single key and null as
    // value. Names match exactly, so case and a leading space count, but escapes are decoded
    // first. The text reader answers other kinds with a plain "expected value", where the tree
    // names what it found. An unknown name in a map is reported before its value is looked at.
    const std::vector<Case<SessionProfile>> cases = {
        {R"({"protocol": "Ssh2", "port": 1})", "", kSame, is_ssh2},
        {"{\"protocol\" : {\n\t\"Ssh2\"\r\n: null } }", "", kSame, is_ssh2},
        {R"({"protocol": "Ss\u00682"})", "", kSame, is_ssh2},
        {R"({"protocol": "SSH2"¦})", "unknown variant `SSH2`, " + protocols},
        {R"({"protocol": " Ssh2"¦})", "unknown variant ` Ssh2`, " + protocols},
        {R"({"protocol": {"Rdp": {¦}}})", "invalid type: map, expected unit"},
        {R"({"protocol": {"Rdp": false¦}})", "invalid type: boolean `false`, expected unit"},
        {R"({"protocol": {"Serial": 0¦}})", "invalid type: integer `0`, expected unit"},
        {R"({"protocol": {"Nope"¦: 1}})", "unknown variant `Nope`, " + protocols},
        {R"({"protocol": {}¦})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"cursor_shape": {"Block": null,¦ "Bar": null}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"({"cursor_shape": 2¦})", "expected value", "invalid type: integer `2`, expected string or map"},
        {R"({"cursor_shape": [¦"Bar"]})", "expected value", "invalid type: sequence, expected string or map"},
        {R"({"ssh_engine": "OpenSSH"¦})", "unknown variant `OpenSSH`, expected `Builtin` or `OpenSsh`"},
        {R"({"mouse_paste": "None", "parity": {"None": null}, "flow": "None"})", "", kSame,
         [](const SessionProfile& p) {
             // One name, different numbers: None is 1 for mouse_paste and 0 for parity and flow.
             // The casts show a changed order of the variants, which comparing by name would not.
             EXPECT_EQ(static_cast<int>(p.mouse_paste), 1);
             EXPECT_EQ(static_cast<int>(p.parity), 0);
             EXPECT_EQ(static_cast<int>(p.flow), 0);
         }},
        {R"({"protocol": {"Ssh2" n¦ull}})", "expected `:`", kNotATree},
        {R"({"protocol": {"Ssh2": ni¦l}})", "expected ident", kNotATree},
        {R"({"protocol": {1¦: null}})", "key must be a string", kNotATree},
        {R"({"protocol": {"Ssh2": null¦)", "EOF while parsing an object", kNotATree},
    };
    run_cases(cases, read_session_profile, read_session_profile_value);

    // The tree operations one by one.
    EXPECT_EQ(read_protocol_tag("Serial", std::nullopt), Protocol::Serial);
    // A null value counts the same as no value; the next line shows that 0 does not.
    EXPECT_EQ(read_protocol_tag("Serial", JsonValue()), Protocol::Serial);
    EXPECT_EQ(read_protocol_tag("Serial", JsonValue::from_u64(0)).error().text(), "invalid type: integer `0`, expected unit");
    // This step resolves the name alone and passes the value along unchecked, so a string that a
    // full read would refuse comes back as it was.
    auto named = protocol_variant_from_string("Vnc", JsonValue("kept"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->first, Protocol::Vnc);
    EXPECT_EQ(named->second, JsonValue("kept"));
    EXPECT_EQ(protocol_variant_from_string("vnc", JsonValue()).error().text(), "unknown variant `vnc`, " + protocols);
    EXPECT_EQ(read_stop_bits_value(JsonValue("OnePointFive")), StopBits::OnePointFive);
    EXPECT_EQ(read_zmodem_existing_value(JsonValue()).error().text(), "invalid type: null, expected string or map");
    // An empty object has no key to take the name from, so it fails like one with two keys.
    EXPECT_EQ(read_resize_mode_tagged(JsonObject{}).error().text(), "invalid value: map, expected map with a single key");
    EXPECT_EQ(parity_variant_from_str("Mark"), Parity::Mark);
    EXPECT_EQ(parity_variant_from_str("mark").error().text(),
              "unknown variant `mark`, expected one of `None`, `Odd`, `Even`, `Mark`, `Space`");
    EXPECT_EQ(theme_choice_from_name("Twilight"), ThemeChoice::Twilight);
    // The name is valid here, so the error comes from the value, which would have to be null.
    EXPECT_EQ(theme_choice_visit_value("Dark", JsonValue(true)).error().text(), "invalid type: boolean `true`, expected unit");
    EXPECT_EQ(theme_choice_from_value(JsonValue::from_f64(1.5)).error().text(),
              "invalid type: floating point `1.5`, expected string or map");
    // The reader skips the leading space and returns once the map is read; nothing here checks
    // what follows, unlike read_whole_text.
    JsonReader reader(R"( {"Right": null} )");
    EXPECT_EQ(read_mouse_paste(reader), MousePaste::Right);
}

}  // namespace
}  // namespace kv
