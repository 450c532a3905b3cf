// What the toolbar, the status bar and the button bar show for the active
// tab, and what the toolbar's commands do, without a window.
#include "app/bars.hpp"

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "app/support.hpp"
#include "emulator/screen.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

using test::FakeDesktop;

// The commands of the enabled (and selected) buttons, as one text each.
std::string enabled_commands(const AppState& app) {
    std::string out;
    // The list keeps the toolbar's own order, so a comparison with the text checks the order of
    // the buttons as well as their state.
    for (const ToolbarButton& b : toolbar_buttons(app)) {
        if (!b.enabled) continue;
        // A selected button gets a star before the space, so a shown session manager reads
        // "manager* ".
        out += std::string(b.command) + (b.selected ? "* " : " ");
    }
    return out;
}

TEST(Toolbar, ButtonsGreyWithoutATabAndForRemoteDesktopsAndClosedTabs) {
    // The star on "manager" is there because the loop below turns show_manager on for each case.
    // The trailing space lets further commands be appended directly.
    const std::string always = "new quick manager* local bbsdir ";
    struct Case {
        const char* name;
        std::function<void(test::AppFixture&)> setup;
        std::string enabled;
        std::string light;
    };
    const Case cases[] = {
        {"no tab", {}, always + "options palette sftp ", "Not connected"},
        {"connecting terminal", [](auto& f) { f.open_tab(); },
         "new quick disconnect manager* local bbsdir copy paste find log clear options palette sftp ", "Connecting"},
        {"logging in",
         [](auto& f) {
             f.open_tab();
             // The state alone is not enough for the "Connected" light: until logged_in is set
             // too, the light says "Logging in".
             f.app.tabs[0].tab.state = TabState::Connected;
         },
         "new quick disconnect manager* local bbsdir copy paste find log clear options palette sftp ", "Logging in"},
        {"remote desktop",
         [](auto& f) {
             f.open_tab();
             f.app.tabs[0].tab.state = TabState::Connected;
             f.app.tabs[0].tab.logged_in = true;
             // With a remote desktop in the tab, the commands that work on terminal text (copy,
             // find, log, clear) go grey, while paste and disconnect stay enabled.
             f.app.tabs[0].tab.remote_desktop = std::make_unique<FakeDesktop>();
         },
         "new quick disconnect manager* local bbsdir paste options palette sftp ", "Connected"},
        {"closed",
         [](auto& f) {
             f.open_tab();
             // The closed tab stays in the list, so its text can still be copied, searched, logged
             // and cleared. Only disconnect and paste drop out compared with a connecting
             // terminal.
             disconnect_tab(f.app.tabs[0].tab);
         },
         "new quick manager* local bbsdir copy find log clear options palette sftp ", "Not connected"},
    };
    for (const Case& c : cases) {
        test::AppFixture f;
        f.app.settings.show_manager = true;
        // The first case has no setup, and calling an empty std::function would throw
        // std::bad_function_call.
        if (c.setup) c.setup(f);
        EXPECT_EQ(enabled_commands(f.app), c.enabled) << c.name;
        EXPECT_EQ(connection_light(f.app).text, c.light) << c.name;
    }
    // The temporary fixture is gone after this statement, so the checks below can rely only on
    // what the returned list itself holds.
    const auto buttons = toolbar_buttons(test::AppFixture().app);
    // Greyed buttons are in the list too: without a tab 8 of the 14 are enabled. The assertion
    // also guards the fixed indexes below; index 9 is "log" and 13 is "sftp", counted from zero.
    ASSERT_EQ(buttons.size(), 14U);
    EXPECT_EQ(buttons[0].icon, "file-plus");
    EXPECT_EQ(buttons[9].tooltip, "Start or stop session logging");
    EXPECT_EQ(buttons[13].group, 4);
}

