// The central area of the frame on the headless harness: the active tab's
// terminal takes the keys and shows what the shell answers, the widget's
// requests reach the active tab only, and the terminal fonts go into the
// atlas between frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/connect.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "app/support.hpp"
#include "app/terminal_fonts.hpp"
#include "emulator/grid.hpp"
#include "emulator/screen.hpp"
#include "gui/font_atlas.hpp"
#include "gui/headless.hpp"
#include "platform/font_lookup.hpp"
#include "support/null_frame_window.hpp"
#include "ui/frame.hpp"
#include "ui/panels/pane_area.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "pane_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

using test::FakeClipboard;
using test::PaneFixture;
using test::screen_has_line;

TEST(PaneArea, LocalShellTabTakesTypedKeysAndShowsOutput) {
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.app().env.tabs.start_connect = {};  // a real shell
    fx.app().settings.default_session.shell = "/bin/bash";
    fx.app().settings.default_session.shell_args = "--norc --noprofile";
    open_local_shell(fx.app());
    ASSERT_EQ(fx.app().tabs.size(), 1U);
    TerminalTab& tab = fx.app().tabs[0].tab;
    ASSERT_TRUE(fx.frames_until([&] { return tab.state == TabState::Connected; })) << tab.status_text;

    // The pane fitted the grid to the central area, not the opening size.
    const Grid& grid = active_grid(tab.screen);
    EXPECT_GT(grid.col_count, 80);
    EXPECT_GT(grid.row_count, 24);

    // Typed with the keyboard: the shell computes the answer, so the line
    // shown is its output and not the echo of what was typed.
    fx.harness->type_text("echo pane$((6*3))");
    fx.harness->press_key(Key::Enter);
    EXPECT_TRUE(fx.frames_until([&] { return screen_has_line(tab.screen, "pane18"); }))
        << screen_text_all(tab.screen);
    disconnect_tab(tab);
}

