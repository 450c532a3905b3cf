#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/enums.hpp"
#include "config/key_action.hpp"
#include "config/session_profile.hpp"
#include "config/settings.hpp"
#include "support/env_guard.hpp"

namespace kv {
namespace {

using test::EnvGuard;

TEST(ConfigDefaults, TransferFoldersFollowTheHomeFolder) {
    struct Case {
        std::optional<std::string> home, userprofile;
        std::string upload, download;
    };
    const Case cases[] = {
        {std::nullopt, "/home/ann", "/home/ann", "/home/ann/Downloads"},  // USERPROFILE when HOME is unset
        {"/home/ann/", std::nullopt, "/home/ann/", "/home/ann/Downloads"},  // one separator
        {"/home/bob", "/home/ann", "/home/bob", "/home/bob/Downloads"},
        {"", "/home/ann", "", ""},  // HOME set but empty: USERPROFILE not consulted, no bare "Downloads"
        {std::nullopt, std::nullopt, "", ""},
        {"/", std::nullopt, "/", "/Downloads"},
        {"/home/\xff" "ann", std::nullopt, "/home/\xEF\xBF\xBD" "ann", "/home/\xEF\xBF\xBD" "ann/Downloads"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("HOME", c.home);
        env.set("USERPROFILE", c.userprofile);
        SessionProfile p = default_session_profile();
        EXPECT_EQ(p.upload_dir, c.upload) << c.home.value_or("(unset)");
        EXPECT_EQ(p.download_dir, c.download) << c.home.value_or("(unset)");
    }
}

TEST(ConfigDefaults, ProfileDefaults) {
    SessionProfile p = default_session_profile();
    EXPECT_FALSE(p.cursor_color.has_value());
    EXPECT_EQ(p.protocol, Protocol::Ssh2);
    EXPECT_EQ(p.port, 22);
    EXPECT_EQ(p.folder, "Sessions");
    EXPECT_EQ(p.columns, 80);
    EXPECT_EQ(p.rows, 24);
    EXPECT_EQ(p.scrollback, 500U);
    EXPECT_EQ(p.font_size, 14.0F);
    EXPECT_EQ(p.id, 0U);
    EXPECT_EQ(p.modified, 0U);
    EXPECT_TRUE(p.uid.empty());
    EXPECT_EQ(p.word_delimiters.size(), 27U);
    for (char c : std::string(".-_/")) EXPECT_EQ(p.word_delimiters.find(c), std::string::npos) << c;
    EXPECT_EQ(p.word_delimiters, " `~!@#$%^&*()+=:;,?[]{}|\\\"'");
}

TEST(ConfigDefaults, SettingsDefaultsAndExampleSessions) {
    EnvGuard env;
    env.set("HOME", "/home/ann");
    Settings s = default_settings();
    EXPECT_EQ(s.version, 2U);
    ASSERT_EQ(s.sessions.size(), 2U);
    EXPECT_EQ(s.sessions[0].id, 1U);
    EXPECT_EQ(s.sessions[0].name, "Local Shell");
    EXPECT_EQ(s.sessions[0].protocol, Protocol::LocalShell);
    EXPECT_EQ(s.sessions[0].port, 0);
    EXPECT_EQ(s.sessions[0].folder, "Sessions");
    EXPECT_EQ(s.sessions[1].id, 2U);
    EXPECT_EQ(s.sessions[1].protocol, Protocol::Ssh2);
    EXPECT_EQ(s.sessions[1].port, 22);
    EXPECT_EQ(s.sessions[1].folder, "Sessions/Network");
    EXPECT_EQ(s.sessions[1].name, s.sessions[1].hostname);
    EXPECT_FALSE(s.sessions[1].hostname.empty());
    for (const auto& p : s.sessions) {
        EXPECT_TRUE(p.uid.empty());
        EXPECT_EQ(p.download_dir, "/home/ann/Downloads");
    }
    EXPECT_EQ(s.default_session, default_session_profile());
    EXPECT_EQ(s.next_id, 3U);
    EXPECT_EQ(next_session_id(s), 3U);
    EXPECT_FALSE(s.last_profile || s.theme || s.window.x || s.window.y || s.load_error);
    EXPECT_EQ(s.window, WindowState{});
    EXPECT_TRUE(s.unread_items.empty() && s.credentials.empty() && s.button_bars.empty() && s.tombstones.empty());
}

TEST(ConfigOperations, SessionTitle) {
    struct Case {
        std::string tab_title, name, title;
    };
    const Case cases[] = {
        {" \t \t", "Router", "Router"},
        {"  Work  ", "Router", "Work"},
        {"", "  spaced  ", "  spaced  "},
        {"\xC2\xA0Lab\xE3\x80\x80", "x", "Lab"},  // no-break and ideographic spaces are white space
    };
    for (const auto& c : cases) {
        SessionProfile p;
        p.tab_title = c.tab_title;
        p.name = c.name;
        EXPECT_EQ(session_title(p), c.title) << c.tab_title;
    }
}

TEST(ConfigOperations, NextSessionId) {
    struct Case {
        std::vector<std::uint64_t> ids;
        std::uint64_t next_id, result, next_after;
    };
    const Case cases[] = {
        {{1, 2}, 3, 3, 4},
        {{1, 7}, 3, 8, 9},
        {{1, 2}, 10, 10, 11},
        {{}, 0, 1, 2},
        {{UINT64_MAX}, 0, UINT64_MAX, UINT64_MAX},  // saturates instead of wrapping to 0
    };
    for (const auto& c : cases) {
        Settings s;
        for (auto id : c.ids) s.sessions.push_back(SessionProfile{.id = id});
        s.next_id = c.next_id;
        EXPECT_EQ(next_session_id(s), c.result);
        EXPECT_EQ(s.next_id, c.next_after);
    }
}

TEST(ConfigOperations, BbsPresetSetsTwelveFieldsOnly) {
    SessionProfile p = default_session_profile();
    p.ice_colours = true;
    SessionProfile before = p;
    apply_bbs_settings(p);
    EXPECT_TRUE(p.ice_colours);
    EXPECT_EQ(p.encoding, "CP437");
    EXPECT_EQ(p.terminal_type, "ansi-bbs");
    EXPECT_EQ(p.rows, 25);
    EXPECT_EQ(p.resize_mode, ResizeMode::ScaleFont);
    EXPECT_EQ(p.foreground, (Rgb{170, 170, 170}));
    EXPECT_EQ(p.background, (Rgb{0, 0, 0}));
    EXPECT_FALSE(p.backspace_delete);
    EXPECT_EQ(p.scrollback, 2000U);
    // Restoring the twelve preset fields gives back the original.
    SessionProfile restored = p;
    restored.encoding = before.encoding;
    restored.ansi_bbs = before.ansi_bbs;
    restored.terminal_type = before.terminal_type;
    restored.vga_font = before.vga_font;
    restored.rows = before.rows;
    restored.columns = before.columns;
    restored.resize_mode = before.resize_mode;
    restored.foreground = before.foreground;
    restored.background = before.background;
    restored.bbs_keys = before.bbs_keys;
    restored.backspace_delete = before.backspace_delete;
    restored.scrollback = before.scrollback;
    EXPECT_EQ(restored, before);
    SessionProfile twice = p;
    apply_bbs_settings(twice);
    EXPECT_EQ(twice, p);
}

TEST(ConfigOperations, CloneIsIndependent) {
    SessionProfile p = default_session_profile();
    p.name = "alpha";
    p.cursor_color = Rgb{1, 2, 3};
    SessionProfile copy = clone_session_profile(p);
    EXPECT_EQ(copy, p);
    copy.name += "-changed";
    copy.cursor_color->r = 9;
    EXPECT_EQ(p.name, "alpha");
    EXPECT_EQ(p.cursor_color->r, 1);
}

TEST(ConfigOperations, ResetSettingsRestoresGlobalOptionsOnly) {
    Settings s = default_settings();
    s.dark_theme = true;
    s.theme = ThemeChoice::Ore;
    s.sessions.push_back(SessionProfile{.id = 9});
    s.show_command = true;
    s.use_wizard = false;
    s.global_button_bar = "bar-1";
    s.default_session.name = "template";
    s.window.width = 900;
    s.load_error = "broken";
    s.unread_items.push_back(UnreadItem{"sessions"});
    Settings expected = s;
    reset_settings(s);
    EXPECT_FALSE(s.show_command);
    EXPECT_TRUE(s.use_wizard);
    EXPECT_TRUE(s.global_button_bar.empty());
    EXPECT_EQ(s.default_session, default_session_profile());
    expected.show_command = false;
    expected.use_wizard = true;
    expected.global_button_bar.clear();
    expected.default_session = default_session_profile();
    EXPECT_EQ(s, expected);
}

TEST(ConfigOperations, Lookups) {
    Settings s;
    s.credentials = {{.name = "db", .username = "first"}, {.name = "db", .username = "second"}};
    s.sessions = {SessionProfile{.id = 4, .name = "a"}, SessionProfile{.id = 4, .name = "b"}};
    ASSERT_NE(credential_by_name(s, "db"), nullptr);
    EXPECT_EQ(credential_by_name(s, "db")->username, "first");
    EXPECT_EQ(credential_by_name(s, "DB"), nullptr);
    ASSERT_NE(session_by_id(s, 4), nullptr);
    EXPECT_EQ(session_by_id(s, 4)->name, "a");
    EXPECT_EQ(session_by_id(s, 5), nullptr);
}

TEST(ConfigOperations, ThemeRows) {
    Settings s;
    EXPECT_EQ(theme_in_force(s), ThemeChoice::Light);
    s.dark_theme = true;
    EXPECT_EQ(theme_in_force(s), ThemeChoice::Dark);
    EXPECT_EQ(theme_display_name(theme_in_force(s)), "Charcoal");
    choose_theme(s, ThemeChoice::Sterling);
    EXPECT_EQ(s.theme, ThemeChoice::Sterling);
    EXPECT_FALSE(s.dark_theme);
    choose_theme(s, ThemeChoice::Twilight);
    EXPECT_TRUE(s.dark_theme);
    EXPECT_EQ(theme_in_force(s), ThemeChoice::Twilight);
}

TEST(ConfigWindowArgs, Write) {
    struct Case {
        WindowState w;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{.width = 1120, .height = 759.5F, .x = 100.4F, .y = std::nullopt, .maximized = true},
         {"--window", "100,-,1120,760", "--maximized"}},
        {{.width = 0, .height = 0, .x = -0.3F, .y = -2.5F}, {"--window", "-0,-3,0,0"}},
        {{.width = 800, .height = 600, .x = 0, .y = 0, .maximized = true, .minimized = true, .fullscreen = true},
         {"--window", "0,0,800,600", "--maximized", "--minimized", "--fullscreen"}},
    };
    for (const auto& c : cases) EXPECT_EQ(window_state_args(c.w), c.args);
}

TEST(ConfigWindowArgs, Parse) {
    using Args = std::vector<std::string>;
    auto parse = [](const Args& a) { return parse_window_arg(a); };

    auto w = parse({"--fullscreen", "--window", "10,20,800,600"});
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (WindowState{.width = 800, .height = 600, .x = 10.0F, .y = 20.0F, .fullscreen = true}));

