// The main menu bar as data: every menu's entries with their labels,
// shortcut texts, enabled and check states in three states of the
// application (no tab, a connected local-shell tab, a closed tab), the
// texts that follow the session and the tab, and the commands of the
// entries that need no window.
#include "app/menu_bar.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/menu_commands.hpp"
#include "app/tab_commands.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "transport/support.hpp"
#include "support/env_guard.hpp"

namespace kv {
namespace {

using test::AppFixture;

// The values index Row::enabled, so their order must match the order of its three flags. The enum
// is unscoped so that it converts to an index without a cast.
enum State : std::size_t { NoTab = 0, Connected = 1, Closed = 2 };

// One expected entry of the bar. An empty checked says that the entry is no check item at all,
// which is different from one that is unchecked.
struct Row {
    std::string_view menu;
    std::string_view label;  // "-" a separator
    std::string_view shortcut;
    std::array<bool, 3> enabled;  // no tab, connected, closed
    std::optional<bool> checked = std::nullopt;
};

// Separators carry this value only to fill the field; their enabled state is not compared.
constexpr std::array<bool, 3> kAll{true, true, true};
// A closed tab still counts as a tab: these entries stay enabled after the connection has ended.
constexpr std::array<bool, 3> kWithTab{false, true, true};
// For entries that need more than a tab, such as a second pane, a running script or a transfer.
// LabelsAndGroupsFollowTheTab turns several of them on.
constexpr std::array<bool, 3> kNever{false, false, false};

// The whole bar with default settings and the session not sending function keys.
const std::vector<Row> kBar = {
    {"File", "New Session…", "Ctrl+Shift+N", kAll},
    {"File", "Quick Connect…", "Ctrl+Shift+Q / F4", kAll},
    {"File", "Open Local Shell", "Ctrl+Shift+T", kAll},
    {"File", "-", "", kAll},
    {"File", "Save Session", "Ctrl+Shift+S", kAll},
    {"File", "Save Session As…", "", kAll},
    {"File", "-", "", kAll},
    {"File", "Log Session…", "F9", kAll},
    {"File", "-", "", kAll},
    {"File", "Reconnect", "Ctrl+Shift+R / F5", kAll},
    {"File", "Disconnect", "Ctrl+Shift+D", kAll},
    {"File", "-", "", kAll},
    {"File", "Exit", "Alt+F4", kAll},

    {"Edit", "Copy", "Ctrl+Shift+C", kAll},
    {"Edit", "Paste", "Ctrl+Shift+V", kAll},
    {"Edit", "Select All", "", kAll},
    {"Edit", "-", "", kAll},
    {"Edit", "Find…", "Ctrl+Shift+F", kAll},
    {"Edit", "Find Next", "F3", kAll},
    {"Edit", "Find Previous", "Shift+F3", kAll},
    {"Edit", "Clear Screen", "", kAll},
    {"Edit", "Clear Scrollback", "", kAll},

    {"View", "Session Manager", "", kAll, true},
    {"View", "Toolbar", "", kAll, true},
    {"View", "Session Tabs", "", kAll, true},
    {"View", "Command Window", "", kAll, false},
    {"View", "Status Bar", "", kAll, true},
    {"View", "-", "", kAll},
    {"View", "Theme", "", kAll},
    {"View", "-", "", kAll},
    {"View", "Split Left/Right", "Ctrl+Shift+E", kWithTab},
    {"View", "Split Top/Bottom", "Ctrl+Shift+O", kWithTab},
    {"View", "Next Pane", "F6", kNever},
    {"View", "Close Pane", "", kNever},
    {"View", "Single Pane", "", kNever},
    {"View", "-", "", kAll},
    {"View", "Command Palette…", "Ctrl+Shift+P", kAll},
    {"View", "Session Options…", "F2", kAll},
    {"View", "Global Options…", "", kAll},
    {"View", "-", "", kAll},
    {"View", "Full Screen", "F11", kAll},

    {"Options", "Session Options…", "F2", kAll},
    {"Options", "Edit Default Session…", "", kAll},
    {"Options", "Apply BBS Settings to This Session…", "", kWithTab},
    {"Options", "-", "", kAll},
    {"Options", "Global Options…", "", kAll},

    {"Transfer", "Upload with Zmodem…", "F8", kWithTab},
    {"Transfer", "Upload with Ymodem…", "", kWithTab},
    {"Transfer", "Upload with Xmodem…", "", kWithTab},
    {"Transfer", "-", "", kAll},
    {"Transfer", "Upload with Kermit…", "", kWithTab},
    {"Transfer", "-", "", kAll},
    {"Transfer", "Download with Ymodem", "", kWithTab},
    {"Transfer", "Download with Xmodem…", "", kWithTab},
    {"Transfer", "Download with Kermit", "", kWithTab},
    {"Transfer", "Cancel Transfer", "", kNever},
    {"Transfer", "-", "", kAll},
    {"Transfer", "SFTP Browser…", "F7", kAll},
    {"Transfer", "Open SFTP Tab…", "", kAll},
    {"Transfer", "Open Download Folder", "", kAll},

    {"Script", "Run…", "F12", kWithTab},
    {"Script", "Run Last Script Again", "Ctrl+F12", kNever},
    {"Script", "Cancel", "Shift+F12", kNever},
    {"Script", "-", "", kAll},
    {"Script", "Start Recording", "", kWithTab},
    {"Script", "-", "", kAll},
    {"Script", "Activity", "", kAll, false},

    {"Tools", "BBS Directory…", "", kAll},
    {"Tools", "New BBS Session…", "", kAll},
    {"Tools", "Import BBS List…", "", kAll},
    {"Tools", "Apply BBS Settings to Selected Sessions…", "", kAll},
    {"Tools", "-", "", kAll},
    {"Tools", "Credentials…", "", kAll},
    {"Tools", "SSH Agent…", "", kAll},
    {"Tools", "Copy Public Key to Server…", "", kAll},
    {"Tools", "Button Bars…", "", kAll},
    {"Tools", "-", "", kAll},
    {"Tools", "Send Break", "", kAll},
    {"Tools", "Keyboard Shortcuts…", "F1", kAll},
    {"Tools", "Export Settings…", "", kAll},

    {"Window", "Reset Window Size", "", kAll},
    {"Window", "Close Tab", "Ctrl+Shift+W", kAll},
    {"Window", "-", "", kAll},
    {"Window", "Move Tab to New Window", "", kWithTab},
    {"Window", "Dock All Tabs to Main Window", "", kNever},
    {"Window", "-", "", kAll},
    {"Window", "Next Tab", "Ctrl+Tab", kAll},
    {"Window", "Previous Tab", "Ctrl+Shift+Tab", kAll},

    {"Help", "Keyboard Shortcuts", "F1", kAll},
    {"Help", "Check for Updates…", "", kAll},
    {"Help", "-", "", kAll},
    {"Help", "About Kelvaran", "", kAll},
};

// Gives separators the "-" the table uses, so that they go through the same label comparison as
// the other entries.
std::string label_of(const MenuEntry& e) { return e.kind == MenuEntryKind::Separator ? "-" : e.label; }

// Every window and engine the menus reach, as stand-ins that do nothing: the
// rules of the tables above are checked apart from what the program has built.
void with_every_window(AppState& app) {
    // The menu takes a service as built once its function is set, and asks dialog_available about
    // the dialogs. Setting a function to {} afterwards takes that window away again.
    AppServices& s = app.env.services;
    s.dialog_available = [](DialogKind) { return true; };
    s.open_new_session_wizard = [](AppState&) {};
    s.open_session_options = [](AppState&, std::optional<SessionProfile>) {};
    s.open_file_browser = [](AppState&, SessionProfile, std::optional<std::string>) {};
    s.open_copy_key = [](AppState&, SessionProfile, std::optional<std::string>) {};
    s.open_bbs_directory = [](AppState&) {};
    s.menus.open_new_session_wizard_in = [](AppState&, bool, std::string) {};
    s.menus.edit_default_session = [](AppState&) {};
    s.menus.import_bbs_list = [](AppState&) {};
    s.menus.open_credentials = [](AppState&) {};
    s.menus.open_ssh_agent = [](AppState&) {};
    s.menus.open_button_bars = [](AppState&) {};
    s.menus.check_for_updates = [](AppState&) {};
    s.menus.recording_script_text = [](std::span<const RecordedInput>, bool) { return std::string(); };
}

// Opens a local-shell tab on a fake connection; connected or closed.
void open_shell_tab(AppFixture& f, State state) {
    // Meant for a fixture without tabs: the events go to sender 0 while the state is read from the
    // last tab, and the two are the same only for the first tab.
    SessionProfile profile = test::raw_profile();
    profile.protocol = Protocol::LocalShell;
    profile.name = "Local Shell";
    auto tab = open_session_tab(profile, SessionLogin{}, 80, 24, f.app.env.tabs);
    // A failing ASSERT leaves this helper only; the calling test goes on, so look at the first
    // failure reported.
    ASSERT_TRUE(tab.has_value());
    add_tab(f.app, std::move(*tab));
    auto [handle, link] = test::fake_connection();
    // Sending does not change the tab. The event waits until poll_tab takes it, so each send is
    // followed by a poll before the state is checked.
    f.sender_of(0).send(ConnectionEvent::Connected{std::move(handle)});
    poll_tab(f.app.tabs.back().tab);
    ASSERT_EQ(f.app.tabs.back().tab.state, TabState::Connected);
    // A closed tab is reached by way of Connected, as in a real session: it had a connection and
    // lost it.
    if (state == Closed) {
        f.sender_of(0).send(ConnectionEvent::Closed{"Disconnected"});
        poll_tab(f.app.tabs.back().tab);
        ASSERT_EQ(f.app.tabs.back().tab.state, TabState::Closed);
    }
}

// Walks the built bar and kBar side by side, so an entry that is missing, added, moved or renamed
// shows as a mismatch. A new menu entry therefore needs its row at the same place in the table.
TEST(MenuBar, EveryEntryInThreeStates) {
    for (State state : {NoTab, Connected, Closed}) {
        SCOPED_TRACE("state " + std::to_string(state));
        AppFixture f;
        with_every_window(f.app);
        if (state != NoTab) open_shell_tab(f, state);
        const std::vector<Menu> bar = build_menu_bar(f.app);
        // Must stop the test when it fails, because the loop indexes kMenuTitles with the menu's
        // number.
        ASSERT_EQ(bar.size(), 9u);
        // Counts on across the menus and is not reset for each of them, since kBar is one flat
        // list.
        std::size_t row = 0;
        for (std::size_t m = 0; m < bar.size(); ++m) {
            EXPECT_EQ(bar[m].title, kMenuTitles[m]);
            for (const MenuEntry& e : bar[m].entries) {
                // Stops before kBar is read past its end when the bar has more entries than the
                // table.
                ASSERT_LT(row, kBar.size()) << "extra entry " << label_of(e) << " in " << bar[m].title;
                const Row& want = kBar[row++];
                SCOPED_TRACE(std::string(want.menu) + " > " + std::string(want.label));
                EXPECT_EQ(bar[m].title, want.menu);
                EXPECT_EQ(label_of(e), want.label);
                // For a separator only its place and menu matter.
                if (e.kind == MenuEntryKind::Separator) continue;
                EXPECT_EQ(e.shortcut, want.shortcut);
                // The state picks the column: "Split Left/Right" has {false, true, true}, so NoTab
                // (0) expects false and Closed (2) expects true.
                EXPECT_EQ(e.enabled, want.enabled[state]);
                EXPECT_EQ(e.kind == MenuEntryKind::Check, want.checked.has_value());
                if (want.checked) {
                    EXPECT_EQ(e.checked, *want.checked);
                }
                // Greyed entries have a command too. Only the theme entry has none, because it
                // opens a submenu.
                EXPECT_EQ(static_cast<bool>(e.run), e.kind != MenuEntryKind::ThemeSubmenu);
            }
        }
        // Finds entries missing at the end of the bar: the loop would finish early without any
        // mismatch, leaving row short of the table's size.
        EXPECT_EQ(row, kBar.size());
    }
}

// Returns a pointer into the given bar, or null when there is no such entry. The bar has to
// outlive the pointer; with a temporary bar the result may be used only within the same statement.
const MenuEntry* find(const std::vector<Menu>& bar, std::string_view menu, std::string_view label) {
    for (const Menu& m : bar)
        if (m.title == menu)
            for (const MenuEntry& e : m.entries)
                if (e.label == label) return &e;
    return nullptr;
}

// When the session sends function keys to the host, they no longer reach the menu, so the shortcut
// texts must not promise them.
TEST(MenuBar, FunctionKeysToTheHostLeaveTheirTextsOut) {
    AppFixture f;
    open_shell_tab(f, Connected);
    f.app.tabs.back().tab.profile.fn_keys_remote = true;
    const std::vector<Menu> bar = build_menu_bar(f.app);
    // Entries reached by a function key alone or with a modifier, such as Shift+F3 and Ctrl+F12.
    // All of these lose their whole text.
    const std::pair<std::string_view, std::string_view> blank[] = {
        {"File", "Log Session…"},     {"Edit", "Find Next"},          {"Edit", "Find Previous"},
        {"View", "Next Pane"},        {"View", "Session Options…"},  {"Options", "Session Options…"},
        {"Transfer", "Upload with Zmodem…"}, {"Transfer", "SFTP Browser…"}, {"Script", "Run…"},
        {"Script", "Run Last Script Again"}, {"Script", "Cancel"},  {"Tools", "Keyboard Shortcuts…"},
        {"Help", "Keyboard Shortcuts"},
    };
    for (const auto& [menu, label] : blank) {
        const MenuEntry* e = find(bar, menu, label);
        ASSERT_NE(e, nullptr) << label;
        EXPECT_EQ(e->shortcut, "") << label;
    }
    // Where a second shortcut exists only the function key is dropped: "Ctrl+Shift+Q / F4" becomes
    // "Ctrl+Shift+Q". Full Screen keeps F11 even in this mode.
    EXPECT_EQ(find(bar, "File", "Quick Connect…")->shortcut, "Ctrl+Shift+Q");
    EXPECT_EQ(find(bar, "File", "Reconnect")->shortcut, "Ctrl+Shift+R");
    EXPECT_EQ(find(bar, "View", "Full Screen")->shortcut, "F11");
    EXPECT_EQ(find(bar, "Edit", "Copy")->shortcut, "Ctrl+Shift+C");
}

// Changes one condition after another and builds the bar anew each time. The changes add up: each
// case runs with those of the cases before it still in force, so their order matters.
TEST(MenuBar, LabelsAndGroupsFollowTheTab) {
    AppFixture f;
    with_every_window(f.app);
    open_shell_tab(f, Connected);
    TerminalTab& tab = f.app.tabs.back().tab;
    // The three services below read these locals by reference, so a case changes what the menu
    // sees by assigning to a variable.
    int panes = 1;
    f.app.env.services.pane_count = [&panes](const AppState&) { return static_cast<std::size_t>(panes); };
    bool own_window = false;
    f.app.env.services.tab_in_own_window = [&own_window](const AppState&, std::uint64_t) { return own_window; };
    bool script = false;
    f.app.env.services.script_running = [&script](const AppState&, std::uint64_t) { return script; };

    // A case whose change is an empty function looks at another entry under the condition set by
    // the case before.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string_view menu, label;
        bool enabled;
    };
    // A started recording is recognised by its new label, as the entry is looked up by text. For
    // Zmodem two stages differ: while the host only asks, uploads are offered and there is nothing
    // to cancel; once files are chosen, Cancel Transfer opens and the other transfers close.
    const Case cases[] = {
        {"recording", [&] { tab.recorder.emplace(); }, "Script", "Stop Recording…", true},
        {"a last script", [&] { f.app.settings.last_script = "~/x.lua"; }, "Script", "Run Last Script Again", true},
        {"a script runs", [&] { script = true; }, "Script", "Cancel", true},
        {"two panes", [&] { panes = 2; }, "View", "Close Pane", true},
        {"a tab window", [&] { own_window = true; }, "Window", "Dock All Tabs to Main Window", true},
        // The host's rz waits for files: the uploads are open to it, nothing runs yet.
        {"the host asks for files", [&] { tab.zmodem_upload_requested = true; }, "Transfer", "Upload with Zmodem…",
         true},
        {"the host asks for files", [] {}, "Transfer", "Upload with Ymodem…", true},
        {"the host asks for files", [] {}, "Transfer", "Cancel Transfer", false},
        {"files wait for the host", [&] { tab.zmodem_upload_files = {"/tmp/a"}; }, "Transfer", "Cancel Transfer",
         true},
        {"files wait for the host", [] {}, "Transfer", "Upload with Kermit…", false},
        {"files wait for the host", [] {}, "Transfer", "Download with Ymodem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // A built bar is a snapshot, so the change shows only in one built afterwards.
        const std::vector<Menu> bar = build_menu_bar(f.app);
        const MenuEntry* e = find(bar, c.menu, c.label);
        ASSERT_NE(e, nullptr) << c.label;
        EXPECT_EQ(e->enabled, c.enabled);
    }
    // The fixture has a single tab, so index 5 points at none. The script flag is still true from
    // its case, which leaves the missing active tab as the only reason for Cancel to be greyed.
    f.app.active_tab = 5;  // no active tab: a script elsewhere does not enable Cancel
    const std::vector<Menu> none = build_menu_bar(f.app);
    EXPECT_FALSE(find(none, "Script", "Cancel")->enabled);
}

TEST(MenuBar, ButtonTextsPadTheLabelTo27Characters) {
    // "Copy" has 4 characters, so 23 spaces fill it up to 27 and the shortcut starts in the same
    // column for all shorter labels. A label without a shortcut gets no padding.
    EXPECT_EQ(menu_item_text("Copy", "Ctrl+Shift+C"), "Copy" + std::string(23, ' ') + "Ctrl+Shift+C");
    EXPECT_EQ(menu_item_text("Select All", ""), "Select All");
    // "…" counts one character.
    EXPECT_EQ(menu_item_text("Find…", "Ctrl+Shift+F"), "Find…" + std::string(22, ' ') + "Ctrl+Shift+F");
    // A label over 27 characters is neither cut nor padded, and the shortcut follows it without a
    // space.
    EXPECT_EQ(menu_item_text(std::string(30, 'x'), "F1"), std::string(30, 'x') + "F1");
}

// The two kinds of change are saved differently: a check item only alters the state in memory,
// while choosing a theme writes the settings at once.
TEST(MenuBar, CheckItemsAndThemeWriteTheSettings) {
    AppFixture f;
    std::vector<Menu> bar = build_menu_bar(f.app);
    find(bar, "View", "Status Bar")->run(f.app);
    EXPECT_FALSE(f.app.settings.show_status);
    EXPECT_TRUE(f.saved->empty());  // the regular save writes it, not the toggle
    find(bar, "Script", "Activity")->run(f.app);
    EXPECT_TRUE(f.app.activity().activity_show);
    // The entries hold the check state from the time the bar was built, so the toggles above show
    // only after building it again.
    bar = build_menu_bar(f.app);
    EXPECT_FALSE(find(bar, "View", "Status Bar")->checked);
    EXPECT_TRUE(find(bar, "Script", "Activity")->checked);

    // The theme also sets the dark_theme flag: Sterling clears it and Glitch sets it. Each choice
    // adds one save, hence the count of 1 here and 2 after the second.
    choose_theme_from_menu(f.app, ThemeChoice::Sterling);
    EXPECT_EQ(f.app.settings.theme, ThemeChoice::Sterling);
    EXPECT_FALSE(f.app.settings.dark_theme);
    ASSERT_EQ(f.saved->size(), 1u);
    EXPECT_EQ(f.saved->back().theme, ThemeChoice::Sterling);
    choose_theme_from_menu(f.app, ThemeChoice::Glitch);
    EXPECT_TRUE(f.app.settings.dark_theme);
    EXPECT_EQ(f.saved->size(), 2u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The uid is 30 fixed characters plus two digits from 10 + id, so id 5 ends in "15". Ids up to 89
// keep it at 32 characters and distinct.
SessionProfile saved(std::uint64_t id, std::string name, std::string folder, Protocol protocol = Protocol::Ssh2) {
    SessionProfile p = default_session_profile();
    p.id = id;
    p.name = std::move(name);
    p.folder = std::move(folder);
    p.protocol = protocol;
    p.uid = "0123456789abcdef0123456789abcd" + std::to_string(10 + id);
    return p;
}

// Sessions 5 and 7 are in folder X, 9 and 11 in Y. The ids leave gaps so that an id without a
// session, such as 6, can be asked for.
TEST(SessionTreeMenus, SelectionRuleAndConnectList) {
    AppFixture f;
    f.app.settings.sessions = {saved(5, "a", "X"), saved(7, "b", "X"), saved(9, "c", "Y"), saved(11, "d", "Y")};
    struct Case {
        std::vector<std::uint64_t> selected;
        std::uint64_t clicked;
        std::vector<std::uint64_t> acts_on;
    };
    const Case cases[] = {
        {{5, 7, 9}, 11, {11}},      // an unselected session: it alone
        {{9, 5, 7}, 7, {5, 7, 9}},  // a selected one: the whole selection, ascending
        {{}, 5, {5}},
    };
    for (const Case& c : cases) {
        f.app.selected_sessions = c.selected;
        EXPECT_EQ(session_menu_selection(f.app, c.clicked), c.acts_on);
    }
    // Ids no saved session carries any more are skipped by Connect.
    const std::vector<SessionProfile> connect = sessions_to_connect(f.app, {5, 6, 11});
    // Id 6 is dropped without a message and the remaining two keep their order.
    ASSERT_EQ(connect.size(), 2u);
    EXPECT_EQ(connect[0].name, "a");
    EXPECT_EQ(connect[1].name, "d");

    // Starts with one session from each folder to show that selecting a folder replaces the
    // selection: 9 from Y is gone afterwards and 7 is added.
    f.app.selected_sessions = {9, 5};
    select_all_in_folder(f.app, "X");
    EXPECT_EQ(f.app.selected_sessions, (std::vector<std::uint64_t>{5, 7}));
    // "x" matches no folder, and the result is an empty selection rather than the old one kept.
    select_all_in_folder(f.app, "x");  // letter case counts
    EXPECT_TRUE(f.app.selected_sessions.empty());
    EXPECT_EQ(folder_session_ids(f.app, "Y"), (std::vector<std::uint64_t>{9, 11}));
}

// The copy's id is next_id or one more than the highest id in use, whichever is larger. With
// sessions 3 and 12, a next_id of 10 gives 13 although 10 itself is free, and 20 gives 20.
// Afterwards next_id is one past the id given.
TEST(SessionTreeMenus, DuplicateTakesTheNextFreeId) {
    struct Case {
        std::uint64_t next_id;
        std::uint64_t copy_id, next_after;
    };
    for (const Case c : {Case{10, 13, 14}, Case{20, 20, 21}}) {
        AppFixture f;
        f.app.settings.sessions = {saved(3, "Router", "X"), saved(12, "b", "X")};
        f.app.settings.next_id = c.next_id;
        duplicate_session(f.app, f.app.settings.sessions[0]);
        ASSERT_EQ(f.app.settings.sessions.size(), 3u);
        const SessionProfile& copy = f.app.settings.sessions.back();
        EXPECT_EQ(copy.id, c.copy_id);
        EXPECT_EQ(copy.name, "Router (copy)");
        // The uid identifies a session, so the copy needs its own, while connection data such as
        // the host name is carried over.
        EXPECT_NE(copy.uid, f.app.settings.sessions[0].uid);
        EXPECT_EQ(copy.hostname, f.app.settings.sessions[0].hostname);
        EXPECT_EQ(f.app.settings.next_id, c.next_after);
        EXPECT_EQ(f.saved->size(), 1u);  // saved at once
        // The call adds to the vector that copy refers into, so copy may dangle afterwards. The
        // next line reads the new session through back() for that reason.
        duplicate_session(f.app, copy);
        EXPECT_EQ(f.app.settings.sessions.back().name, "Router (copy) (copy)");
    }
}

// The number of selected ids decides: one opens Session Options with that session, several go to
// the common editor as ids, and none does nothing.
TEST(SessionTreeMenus, PropertiesOpensOptionsForOneOrSeveral) {
    AppFixture f;
    f.app.settings.sessions = {saved(5, "a", "X"), saved(7, "b", "X")};
    std::vector<std::string> calls;
    // An empty profile is logged as "options new", so a call made by mistake for the unknown id 99
    // would show up in the list.
    f.app.env.services.open_session_options = [&](AppState&, std::optional<SessionProfile> p) {
        calls.push_back("options " + (p ? p->name : std::string("new")));
    };
    f.app.env.services.menus.edit_several_sessions = [&](AppState&, std::vector<std::uint64_t> ids) {
        calls.push_back("several " + std::to_string(ids.size()));
    };
    edit_tree_selection(f.app, {7});
    edit_tree_selection(f.app, {5, 7});
    edit_tree_selection(f.app, {});
    edit_tree_selection(f.app, {99});  // gone: nothing
    // Comparing the whole log also proves that the last two calls opened nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"options b", "several 2"}));
}

TEST(MenuBar, EntriesWhoseWindowIsNotInTheProgramAreGreyed) {
    AppFixture f;
    // With a connected tab open, entries such as Run… have their tab, so only the window not being
    // built can grey them.
    open_shell_tab(f, Connected);
    const std::pair<std::string_view, std::string_view> greyed[] = {
        {"File", "New Session…"},         {"File", "Quick Connect…"},        {"File", "Save Session As…"},
        {"Edit", "Find…"},                {"View", "Command Palette…"},      {"View", "Session Options…"},
        {"View", "Global Options…"},      {"Options", "Session Options…"},   {"Options", "Edit Default Session…"},
        {"Options", "Global Options…"},   {"Transfer", "SFTP Browser…"},     {"Transfer", "Open SFTP Tab…"},
        {"Script", "Run…"},               {"Script", "Start Recording"},     {"Tools", "BBS Directory…"},
        {"Tools", "New BBS Session…"},    {"Tools", "Import BBS List…"},     {"Tools", "Credentials…"},
        {"Tools", "SSH Agent…"},          {"Tools", "Copy Public Key to Server…"}, {"Tools", "Button Bars…"},
        {"Tools", "Keyboard Shortcuts…"}, {"Help", "Keyboard Shortcuts"},    {"Help", "Check for Updates…"},
        {"Help", "About Kelvaran"},
    };
    // Nothing built: each of them is greyed.
    std::vector<Menu> bar = build_menu_bar(f.app);
    // The same list is gone through twice, first without services and then with all of them, so
    // each entry is seen to change and not merely to be greyed.
    for (const auto& [menu, label] : greyed) {
        const MenuEntry* e = find(bar, menu, label);
        ASSERT_NE(e, nullptr) << label;
        EXPECT_FALSE(e->enabled) << menu << " > " << label;
    }
    // Each window that is built opens its entries.
    with_every_window(f.app);
    bar = build_menu_bar(f.app);
    for (const auto& [menu, label] : greyed) EXPECT_TRUE(find(bar, menu, label)->enabled) << menu << " > " << label;
    // New Session… opens the wizard when it is chosen and built, else
    // Session Options; with neither it is greyed.
    f.app.env.services.open_new_session_wizard = {};
    // The wizard is chosen but not built, so the entry falls back to Session Options and stays
    // enabled until that is removed as well.
    f.app.settings.use_wizard = true;
    EXPECT_TRUE(find(build_menu_bar(f.app), "File", "New Session…")->enabled);
    f.app.env.services.open_session_options = {};
    EXPECT_FALSE(find(build_menu_bar(f.app), "File", "New Session…")->enabled);
    // With the wizard switched off the entry depends on Session Options alone, which is still
    // removed here.
    f.app.settings.use_wizard = false;
    EXPECT_FALSE(find(build_menu_bar(f.app), "File", "New Session…")->enabled);
}

// Stop Recording… with something recorded: the language asked, then the
// save dialog; what it does with each answer.
void stop_recording_as(AppState& app, bool python) {
    // Needs a tab that is recording and has recorded something, as an empty recording ends without
    // the question. Action stands for Lua and OtherAction for Python.
    toggle_recording(app);
    ASSERT_TRUE(app.pending_confirm);
    ASSERT_TRUE(std::holds_alternative<ConfirmDialog::SaveRecording>(app.pending_confirm->kind));
    answer_confirmation(app, python ? ConfirmAnswer::OtherAction : ConfirmAnswer::Action);
}

// Stop Recording asks where to save the script; what it does with each answer.
TEST(MenuBar, StoppedRecordingIsSavedWhereTheDialogSays) {
    test::TempDir dir;
    // A regular file where the path of one case needs a folder, so that writing "a-file/macro.lua"
    // fails.
    std::ofstream(dir.path / "a-file") << "in the way";
    // Longer than the text saved over it, so anything left of the old content would show when the
    // file is read back.
    std::ofstream(dir.path / "old.py") << "an older and longer script";
    const std::string folder = dir.path.string();
    // An answer without paths means the dialog was cancelled, and an error that it could not be
    // shown. The first throws the recording away; the second, like a failed write, leaves it with
    // the tab.
    struct Case {
        const char* what;
        bool python;  // the language chosen before the dialog
        std::expected<FileDialogAnswer, std::string> answer;
        // Compared as a beginning only, because after a failed write the reason from the system
        // follows the colon.
        std::string status;
        std::optional<std::string> written;  // the language of the text saved
        std::string saved = "";               // where, when not where the dialog said
        bool records_on = false;
    };
    // The extension typed in the dialog wins over the language chosen before: "named.py" is saved
    // as Python though Lua was chosen. Without a known extension the chosen language's is added,
    // so "rec3" becomes "rec3.py". Letter case counts, which turns "macro.PY" into "macro.PY.lua".
    // A file named just ".py" is taken as it is.
    const Case cases[] = {
        {"cancelled", false, FileDialogAnswer{}, "Recording discarded", std::nullopt},
        {"Lua", false, FileDialogAnswer{{folder + "/macro.lua"}}, "Recording saved to " + folder + "/macro.lua", "lua"},
        {"Python", true, FileDialogAnswer{{folder + "/macro.py"}}, "Recording saved to " + folder + "/macro.py",
         "python"},
        {"Python named in Lua", false, FileDialogAnswer{{folder + "/named.py"}},
         "Recording saved to " + folder + "/named.py", "python"},
        {"Python, no extension", true, FileDialogAnswer{{folder + "/rec3"}},
         "Recording saved to " + folder + "/rec3.py", "python", folder + "/rec3.py"},
        {"upper-case PY", false, FileDialogAnswer{{folder + "/macro.PY"}},
         "Recording saved to " + folder + "/macro.PY.lua", "lua", folder + "/macro.PY.lua"},
        {"named only .py", true, FileDialogAnswer{{folder + "/.py"}}, "Recording saved to " + folder + "/.py",
         "python"},
        {"over a file", true, FileDialogAnswer{{folder + "/old.py"}}, "Recording saved to " + folder + "/old.py",
         "python"},
        // The file cannot be written: the tab gets its recording back.
        {"in a file, not a folder", false, FileDialogAnswer{{folder + "/a-file/macro.lua"}},
         "Could not save the recording: ", std::nullopt, "", true},
        {"no dialog", false, std::unexpected(std::string("The file dialog could not be shown: zenity is missing")),
         "The file dialog could not be shown: zenity is missing. The recording goes on.", std::nullopt, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppFixture f;
        open_shell_tab(f, Connected);
        TerminalTab& tab = f.app.tabs[0].tab;
        std::vector<FileDialogRequest> asked;
        // Returns the case's answer and keeps the request, so that the title, suggested name and
        // filter can be checked after the dialog.
        f.app.env.file_dialog = [&](const FileDialogRequest& r) {
            asked.push_back(r);
            return c.answer;
        };
        // A password step is recorded as a step of its own, without any text. Having two events
        // lets the count passed to the renderer be checked.
        const std::vector<RecordedInput> typed = {RecordedInput{RecordedInput::Text{"ls\r"}},
                                                  RecordedInput{RecordedInput::PasswordStep{}}};
        toggle_recording(f.app);
        EXPECT_EQ(visible_status(f.app), "Recording what you type. Script > Stop Recording saves it as a script.");
        ASSERT_TRUE(tab.recorder);
        *tab.recorder = typed;
        // Nothing can save it: the recording goes on rather than being lost.
        stop_recording_as(f.app, c.python);
        // No function to render a script is set yet in this fixture, so the first attempt to stop
        // must leave the recorder in place.
        EXPECT_TRUE(tab.recorder);
        std::vector<std::pair<std::size_t, bool>> rendered;
        // Returns the language's name as the script, so the content of the saved file tells which
        // language was rendered.
        f.app.env.services.menus.recording_script_text = [&](std::span<const RecordedInput> events, bool python) {
            rendered.emplace_back(events.size(), python);
            return std::string(python ? "python" : "lua");
        };
        stop_recording_as(f.app, c.python);
        EXPECT_FALSE(tab.recorder) << "the tab stops recording at once";
        // The answer takes effect only when apply_file_dialog_answers runs on this thread. The
        // checks below would otherwise see the state before the save.
        ASSERT_TRUE(test::wait_until([&] {
            apply_file_dialog_answers(f.app);
            return f.app.file_dialogs.pending.empty();
        }));
        // Exactly one request also shows that the first attempt, which could not render, did not
        // open a dialog.
        ASSERT_EQ(asked.size(), 1U);
        EXPECT_EQ(asked[0].mode, FileDialogRequest::Mode::Save);
        // The dialog is set up for the language chosen in the question; the extension in its
        // answer can change the language only afterwards.
        EXPECT_EQ(asked[0].title, c.python ? "Save the recording as a Python (.py) script"
                                           : "Save the recording as a Lua (.lua) script");
        EXPECT_EQ(asked[0].file_name, c.python ? "recording.py" : "recording.lua");
        EXPECT_EQ(asked[0].filters, (std::vector<std::pair<std::string, std::string>>{
                                        c.python ? std::pair<std::string, std::string>{"Python script", "py"}
                                                 : std::pair<std::string, std::string>{"Lua script", "lua"}}));
        EXPECT_TRUE(std::string(visible_status(f.app)).starts_with(c.status)) << visible_status(f.app);
        // Cases without written text are left out, as their answer may hold an error or no path,
        // and reading its first path would be invalid.
        if (c.written) {
            ASSERT_EQ(rendered.size(), 1U);
            // The renderer gets the final language: for "named.py" the flag is true although the
            // case chose Lua. It is called once, after the answer is known.
            EXPECT_EQ(rendered[0], std::make_pair(typed.size(), *c.written == "python"));
            EXPECT_EQ(test::read_file(c.saved.empty() ? (*c.answer)->front() : c.saved), *c.written);
        }
        EXPECT_EQ(tab.recorder.has_value(), c.records_on);
        if (c.records_on) {
            // The recorder comes back with the same steps, including the password step, and not as
            // a fresh empty one.
            EXPECT_EQ(*tab.recorder, typed);
        }
        EXPECT_EQ(tab.state, TabState::Connected);
    }
}

TEST(MenuBar, RecordingWaitsForAnOpenFileDialogAndRefusesRemoteDesktops) {
    AppFixture f;
    open_shell_tab(f, Connected);
    TerminalTab& tab = f.app.tabs[0].tab;
    // Rendering is possible here, so only the open dialog can keep the recording from being saved.
    f.app.env.services.menus.recording_script_text = [](std::span<const RecordedInput>, bool) {
        return std::string();
    };
    // Another dialog holds the screen: the recording stays in the tab.
    std::promise<void> release;
    // Holds the dialog open for as long as the test needs, without depending on timing. The shared
    // future is captured by copy, so the dialog's thread has its own handle to wait on.
    std::shared_future<void> released = release.get_future().share();
    f.app.env.file_dialog = [released](const FileDialogRequest&) -> std::expected<FileDialogAnswer, std::string> {
        released.wait();
        return FileDialogAnswer{};
    };
    // Used only because it opens a file dialog, which then blocks on the future.
    export_settings(f.app);
    ASSERT_TRUE(file_dialog_open(f.app));
    toggle_recording(f.app);
    // Something has to be recorded, or stopping would end at "Nothing was recorded" before a
    // dialog is considered.
    tab.recorder->push_back(RecordedInput{RecordedInput::Text{"x"}});
    stop_recording_as(f.app, false);
    EXPECT_EQ(visible_status(f.app), "A file dialog is open already; finish it first");
    // The recorder and its single step must survive the refusal, so the user can stop again once
    // the other dialog is finished.
    ASSERT_TRUE(tab.recorder);
    EXPECT_EQ(tab.recorder->size(), 1U);
    // Lets the dialog return an empty answer. Until then its thread waits and the pending list
    // cannot become empty.
    release.set_value();
    ASSERT_TRUE(test::wait_until([&] {
        apply_file_dialog_answers(f.app);
        return f.app.file_dialogs.pending.empty();
    }));

    // Stopped with nothing typed: no dialog.
    tab.recorder->clear();
    // The tab is still recording after the refusal above, so this call stops it. With no steps it
    // ends at once, without asking for a language.
    toggle_recording(f.app);
    EXPECT_EQ(visible_status(f.app), "Nothing was recorded");
    EXPECT_FALSE(tab.recorder);
    EXPECT_FALSE(file_dialog_open(f.app));

    // A desktop object in the tab is what marks it as a remote desktop session. Recording is
    // refused before a recorder is made.
    tab.remote_desktop = std::make_unique<test::FakeDesktop>();
    toggle_recording(f.app);
    EXPECT_EQ(visible_status(f.app), "Recording is not available for RDP and VNC sessions.");
    EXPECT_FALSE(tab.recorder);
}

TEST(MenuBar, OpenDownloadFolderMakesTheFolder) {
    AppFixture f;
    open_shell_tab(f, Connected);
    TerminalTab& tab = f.app.tabs[0].tab;
    // The folder is made when it is not there yet, then shown.
    std::vector<std::filesystem::path> opened;
    // Stands in for the file manager and notes which path it was asked to show.
    f.app.env.open_folder = [&](const std::filesystem::path& p) { opened.push_back(p); };
    test::TempDir dir;
    // "in" does not exist yet inside the temporary folder, so the check at the end can only pass
    // when the call has made it.
    tab.profile.download_dir = (dir.path / "in").string();
    open_download_folder(f.app);
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{dir.path / "in"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "in"));
}

// Without a file manager the folder cannot be shown: the status says so.
TEST(MenuBar, OpenDownloadFolderWithoutAFileManagerSaysSo) {
    struct Case {
        const char* what;
        // Null leaves the bin folder empty, so no xdg-open can be found through PATH.
        const char* xdg_open;  // the script, none: not installed
        std::string status;
    };
    test::TempDir dir;
    const std::string folder = (dir.path / "down").string();
    // A program that ran and failed gives the plain message, without its own error text or exit
    // code 3. Only a program that could not be found adds the reason in brackets.
    const Case cases[] = {
        {"no file manager", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n",
         "No file manager could show " + folder},
        {"no xdg-open", nullptr, "No file manager could show " + folder + " (xdg-open is not installed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so the script of the first is not found by the second.
        test::TempDir bin;
        if (c.xdg_open) {
            // The temporary stream is closed at the end of this statement. The script is then
            // complete, and Linux refuses to run a file that is still open for writing.
            std::ofstream(bin.path / "xdg-open") << c.xdg_open;
            std::filesystem::permissions(bin.path / "xdg-open", std::filesystem::perms::owner_all);
        }
        test::EnvGuard env;
        // PATH holds nothing but this folder, which keeps an installed xdg-open out. The script
        // still runs, as it names its shell by full path and uses only commands built into it.
        env.set("PATH", bin.path.string());
        AppFixture f;
        open_shell_tab(f, Connected);
        f.app.tabs[0].tab.profile.download_dir = folder;
        open_download_folder(f.app);
        // The helper's failure is reported later, and show_helper_notices is what brings it into
        // the status, so it is called again on each try until a text appears.
        EXPECT_TRUE(test::wait_until([&] {
            show_helper_notices(f.app);
            return !visible_status(f.app).empty();
        }));
        EXPECT_EQ(visible_status(f.app), c.status);
    }
}

}  // namespace
}  // namespace kv