TEST(PaneArea, ActionsGoToTheActiveTab) {
    struct Case {
        const char* name;
        TerminalAction action;
        std::string written;    // to the active tab's connection
        std::string status;     // shown afterwards
        std::string clipboard;  // held afterwards
    };
    const Case cases[] = {
        {"typed", {TerminalAction::SendTyped{Bytes{'l', 's', '\r'}}}, "ls\r", "", "before"},
        {"bytes", {TerminalAction::SendBytes{Bytes{0x1b, 'O', 'A'}}}, "\x1bOA", "", "before"},
        {"text", {TerminalAction::SendText{"date\r"}}, "date\r", "", "before"},
        {"paste given text", {TerminalAction::Paste{std::string("abc")}}, "abc", "", "before"},
        {"paste the clipboard", {TerminalAction::Paste{std::nullopt}}, "before", "", "before"},
        {"copy without selection", {TerminalAction::CopySelection{}}, "",
         "Nothing is selected. Drag over the text first", "before"},
        {"copy text", {TerminalAction::CopyText{"hello"}}, "", "Copied 5 characters", "hello"},
        {"select all", {TerminalAction::SelectAll{}}, "", "All terminal text copied", "second screen"},
    };
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    auto clipboard = std::make_shared<FakeClipboard>();
    fx.app().env.clipboard = clipboard;
    for (const Case& c : cases) {
        while (!fx.app().tabs.empty()) close_tab(fx.app(), 0);
        fx.frame();
        clipboard->text = "before";
        std::vector<test::FakeLink> links;
        for (const char* name : {"first", "second"}) {
            fx.f.open_tab(name);
            auto [handle, link] = test::fake_connection();
            fx.f.sender_of(fx.f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
            links.push_back(std::move(link));
        }
        fx.app().active_tab = 1;
        fx.frame();
        ASSERT_EQ(fx.app().tabs[1].tab.state, TabState::Connected) << c.name;
        process_received_data(fx.app().tabs[1].tab, test::bytes_of("second screen"));

        apply_terminal_actions(fx.app(), fx.ui, {c.action});
        EXPECT_EQ(links[1].take(), c.written) << c.name;
        EXPECT_EQ(links[0].take(), "") << c.name;
        EXPECT_EQ(visible_status(fx.app()), c.status) << c.name;
        std::string held = clipboard->text;
        while (!held.empty() && (held.back() == '\n' || held.back() == ' ')) held.pop_back();
        EXPECT_EQ(held, c.clipboard) << c.name;
        fx.f.clock.advance(7s);  // the status of this case is gone before the next
    }
}

// A tab on a fake connection, connected, whose terminal has held the
// keyboard for a frame; what it is sent waits in the link.
test::FakeLink connected_tab(PaneFixture& fx) {
    fx.f.open_tab("typed");
    auto [handle, link] = test::fake_connection();
    fx.f.sender_of(fx.f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
    fx.frame();
    fx.frame();
    return std::move(link);
}

// Text typed into the terminal that held the keyboard in the last frame goes
// out before the frame draws anything, unless something in the input or the
// window could take the keys (the frame's terminal then decides, as ever);
// and it goes out once.
TEST(PaneArea, TypedTextGoesOutBeforeTheFrameDrawsOnlyWhileTheTerminalSurelyHasTheKeys) {
    struct Case {
        const char* name;
        std::function<void(PaneFixture&)> before;  // then "ab" is typed
        std::string ahead;                         // sent before drawing
    };
    const Case cases[] = {
        {"plain text", {}, "ab"},
        {"a dialog is open", [](PaneFixture& fx) { fx.app().open_dialog = DialogKind::About; }, ""},
        {"the pointer moved too", [](PaneFixture& fx) { fx.harness->push(PointerMoveEvent{300, 300}); }, ""},
        {"with Ctrl held", [](PaneFixture& fx) { fx.harness->push(KeyEvent{Key::LeftCtrl, 0, {.ctrl = true}}); },
         ""},
        {"the session maps the key",
         [](PaneFixture& fx) {
             fx.app().tabs[0].tab.key_mappings.push_back(KeyMapping{"send", "x", false, false, false, Key::A});
             fx.harness->push(KeyEvent{Key::A, 0, {}});
         },
         ""},
        {"the terminal did not hold the keys last frame",
         [](PaneFixture& fx) { fx.ui.views[fx.app().tabs[0].id].keys_frame.reset(); }, ""},
    };
    for (const Case& c : cases) {
        PaneFixture fx;
        ASSERT_TRUE(fx.harness);
        test::FakeLink link = connected_tab(fx);
        ASSERT_EQ(fx.app().tabs[0].tab.state, TabState::Connected) << c.name;
        if (c.before) c.before(fx);
        // Queued for the next frame (type_text would draw frames).
        fx.harness->push(TextEvent{U'a'});
        fx.harness->push(TextEvent{U'b'});
        std::string ahead;
        fx.draw_instead = [&] {
            send_typing_ahead(fx.app(), fx.ui, fx.window, ImGui::GetFrameCount());
            ahead = link.take();
        };
        fx.frame();
        EXPECT_EQ(ahead, c.ahead) << c.name;
    }

    // Through the whole frame: once.
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    test::FakeLink link = connected_tab(fx);
    fx.harness->type_text("ab");
    fx.harness->type_text("cd");
    EXPECT_EQ(link.take(), "abcd");
    EXPECT_TRUE(fx.ui.typed_ahead.empty());

    // Sent before its frame starts, as the program hands each frame's input
    // over: out at once, and not again by the frame. (The window's input as
    // the terminal reads it: the two typed characters as one text.)
    struct Typed : test::NullFrameWindow {
        ViewEvents input_events() const override { return {ViewText{"ef"}}; }
    } typed;
    ImGui::SetCurrentContext(fx.harness->context());
    send_typing_ahead(fx.app(), fx.ui, typed, ImGui::GetFrameCount() + 1);
    EXPECT_EQ(link.take(), "ef");
    fx.harness->push(TextEvent{U'e'});
    fx.harness->push(TextEvent{U'f'});
    fx.frame();
    fx.frame();
    EXPECT_EQ(link.take(), "");
    EXPECT_TRUE(fx.ui.typed_ahead.empty());
}

// The host's answer to text typed ahead is taken in before the terminal is
// drawn, so the frame that sent the text shows its echo; nothing waits for an
// answer where none can come or the text shows by itself.
TEST(PaneArea, TheEchoOfTextTypedAheadIsDrawnByTheFrameThatSentIt) {
    {
        PaneFixture fx;
        ASSERT_TRUE(fx.harness);
        test::FakeLink link = connected_tab(fx);
        fx.ui.echo_wait = std::chrono::seconds(20);  // a slow machine still answers within it
        const EventSender& host = fx.f.sender_of(0);
        std::thread echo([&] {
            if (auto typed = link.written.recv_timeout(std::chrono::seconds(20)))
                host.send(ConnectionEvent::Data{Bytes(typed->begin(), typed->end())});
        });
        fx.harness->push(TextEvent{U'o'});
        fx.harness->push(TextEvent{U'k'});
        fx.frame();
        echo.join();
        const TerminalTab& tab = fx.app().tabs[0].tab;
        EXPECT_TRUE(screen_has_line(tab.screen, "ok")) << screen_text_all(tab.screen);
        EXPECT_EQ(tab.events.queued(), 0U);
    }

    struct Case {
        const char* name;
        std::function<void(PaneFixture&)> before;  // then "ok" is typed
    };
    const Case cases[] = {
        {"the session echoes locally", [](PaneFixture& fx) { fx.app().tabs[0].tab.profile.local_echo = true; }},
        {"nothing was typed ahead", [](PaneFixture& fx) { fx.harness->push(PointerMoveEvent{300, 300}); }},
        {"the connection is gone", [](PaneFixture& fx) { fx.app().tabs[0].tab.state = TabState::Closed; }},
        {"the host is sending already",
         [](PaneFixture& fx) { fx.f.sender_of(0).send(ConnectionEvent::Data{Bytes{'b', 'u', 's', 'y'}}); }},
    };
    for (const Case& c : cases) {
        PaneFixture fx;
        ASSERT_TRUE(fx.harness);
        test::FakeLink link = connected_tab(fx);
        fx.ui.echo_wait = std::chrono::seconds(20);
        c.before(fx);
        fx.harness->push(TextEvent{U'o'});
        fx.harness->push(TextEvent{U'k'});
        const auto start = std::chrono::steady_clock::now();
        fx.frame();
        // Far below the wait: the frame did not wait for an answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    }
}

TEST(PaneArea, AllowingTheHostClipboardCopiesARecentOffer) {
    struct Case {
        const char* name;
        std::uint64_t saved_id;  // the tab's profile id; 0: no saved session
        std::optional<std::chrono::seconds> offer_age;
        std::string status;
        std::string clipboard;
        std::size_t saves;
    };
    const Case cases[] = {
        {"saved session, fresh offer", 9, 5s, "This session may now copy to the clipboard. Copied 4 characters", "oscd", 1},
        {"saved session, no offer", 9, std::nullopt, "This session may now copy to the clipboard", "", 1},
        {"unsaved, stale offer", 0, 121s, "This connection may copy to the clipboard until it is closed", "", 0},
        {"unsaved, fresh offer", 0, 119s,
         "This connection may copy to the clipboard until it is closed. Copied 4 characters", "oscd", 0},
    };
    for (const Case& c : cases) {
        test::AppFixture f;
        UiState ui;
        auto clipboard = std::make_shared<FakeClipboard>();
        f.app.env.clipboard = clipboard;
        SessionProfile saved = test::raw_profile();
        saved.id = 9;
        f.app.settings.sessions = {saved};
        f.open_tab("t");
        TerminalTab& tab = f.app.tabs[0].tab;
        tab.profile.id = c.saved_id;
        if (c.offer_age) tab.offered_clipboard = OfferedClipboard{"oscd", tab.now()};
        if (c.offer_age) f.clock.advance(*c.offer_age);
        apply_terminal_actions(f.app, ui, {{TerminalAction::AllowHostClipboard{}}});
        EXPECT_TRUE(tab.profile.allow_osc52) << c.name;
        EXPECT_FALSE(tab.offered_clipboard) << c.name;
        EXPECT_EQ(visible_status(f.app), c.status) << c.name;
        EXPECT_EQ(clipboard->text, c.clipboard) << c.name;
        EXPECT_EQ(f.saved->size(), c.saves) << c.name;
        EXPECT_EQ(f.app.settings.sessions[0].allow_osc52, c.saved_id != 0) << c.name;
    }
}

TEST(PaneArea, ClosedTabsLoseTheirViewsAndFindOpensTheDialog) {
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.f.open_tab("a");
    fx.f.open_tab("b");
    fx.app().active_tab = 0;
    fx.frame();
    fx.app().active_tab = 1;
    fx.frame();
    EXPECT_EQ(fx.ui.views.size(), 2U);
    close_tab(fx.app(), 0);
    fx.frame();
    EXPECT_EQ(fx.ui.views.size(), 1U);
    EXPECT_TRUE(fx.ui.views.contains(fx.app().tabs[0].id));

    apply_terminal_actions(fx.app(), fx.ui, {{TerminalAction::OpenFind{}}});
    EXPECT_EQ(fx.app().open_dialog, DialogKind::Find);
    EXPECT_TRUE(something_modal_is_open(fx.app()));  // the panes leave the keys alone
}

// The Find command's match is shaded while its text is on the screen and
// leaves once the host has cleared the text away; Find then starts afresh.
TEST(PaneArea, TheFindMatchLeavesWithItsText) {
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    auto link = connected_tab(fx);
    TerminalTab& tab = fx.app().tabs[0].tab;
    process_received_data(tab, test::bytes_of("one\r\ntwo needle three\r\n"));
    fx.app().find_text = "Needle";
    find_in_tab(fx.app(), true);
    EXPECT_EQ(visible_status(fx.app()), "Found “Needle” on terminal line 2");
    const TerminalView& view = fx.ui.views.at(fx.app().tabs[0].id);
    for (int i = 0; i < 2; ++i) {
        process_received_data(tab, test::bytes_of("more\r\n"));
        fx.frame();
        ASSERT_TRUE(view.find_match) << i;
    }
    process_received_data(tab, test::bytes_of("\x1b[H\x1b[2J\x1b[3J"));
    fx.frame();
    EXPECT_FALSE(view.find_match);
    find_in_tab(fx.app(), true);
    EXPECT_EQ(visible_status(fx.app()), "No matching text found");
}

TEST(TerminalFontSet, RefusesWhatIsNotAFont) {
    const auto path = find_font_file("DejaVu Sans Mono");
    if (!path) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    std::ifstream in(*path, std::ios::binary);
    std::vector<std::uint8_t> real((std::istreambuf_iterator<char>(in)), {});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool taken;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"text", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}, false},
        {"cut short", std::vector<std::uint8_t>(real.begin(), real.begin() + 64), false},
        {"a font", real, true},
    };
    for (const Case& c : cases) {
        TerminalFontSet set;
        EXPECT_EQ(set.add_family("Fam", c.bytes), c.taken) << c.name;
        EXPECT_EQ(set.has_family("Fam"), c.taken) << c.name;
    }
}

