// The toolbar, button bar, command window and shortcuts in the main window's
// frame on the headless harness, against real local shells where text is
// sent: a button bar from a settings file, the command line to one tab and
// to all with its history on the arrow keys, toolbar clicks, and shortcuts
// taken before the terminal sees them.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/drawn_text.hpp"
#include "support/null_frame_window.hpp"
#include "app/bars.hpp"
#include "app/connect.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "config/record_readers.hpp"
#include "emulator/screen.hpp"
#include "gui/headless.hpp"
#include "support/memory_clipboard.hpp"
#include "ui/frame.hpp"
#include "ui/panels/update_rows.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

class HarnessWindow : public test::NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    int fullscreen_calls = 0;
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
    void set_fullscreen(bool) override { ++fullscreen_calls; }
};

using HeldClipboard = test::MemoryClipboard;

Settings fixture_settings() {
    std::ifstream in(std::string(KELVARAN_TEST_DATA) + "/button_bar_settings.json");
    std::stringstream text;
    text << in.rdbuf();
    auto read = settings_from_text(text.str());
    EXPECT_TRUE(read);
    Settings s = read ? std::move(*read) : default_settings();
    s.default_session.shell = "/bin/bash";
    s.default_session.shell_args = "--norc --noprofile";
    return s;
}

struct BarsFixture {
    test::AppFixture f;
    UiState ui;
    HarnessWindow window;
    std::unique_ptr<HeadlessUi> harness;

