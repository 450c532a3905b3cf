// The menu bar, the right-click menus and the text-field menu of the main
// window, chosen with the pointer through the headless harness.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/connect.hpp"
#include "app/menu_bar.hpp"
#include "app/menu_commands.hpp"
#include "app/tab_commands.hpp"
#include "emulator/screen.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "transport/support.hpp"
#include "gui/font_atlas.hpp"
#include "gui/headless.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "support/env_guard.hpp"
#include "support/memory_clipboard.hpp"
#include "support/menu_clicks.hpp"
#include "support/sshd_fixture.hpp"
#include "support/null_frame_window.hpp"
#include "ui/dialog_host.hpp"
#include "ui/frame.hpp"
#include "ui/tab_window_host.hpp"
#include "ui/wiring.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Tab windows are declared and never drawn.
class QuietTabWindows : public TabWindowHost {
public:
    void declare(const TabWindowDeclaration&) override {}
    void end_declarations() override {}
    bool focus(ImGuiID) override { return true; }
    std::function<bool(ImGuiID)> focus_handle() override {
        return [](ImGuiID) { return true; };
    }
    std::function<void(ImGuiID)> repaint_handle() override {
        return [](ImGuiID) {};
    }
};

class HarnessWindow : public test::NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    int closes = 0;  // the frame asked the window to close
    void request_close() override { ++closes; }
    QuietTabWindows tab_window_host;
    std::vector<std::pair<float, float>> sizes;
    void set_inner_size(float width, float height) override { sizes.emplace_back(width, height); }
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
    TabWindowHost* tab_windows() override { return &tab_window_host; }
};

using FakeClipboard = test::MemoryClipboard;

struct MenuFixture {
    test::AppFixture f;
    UiState ui;
    HarnessWindow window;
    std::unique_ptr<HeadlessUi> harness;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::vector<std::string> seams;  // the seams called, in order