TEST(TerminalFontSet, FoundCharactersAreGatheredWhileTheyKeepComing) {
    const auto mono = find_font_file("DejaVu Sans Mono");
    if (!mono) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    ImGuiContext* context = ImGui::CreateContext();
    TerminalFontSet set;
    int rebuilds = 0;
    set.set_rebuild([&](TerminalFontSet::FontAdder) { ++rebuilds; });
    set.set_face_lookup([&](char32_t) { return FontFace{*mono, 0}; });
    EXPECT_EQ(set.font("", 14), nullptr);
    EXPECT_EQ(rebuilds, 1);
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::now();
    // The first find goes into the atlas at once.
    set.missing_glyphs()->note(0x0250);
    EXPECT_EQ(set.add_missing_glyphs(t0), std::nullopt);
    EXPECT_EQ(rebuilds, 2);
    // Finds soon after it wait for the rest of the gathering time.
    set.missing_glyphs()->note(0x0251);
    EXPECT_EQ(set.add_missing_glyphs(t0 + milliseconds(100)), milliseconds(300));
    set.missing_glyphs()->note(0x0252);
    EXPECT_EQ(set.add_missing_glyphs(t0 + milliseconds(250)), milliseconds(150));
    EXPECT_EQ(rebuilds, 2);
    EXPECT_EQ(set.add_missing_glyphs(t0 + milliseconds(400)), std::nullopt);
    EXPECT_EQ(rebuilds, 3);
    EXPECT_EQ(set.fallback_characters(), (std::vector<ImWchar>{0x0250, 0x0251, 0x0252}));
    // Nothing new: no rebuild, also for a character noted again.
    set.missing_glyphs()->note(0x0250);
    EXPECT_EQ(set.add_missing_glyphs(t0 + milliseconds(2000)), std::nullopt);
    EXPECT_EQ(rebuilds, 3);
    ImGui::DestroyContext(context);
}