    w = parse({"--window", "-0,-,1120,760", "--maximized"});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->x, 0.0F);  // -0 reads back as a position of zero
    EXPECT_FALSE(w->y);
    EXPECT_TRUE(w->maximized);

    w = parse({"--window", "inf,NaN, 12 ,-50"});
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->x);
    EXPECT_FALSE(w->y);
    EXPECT_EQ(w->width, 12.0F);
    EXPECT_EQ(w->height, 0.0F);

    w = parse({"--window", "1e39,abc,1e39,7x"});  // out of range or not a number
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->x);
    EXPECT_FALSE(w->y);
    EXPECT_EQ(w->width, 0.0F);
    EXPECT_EQ(w->height, 0.0F);

    for (const Args& bad : {Args{"--window", "1,2,3", "--maximized"}, Args{"--window", "1,2,3,4,5", "--maximized"},
                            Args{"--maximized", "--window"}, Args{"--maximized"}, Args{"--Window", "1,2,3,4"}})
        EXPECT_FALSE(parse(bad)) << bad.size();

    // The written arguments read back as the same state (rounded).
    WindowState round{.width = 1000, .height = 700, .x = -20.0F, .y = std::nullopt, .minimized = true};
    auto again = parse(window_state_args(round));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, round);
}

TEST(ConfigEnums, LabelsAndOptionLists) {
    EXPECT_EQ(enum_label(StopBits::OnePointFive), "1.5");
    EXPECT_EQ(enum_label(Protocol::Raw), "Raw TCP");
    EXPECT_EQ(enum_label(Protocol::LocalShell), "Local Shell");
    EXPECT_EQ(enum_label(SshEngine::Builtin), "Built-in (libssh)");
    EXPECT_EQ(enum_label(MousePaste::None), "None");
    EXPECT_EQ(enum_label(ThemeChoice::HighContrast), "Midnight (high contrast)");

    auto parity = enum_options<Parity>();
    ASSERT_EQ(parity.size(), 5U);
    EXPECT_EQ(parity[3].label, "Mark");
    EXPECT_EQ(enum_options<StopBits>().size(), 3U);
    EXPECT_EQ(enum_options<FlowControl>()[1].label, "RTS/CTS");
    EXPECT_EQ(enum_options<ResizeMode>()[0].label, "Synchronize grid");
    EXPECT_EQ(enum_options<MousePaste>()[2].label, "Right button");
    EXPECT_EQ(enum_options<SshEngine>().size(), 2U);
    EXPECT_EQ(enum_options<ZmodemExisting>()[1].label, "Overwrite");

    // The caller's order and subset are kept.
    const Protocol wizard[] = {Protocol::Telnet, Protocol::Ssh2};
    auto rows = enum_options<Protocol>(wizard);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0], (EnumOption<Protocol>{Protocol::Telnet, "Telnet"}));
    EXPECT_EQ(selected_label<Protocol>(rows, Protocol::Ssh2), "SSH2");
    EXPECT_EQ(selected_label<Protocol>(rows, Protocol::Ftp), "");

    Parity current = Parity::Odd;
    EXPECT_FALSE(choose_variant(current, Parity::Odd));
    EXPECT_TRUE(choose_variant(current, Parity::Space));
    EXPECT_EQ(current, Parity::Space);
}

