// The Highlighting and Key Mappings pages of the Session Options window on
// the headless harness, through the program's own wiring: their tables read
// from and written into settings.json, the notes of rows the terminal would
// refuse, key capture (which keeps the key from the shortcuts and the other
// widgets), and what the saved rows do in a local-shell tab: mapped keys
// send their bytes to `cat -v`, a keyword colours its word.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/session_options.hpp"
#include "app/status.hpp"
#include "config/record_writers.hpp"
#include "gui/headless.hpp"
#include "store/settings_store.hpp"
#include "store/sync_identity.hpp"
#include "support/form_driver.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "support/sshd_fixture.hpp"
#include "terminal/session_lists.hpp"
#include "ui/frame.hpp"
#include "ui/key_capture.hpp"
#include "ui/session_options/form_widgets.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/terminal_view/row_plan.hpp"
#include "emulator/row.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kHighlighting = 13, kKeyMappings = 14;

// The window the frame draws into: its terminal panes get the harness's keys.
class HarnessWindow : public test::NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
};

struct TablesFixture : test::FormDriver {
    test::TempFolder folder;
    std::shared_ptr<test::MemoryClipboard> clipboard = std::make_shared<test::MemoryClipboard>();
    UiState ui;
    HarnessWindow window;
    AppState app;