TEST(PaneArea, SessionFontIsBuiltBetweenFramesAtItsSize) {
    if (!find_font_file("DejaVu Sans Mono")) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    int lookups = 0;
    fx.app().env.find_font_file = [&](std::string_view family) {
        ++lookups;
        return find_font_file(family);
    };
    fx.f.open_tab("a");
    fx.app().tabs[0].tab.profile.font_family = " DejaVu Sans Mono ";
    fx.app().tabs[0].tab.profile.font_size = 17;
    for (int i = 0; i < 4; ++i) fx.frame();
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(fx.ui.terminal_fonts->has_family("DejaVu Sans Mono"));
    EXPECT_EQ(visible_status(fx.app()), "");

    ImGui::SetCurrentContext(fx.harness->context());
    ImFont* font = fx.ui.terminal_fonts->font("DejaVu Sans Mono", 17);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, 17);
    EXPECT_NE(font->FindGlyphNoFallback(U'A'), nullptr);

    // A family that is not installed: said once, the monospace font draws.
    fx.app().tabs[0].tab.profile.font_family = "No Such Family";
    fx.frame();
    EXPECT_EQ(visible_status(fx.app()), "Font \"No Such Family\" was not found; using the default font");
    EXPECT_FALSE(fx.ui.terminal_fonts->has_family("No Such Family"));
    EXPECT_EQ(fx.app().terminal_fonts.at("No Such Family"), false);
    fx.f.clock.advance(7s);
    fx.frame();
    EXPECT_EQ(visible_status(fx.app()), "");
    EXPECT_EQ(lookups, 2);

    // The VGA font never looks a family up.
    fx.app().tabs[0].tab.profile.font_family = "Another Family";
    fx.app().tabs[0].tab.profile.vga_font = true;
    fx.frame();
    EXPECT_EQ(lookups, 2);
}