TEST(Toolbar, CommandsChangeTheApplication) {
    test::AppFixture f;
    std::vector<std::string> seams;
    // These services record their calls instead of opening anything, so the order and arguments of
    // the calls can be compared in one go.
    f.app.env.services.open_bbs_directory = [&](AppState&) { seams.push_back("bbs"); };
    f.app.env.services.open_new_session_wizard = [&](AppState&) { seams.push_back("wizard"); };
    f.app.env.services.open_session_options = [&](AppState&, std::optional<SessionProfile> p) {
        seams.push_back("options " + (p ? p->name : "new"));
    };
    run_toolbar_command(f.app, "bbsdir");
    run_toolbar_command(f.app, "new");
    // With the wizard switched off, "new" goes to the session options without a profile, which is
    // recorded as "options new".
    f.app.settings.use_wizard = false;
    run_toolbar_command(f.app, "new");
    // Once a tab is active, "options" hands over that tab's profile, hence "options web" as the
    // last entry.
    f.open_tab("web");
    run_toolbar_command(f.app, "options");
    EXPECT_EQ(seams, (std::vector<std::string>{"bbs", "wizard", "options new", "options web"}));
    // The value is read first, so the check holds whichever way the setting starts.
    const bool manager = f.app.settings.show_manager;
    run_toolbar_command(f.app, "manager");
    EXPECT_EQ(f.app.settings.show_manager, !manager);
    run_toolbar_command(f.app, "palette");
    EXPECT_EQ(f.app.open_dialog, DialogKind::CommandPalette);
    run_toolbar_command(f.app, "find");
    EXPECT_EQ(f.app.open_dialog, DialogKind::Find);
    run_toolbar_command(f.app, "quick");
    EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect);
    run_toolbar_command(f.app, "disconnect");
    EXPECT_EQ(f.app.tabs[0].tab.state, TabState::Closed);
    // An unknown command has to return quietly; an exception here would fail the test.
    run_toolbar_command(f.app, "nonsense");
}

TEST(StatusBar, ItemsForTheActiveTab) {
    test::AppFixture none;
    EXPECT_EQ(status_bar_items(none.app), std::vector<StatusItem>{{"Ready"}});

    struct Case {
        const char* name;
        std::uint16_t rows, cols;
        std::string input;
        std::string position;
        std::string size;
    };
    const Case cases[] = {
        {"top left", 24, 80, "", "Ln 1, Col 1", "024 Rows, 080 Cols"},
        {"wide", 24, 132, "\x1b[5;7H", "Ln 5, Col 7", "024 Rows, 132 Cols"},
        {"tall", 1000, 80, "\x1b[1000;80H", "Ln 1000, Col 80", "1000 Rows, 080 Cols"},
        // The column waiting to wrap shows as the last one.
        {"pending wrap", 24, 10, "0123456789", "Ln 1, Col 10", "024 Rows, 010 Cols"},
        {"alternate screen", 24, 80, "\x1b[3;3H\x1b[?1049h\x1b[H", "Ln 1, Col 1", "024 Rows, 080 Cols"},
    };
    for (const Case& c : cases) {
        test::AppFixture f;
        f.open_tab();
        TerminalTab& tab = f.app.tabs[0].tab;
        // The size has to be set before the input arrives, because cursor positions are limited to
        // the screen: row 1000 can only be reached on a screen that tall, and ten characters fill
        // a line only at 10 columns.
        set_screen_size(tab.screen, c.rows, c.cols);
        // The bytes take the same path as data from the host. Cursor sequences count from 1 as the
        // status bar does, so ESC[5;7H shows as "Ln 5, Col 7".
        process_received_data(tab, test::bytes_of(c.input));
        const std::vector<StatusItem> items = status_bar_items(f.app);
        // At least five items are needed before indexing. The exact count comes last, so an extra
        // item does not hide a wrong text.
        ASSERT_GE(items.size(), 5U) << c.name;
        EXPECT_EQ(items[0].text, "Raw TCP  ") << c.name;
        EXPECT_EQ(items[1].text, c.position) << c.name;
        // Rows and columns are padded to three digits and never cut: 24 becomes "024", 1000 stays
        // "1000".
        EXPECT_EQ(items[2].text, c.size) << c.name;
        EXPECT_EQ(items[3].text, "xterm-256color  UTF-8") << c.name;
        EXPECT_EQ(items[4].text, tab.status_text) << c.name;
        EXPECT_EQ(items.size(), 5U) << c.name;
    }

    test::AppFixture f;
    f.open_tab();
    TerminalTab& tab = f.app.tabs[0].tab;
    // One waiting line is enough to count as a paste in progress, which adds an item at the end of
    // the bar.
    tab.paste_lines.push_back(Bytes{'x'});
    auto items = status_bar_items(f.app);
    EXPECT_EQ(items.back(), (StatusItem{"Pasting", BarColour::Accent}));

    // The waiting paste line is still there, yet a remote desktop shows no "Pasting" item, nor any
    // cursor position, screen size or terminal type.
    tab.remote_desktop = std::make_unique<FakeDesktop>();
    tab.profile.protocol = Protocol::Vnc;
    tab.profile.port = 5901;
    // This setting decides the clipboard item for a VNC tab as well.
    tab.profile.rdp_clipboard = false;
    tab.status_text = "Connected";
    items = status_bar_items(f.app);
    EXPECT_EQ(items, (std::vector<StatusItem>{{"VNC  "}, {"box.example:5901"}, {"Clipboard off"}, {"Connected"}}));
}