    MenuFixture() {
        auto made = HeadlessUi::create([this] { update_frame(f.app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
        f.app.env.clipboard = clipboard;
        // The program's own services; only the desktop's file manager stands in.
        wire_window_services(f.app, ui);
        f.app.env.open_folder = [this](const std::filesystem::path& p) { seams.push_back("folder " + p.string()); };
        frame();
    }
    AppState& app() { return f.app; }
    void frame() { harness->frame(); }
    template <typename Done>
    bool frames_until(Done done) {
        for (int i = 0; i < 3000; ++i) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Draws the frames a window draws while a text field waits for its
    // selection or command (the window asks for them itself).
    void settle_fields() {
        for (int i = 0; i < 5; ++i) {
            ImGui::SetCurrentContext(harness->context());
            if (!text_field_work_waiting()) break;
            frame();
        }
        frame();
        ImGui::SetCurrentContext(harness->context());
    }
    // The window whose name begins with the text.
    std::string window_named(std::string_view prefix) { return test::window_named(*harness, prefix); }
    void press(PointerButton button, float x, float y) { test::press(*harness, button, x, y); }
    void press_at(PointerButton button, const std::string& path) { test::press_at(*harness, button, path); }
    std::optional<WidgetRect> title_rect(std::string_view title) { return test::menu_title_rect(*harness, title); }
    // Opens a menu of the bar by its title.
    void open_menu(std::string_view title) { test::open_menu(*harness, title); }
    // Chooses an entry of the bar (and of the Theme submenu).
    void choose(std::string_view title, std::string_view label, std::string_view sub = {}) {
        open_menu(title);
        if (sub.empty()) {
            press_at(PointerButton::Primary, "##Menu_00/" + std::string(label));
        } else {
            press_at(PointerButton::Primary, "##Menu_00/" + std::string(label));
            press_at(PointerButton::Primary, "##Menu_01/" + std::string(sub));
        }
        frame();
    }
    // A tab on a fake connection, connected; returns its link.
    test::FakeLink fake_tab(const std::string& name = "box") {
        f.open_tab(name);
        auto [handle, link] = test::fake_connection();
        f.sender_of(f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
        poll_tab(f.app.tabs.back().tab);
        return std::move(link);
    }
};

std::string last(const std::vector<std::string>& list) { return list.empty() ? "" : list.back(); }

bool entry_enabled(const AppState& app, std::string_view menu, std::string_view label) {
    for (const Menu& m : build_menu_bar(app))
        if (m.title == menu)
            for (const MenuEntry& e : m.entries)
                if (e.label == label) return e.enabled;
    return false;
}

// A terminal takes keys only while nothing else holds the keyboard: not
// while a menu of the bar or the terminal's own menu is open, not while a
// question waits, and not the Escape that closes any of them.
TEST(MenusOnScreen, KeysReachTheHostOnlyWhileNothingElseHasThem) {
    MenuFixture fx;
    ASSERT_TRUE(fx.harness);
    test::FakeLink link = fx.fake_tab();
    fx.frame();
    ImGuiWindow* central = ImGui::FindWindowByName(fx.window_named("central").c_str());
    ASSERT_NE(central, nullptr);
    const ImVec2 middle(central->Pos.x + central->Size.x / 2, central->Pos.y + central->Size.y / 2);
    // Clicked, the terminal has the keyboard.
    fx.press(PointerButton::Primary, middle.x, middle.y);
    fx.harness->type_text("a");
    EXPECT_EQ(link.take(), "a");

    fx.open_menu("Edit");
    fx.harness->type_text("zz");
    fx.harness->press_key(Key::Escape);
    EXPECT_TRUE(fx.window_named("##Menu_00").empty()) << "Escape closes the menu";
    EXPECT_EQ(link.take(), "") << "with the menu open";
    fx.harness->type_text("b");
    EXPECT_EQ(link.take(), "b");

    fx.press(PointerButton::Secondary, middle.x, middle.y);
    ASSERT_FALSE(fx.window_named("##Popup_").empty());
    fx.harness->type_text("zz");
    fx.harness->press_key(Key::Escape);
    EXPECT_TRUE(fx.window_named("##Popup_").empty());
    EXPECT_EQ(link.take(), "") << "with the terminal's menu open";
    fx.harness->type_text("c");
    EXPECT_EQ(link.take(), "c");

    // A paste of several lines asks first; the question has the keys.
    fx.app().settings.confirm_multiline_paste = true;
    fx.clipboard->text = "echo one\necho two\n";
    fx.harness->press_key(Key::V, Modifiers{.shift = true, .ctrl = true});
    ASSERT_TRUE(fx.app().pending_confirm);
    fx.press(PointerButton::Primary, middle.x, middle.y);  // a click on the terminal behind it
    fx.harness->type_text("zz");
    fx.harness->press_key(Key::Escape);
    EXPECT_FALSE(fx.app().pending_confirm) << "Escape answers the question";
    EXPECT_EQ(link.take(), "") << "with the question open";
    fx.harness->type_text("d");
    EXPECT_EQ(link.take(), "d");
}

// The bar's titles have the toolkit's room around them, and in an open menu
// the widest label keeps the same room before the shortcut column.
TEST(MenusOnScreen, TitlesAndShortcutsHaveRoom) {
    MenuFixture fx;
    ASSERT_TRUE(fx.harness);
    ImGui::SetCurrentContext(fx.harness->context());
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    for (std::string_view title : kMenuTitles) {
        const std::optional<WidgetRect> r = fx.title_rect(title);
        ASSERT_TRUE(r) << title;
        ImGui::SetCurrentContext(fx.harness->context());
        const float text = ImGui::CalcTextSize(title.data(), title.data() + title.size()).x;
        EXPECT_GE(r->width - text, spacing) << title;
    }
    for (std::string_view title : {"File", "Edit", "View", "Transfer"}) {
        SCOPED_TRACE(title);
        fx.open_menu(title);
        ImGui::SetCurrentContext(fx.harness->context());
        ImGuiWindow* menu = ImGui::FindWindowByName(fx.window_named("##Menu_00").c_str());
        ASSERT_NE(menu, nullptr);
        float widest = 0;
        for (const Menu& m : build_menu_bar(fx.app()))
            if (m.title == title)
                for (const MenuEntry& e : m.entries) widest = std::max(widest, ImGui::CalcTextSize(e.label.c_str()).x);
        const ImGuiMenuColumns& columns = menu->DC.MenuColumns;
        EXPECT_GE(columns.OffsetShortcut - (columns.OffsetLabel + widest), spacing);
        fx.harness->press_key(Key::Escape);
    }
}

TEST(MenusOnScreen, EntriesRunTheirCommands) {
    MenuFixture fx;
    ASSERT_TRUE(fx.harness);
    test::FakeLink link = fx.fake_tab();
    TerminalTab& tab = fx.app().tabs[0].tab;
    char downloads[] = "/tmp/kv-downloads-XXXXXX";
    ASSERT_NE(::mkdtemp(downloads), nullptr);
    tab.profile.download_dir = downloads;

    struct Case {
        std::string_view menu, label, sub;
        std::function<void()> check;
    };
    AppState& app = fx.app();
    const Case cases[] = {
        {"Edit", "Clear Screen", {}, [&] { EXPECT_EQ(link.take(), "\x0c"); }},
        {"View", "Status Bar", {}, [&] { EXPECT_FALSE(app.settings.show_status); }},
        {"View", "Theme", "Twilight", [&] {
             EXPECT_EQ(app.settings.theme, ThemeChoice::Twilight);
             EXPECT_TRUE(app.settings.dark_theme);
             ASSERT_FALSE(fx.f.saved->empty());
             EXPECT_EQ(fx.f.saved->back().theme, ThemeChoice::Twilight);
             EXPECT_EQ(current_theme(), ThemeChoice::Twilight);  // applied at the next frame
         }},
        {"Options", "Apply BBS Settings to This Session…", {}, [&] {
             ASSERT_TRUE(app.pending_confirm);
             EXPECT_TRUE(std::holds_alternative<ConfirmDialog::ApplyBbsTab>(app.pending_confirm->kind));
         }},
        {"Transfer", "Download with Ymodem", {}, [&] { EXPECT_NE(tab.transfer, nullptr); }},
        {"Transfer", "Cancel Transfer", {}, [&] { EXPECT_EQ(tab.transfer, nullptr); }},
        {"Transfer", "Open Download Folder", {}, [&] { EXPECT_EQ(last(fx.seams), "folder " + std::string(downloads)); }},
        {"Transfer", "Open SFTP Tab…", {}, [&] {
             EXPECT_TRUE(app.quick_connect.open_sftp);
             EXPECT_EQ(app.quick_connect.error_text, "Choose the SSH server to open with SFTP.");
         }},
        {"Script", "Activity", {}, [&] { EXPECT_TRUE(app.activity().activity_show); }},
        {"Tools", "Apply BBS Settings to Selected Sessions…", {}, [&] {
             EXPECT_EQ(visible_status(app), "Select sessions in the Session Manager first");
         }},
        {"Window", "Reset Window Size", {}, [&] {
             ASSERT_EQ(fx.window.sizes.size(), 1u);
             EXPECT_EQ(fx.window.sizes[0], std::make_pair(1120.0F, 760.0F));
         }},
        {"Window", "Move Tab to New Window", {}, [&] {
             ASSERT_EQ(app.detached_windows.size(), 1u);
             EXPECT_EQ(visible_status(app), "");
         }},
        {"Window", "Dock All Tabs to Main Window", {}, [&] { EXPECT_TRUE(app.detached_windows.empty()); }},
        {"Window", "Close Tab", {}, [&] { EXPECT_TRUE(app.tabs.empty()); }},
        {"File", "Exit", {}, [&] { EXPECT_TRUE(app.quit_requested); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.menu) + " > " + std::string(c.label));
        app.open_dialog.reset();
        app.pending_confirm.reset();  // a confirmation window would keep the menus shut
        app.status_text.clear();
        fx.frame();
        fx.choose(c.menu, c.label, c.sub);
        c.check();
        // The menu closed after its command.
        EXPECT_TRUE(fx.window_named("##Menu_00").empty());
    }
    apply_theme(fx.harness->context(), ThemeChoice::Light);
    std::filesystem::remove_all(downloads);

    // A greyed entry (no script runs) runs nothing and leaves the menu open.
    fx.open_menu("Script");
    fx.press_at(PointerButton::Primary, "##Menu_00/Cancel");
    EXPECT_FALSE(fx.window_named("##Menu_00").empty());
    EXPECT_FALSE(app.open_dialog);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

bool screen_has(const TerminalTab& tab, std::string_view text) {
    return screen_text_all(tab.screen).find(text) != std::string::npos;
}

struct ShellFixture : MenuFixture {
    ShellFixture() {
        f.app.env.tabs.start_connect = {};  // a real shell
        f.app.settings.default_session.shell = "/bin/bash";
        f.app.settings.default_session.shell_args = "--norc --noprofile";
        open_local_shell(f.app);
        EXPECT_EQ(f.app.tabs.size(), 1u);
        EXPECT_TRUE(frames_until([&] { return tab().state == TabState::Connected; })) << tab().status_text;
    }
    ~ShellFixture() {
        if (!f.app.tabs.empty()) disconnect_tab(tab());
    }
    TerminalTab& tab() { return f.app.tabs[0].tab; }
    // Right-clicks the middle of the terminal and chooses the entry.
    void terminal_menu(const char* entry) {
        ImGuiWindow* central = ImGui::FindWindowByName(window_named("central").c_str());
        ASSERT_NE(central, nullptr);
        const ImVec2 at(central->Pos.x + central->Size.x / 2, central->Pos.y + central->Size.y / 2);
        press(PointerButton::Secondary, at.x, at.y);
        const std::string popup = window_named("##Popup_");
        ASSERT_FALSE(popup.empty()) << "no terminal menu";
        press_at(PointerButton::Primary, popup + "/" + entry);
        frame();
        EXPECT_TRUE(window_named("##Popup_").empty()) << entry << " left the menu open";
    }
};

TEST(MenusOnScreen, TerminalMenuOnALocalShell) {
    ShellFixture fx;
    ASSERT_TRUE(fx.harness);
    TerminalTab& tab = fx.tab();
    fx.harness->type_text("echo one$((40+2))");
    fx.harness->press_key(Key::Enter);
    ASSERT_TRUE(fx.frames_until([&] { return screen_has(tab, "one42"); }));

    fx.terminal_menu("Copy");
    EXPECT_EQ(visible_status(fx.app()), "Nothing is selected. Drag over the text first");

    fx.terminal_menu("Select All");
    EXPECT_EQ(visible_status(fx.app()), "All terminal text copied");
    EXPECT_NE(fx.clipboard->text.find("one42"), std::string::npos);

    fx.clipboard->text = "echo two$((3*7))";
    fx.terminal_menu("Paste");
    fx.harness->press_key(Key::Enter);
    EXPECT_TRUE(fx.frames_until([&] { return screen_has(tab, "two21"); })) << screen_text_all(tab.screen);

    // Offered by the program in the terminal: the entry shows for 120 s.
    tab.offered_clipboard = OfferedClipboard{"abc", tab.now()};
    fx.terminal_menu("Always Let This Session Copy");
    EXPECT_TRUE(tab.profile.allow_osc52);
    EXPECT_EQ(fx.clipboard->text, "abc");
    EXPECT_FALSE(tab.offered_clipboard);

    fx.terminal_menu("Clear Screen and Scrollback");
    EXPECT_FALSE(screen_has(tab, "one42"));
    EXPECT_FALSE(screen_has(tab, "two21"));
    EXPECT_EQ(tab.state, TabState::Connected);
}

// The screen lines that are exactly the text, trailing blanks aside (the
// echo of a typed command holds the text too, but never alone).
std::size_t lines_that_are(const TerminalTab& tab, std::string_view text) {
    const std::string all = screen_text_all(tab.screen);
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string_view line(all.data() + start, end - start);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (line == text) ++count;
        start = end + 1;
    }
    return count;
}

bool line_is(const TerminalTab& tab, std::string_view text) { return lines_that_are(tab, text) > 0; }

bool cursor_line_has(const TerminalTab& tab, std::string_view text) {
    return row_text(current_row(active_grid(tab.screen))).find(text) != std::string::npos;
}

bool cursor_line_starts(const TerminalTab& tab, std::string_view text) {
    return row_text(current_row(active_grid(tab.screen))).starts_with(text);
}

bool cursor_line_blank(const TerminalTab& tab) {
    return row_text(current_row(active_grid(tab.screen))).find_first_not_of(' ') == std::string::npos;
}

// Script > Start Recording and Stop Recording… on a real shell, through the
// program's wiring (only the file dialog stands in): the saved script holds
// what was typed, a password as a comment, and types it again in a new tab.
TEST(MenusOnScreen, RecordingOnALocalShellSavesAScriptThatTypesItAgain) {
    test::EnvGuard env;
    // Debian's python3 first: shims on PATH can take seconds to start.
    const char* path = std::getenv("PATH");
    env.set("PATH", "/usr/bin:" + std::string(path ? path : "/bin"));
    ShellFixture fx;
    ASSERT_TRUE(fx.harness);
    TerminalTab& tab = fx.tab();
    AppState& app = fx.app();
    test::TempDir dir;
    std::ofstream(dir.path / "a-file") << "not a folder";
    std::vector<FileDialogRequest> asked;
    std::string answer;  // the path the dialog gives; empty: cancelled
    app.env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
        asked.push_back(r);
        if (answer.empty()) return FileDialogAnswer{};
        return FileDialogAnswer{{answer}};
    };
    ASSERT_TRUE(entry_enabled(app, "Script", "Start Recording"));

    // Records a command, a password at a prompt and an arrow key, then stops.
    const auto record = [&](const std::string& where, bool python = false) {
        answer = where;
        fx.choose("Script", "Start Recording");
        EXPECT_EQ(visible_status(app), "Recording what you type. Script > Stop Recording saves it as a script.");
        const std::size_t ones = lines_that_are(tab, "one");
        fx.harness->type_text("echo one");
        fx.harness->press_key(Key::Enter);
        // The answer and the next prompt first: a line typed while the shell
        // runs a command is echoed by the terminal, with the answer after it.
        ASSERT_TRUE(fx.frames_until([&] { return lines_that_are(tab, "one") > ones && !cursor_line_blank(tab); }))
            << screen_text_all(tab.screen);
        fx.harness->type_text("read -s -p 'Password: ' pw; echo");
        fx.harness->press_key(Key::Enter);
        ASSERT_TRUE(fx.frames_until([&] { return cursor_line_starts(tab, "Password: "); })) << screen_text_all(tab.screen);
        fx.harness->type_text("hunter2");
        fx.harness->press_key(Key::Enter);
        ASSERT_TRUE(fx.frames_until([&] { return !cursor_line_has(tab, "Password"); })) << screen_text_all(tab.screen);
        fx.harness->press_key(Key::ArrowLeft);
        const std::size_t before = asked.size();
        fx.choose("Script", "Stop Recording…");
        // The language is asked in the program's own window.
        ASSERT_TRUE(fx.harness->click(python ? "Save Recording/Save as Python…" : "Save Recording/Save as Lua…"));
        // (A file that cannot be written gives the tab its recording back.)
        if (!where.starts_with((dir.path / "a-file").string())) {
            EXPECT_FALSE(tab.recorder);
        }
        ASSERT_TRUE(fx.frames_until([&] { return asked.size() > before && !file_dialog_open(app); }));
        EXPECT_EQ(asked.back().title, python ? "Save the recording as a Python (.py) script"
                                             : "Save the recording as a Lua (.lua) script");
        EXPECT_EQ(asked.back().file_name, python ? "recording.py" : "recording.lua");
    };

    struct Saved {
        std::string answered;  // by the save dialog, in the language chosen before it
        bool python;
        std::string name;
        std::vector<std::string> lines;  // each in the file, in this order
    };
    const Saved saved[] = {
        {"typed.lua", false, "typed.lua",
         {"-- Recorded by Kelvaran.", "local app = require(\"kelvaran\").app",
          "screen:Send(\"echo one\\rread -s -p 'Password: ' pw; echo\\r\")",
          "-- (input at a password prompt was not recorded)", "screen:Send(\"\\r\")", "screen:SendBytes(\"\\027"}},
        // No extension typed: the chosen language's is added.
        {"typed", true, "typed.py",
         {"# Recorded by Kelvaran.", "from kelvaran import app",
          "screen.Send(\"echo one\\rread -s -p 'Password: ' pw; echo\\r\")",
          "# (input at a password prompt was not recorded)", "screen.Send(\"\\r\")", "screen.SendBytes(bytes([27, "}},
    };
    for (const Saved& file : saved) {
        SCOPED_TRACE(file.name);
        record((dir.path / file.answered).string(), file.python);
        EXPECT_EQ(visible_status(app), "Recording saved to " + (dir.path / file.name).string());
        const std::string text = test::read_file(dir.path / file.name);
        std::size_t at = 0;
        for (const std::string& line : file.lines) {
            const std::size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " in\n" << text;
            at = found + line.size();
        }
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }

    // Cancelled, then refused: the tab works on; a refused file keeps the
    // recording going in the tab, nothing lost.
    record("");
    EXPECT_EQ(visible_status(app), "Recording discarded");
    record((dir.path / "a-file" / "typed.lua").string());
    EXPECT_TRUE(std::string(visible_status(app)).starts_with("Could not save the recording: ")) << visible_status(app);
    EXPECT_TRUE(std::string(visible_status(app)).ends_with(". The recording goes on.")) << visible_status(app);
    ASSERT_TRUE(tab.recorder);
    EXPECT_FALSE(tab.recorder->empty());
    fx.harness->type_text("echo two");
    fx.harness->press_key(Key::Enter);
    EXPECT_TRUE(fx.frames_until([&] { return line_is(tab, "two"); })) << screen_text_all(tab.screen);

    // The Python script, run in a fresh shell tab, types the command there.
    open_local_shell(app);
    ASSERT_EQ(app.tabs.size(), 2U);
    TerminalTab& fresh = app.tabs[1].tab;
    const std::uint64_t fresh_id = app.tabs[1].id;
    ASSERT_TRUE(fx.frames_until([&] { return fresh.state == TabState::Connected; })) << fresh.status_text;
    ASSERT_EQ(app.active_tab, 1U);
    app.env.services.start_script(app, (dir.path / "typed.py").string(), {});
    ASSERT_TRUE(app.env.services.script_running(app, fresh_id));
    // The quick requests are the background thread's; the test turns it.
    EXPECT_TRUE(fx.frames_until([&] {
        app.env.services.scripts.background_tick(app);
        return line_is(fresh, "one") && !app.env.services.script_running(app, fresh_id);
    })) << screen_text_all(fresh.screen);
    disconnect_tab(fresh);
}

// The save dialog of these tests: it answers with the path it is given,
// once it is let go (cancelled without a path).
class HeldSaveDialog {
public:
    HeldSaveDialog() = default;
    HeldSaveDialog(const HeldSaveDialog&) = delete;
    HeldSaveDialog& operator=(const HeldSaveDialog&) = delete;
    ~HeldSaveDialog() { let_go({}); }
    void install(AppState& app) {
        app.env.file_dialog = [shared = shared_](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
            std::unique_lock lock(shared->mutex);
            shared->titles.push_back(r.title);
            shared->changed.wait(lock, [&] { return shared->answer.has_value(); });
            const std::string path = *std::exchange(shared->answer, std::nullopt);
            if (path.empty()) return FileDialogAnswer{};
            return FileDialogAnswer{{path}};
        };
    }
    void let_go(std::string path) {
        std::lock_guard lock(shared_->mutex);
        shared_->answer = std::move(path);
        shared_->changed.notify_all();
    }
    std::size_t asked() {
        std::lock_guard lock(shared_->mutex);
        return shared_->titles.size();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::string> answer;
        std::vector<std::string> titles;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A recording is offered for saving before its tab closes and before the
// program quits, through the program's wiring on a real shell (only the file
// dialog stands in): the question in its window, the save dialog it opens,
// and the main window closing only once both are answered. A quit while the
// save dialog of a stopped recording is open waits for that dialog.
TEST(MenusOnScreen, ARecordingIsOfferedForSavingBeforeItsTabClosesOrTheProgramQuits) {
    ShellFixture fx;
    ASSERT_TRUE(fx.harness);
    AppState& app = fx.app();
    test::TempDir dir;
    HeldSaveDialog dialog;
    dialog.install(app);
    const auto question_shown = [&] { return !fx.window_named("Save Recording").empty(); };
    const auto record = [&](TerminalTab& tab, const std::string& word) {
        fx.choose("Script", "Start Recording");
        fx.harness->type_text("echo " + word);
        fx.harness->press_key(Key::Enter);
        ASSERT_TRUE(fx.frames_until([&] { return line_is(tab, word); })) << screen_text_all(tab.screen);
    };
    const auto saved = [&](const std::string& name, const std::string& word) {
        return test::read_file(dir.path / name).find("screen:Send(\"echo " + word + "\\r\")") != std::string::npos;
    };

    // Close Tab: asked first; Cancel keeps the tab recording.
    record(fx.tab(), "one");
    fx.choose("Window", "Close Tab");
    ASSERT_TRUE(fx.frames_until(question_shown));
    EXPECT_EQ(app.tabs.size(), 1U);
    ASSERT_TRUE(fx.harness->click("Save Recording/Cancel"));
    fx.frame();
    EXPECT_FALSE(question_shown());
    ASSERT_EQ(app.tabs.size(), 1U);
    EXPECT_TRUE(fx.tab().recorder);

    // Save as Lua…: the save dialog, and the tab goes at once.
    fx.choose("Window", "Close Tab");
    ASSERT_TRUE(fx.frames_until(question_shown));
    ASSERT_TRUE(fx.harness->click("Save Recording/Save as Lua\xE2\x80\xA6"));
    ASSERT_TRUE(fx.frames_until([&] { return dialog.asked() == 1; }));
    EXPECT_TRUE(app.tabs.empty());
    EXPECT_NE(visible_status(app), "Recording what you type. Script > Stop Recording saves it as a script.");
    dialog.let_go((dir.path / "closed.lua").string());
    ASSERT_TRUE(fx.frames_until([&] { return !file_dialog_open(app); }));
    EXPECT_EQ(visible_status(app), "Recording saved to " + (dir.path / "closed.lua").string());
    EXPECT_TRUE(saved("closed.lua", "one")) << test::read_file(dir.path / "closed.lua");

    // File > Exit with a tab recording: asked, then the save dialog; the
    // window closes once the dialog has answered.
    open_local_shell(app);
    ASSERT_EQ(app.tabs.size(), 1U);
    ASSERT_TRUE(fx.frames_until([&] { return fx.tab().state == TabState::Connected; })) << fx.tab().status_text;
    record(fx.tab(), "two");
    fx.choose("File", "Exit");
    ASSERT_TRUE(fx.frames_until(question_shown));
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_EQ(fx.window.closes, 0);
    ASSERT_TRUE(fx.harness->click("Save Recording/Save as Python\xE2\x80\xA6"));
    ASSERT_TRUE(fx.frames_until([&] { return dialog.asked() == 2; }));
    for (int i = 0; i < 5; ++i) fx.frame();
    EXPECT_EQ(fx.window.closes, 0) << "the quit waits for the save dialog";
    EXPECT_FALSE(question_shown());
    dialog.let_go((dir.path / "quit.py").string());
    ASSERT_TRUE(fx.frames_until([&] { return fx.window.closes > 0; }));
    EXPECT_TRUE(test::read_file(dir.path / "quit.py").find("screen.Send(\"echo two\\r\")") != std::string::npos)
        << test::read_file(dir.path / "quit.py");

    // Stop Recording… and then File > Exit while its dialog is open: no
    // question, and no close until the dialog answers.
    app.quit_requested = false;
    fx.window.closes = 0;
    record(fx.tab(), "three");
    fx.choose("Script", "Stop Recording\xE2\x80\xA6");
    ASSERT_TRUE(fx.frames_until(question_shown));
    ASSERT_TRUE(fx.harness->click("Save Recording/Save as Lua\xE2\x80\xA6"));
    ASSERT_TRUE(fx.frames_until([&] { return dialog.asked() == 3; }));
    fx.choose("File", "Exit");
    for (int i = 0; i < 5; ++i) fx.frame();
    EXPECT_FALSE(question_shown());
    EXPECT_EQ(fx.window.closes, 0);
    dialog.let_go((dir.path / "stopped.lua").string());
    ASSERT_TRUE(fx.frames_until([&] { return fx.window.closes > 0; }));
    EXPECT_TRUE(saved("stopped.lua", "three")) << test::read_file(dir.path / "stopped.lua");
}

// rz on the host opens the upload dialog; the chosen file lands beside rz;
// then the Transfer menu's uploads are open again.
TEST(MenusOnScreen, RzOnTheHostAsksForTheFilesToSend) {
    ShellFixture fx;
    ASSERT_TRUE(fx.harness);
    TerminalTab& tab = fx.tab();
    test::TempDir here, there;
    std::ofstream(there.path / "report.txt") << "quarterly numbers\n";
    std::vector<FileDialogRequest> asked;
    fx.app().env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
        asked.push_back(r);
        return FileDialogAnswer{{(there.path / "report.txt").string()}};
    };
    fx.harness->type_text("cd " + here.path.string() + " && rz");
    fx.harness->press_key(Key::Enter);
    ASSERT_TRUE(fx.frames_until([&] { return std::filesystem::exists(here.path / "report.txt") && !tab.transfer; }))
        << tab.status_text;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "The remote system is ready to receive files (Zmodem)");
    EXPECT_EQ(test::read_file(here.path / "report.txt"), "quarterly numbers\n");
    EXPECT_TRUE(entry_enabled(fx.app(), "Transfer", "Upload with Zmodem…"));
}

TEST(MenusOnScreen, OfferedClipboardEntryOnlyWhileRecent) {
    ShellFixture fx;
    ASSERT_TRUE(fx.harness);
    TerminalTab& tab = fx.tab();
    struct Case {
        std::chrono::milliseconds age;
        bool shown;
    };
    for (const Case c : {Case{119900ms, true}, Case{120000ms, false}, Case{-5000ms, true}}) {
        SCOPED_TRACE(c.age.count());
        tab.offered_clipboard = OfferedClipboard{"abc", tab.now() - c.age};
        ImGuiWindow* central = ImGui::FindWindowByName(fx.window_named("central").c_str());
        ASSERT_NE(central, nullptr);
        fx.press(PointerButton::Secondary, central->Pos.x + 300, central->Pos.y + 200);
        const std::string popup = fx.window_named("##Popup_");
        ASSERT_FALSE(popup.empty());
        EXPECT_EQ(fx.harness->locate(popup + "/Always Let This Session Copy").has_value(), c.shown);
        fx.harness->press_key(Key::Escape);
        fx.frame();
    }
}

TEST(MenusOnScreen, TabMenuMovesAndClosesTheRightClickedTab) {
    ShellFixture fx;
    ASSERT_TRUE(fx.harness);
    open_local_shell(fx.app());
    ASSERT_EQ(fx.app().tabs.size(), 2u);
    const std::uint64_t second = fx.app().tabs[1].id;
    fx.app().active_tab = 1;
    fx.frame();
    const std::string first = "tabs/" + std::to_string(fx.app().tabs[0].id) + "/tab";
    fx.press_at(PointerButton::Secondary, first);
    std::string popup = fx.window_named("##Popup_");
    ASSERT_FALSE(popup.empty());
    fx.app().status_text.clear();
    fx.press_at(PointerButton::Primary, popup + "/Move to New Window");
    // The right-clicked tab, not the active one, moved once: no second try
    // finds it in its window already.
    ASSERT_EQ(fx.app().detached_windows.size(), 1u);
    EXPECT_EQ(fx.app().detached_windows[0].tab_id, fx.app().tabs[0].id);
    EXPECT_EQ(visible_status(fx.app()), "");
    menu_dock_all_tabs(fx.app());
    fx.harness->settle();
    ASSERT_TRUE(fx.app().detached_windows.empty());

    fx.press_at(PointerButton::Secondary, first);
    popup = fx.window_named("##Popup_");
    ASSERT_FALSE(popup.empty());
    disconnect_tab(fx.tab());
    fx.press_at(PointerButton::Primary, popup + "/Close Tab");
    ASSERT_EQ(fx.app().tabs.size(), 1u);
    EXPECT_EQ(fx.app().tabs[0].id, second);
}

TEST(MenusOnScreen, TextFieldMenuOnTheSessionFilterAndTheCommandLine) {
    MenuFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.app().settings.show_command = true;
    fx.frame();
    struct Field {
        const char* path;
        std::string* text;
    };
    const Field fields[] = {{"sessions/##filter", &fx.app().session_filter},
                            {"command-window/##command", &fx.app().command_text}};
    for (const Field& field : fields) {
        SCOPED_TRACE(field.path);
        fx.press_at(PointerButton::Primary, field.path);
        fx.harness->type_text("alpha beta");
        ASSERT_EQ(*field.text, "alpha beta");
        for (int i = 0; i < 4; ++i) fx.harness->press_key(Key::ArrowLeft, Modifiers{.shift = true});
        ImGui::SetCurrentContext(fx.harness->context());
        const std::string popup_name = "##text-field-menu-area";
        fx.press_at(PointerButton::Secondary, field.path);
        ASSERT_TRUE(text_field_menu_state().open);
        EXPECT_EQ(text_field_menu_state().open->selection, (TextSelection{6, 10}));

        fx.press_at(PointerButton::Primary, popup_name + "/Copy");
        fx.settle_fields();
        ImGui::SetCurrentContext(fx.harness->context());
        EXPECT_STREQ(ImGui::GetClipboardText(), "beta");

        fx.press_at(PointerButton::Secondary, field.path);
        fx.press_at(PointerButton::Primary, popup_name + "/Cut");
        fx.settle_fields();
        EXPECT_EQ(*field.text, "alpha ");

        fx.press_at(PointerButton::Secondary, field.path);
        fx.press_at(PointerButton::Primary, popup_name + "/Paste");
        fx.settle_fields();
        EXPECT_EQ(*field.text, "alpha beta");

        fx.press_at(PointerButton::Secondary, field.path);
        ImGui::SetCurrentContext(fx.harness->context());
        ASSERT_TRUE(text_field_menu_state().open);
        const ImGuiID id = text_field_menu_state().open->target;
        fx.press_at(PointerButton::Primary, popup_name + "/Select All");
        fx.settle_fields();
        const auto selection = recorded_text_selection(id);
        ASSERT_TRUE(selection);
        EXPECT_EQ(std::minmax(selection->cursor, selection->anchor), std::minmax(0, 10));
        field.text->clear();
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(MenusOnScreen, ActivityTextMenuCopiesTheSelectionOrEverything) {
    MenuFixture fx;
    ASSERT_TRUE(fx.harness);
    log_activity(fx.app().activity(), false, "first line");
    log_activity(fx.app().activity(), true, "second line");
    fx.frame();
    fx.frame();
    ImGui::SetCurrentContext(fx.harness->context());
    ImGuiWindow* text = ImGui::FindWindowByName(fx.window_named("activity/activity-scroll").c_str());
    ASSERT_NE(text, nullptr);
    const ImVec2 first_line(text->Pos.x + 30, text->Pos.y + 8);
    ImGui::SetClipboardText("before");

    // Nothing selected: Copy is greyed, Copy All takes the whole text, and
    // the text-field menu stays away.
    fx.press(PointerButton::Secondary, first_line.x, first_line.y);
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_FALSE(text_field_menu_state().open);
    std::string popup = fx.window_named("##Popup_");
    ASSERT_FALSE(popup.empty());
    fx.press_at(PointerButton::Primary, popup + "/Copy");
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_STREQ(ImGui::GetClipboardText(), "before");
    EXPECT_FALSE(fx.window_named("##Popup_").empty()) << "a greyed entry closed the menu";
    fx.press_at(PointerButton::Primary, popup + "/Copy All");
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_STREQ(ImGui::GetClipboardText(), "first line\nsecond line");
    EXPECT_TRUE(fx.window_named("##Popup_").empty());

    // The first line selected with a double click: Copy takes just that.
    fx.press(PointerButton::Primary, first_line.x, first_line.y);
    fx.press(PointerButton::Primary, first_line.x, first_line.y);
    fx.press(PointerButton::Secondary, first_line.x, first_line.y);
    popup = fx.window_named("##Popup_");
    ASSERT_FALSE(popup.empty());
    fx.press_at(PointerButton::Primary, popup + "/Copy");
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_STREQ(ImGui::GetClipboardText(), "first line");

    // A drag from inside the first line into the second selects across the
    // line break, whichever way it goes; Ctrl+C copies it while the panel
    // has the pointer's last press.
    ImGui::SetCurrentContext(fx.harness->context());
    const float line = text_font(TextStyle::Monospace) ? text_font(TextStyle::Monospace)->FontSize : 13;
    const float left = text->DC.CursorStartPos.x, top = text->DC.CursorStartPos.y;
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "backwards" : "forwards");
        ImGui::SetCurrentContext(fx.harness->context());
        ImFont* mono = text_font(TextStyle::Monospace);
        const float advance = mono ? mono->GetCharAdvance('x') : 7;
        ImVec2 a(left + advance * 6.2F, top + line * 0.5F);   // "first |line"
        ImVec2 b(left + advance * 6.2F, top + line * 1.5F);   // "second| line"
        if (backwards) std::swap(a, b);
        fx.harness->push(PointerMoveEvent{a.x, a.y});
        fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, a.x, a.y});
        fx.frame();
        for (int i = 1; i <= 4; ++i) {
            fx.harness->push(PointerMoveEvent{a.x + (b.x - a.x) * i / 4, a.y + (b.y - a.y) * i / 4});
            fx.frame();
        }
        fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, b.x, b.y});
        fx.harness->settle();
        ImGui::SetClipboardText("before");
        fx.harness->press_key(Key::C, Modifiers{.ctrl = true});
        ImGui::SetCurrentContext(fx.harness->context());
        EXPECT_STREQ(ImGui::GetClipboardText(), "line\nsecond");
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

const MenuEntry* entry_of(const std::vector<Menu>& bar, std::string_view menu, std::string_view label) {
    for (const Menu& m : bar)
        if (m.title == menu)
            for (const MenuEntry& e : m.entries)
                if (e.label == label) return &e;
    return nullptr;
}

// Every entry of the bar, through the program's own wiring: it does what it
// says, or it is greyed, by the state of the program or because its window
// is not part of the program yet (those are named below; once one is built
// its entry opens, and this test asks for a check of what it does).
TEST(MenuBar, EntriesThatOnlySelectADialogOrCallTheTabCommands) {
    test::AppFixture f;
    UiState ui;
    // The BBS directory is read from a configuration folder of the test's own.
    test::TempFolder config;
    test::EnvGuard env;
    env.set("KELVARAN_CONFIG", config.path().string());
    wire_window_services(f.app, ui);
    AppState& app = f.app;
    auto clipboard = std::make_shared<test::MemoryClipboard>();
    app.env.clipboard = clipboard;
    // The platform's own pieces stand in: the file manager and the file dialog.
    std::vector<std::string> folders;
    app.env.open_folder = [&](const std::filesystem::path& p) { folders.push_back(p.string()); };
    app.env.file_dialog = [](const FileDialogRequest&) -> std::expected<FileDialogAnswer, std::string> {
        return FileDialogAnswer{};
    };
    // Three connected tabs; the saved session of the first one.
    std::vector<test::FakeLink> links;
    for (const char* name : {"one", "two", "three"}) {
        f.open_tab(name);
        auto [handle, link] = test::fake_connection();
        f.sender_of(f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
        poll_tab(app.tabs.back().tab);
        links.push_back(std::move(link));
    }
    app.tabs[0].tab.profile.id = 7;
    SessionProfile saved = app.tabs[0].tab.profile;
    app.settings.sessions = {saved};

    using Check = std::function<void()>;
    struct Case {
        std::string_view menu, label;
        Check setup;  // the state the entry runs in
        Check check;  // none: greyed here
    };
    const Check none;
    const Check first = [&] { app.active_tab = 0; };
    const Check third = [&] { app.active_tab = 2; };
    // A file dialog's answer, once its worker has given it.
    const auto answered = [&] {
        return test::wait_until([&] {
            apply_file_dialog_answers(app);
            return app.file_dialogs.pending.empty();
        });
    };
    std::uint64_t pane_before = 0;
    // Greyed while their windows are not part of the program.
    const std::set<std::pair<std::string_view, std::string_view>> unbuilt = {};
    // The entry opened its dialog, which the dialog host draws.
    const auto opens = [&](DialogKind kind) {
        return [&app, kind] {
            EXPECT_EQ(app.open_dialog, kind);
            EXPECT_TRUE(dialog_window_built(kind));
        };
    };
    const Case cases[] = {
        {"File", "Quick Connect…", {}, opens(DialogKind::QuickConnect)},
        {"File", "New Session…", {}, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::NewSession);
             EXPECT_TRUE(dialog_window_built(DialogKind::NewSession));
             EXPECT_FALSE(app.new_session_wizard.bbs);
         }},
        {"View", "Session Options…", first, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::SessionOptions);
             EXPECT_EQ(app.session_options.saved_id, std::optional<std::uint64_t>(7));
         }},
        {"Options", "Session Options…", first, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::SessionOptions);
             EXPECT_EQ(app.session_options.saved_id, std::optional<std::uint64_t>(7));
         }},
        {"Options", "Edit Default Session…", {}, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::SessionOptions);
             EXPECT_TRUE(app.session_options.defaults);
         }},
        {"File", "Save Session As…", first, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::SaveSessionAs);
             EXPECT_EQ(app.save_as_name, "one (2)");  // "one" is the saved session's own name
         }},
        {"Edit", "Find…", {}, opens(DialogKind::Find)},
        {"View", "Command Palette…", {}, opens(DialogKind::CommandPalette)},
        {"Transfer", "Open SFTP Tab…", {}, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::QuickConnect);
             EXPECT_TRUE(app.quick_connect.open_sftp);
         }},
        {"Script", "Run…", first, opens(DialogKind::RunScript)},
        {"Tools", "BBS Directory…", {}, [&] {
             EXPECT_TRUE(app.bbs_directory.visible);
             EXPECT_TRUE(app.bbs_directory.loaded);
         }},
        {"Tools", "New BBS Session…", {}, [&] {
             EXPECT_EQ(app.open_dialog, DialogKind::NewSession);
             EXPECT_TRUE(app.new_session_wizard.bbs);
             EXPECT_EQ(app.new_session_wizard.profile.protocol, Protocol::Telnet);
             EXPECT_EQ(app.new_session_wizard.profile.port, 23);
         }},
        {"Tools", "Import BBS List…", {}, opens(DialogKind::ImportBbsList)},
        {"Tools", "Credentials…", {}, opens(DialogKind::Credentials)},
        {"Tools", "Keyboard Shortcuts…", {}, opens(DialogKind::KeyboardShortcuts)},
        {"Help", "Keyboard Shortcuts", {}, opens(DialogKind::KeyboardShortcuts)},
        {"Help", "About Kelvaran", {}, opens(DialogKind::About)},
        {"View", "Global Options…", {}, opens(DialogKind::GlobalOptions)},
        {"Options", "Global Options…", {}, opens(DialogKind::GlobalOptions)},
        {"Tools", "SSH Agent…", {}, opens(DialogKind::SshAgent)},
        {"Tools", "Button Bars…", {}, opens(DialogKind::ButtonBars)},
        {"Help", "Check for Updates…", {}, [&] { EXPECT_TRUE(app.update.state); }},
        {"File", "Open Local Shell", first, [&] { EXPECT_EQ(app.tabs.size(), 4u); }},
        {"File", "Save Session", first, [&] { EXPECT_EQ(visible_status(app), "Session saved"); }},
        {"File", "Log Session…", first, [&] {
             ASSERT_TRUE(answered());
             EXPECT_EQ(visible_status(app), "Log location not selected");
         }},
        {"File", "Reconnect", first, [&] { EXPECT_EQ(f.connector.attempts->size(), 5u); }},
        {"File", "Disconnect", first, [&] { EXPECT_EQ(app.tabs[0].tab.state, TabState::Closed); }},
        {"File", "Exit", first, [&] { EXPECT_TRUE(app.quit_requested); }},
        {"Edit", "Copy", third, [&] { EXPECT_EQ(visible_status(app), "Nothing is selected. Drag over the text first"); }},
        {"Edit", "Paste", third, [&] { EXPECT_EQ(links[2].take(), "pasted"); }},
        {"Edit", "Select All", third, [&] { EXPECT_EQ(visible_status(app), "All terminal text copied"); }},
        {"Edit", "Find Next", [&] { app.find_text = "absent"; }, [&] {
             EXPECT_EQ(visible_status(app), "No matching text found");
         }},
        {"Edit", "Find Previous", [&] { app.find_text = "absent"; }, [&] {
             EXPECT_EQ(visible_status(app), "No matching text found");
         }},
        {"Edit", "Clear Screen", third, [&] { EXPECT_EQ(links[2].take(), "\x0c"); }},
        {"Edit", "Clear Scrollback", [&] {
             app.active_tab = 2;
             feed_bytes(app.tabs[2].tab.screen, "old text\r\n");
         }, [&] { EXPECT_EQ(screen_text_all(app.tabs[2].tab.screen).find("old text"), std::string::npos); }},
        {"View", "Session Manager", {}, [&] { EXPECT_FALSE(app.settings.show_manager); }},
        {"View", "Toolbar", {}, [&] { EXPECT_FALSE(app.settings.show_toolbar); }},
        {"View", "Session Tabs", {}, [&] { EXPECT_FALSE(app.settings.show_tabs); }},
        {"View", "Command Window", {}, [&] { EXPECT_TRUE(app.settings.show_command); }},
        {"View", "Status Bar", {}, [&] { EXPECT_FALSE(app.settings.show_status); }},
        {"View", "Split Left/Right", first, [&] { EXPECT_EQ(main_pane_count(app), 2u); }},
        {"View", "Split Top/Bottom", first, [&] { EXPECT_EQ(main_pane_count(app), 3u); }},
        {"View", "Next Pane", [&] { pane_before = app.active_pane; }, [&] { EXPECT_NE(app.active_pane, pane_before); }},
        {"View", "Close Pane", {}, [&] { EXPECT_EQ(main_pane_count(app), 2u); }},
        {"View", "Single Pane", {}, [&] { EXPECT_EQ(main_pane_count(app), 1u); }},
        {"View", "Full Screen", {}, [&] { EXPECT_TRUE(app.fullscreen_toggle_requested); }},
        {"Options", "Apply BBS Settings to This Session…", first, [&] {
             ASSERT_TRUE(app.pending_confirm);
             EXPECT_TRUE(std::holds_alternative<ConfirmDialog::ApplyBbsTab>(app.pending_confirm->kind));
         }},
        {"Transfer", "Upload with Zmodem…", third, [&] { EXPECT_EQ(app.file_dialogs.pending.size(), 1u); }},
        {"Transfer", "Upload with Ymodem…", third, [&] { EXPECT_EQ(app.file_dialogs.pending.size(), 1u); }},
        {"Transfer", "Upload with Xmodem…", third, [&] { EXPECT_EQ(app.file_dialogs.pending.size(), 1u); }},
        {"Transfer", "Upload with Kermit…", third, [&] { EXPECT_EQ(app.file_dialogs.pending.size(), 1u); }},
        {"Transfer", "Download with Xmodem…", third, [&] { EXPECT_EQ(app.file_dialogs.pending.size(), 1u); }},
        {"Transfer", "Download with Ymodem", third, [&] { EXPECT_NE(app.tabs[2].tab.transfer, nullptr); }},
        {"Transfer", "Cancel Transfer", third, [&] { EXPECT_EQ(app.tabs[2].tab.transfer, nullptr); }},
        {"Transfer", "Download with Kermit", third, [&] { EXPECT_NE(app.tabs[2].tab.transfer, nullptr); }},
        {"Transfer", "Open Download Folder", third, [&] { EXPECT_EQ(folders.size(), 1u); }},
        {"Script", "Start Recording", first, [&] {
             EXPECT_TRUE(app.tabs[0].tab.recorder);
             EXPECT_EQ(visible_status(app), "Recording what you type. Script > Stop Recording saves it as a script.");
         }},
        {"Script", "Stop Recording…", first, [&] {
             EXPECT_FALSE(app.tabs[0].tab.recorder);
             EXPECT_EQ(visible_status(app), "Nothing was recorded");
         }},
        {"Script", "Run Last Script Again", none, none},
        {"Script", "Cancel", none, none},
        {"Script", "Activity", {}, [&] { EXPECT_TRUE(app.activity().activity_show); }},
        {"Tools", "Apply BBS Settings to Selected Sessions…", [&] { app.selected_sessions.clear(); }, [&] {
             EXPECT_EQ(visible_status(app), "Select sessions in the Session Manager first");
         }},
        {"Tools", "Send Break", third, [&] {
             EXPECT_EQ(visible_status(app), "Break can only be sent on serial sessions.");
         }},
        {"Tools", "Export Settings…", {}, [&] { EXPECT_EQ(app.file_dialogs.pending.size(), 1u); }},
        // The active tab is not SSH: the browser says what to choose instead.
        {"Transfer", "SFTP Browser…", first, [&] {
             EXPECT_TRUE(app.file_browsers.empty());
             EXPECT_EQ(visible_status(app),
                       "Choose an SSH session first: right-click it in the Session Manager and choose SFTP Browser…");
         }},
        // The selected SSH session's window opens; nothing connects before its button.
        {"Tools", "Copy Public Key to Server…", [&] {
             app.active_tab = 0;
             SessionProfile ssh = saved;
             ssh.id = 8;
             ssh.name = "ssh box";
             ssh.protocol = Protocol::Ssh2;
             ssh.hostname = "keys.example";
             ssh.username = "me";
             app.settings.sessions.push_back(ssh);
             app.selected_sessions = {8};
         }, [&] {
             ASSERT_EQ(app.copy_key_windows.size(), 1u);
             EXPECT_EQ(app.copy_key_windows[0].target, "me@keys.example");
             app.copy_key_windows.clear();
             app.settings.sessions = {saved};
             app.selected_sessions.clear();
         }},
        {"Window", "Reset Window Size", {}, [&] { EXPECT_TRUE(app.reset_window_size_requested); }},
        // From the last tab round to the first one, and back.
        {"Window", "Next Tab", [&] { app.active_tab = app.tabs.size() - 1; }, [&] { EXPECT_EQ(app.active_tab, 0u); }},
        {"Window", "Previous Tab", first, [&] { EXPECT_EQ(app.active_tab, app.tabs.size() - 1); }},
        {"Window", "Move Tab to New Window", third, [&] {
             ASSERT_EQ(app.detached_windows.size(), 1u);
             EXPECT_EQ(app.detached_windows[0].tab_id, app.tabs[2].id);
             EXPECT_EQ(visible_status(app), "");
         }},
        {"Window", "Dock All Tabs to Main Window", {}, [&] {
             for (const DetachedWindow& w : app.detached_windows) EXPECT_TRUE(w.dock_requested);
         }},
        // The third tab has a window of its own: the main window's next tab skips it.
        {"Window", "Next Tab", [&] { app.active_tab = 1; }, [&] { EXPECT_EQ(app.active_tab, 3u); }},
        {"Window", "Close Tab", first, [&] { EXPECT_EQ(app.tabs.size(), 3u); }},
    };
    clipboard->text = "pasted";
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.menu) + " > " + std::string(c.label));
        seen.insert({c.menu, c.label});
        app.open_dialog.reset();
        app.pending_confirm.reset();
        app.status_text.clear();
        // A dialog of the case before is answered first: one file dialog at a time.
        ASSERT_TRUE(answered());
        if (c.setup) c.setup();
        const std::vector<Menu> bar = build_menu_bar(app);
        const MenuEntry* e = entry_of(bar, c.menu, c.label);
        ASSERT_NE(e, nullptr);
        if (!c.check) {
            EXPECT_FALSE(e->enabled) << "greyed in this state";
            continue;
        }
        ASSERT_TRUE(e->enabled);
        e->run(app);
        c.check();
    }
    // The entries not run above belong to windows not built yet: greyed.
    const std::vector<Menu> bar = build_menu_bar(app);
    for (const Menu& m : bar)
        for (const MenuEntry& e : m.entries) {
            if (e.kind == MenuEntryKind::Separator || e.kind == MenuEntryKind::ThemeSubmenu) continue;
            const std::pair<std::string_view, std::string_view> key{m.title, e.label};
            if (seen.contains(key)) continue;
            if (!unbuilt.contains(key)) {
                ADD_FAILURE() << m.title << " > " << e.label << " has no case";
                continue;
            }
            EXPECT_FALSE(e.enabled) << m.title << " > " << e.label
                                    << " opens now: give it a case of what it does and take it off the unbuilt list";
        }
    for (TabEntry& entry : app.tabs) disconnect_tab(entry.tab);
}

}  // namespace
}  // namespace kv