TEST(ConfigEnums, NamesAndUnknownVariantTexts) {
    EXPECT_EQ(variant_from_name<Protocol>("Rlogin"), Protocol::Rlogin);
    for (const char* bad : {"rlogin", "RLogin", " Rlogin", "Rlogin "})
        EXPECT_FALSE(variant_from_name<Protocol>(bad)) << bad;
    EXPECT_EQ(variant_name(StopBits::OnePointFive), "OnePointFive");
    EXPECT_EQ(variant_name(ThemeChoice::HighContrast), "HighContrast");

    struct Case {
        std::string message, expected;
    };
    const Case cases[] = {
        {unknown_variant_message<Protocol>("SSH2"),
         "unknown variant `SSH2`, expected one of `Ssh2`, `Sftp`, `Telnet`, `Rlogin`, `LocalShell`, `Serial`, "
         "`Raw`, `Rdp`, `Vnc`, `Ftp`"},
        {unknown_variant_message<SshEngine>("OpenSSH"), "unknown variant `OpenSSH`, expected `Builtin` or `OpenSsh`"},
        {unknown_variant_message<Parity>("none"),
         "unknown variant `none`, expected one of `None`, `Odd`, `Even`, `Mark`, `Space`"},
        {unknown_variant_message<StopBits>("1"), "unknown variant `1`, expected one of `One`, `OnePointFive`, `Two`"},
        {unknown_variant_message<FlowControl>(""),
         "unknown variant ``, expected one of `None`, `RtsCts`, `XonXoff`"},
        {unknown_variant_message<ResizeMode>("x"),
         "unknown variant `x`, expected one of `SynchronizeGrid`, `ScaleFont`, `RetainGrid`"},
        {unknown_variant_message<CursorShape>("Beam"),
         "unknown variant `Beam`, expected one of `Block`, `Underline`, `Bar`"},
        {unknown_variant_message<MousePaste>("Left"),
         "unknown variant `Left`, expected one of `Middle`, `None`, `Right`"},
        {unknown_variant_message<ZmodemExisting>("Resume"),
         "unknown variant `Resume`, expected one of `Rename`, `Overwrite`, `Skip`"},
        {unknown_variant_message<ThemeChoice>("dark"),
         "unknown variant `dark`, expected one of `Light`, `Dark`, `HighContrast`, `Espresso`, `Glitch`, `Ore`, "
         "`Slate`, `Sterling`, `Titanium`, `Twilight`"},
        {unknown_variant_message("a", std::span<const std::string_view>{}), "unknown variant `a`, there are no variants"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(ConfigKeyActions, Names) {
    EXPECT_TRUE(is_key_action_name("previous-tab"));
    EXPECT_TRUE(is_key_action_name("sendline"));
    EXPECT_FALSE(is_key_action_name("Send"));
    EXPECT_FALSE(is_key_action_name("next_tab"));
}

}  // namespace
}  // namespace kv