    explicit BarsFixture(bool real_shells) {
        f.app.settings = fixture_settings();
        if (real_shells) f.app.env.tabs.start_connect = {};
        auto made = HeadlessUi::create([this] { update_frame(f.app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
    }
    ~BarsFixture() {
        for (TabEntry& e : f.app.tabs) disconnect_tab(e.tab);
    }
    AppState& app() { return f.app; }
    bool frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 1500; ++i) {
            harness->frame();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool panel_shown(const char* id) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName(id);
        const bool shown = w && w->Active;
        ImGui::SetCurrentContext(previous);
        return shown;
    }
    std::string field_text() {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName("command-window");
        std::string text;
        if (ImGuiInputTextState* state = w ? ImGui::GetInputTextState(w->GetID("##command")) : nullptr) {
            for (int i = 0; i < state->CurLenW; ++i) text += static_cast<char>(state->TextW[i]);
        }
        ImGui::SetCurrentContext(previous);
        return text;
    }
};

bool shows(const TerminalTab& tab, std::string_view line) {
    const std::string text = "\n" + screen_text_all(tab.screen) + "\n";
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        while (!row.empty() && (row.back() == ' ' || row.back() == '\r')) row.pop_back();
        if (row == line) return true;
    }
    return false;
}

TEST(ButtonBar, ButtonsFromTheSettingsFileRunTheirActionsInARealShell) {
    BarsFixture fx(true);
    ASSERT_TRUE(fx.harness);
    fx.harness->frame();
    EXPECT_FALSE(fx.panel_shown("button-bar"));  // no tab: no bar
    open_local_shell(fx.app());
    open_local_shell(fx.app());
    ASSERT_EQ(fx.app().tabs.size(), 2U);
    fx.app().active_tab = 0;
    TerminalTab& first = fx.app().tabs[0].tab;
    TerminalTab& second = fx.app().tabs[1].tab;
    ASSERT_TRUE(fx.frames_until([&] {
        for (TabEntry& e : fx.app().tabs) poll_tab(e.tab);
        return first.state == TabState::Connected && second.state == TabState::Connected;
    }));
    EXPECT_TRUE(fx.panel_shown("button-bar"));

    // sendline: the value and Enter; the shell works out the answer.
    ASSERT_TRUE(fx.harness->click("button-bar/b0/##button")) << fx.harness->click("button-bar/b0/##button").error();
    EXPECT_TRUE(fx.frames_until([&] { return shows(first, "hello21"); })) << screen_text_all(first.screen);
    // send with escapes: \r in the value is the Enter.
    ASSERT_TRUE(fx.harness->click("button-bar/b1/##button"));
    EXPECT_TRUE(fx.frames_until([&] { return shows(first, "esc9"); })) << screen_text_all(first.screen);
    EXPECT_FALSE(shows(second, "hello21"));
    // A named action: the next tab becomes active; the bar now sends there.
    ASSERT_TRUE(fx.harness->click("button-bar/b2/##button"));
    EXPECT_EQ(fx.app().active_tab, 1U);
    ASSERT_TRUE(fx.harness->click("button-bar/b0/##button"));
    EXPECT_TRUE(fx.frames_until([&] { return shows(second, "hello21"); })) << screen_text_all(second.screen);
    // Clear: the screen and scrollback of the active tab go.
    fx.app().active_tab = 0;
    fx.harness->frame();  // the tab shown again takes the keyboard first
    const auto cleared = fx.harness->click("button-bar/b3/##button");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(shows(first, "hello21"));

    // A session that wants no bar, or one that is gone, or an empty bar:
    // no panel.
    for (const char* wanted : {"none", "gone", "empty"}) {
        first.profile.button_bar = wanted;
        fx.harness->frame();
        EXPECT_FALSE(fx.panel_shown("button-bar")) << wanted;
    }
}

TEST(CommandWindow, TypedLinesGoToOneTabOrAllAndTheArrowsWalkTheHistory) {
    BarsFixture fx(true);
    ASSERT_TRUE(fx.harness);
    open_local_shell(fx.app());
    open_local_shell(fx.app());
    fx.app().active_tab = 1;
    TerminalTab& first = fx.app().tabs[0].tab;
    TerminalTab& second = fx.app().tabs[1].tab;
    ASSERT_TRUE(fx.frames_until([&] {
        for (TabEntry& e : fx.app().tabs) poll_tab(e.tab);
        return first.state == TabState::Connected && second.state == TabState::Connected;
    }));
    ASSERT_TRUE(fx.panel_shown("command-window"));

    ASSERT_TRUE(fx.harness->click("command-window/##command"));
    fx.harness->type_text("echo one$((7*6))");
    fx.harness->press_key(Key::Enter);
    EXPECT_TRUE(fx.frames_until([&] { return shows(second, "one42"); })) << screen_text_all(second.screen);
    EXPECT_FALSE(shows(first, "one42"));
    EXPECT_EQ(fx.app().command_history, std::vector<std::string>{"echo one$((7*6))"});
    EXPECT_EQ(fx.app().command_text, "");

    ASSERT_TRUE(fx.harness->click("command-window/Send to all tabs"));
    EXPECT_TRUE(fx.app().command_to_all);
    ASSERT_TRUE(fx.harness->click("command-window/##command"));
    fx.harness->type_text("echo all$((2*2))");
    ASSERT_TRUE(fx.harness->click("command-window/Send"));
    EXPECT_TRUE(fx.frames_until([&] { return shows(first, "all4") && shows(second, "all4"); }));

    // The arrow keys bring back earlier lines into the field.
    ASSERT_TRUE(fx.harness->click("command-window/##command"));
    fx.harness->press_key(Key::ArrowUp);
    EXPECT_EQ(fx.field_text(), "echo all$((2*2))");
    fx.harness->press_key(Key::ArrowUp);
    EXPECT_EQ(fx.field_text(), "echo one$((7*6))");
    fx.harness->press_key(Key::ArrowDown);
    EXPECT_EQ(fx.field_text(), "echo all$((2*2))");
    fx.harness->press_key(Key::ArrowUp);
    fx.harness->press_key(Key::Enter);  // sent again, to all tabs
    EXPECT_TRUE(fx.frames_until([&] { return shows(first, "one42"); })) << screen_text_all(first.screen);
    EXPECT_EQ(fx.app().command_history.size(), 3U);

    // An empty line sends nothing.
    fx.harness->press_key(Key::Enter);
    EXPECT_EQ(fx.app().command_history.size(), 3U);
    // The arrow keys did not reach the terminal: the shells saw no escape.
    EXPECT_EQ(transcript_text(first.transcript).find("\x1b[A"), std::string::npos);
}

TEST(Toolbar, ClicksRunTheirCommands) {
    BarsFixture fx(false);
    ASSERT_TRUE(fx.harness);
    fx.harness->frame();
    ASSERT_TRUE(fx.panel_shown("toolbar"));
    const bool manager = fx.app().settings.show_manager;
    ASSERT_TRUE(fx.harness->click("toolbar/Show or hide Session Manager"));
    EXPECT_EQ(fx.app().settings.show_manager, !manager);
    ASSERT_TRUE(fx.harness->click("toolbar/New local shell"));
    ASSERT_EQ(fx.app().tabs.size(), 1U);
    EXPECT_EQ(fx.app().tabs[0].tab.profile.protocol, Protocol::LocalShell);
    EXPECT_EQ(connection_light(fx.app()).text, "Connecting");
    ASSERT_TRUE(fx.harness->click("toolbar/Disconnect"));
    EXPECT_EQ(fx.app().tabs[0].tab.state, TabState::Closed);
    fx.app().settings.show_toolbar = false;
    fx.harness->frame();
    EXPECT_FALSE(fx.panel_shown("toolbar"));
}

// The status bar's "Opening …" lasts while the tab connects (a real local
// shell, held up by its pre-connect command): it goes once the tab has
// connected, or failed to start (the tab's own status says which), and a
// message that came meanwhile stays.
TEST(StatusBar, OpeningGoesOnceTheTabHasConnectedOrFailed) {
    BarsFixture fx(true);
    ASSERT_TRUE(fx.harness);
    const auto status_drawn = [&](std::string text) {
        ImGui::SetCurrentContext(fx.harness->context());
        const auto runs = test::drawn_texts(fx.harness->draw_data());
        std::erase(text, ' ');
        return std::ranges::any_of(runs, [&](const test::DrawnText& run) { return run.text == text; });
    };
    struct Case {
        const char* what;
        const char* shell;
        TabState ends;
        const char* meanwhile;  // a message that comes while it connects
    };
    const Case cases[] = {
        {"connected", "/bin/bash", TabState::Connected, nullptr},
        {"failed", "/nonexistent/shell", TabState::Closed, nullptr},
        {"another message", "/bin/bash", TabState::Connected, "Settings exported to somewhere"},
    };
    fx.app().settings.default_session.pre_connect = "sleep 0.5";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx.app().settings.default_session.shell = c.shell;
        ASSERT_TRUE(fx.harness->click("toolbar/New local shell"));
        TerminalTab& tab = fx.app().tabs.back().tab;
        ASSERT_EQ(tab.state, TabState::Connecting);
        fx.harness->frame();
        EXPECT_EQ(visible_status(fx.app()), "Opening Local Shell");
        EXPECT_TRUE(status_drawn("Opening Local Shell"));
        if (c.meanwhile) set_status(fx.app(), c.meanwhile);
        ASSERT_TRUE(fx.frames_until([&] { return tab.state == c.ends; })) << tab.status_text;
        fx.harness->frame();
        if (c.ends == TabState::Connected) {
            EXPECT_EQ(visible_status(fx.app()), c.meanwhile ? c.meanwhile : "");
        }
        EXPECT_NE(visible_status(fx.app()), "Opening Local Shell");
        EXPECT_FALSE(status_drawn("Opening Local Shell"));
        disconnect_tab(tab);
    }
}