    explicit TablesFixture(SessionProfile session) : app(new_app_state(settings_with(std::move(session)), environment())) {
        wire_window_services(app, ui);
        auto made = HeadlessUi::create([this] { update_frame(app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
        frame();
        EXPECT_TRUE(save_settings_now(app));
    }
    ~TablesFixture() {
        keep_form_records(nullptr);
        app.tabs.clear();
        harness.reset();
    }
    static Settings settings_with(SessionProfile session) {
        Settings s = default_settings();
        s.sessions = {std::move(session)};
        s.next_id = 2;
        return s;
    }
    AppEnvironment environment() {
        AppEnvironment env;
        env.save_settings = [dir = folder.path()](const Settings& s) { return save_settings_in(dir, s); };
        env.clipboard = clipboard;
        return env;
    }
    SessionProfile on_disk() {
        const Settings s = read_settings_file(folder.path()).settings;
        EXPECT_EQ(s.sessions.size(), 1U);
        return s.sessions.empty() ? SessionProfile{} : s.sessions[0];
    }
    SessionProfile& edited() { return app.session_options.profile; }

    void open(std::size_t page) {
        app.env.services.open_session_options(app, app.settings.sessions[0]);
        app.session_options.page = page;
        frame();
        frame();
    }
    // The texts of the records of one kind, in drawing order.
    std::vector<std::string> labels(std::string_view widget) {
        std::vector<std::string> out;
        for (const FormRecord& r : drawn())
            if (r.widget == widget) out.push_back(r.label);
        return out;
    }
    // The n-th record of the kind with the label (any label when empty).
    std::optional<FormRecord> nth(std::string_view widget, std::string_view label, std::size_t n = 0) {
        for (const FormRecord& r : drawn())
            if (r.widget == widget && (label.empty() || r.label == label) && n-- == 0) return r;
        return std::nullopt;
    }
    void click(std::string_view widget, std::string_view label, std::size_t n = 0) {
        auto r = nth(widget, label, n);
        ASSERT_TRUE(r) << widget << " " << label << " #" << n << " is not drawn";
        click_at(*r);
    }
    // Replaces the text of the n-th text field of the column.
    void fill(std::string_view column, std::size_t n, std::string_view text) {
        click("text", column, n);
        replace_text(text);
    }
    // Picks an entry of the n-th row's action box.
    void choose_action(std::size_t n, std::string_view entry) {
        click("choice", "", n);
        pick(entry);
    }
    void press(Key key, Modifiers mods = {}) {
        harness->press_key(key, mods);
        harness->settle();
    }
    void button(const std::string& label) {
        frame();
        auto clicked = harness->click(session_options_title(app.session_options) + "/" + label);
        ASSERT_TRUE(clicked) << clicked.error();
    }
};

SessionProfile shell_session() {
    SessionProfile p = default_session_profile();
    p.id = 1;
    p.uid = new_item_uid();
    p.name = "shell";
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/sh";
    p.port = 0;
    return p;
}

bool screen_holds(const TerminalTab& tab, std::string_view text) {
    return screen_text_all(tab.screen).find(text) != std::string::npos;
}

void type_into(TerminalTab& tab, std::string_view text) {
    send_to_connection(tab, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- Highlighting -------------------------------------------------------------

TEST(HighlightingPage, RowsShowTheirProblemsAndOnlyEditsChangeTheText) {
    SessionProfile session = shell_session();
    session.keywords = "error\tred\t0\n\n   \nfa(il\t#1e90ff\t1\nbare";
    TablesFixture fx(session);
    ASSERT_TRUE(fx.harness);
    fx.open(kHighlighting);
    EXPECT_EQ(fx.labels("heading"), std::vector<std::string>{"Highlighting"});
    // Three rows (blank lines give none); the regex row shows the engine's
    // complaint, the row without a colour "Unknown colour".
    ASSERT_EQ(fx.labels("text").size(), 6U);
    const auto errors = fx.labels("error");
    EXPECT_EQ(errors, (std::vector<std::string>{"missing ): fa(il", "Unknown colour"}));
    EXPECT_EQ(fx.labels("check"), (std::vector<std::string>{"Regex", "Regex", "Regex", "Case-sensitive",
                                                            "Whole words only"}));
    // Unticking Regex takes the complaint away and writes the flag.
    fx.click("check", "Regex", 1);
    EXPECT_EQ(fx.labels("error"), std::vector<std::string>{"Unknown colour"});
    EXPECT_EQ(fx.edited().keywords, "error\tred\t0\nfa(il\t#1e90ff\t0\nbare\t\t0");

    // A new row: red, waiting for its pattern; the text stays as it was.
    const std::string before = fx.edited().keywords;
    fx.click("button", "Add entry");
    EXPECT_EQ(fx.labels("error"), (std::vector<std::string>{"Unknown colour", "Enter a pattern"}));
    EXPECT_EQ(fx.edited().keywords, before);
    fx.fill("Pattern", 3, "warn ng");
    EXPECT_EQ(fx.edited().keywords, before + "\nwarn ng\t#ff0000\t0");
    // A colour typed by name, a row moved up, one removed.
    fx.fill("Colour", 2, "yellow");
    fx.click("button", "Move up", 3);  // the Move up arrows of rows 0..3; row 3 goes up
    fx.click("button", "Remove", 0);
    EXPECT_EQ(fx.edited().keywords, "fa(il\t#1e90ff\t0\nwarn ng\t#ff0000\t0\nbare\tyellow\t0");
    fx.click("check", "Whole words only");
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    const SessionProfile saved = fx.on_disk();
    EXPECT_EQ(saved.keywords, "fa(il\t#1e90ff\t0\nwarn ng\t#ff0000\t0\nbare\tyellow\t0");
    EXPECT_TRUE(saved.keyword_whole);
    EXPECT_FALSE(saved.keyword_case);

    // Viewing the page without an edit leaves the text as it is, blank lines and all.
    fx.app.settings.sessions[0].keywords = "a\tred\t0\n\nb\tblue\t1";
    fx.open(kHighlighting);
    fx.drawn();
    fx.button("OK");
    EXPECT_EQ(fx.on_disk().keywords, "a\tred\t0\n\nb\tblue\t1");
}

TEST(HighlightingPage, TheSwatchPickerAndTheHexFieldSetTheColour) {
    SessionProfile session = shell_session();
    session.keywords = "error\tred\t0";
    TablesFixture fx(session);
    ASSERT_TRUE(fx.harness);
    fx.open(kHighlighting);
    fx.click("button", "Choose a colour");
    ASSERT_TRUE(fx.nth("text", "Hex:"));
    // #rgb digits set the colour at once, written in its #rrggbb form.
    fx.fill("Hex:", 0, "#0f0");
    EXPECT_EQ(fx.edited().keywords, "error\t#00ff00\t0");
    // Text that is no colour yet changes nothing.
    fx.fill("Hex:", 0, "#12");
    EXPECT_EQ(fx.edited().keywords, "error\t#00ff00\t0");
    fx.click("button", "Choose a colour");  // the swatch again closes the picker
    EXPECT_FALSE(fx.nth("text", "Hex:"));
}

TEST(HighlightingPage, AKeywordAddedOnThePageColoursItsWordInTheTab) {
    TablesFixture fx(shell_session());
    ASSERT_TRUE(fx.harness);
    fx.open(kHighlighting);
    EXPECT_EQ(fx.labels("note").front(), "No highlighting entries yet.");
    fx.click("button", "Add entry");
    fx.fill("Pattern", 0, "ALERT");
    fx.fill("Colour", 0, "#00c000");
    fx.button("Connect");
    ASSERT_EQ(fx.app.tabs.size(), 1U) << visible_status(fx.app);
    EXPECT_EQ(fx.on_disk().keywords, "ALERT\t#00c000\t0");
    TerminalTab& tab = fx.app.tabs[0].tab;
    ASSERT_TRUE(fx.frames_until([&] { return tab.state == TabState::Connected; }));
    // Typed before the shell's first prompt, the line would be echoed by the
    // terminal driver and the output would follow the prompt on its row.
    ASSERT_TRUE(fx.frames_until(
        [&] { return screen_text_all(tab.screen).find_first_not_of(" \n") != std::string::npos; }));
    type_into(tab, "echo one-AL''ERT-two\r");
    // The tab's keywords colour exactly the word, in the row the shell printed.
    ASSERT_TRUE(fx.frames_until([&] {
        for (const Row& row : tab.screen.primary_grid.rows)
            if (row_text(row).starts_with("one-ALERT-two")) return true;
        return false;
    })) << screen_text_all(tab.screen);
    ASSERT_EQ(tab.keywords.size(), 1U);
    for (const Row& row : tab.screen.primary_grid.rows) {
        if (!row_text(row).starts_with("one-ALERT-two")) continue;
        std::vector<std::optional<Rgba>> colours;
        keyword_columns(row, 20, tab.keywords, colours);
        for (std::size_t column = 0; column < colours.size(); ++column) {
            const bool word = column >= 4 && column < 9;
            EXPECT_EQ(colours[column].has_value(), word) << column;
            if (word && colours[column]) {
                EXPECT_EQ(*colours[column], (Rgba{0, 0xc0, 0, 0xff})) << column;
            }
        }
    }
}

// ---- Key Mappings ----------------------------------------------------------

TEST(KeyMappingsPage, RowsShowWhatTheTerminalWouldRefuse) {
    SessionProfile session = shell_session();
    session.keymap = "Ctrl+Hyper+K\tsend\nF6\tSENDLINE\tx\nF7\tbogus\nF8\tcopy\tkept";
    TablesFixture fx(session);
    ASSERT_TRUE(fx.harness);
    fx.open(kKeyMappings);
    EXPECT_EQ(fx.labels("key"), (std::vector<std::string>{"Ctrl+Hyper+K", "F6", "F7", "F8"}));
    EXPECT_EQ(fx.labels("choice"), (std::vector<std::string>{"send", "sendline", "bogus (unknown)", "copy"}));
    EXPECT_EQ(fx.labels("error"), (std::vector<std::string>{"unknown modifier (use Ctrl, Shift or Alt)",
                                                            "unknown action (see the list on the Key Mappings page)"}));
    // The text field takes text for send and sendline only; copy keeps its value greyed.
    std::vector<bool> enabled;
    std::vector<std::string> hints;
    for (const FormRecord& r : fx.drawn())
        if (r.widget == "text") {
            enabled.push_back(r.enabled);
            hints.push_back(r.hint);
        }
    EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(hints, (std::vector<std::string>{"ls -la\\r", "ls -la\\r", "", ""}));
    // Choosing an action from the list mends the unknown one.
    fx.choose_action(2, "reconnect \xE2\x80\x94 Reconnect");
    EXPECT_EQ(fx.labels("error"), std::vector<std::string>{"unknown modifier (use Ctrl, Shift or Alt)"});
    fx.button("OK");
    // The profile check names the line the terminal cannot read.
    EXPECT_EQ(fx.app.session_options.error,
              "Key mapping \"Ctrl+Hyper+K\tsend\": unknown modifier (use Ctrl, Shift or Alt)");
    fx.click("button", "Remove", 0);
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    EXPECT_EQ(fx.on_disk().keymap, "F6\tSENDLINE\tx\nF7\treconnect\nF8\tcopy\tkept");
}

TEST(KeyMappingsPage, CaptureTakesTheNextKeyPressAwayFromEverythingElse) {
    TablesFixture fx(shell_session());
    ASSERT_TRUE(fx.harness);
    fx.open(kKeyMappings);
    EXPECT_EQ(fx.labels("note").front(), "No key mappings yet.");
    // A new row waits for its key at once.
    fx.click("button", "Add mapping");
    EXPECT_EQ(fx.labels("key"), std::vector<std::string>{"Press a key\xE2\x80\xA6"});
    EXPECT_TRUE(key_capture_active());
    // Modifiers alone are held for the key; Escape alone cancels and keeps the keys.
    fx.press(Key::LeftCtrl);
    EXPECT_TRUE(key_capture_active());
    fx.press(Key::Escape);
    EXPECT_FALSE(key_capture_active());
    EXPECT_EQ(fx.labels("key"), std::vector<std::string>{"Set key\xE2\x80\xA6"});
    EXPECT_EQ(fx.labels("error"), std::vector<std::string>{"Choose a key"});
    EXPECT_EQ(fx.edited().keymap, "");

    // Keys that would move the focus, close or run a command are captured
    // like any other, with their modifiers.
    struct Case {
        Key key;
        Modifiers mods;
        const char* keys;
    };
    const Case cases[] = {
        {Key::Escape, {.ctrl = true}, "Ctrl+Escape"},
        {Key::Tab, {}, "Tab"},
        {Key::F3, {.shift = true}, "Shift+F3"},
        {Key::F5, {.ctrl = true, .alt = true}, "Ctrl+Alt+F5"},
        {Key::T, {.shift = true, .ctrl = true}, "Ctrl+Shift+T"},  // would open a local shell
        {Key::Insert, {.shift = true}, "Shift+Insert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const auto key = fx.nth("key", "");
        ASSERT_TRUE(key);
        fx.click_at(*key);
        ASSERT_TRUE(key_capture_active());
        const std::size_t page = fx.app.session_options.page;
        fx.press(c.key, c.mods);
        EXPECT_FALSE(key_capture_active());
        // The key did not move the keyboard focus away from the key button.
        EXPECT_EQ(fx.harness->context()->NavId, key->id);
        EXPECT_EQ(fx.labels("key"), std::vector<std::string>{c.keys});
        EXPECT_EQ(fx.edited().keymap, std::string(c.keys) + "\tsendline");
        // Nothing else saw the key: the window stays on its page, no other dialog opened.
        EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
        EXPECT_EQ(fx.app.session_options.page, page);
        EXPECT_EQ(fx.app.tabs.size(), 0U);
    }
    // A second click on the waiting key stops the capture; leaving the page
    // ends one too, and the row keeps its keys.
    fx.click("key", "");
    ASSERT_TRUE(key_capture_active());
    fx.click("key", "");
    EXPECT_FALSE(key_capture_active());
    fx.click("key", "");
    ASSERT_TRUE(key_capture_active());
    fx.app.session_options.page = kHighlighting;
    fx.frame();
    EXPECT_FALSE(key_capture_active());
    fx.app.session_options.page = kKeyMappings;
    EXPECT_EQ(fx.labels("key"), std::vector<std::string>{"Shift+Insert"});
}

TEST(KeyMappingsPage, CapturedKeysSendTheirTextToCatInTheTab) {
    TablesFixture fx(shell_session());
    ASSERT_TRUE(fx.harness);
    fx.clipboard->text = "CLIPBOARD";
    fx.open(kKeyMappings);
    fx.click("button", "Add mapping");
    fx.press(Key::F5, {.ctrl = true, .alt = true});
    fx.choose_action(0, "send \xE2\x80\x94 Send text (escapes: \\r \\n \\t \\e \\xHH)");
    // \q is no escape: it is sent as typed.
    fx.fill("Text to send", 0, "\\x01\\e[Z\\q\\r");
    fx.click("button", "Add mapping");
    fx.press(Key::Insert, {.shift = true});
    fx.fill("Text to send", 1, "ins\\x02");
    EXPECT_EQ(fx.edited().keymap, "Ctrl+Alt+F5\tsend\t\\x01\\e[Z\\q\\r\nShift+Insert\tsendline\tins\\x02");
    fx.button("Connect");
    ASSERT_EQ(fx.app.tabs.size(), 1U) << visible_status(fx.app);
    EXPECT_EQ(fx.on_disk().keymap, "Ctrl+Alt+F5\tsend\t\\x01\\e[Z\\q\\r\nShift+Insert\tsendline\tins\\x02");

    TerminalTab& tab = fx.app.tabs[0].tab;
    ASSERT_TRUE(fx.frames_until([&] { return tab.state == TabState::Connected; }));
    type_into(tab, "stty -echo; echo rea''dy; cat -v\r");
    ASSERT_TRUE(fx.frames_until([&] { return screen_holds(tab, "ready"); })) << screen_text_all(tab.screen);
    fx.press(Key::F5, {.ctrl = true, .alt = true});
    fx.press(Key::Insert, {.shift = true});
    EXPECT_TRUE(fx.frames_until([&] { return screen_holds(tab, "^A^[[Z\\q") && screen_holds(tab, "ins^B"); }))
        << screen_text_all(tab.screen);
    // The mapping wins over the paste chord.
    EXPECT_FALSE(screen_holds(tab, "CLIPBOARD"));
}

}  // namespace
}  // namespace kv