TEST(StatusBar, TheMessageShowsUntilItsTimeAndNotAtIt) {
    test::AppFixture f;
    set_status(f.app, "Hello");
    EXPECT_EQ(visible_status(f.app), "Hello");
    // The fixture's clock moves only when told to. At 5999 ms the message is still there, and at
    // exactly 6000 ms it is gone.
    f.clock.advance(5999ms);
    EXPECT_EQ(visible_status(f.app), "Hello");
    f.clock.advance(1ms);
    EXPECT_EQ(visible_status(f.app), "");
}

TEST(ButtonBarChoice, TheSessionsBarElseTheGlobalOne) {
    auto bar = [](std::string id, std::size_t buttons) {
        ButtonBar b;
        b.id = std::move(id);
        b.name = b.id;
        for (std::size_t i = 0; i < buttons; ++i) b.buttons.push_back(BarButton{"", "send", "v"});
        return b;
    };
    struct Case {
        const char* name;
        std::string session_bar;
        std::string global;
        std::string shown;  // empty: none
    };
    const Case cases[] = {
        {"global", "", "g", "g"},
        {"own", "own", "g", "own"},
        {"none wins over global", "none", "g", ""},
        {"None is a bar name", "None", "g", ""},
        {"gone", "old", "g", ""},
        {"no buttons", "empty", "g", ""},
        {"first of two with one id", "twice", "", "twice"},
        {"nothing", "", "", ""},
    };
    for (const Case& c : cases) {
        test::AppFixture f;
        // The two bars with the same id sit at indexes 3 and 4 and differ in their number of
        // buttons.
        f.app.settings.button_bars = {bar("g", 2), bar("own", 1), bar("empty", 0), bar("twice", 1), bar("twice", 3)};
        f.app.settings.global_button_bar = c.global;
        // The global bar needs an active tab as well, so this holds for each case whatever it
        // configures.
        EXPECT_EQ(active_button_bar(f.app), nullptr) << c.name << ": no tab";
        f.open_tab();
        f.app.tabs[0].tab.profile.button_bar = c.session_bar;
        const ButtonBar* shown = active_button_bar(f.app);
        EXPECT_EQ(shown ? shown->id : "", c.shown) << c.name;
        if (shown) {
            // Comparing addresses shows that the result points into the settings and is not a
            // copy, and that the duplicate id resolves to index 3, not 4. Such a pointer is good
            // only while the vector of bars is left unchanged.
            EXPECT_EQ(shown, &f.app.settings.button_bars[c.shown == "twice" ? 3 : (c.shown == "g" ? 0 : 1)]);
        }
    }
    EXPECT_EQ(bar_button_caption(BarButton{"", "sendline", "uptime"}), "uptime");
    EXPECT_EQ(bar_button_caption(BarButton{"Up", "sendline", "uptime"}), "Up");
    // The tooltip joins the action and its value with a space and leaves out the label.
    EXPECT_EQ(bar_button_tooltip(BarButton{"Up", "sendline", "uptime"}), "sendline uptime");
}

}  // namespace
}  // namespace kv