TEST(Shortcuts, TakenBeforeTheTerminalAndKeptFromTextFieldsWhereTheyMustBe) {
    BarsFixture fx(false);
    ASSERT_TRUE(fx.harness);
    auto clipboard = std::make_shared<HeldClipboard>();
    fx.app().env.clipboard = clipboard;
    clipboard->text = "pasted";
    std::vector<test::FakeLink> links;
    for (const char* name : {"a", "b"}) {
        fx.f.open_tab(name);
        auto [handle, link] = test::fake_connection();
        fx.f.sender_of(fx.f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
        links.push_back(std::move(link));
    }
    fx.harness->frame();
    fx.harness->frame();
    links[1].take();

    // F5 reconnects; the host never sees the key.
    fx.harness->press_key(Key::F5);
    EXPECT_EQ(fx.f.connector.attempts->size(), 3U);
    EXPECT_EQ(links[1].take(), "");
    // With the terminal focused Ctrl+Shift+V pastes the clipboard.
    fx.app().active_tab = 0;
    fx.harness->frame();
    fx.harness->press_key(Key::V, Modifiers{.shift = true, .ctrl = true});
    EXPECT_EQ(links[0].take(), "pasted");
    // In the command field it does not reach the terminal.
    ASSERT_TRUE(fx.harness->click("command-window/##command"));
    fx.harness->press_key(Key::V, Modifiers{.shift = true, .ctrl = true});
    EXPECT_EQ(links[0].take(), "");
    // Ctrl+Shift+W still closes the tab from there, and F11 asks the window.
    fx.harness->press_key(Key::W, Modifiers{.shift = true, .ctrl = true});
    EXPECT_EQ(fx.app().tabs.size(), 1U);
    fx.harness->press_key(Key::F11);
    EXPECT_EQ(fx.window.fullscreen_calls, 1);
}

// F3 searches the active tab through the window's own view of it: the
// match is kept in the view with the text it found, and the status names
// its line.
TEST(Shortcuts, FindNextMarksTheMatchInTheTerminalView) {
    BarsFixture fx(false);
    ASSERT_TRUE(fx.harness);
    fx.f.open_tab("a");
    auto [handle, link] = test::fake_connection();
    fx.f.sender_of(0).send(ConnectionEvent::Connected{std::move(handle)});
    fx.harness->frame();
    TerminalTab& tab = fx.app().tabs[0].tab;
    process_received_data(tab, test::bytes_of("alpha\r\nbeta needle\r\ngamma\r\nneedle again\r\n"));
    fx.app().find_text = "needle";
    fx.harness->press_key(Key::F3);
    const std::uint64_t id = fx.app().tabs[0].id;
    ASSERT_TRUE(fx.ui.views[id].find_match);
    EXPECT_EQ(*fx.ui.views[id].find_match, (FindMatch{1, 5, 6, U"needle"}));
    EXPECT_EQ(visible_status(fx.app()), "Found “needle” on terminal line 2");
    fx.harness->press_key(Key::F3);
    EXPECT_EQ(*fx.ui.views[id].find_match, (FindMatch{3, 0, 6, U"needle"}));
    fx.harness->press_key(Key::F3, Modifiers{.shift = true});
    EXPECT_EQ(*fx.ui.views[id].find_match, (FindMatch{1, 5, 6, U"needle"}));
}

TEST(UpdateRows, EachButtonSetsItsOwnRequest) {
    Release offered;
    offered.version = "1.12.0";
    offered.notes = "notes";
    std::optional<Release> request;
    bool dismissed = false, restart = false, later = false;
    auto made = HeadlessUi::create([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("updates");
        draw_update_offer_row(offered, request, dismissed);
        draw_restart_row(restart, later);
        ImGui::End();
    });
    ASSERT_TRUE(made);
    HeadlessUi& ui = **made;
    ASSERT_TRUE(ui.click("updates/Update Now"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, "1.12.0");
    EXPECT_EQ(request->notes, "notes");
    offered.version = "1.12.1";  // a later offer replaces the request
    ASSERT_TRUE(ui.click("updates/Update Now"));
    EXPECT_EQ(request->version, "1.12.1");
    EXPECT_FALSE(dismissed || restart || later);
    ASSERT_TRUE(ui.click("updates/Not Now"));
    EXPECT_TRUE(dismissed);
    ASSERT_TRUE(ui.click("updates/Later"));
    EXPECT_TRUE(later);
    EXPECT_FALSE(restart);
    ASSERT_TRUE(ui.click("updates/Restart Now"));
    EXPECT_TRUE(restart);
}

}  // namespace
}  // namespace kv