TEST(PaneArea, CharactersTheTerminalFontLacksComeFromInstalledFontsOnce) {
    FallbackFonts installed;
    if (!installed.face_for(U'\u4E2D')) GTEST_SKIP() << "no installed font has CJK characters";
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    std::vector<char32_t> asked;
    fx.ui.terminal_fonts->set_face_lookup([&](char32_t c) {
        asked.push_back(c);
        return installed.face_for(c);
    });
    fx.f.open_tab("a");
    TerminalTab& tab = fx.app().tabs[0].tab;
    // Japanese, Korean, a character no font has, an emoji (beyond 16 bits)
    // and a character seen before.
    process_received_data(tab, test::bytes_of("\u4E2D\u6587 \uD55C\uAD6D\uC5B4 \u0378 \U0001F600 \u4E2D"));
    for (int i = 0; i < 6; ++i) fx.frame();

    ImGui::SetCurrentContext(fx.harness->context());
    ImFont* font = fx.ui.terminal_fonts->font("", tab.profile.font_size);
    ASSERT_NE(font, nullptr);
    for (const char32_t c : {U'\u4E2D', U'\u6587', U'\uD55C', U'\uAD6D', U'\uC5B4'})
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << std::hex << unsigned(c);
    EXPECT_EQ(font->FindGlyphNoFallback(0x0378), nullptr);
    // The font's own characters stay its own.
    EXPECT_NE(font->FindGlyphNoFallback(U'A'), nullptr);
    std::sort(asked.begin(), asked.end());
    const std::vector<char32_t> once = {0x0378, 0x4E2D, 0x6587, 0xAD6D, 0xC5B4, 0xD55C};
    EXPECT_EQ(asked, once);
    // Later frames ask again for nothing, also for the character no font has.
    for (int i = 0; i < 3; ++i) fx.frame();
    EXPECT_EQ(asked.size(), once.size());
}

TEST(PaneArea, AnUnusableFallbackFontLeavesReplacementBoxes) {
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    char pattern[] = "/tmp/kv-fallback-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "broken.ttf") << "not a font at all";
    fx.ui.terminal_fonts->set_face_lookup([&](char32_t c) -> std::optional<FontFace> {
        if (c == U'\u4E2D') return FontFace{dir / "broken.ttf", 0};
        if (c == U'\u6587') return FontFace{dir / "missing.ttf", 0};
        return std::nullopt;
    });
    fx.f.open_tab("a");
    TerminalTab& tab = fx.app().tabs[0].tab;
    process_received_data(tab, test::bytes_of("\u4E2D\u6587 ok"));
    for (int i = 0; i < 4; ++i) fx.frame();
    ImGui::SetCurrentContext(fx.harness->context());
    ImFont* font = fx.ui.terminal_fonts->font("", tab.profile.font_size);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FindGlyphNoFallback(0x4E2D), nullptr);
    EXPECT_EQ(font->FindGlyphNoFallback(0x6587), nullptr);
    EXPECT_TRUE(fx.ui.terminal_fonts->fallback_characters().empty());
    EXPECT_NE(font->FallbackGlyph, nullptr);  // drawn as the replacement box
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv
