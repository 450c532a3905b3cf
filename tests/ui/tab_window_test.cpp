// Tab windows on the headless harness: a tab dragged down out of the strip is
// declared as a window of its own; that window's frame shows the terminal,
// sends what is typed into it, asks its own confirmations, and docks the tab
// from its button or when the window is closed, without closing the tab.
#include "ui/tab_window.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/menu_bar.hpp"
#include "app/support.hpp"
#include "gui/headless.hpp"
#include "gui/viewport_id.hpp"
#include "support/memory_clipboard.hpp"
#include "support/menu_clicks.hpp"
#include "terminal/tab_transfer.hpp"
#include "transport/support.hpp"
#include "ui/frame.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

class FakeHost : public TabWindowHost {
public:
    std::vector<TabWindowDeclaration> declared;  // since the last end
    std::vector<std::vector<TabWindowDeclaration>> frames;
    std::vector<ImGuiID> focused;

    void declare(const TabWindowDeclaration& d) override { declared.push_back(d); }
    void end_declarations() override { frames.push_back(std::exchange(declared, {})); }
    bool focus(ImGuiID id) override {
        focused.push_back(id);
        return true;
    }
    std::function<void(ImGuiID)> repaint_handle() override { return [](ImGuiID) {}; }
    std::function<bool(ImGuiID)> focus_handle() override {
        return [this](ImGuiID id) { return focus(id); };
    }
};

class MainWindow : public FrameWindow {
public:
    FakeHost host;
    int focuses = 0;
    bool focused = false;
    bool has_focus() const override { return focused; }
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
    void request_close() override {}
    void minimize() override {}
    void focus() override { ++focuses; }
    void set_title(std::string_view) override {}
    WindowGeometry geometry() const override {
        WindowGeometry g;
        g.inner = ImVec4(0, 0, 1120, 760);
        g.outer = g.inner;
        return g;
    }
    void request_screenshot() override {}
    TabWindowHost* tab_windows() override { return &host; }
};

class TabArea : public TabWindowArea {
public:
    HeadlessUi* harness = nullptr;
    bool close = false;
    bool focused = false;
    bool has_focus() const override { return focused; }
    int main_repaints = 0;
    WindowGeometry geo;
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
    void request_close() override {}
    void minimize() override {}
    void focus() override {}
    void set_title(std::string_view) override {}
    WindowGeometry geometry() const override { return geo; }
    void request_screenshot() override {}
    ViewEvents input_events() const override { return terminal_events(*harness); }
    bool take_close_request() override { return std::exchange(close, false); }
    void set_outer_position(float, float) override {}
    void request_main_repaint() override { ++main_repaints; }
    std::vector<ThemeChoice> themes;
    void use_theme(ThemeChoice theme) override { themes.push_back(theme); }
};

struct Fixture {
    test::AppFixture f;
    UiState ui;
    MainWindow main;
    TabArea area;
    std::unique_ptr<HeadlessUi> main_ui, tab_ui;
    std::uint64_t tab_id = 0;

    Fixture() {
        auto made = HeadlessUi::create([this] { update_frame(f.app, ui, main); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) main_ui = std::move(*made);
        auto tab = HeadlessUi::create([this] { update_detached_window(f.app, ui, area, tab_id); }, 820, 540);
        EXPECT_TRUE(tab) << (tab ? "" : tab.error());
        if (tab) tab_ui = std::move(*tab);
        area.harness = tab_ui.get();
        area.geo.inner = ImVec4(300, 200, 1120, 740);
    }
    AppState& app() { return f.app; }

    // Two connected tabs on fake connections, the second moved into its own
    // window; their links, main first.
    std::pair<test::FakeLink, test::FakeLink> main_tab_and_tab_window() {
        f.open_tab("main");
        f.open_tab("shell");
        auto [main_handle, main_link] = test::fake_connection();
        auto [handle, link] = test::fake_connection();
        f.sender_of(0).send(ConnectionEvent::Connected{std::move(main_handle)});
        f.sender_of(1).send(ConnectionEvent::Connected{std::move(handle)});
        main_ui->settle();
        move_tab_to_window(f.app, 1, std::nullopt);
        tab_id = f.app.tabs[1].id;
        return {std::move(main_link), std::move(link)};
    }

    // The rectangle of a window of the main frame.
    std::optional<ImRect> main_rect(const char* name) {
        ImGui::SetCurrentContext(main_ui->context());
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active ? std::optional(w->Rect()) : std::nullopt;
    }
    bool shown_in_tab_window(const char* name) {
        ImGui::SetCurrentContext(tab_ui->context());
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active;
    }
    bool shown_in_main_window(const char* name) { return main_rect(name).has_value(); }
};

// Presses on a point, moves down in steps over several frames and lets go.
void drag(HeadlessUi& ui, ImVec2 from, ImVec2 to) {
    ui.push(PointerMoveEvent{from.x, from.y});
    ui.frame();
    ui.push(PointerButtonEvent{PointerButton::Primary, true, {}, from.x, from.y});
    ui.frame();
    for (int i = 1; i <= 6; ++i) {
        const float x = from.x + (to.x - from.x) * i / 6, y = from.y + (to.y - from.y) * i / 6;
        ui.push(PointerMoveEvent{x, y});
        ui.frame();
    }
    ui.push(PointerButtonEvent{PointerButton::Primary, false, {}, to.x, to.y});
    ui.settle();
}

TEST(TabWindow, DraggingATabDownOpensItsWindowAndDockingBringsItBack) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui && fx.tab_ui);
    fx.f.open_tab("one");
    fx.f.open_tab("two");
    fx.main_ui->settle();
    const std::optional<ImRect> strip = fx.main_rect("tabs");
    ASSERT_TRUE(strip);
    ASSERT_EQ(fx.app().tab_strip_rect.has_value(), true);
    const std::uint64_t two = fx.app().tabs[1].id;

    // The second tab, dragged 200 points down, leaves the strip.
    const ImVec2 on_tab(strip->Min.x + 5 + 200 + 100, strip->GetCenter().y);
    drag(*fx.main_ui, on_tab, ImVec2(on_tab.x + 30, strip->Max.y + 200));
    ASSERT_EQ(fx.app().detached_windows.size(), 1U);
    EXPECT_EQ(fx.app().detached_windows[0].tab_id, two);
    EXPECT_EQ(fx.app().active_tab, 0U);
    ASSERT_FALSE(fx.main.host.frames.empty());
    const std::vector<TabWindowDeclaration>& last = fx.main.host.frames.back();
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(last[0].id, detached_tab_viewport_id(two));
    EXPECT_EQ(last[0].title, fx.app().tabs[1].tab.title + " - Kelvaran");
    EXPECT_EQ(std::pair(last[0].min_width, last[0].min_height), std::pair(420.0F, 260.0F));
    ASSERT_TRUE(last[0].position);
    EXPECT_FLOAT_EQ(last[0].position->first, on_tab.x + 30 - 100);

    // Scripts bring it to the front by the tab's id; a main-window tab has no window.
    EXPECT_TRUE(focus_tab_window(fx.app(), two));
    EXPECT_EQ(fx.main.host.focused, std::vector<ImGuiID>{detached_tab_viewport_id(two)});
    EXPECT_FALSE(focus_tab_window(fx.app(), fx.app().tabs[0].id));

    // Its window draws the bar; the button docks the tab, which stays open.
    fx.tab_id = two;
    fx.tab_ui->settle();
    EXPECT_TRUE(fx.shown_in_tab_window("detached-bar"));
    fx.app().settings.theme = ThemeChoice::Glitch;
    fx.tab_ui->frame();
    EXPECT_EQ(fx.area.themes.back(), ThemeChoice::Glitch);  // a theme chosen elsewhere reaches it
    EXPECT_EQ(fx.app().tab_window_sizes[two], std::pair(820.0F, 540.0F));
    ASSERT_TRUE(fx.tab_ui->click("detached-bar/Dock to Main Window"));
    EXPECT_GT(fx.area.main_repaints, 0);
    fx.main_ui->settle();
    EXPECT_TRUE(fx.app().detached_windows.empty());
    EXPECT_EQ(fx.app().tabs.size(), 2U);
    EXPECT_EQ(fx.app().active_tab, 1U);
    EXPECT_GT(fx.main.focuses, 0);
    EXPECT_TRUE(fx.main.host.frames.back().empty());

    // Closing the window docks the tab too.
    move_tab_to_window(fx.app(), 0, std::nullopt);
    fx.tab_id = fx.app().tabs[0].id;
    fx.main_ui->settle();
    fx.area.close = true;
    fx.tab_ui->frame();
    fx.main_ui->settle();
    EXPECT_TRUE(fx.app().detached_windows.empty());
    EXPECT_EQ(fx.app().tabs.size(), 2U);
}

TEST(TabWindow, TypingAndConfirmationsBelongToTheTabWindow) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui && fx.tab_ui);
    fx.app().settings.confirm_multiline_paste = true;
    auto [main_link, link] = fx.main_tab_and_tab_window();
    fx.main_ui->settle();
    fx.tab_ui->settle();
    (void)link.take();
    (void)main_link.take();

    // Keys typed into the tab window reach its own tab only.
    fx.tab_ui->type_text("ls");
    EXPECT_EQ(link.take(), "ls");
    fx.main_ui->settle();
    EXPECT_EQ(main_link.take(), "");

    // A paste of several lines asks in the tab window, not the main one.
    fx.tab_ui->push(PasteEvent{"echo one\necho two\n"});
    fx.tab_ui->settle();
    ASSERT_TRUE(fx.app().pending_confirm);
    EXPECT_EQ(fx.app().dialog_owner, fx.tab_id);
    fx.main_ui->settle();
    EXPECT_FALSE(fx.shown_in_main_window("Paste Several Lines"));
    fx.tab_ui->settle();
    EXPECT_TRUE(fx.shown_in_tab_window("Paste Several Lines"));
    ASSERT_TRUE(fx.tab_ui->click("Paste Several Lines/Paste"));
    EXPECT_NE(link.take().find("echo two"), std::string::npos);
    EXPECT_FALSE(fx.app().pending_confirm);
    EXPECT_FALSE(fx.app().dialog_owner);
    EXPECT_EQ(main_link.take(), "");
}

// The command palette opened in a tab window shows there; its "Dock Tab to
// Main Window" docks that tab.
TEST(TabWindow, PaletteOpensInTheTabWindowAndDocksItsTab) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui && fx.tab_ui);
    auto [main_link, link] = fx.main_tab_and_tab_window();
    fx.tab_ui->settle();
    fx.tab_ui->press_key(Key::P, Modifiers{.shift = true, .ctrl = true});
    fx.tab_ui->press_key(Key::LeftCtrl);  // the chord let go
    ASSERT_EQ(fx.app().open_dialog, DialogKind::CommandPalette);
    EXPECT_EQ(fx.app().dialog_owner, fx.tab_id);
    fx.main_ui->settle();
    EXPECT_FALSE(fx.shown_in_main_window("Command Palette"));
    fx.tab_ui->settle();
    EXPECT_TRUE(fx.shown_in_tab_window("Command Palette"));
    fx.tab_ui->type_text("dock");
    fx.tab_ui->press_key(Key::Enter);
    EXPECT_EQ(fx.app().open_dialog, std::nullopt);
    ASSERT_EQ(fx.app().detached_windows.size(), 1U);
    EXPECT_TRUE(fx.app().detached_windows[0].dock_requested);
    fx.main_ui->settle();
    EXPECT_TRUE(fx.app().detached_windows.empty());
    EXPECT_EQ(fx.app().tabs.size(), 2U);
}

using HeldClipboard = test::MemoryClipboard;

TEST(TabWindow, ShortcutsActOnTheTabWindowsOwnTab) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui && fx.tab_ui);
    auto clipboard = std::make_shared<HeldClipboard>();
    clipboard->text = "pasted";
    fx.app().env.clipboard = clipboard;
    auto [main_link, link] = fx.main_tab_and_tab_window();
    const std::uint64_t main_id = fx.app().tabs[0].id;
    fx.main_ui->settle();
    fx.tab_ui->settle();
    (void)link.take();
    (void)main_link.take();

    // Paste goes to the window's tab, not the main window's.
    fx.tab_ui->press_key(Key::V, Modifiers{.shift = true, .ctrl = true});
    fx.tab_ui->settle();
    EXPECT_EQ(link.take(), "pasted");
    fx.main_ui->settle();
    EXPECT_EQ(main_link.take(), "");

    // Closing with the shortcut closes the window's tab and leaves the main one active.
    fx.tab_ui->press_key(Key::W, Modifiers{.shift = true, .ctrl = true});
    fx.tab_ui->settle();
    ASSERT_EQ(fx.app().tabs.size(), 1u);
    EXPECT_EQ(fx.app().tabs[0].id, main_id);
    EXPECT_EQ(fx.app().active_tab, 0u);
    EXPECT_FALSE(fx.app().tab_window_context);
    fx.main_ui->settle();
    EXPECT_TRUE(fx.app().detached_windows.empty());
}

TEST(TabWindow, TheMainWindowWithoutTabsOffersToDockThemAll) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui);
    fx.f.open_tab("a");
    fx.f.open_tab("b");
    fx.main_ui->settle();
    move_tab_to_window(fx.app(), 0, std::nullopt);
    move_tab_to_window(fx.app(), 1, std::nullopt);
    fx.main_ui->settle();
    EXPECT_EQ(fx.main.host.frames.back().size(), 2U);
    ASSERT_TRUE(fx.main_ui->click("central/Dock All Tabs"));
    fx.main_ui->settle();
    EXPECT_TRUE(fx.app().detached_windows.empty());
    EXPECT_EQ(fx.app().active_tab, 1U);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A tab window's terminal has the same right-click menu as the main window's.
TEST(TabWindow, TheTerminalHasItsRightClickMenu) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui && fx.tab_ui);
    auto clipboard = std::make_shared<HeldClipboard>();
    clipboard->text = "from the menu";
    fx.app().env.clipboard = clipboard;
    auto [main_link, link] = fx.main_tab_and_tab_window();
    fx.main_ui->settle();
    fx.tab_ui->settle();
    (void)link.take();

    HeadlessUi& ui = *fx.tab_ui;
    ui.push(PointerMoveEvent{400, 300});
    ui.push(PointerButtonEvent{PointerButton::Secondary, true, {}, 400, 300});
    ui.push(PointerButtonEvent{PointerButton::Secondary, false, {}, 400, 300});
    ui.settle();
    ImGui::SetCurrentContext(ui.context());
    std::string popup;
    for (ImGuiWindow* w : ui.context()->Windows)
        if (w->Active && std::string_view(w->Name).starts_with("##Popup_")) popup = w->Name;
    ASSERT_FALSE(popup.empty()) << "no menu on a right click";
    ASSERT_TRUE(ui.click(popup + "/Paste"));
    EXPECT_EQ(link.take(), "from the menu");
    EXPECT_EQ(main_link.take(), "");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A tab in a window of its own, beside a main-window tab: every Transfer
// entry reaches the tab of the window that had the focus, through the
// program's wiring (only the file dialog and the desktop's file manager
// stand in) and each way it can be chosen: the main window's menu bar after
// the tab window had the focus, the tab window's right-click menu and the
// command palette drawn in the tab window. Work in the main window gives its
// menu bar back to its own tab.
TEST(TabWindow, EveryTransferEntryReachesTheTabOfTheWindowThatHadTheFocus) {
    Fixture fx;
    ASSERT_TRUE(fx.main_ui && fx.tab_ui);
    AppState& app = fx.app();
    wire_window_services(app, fx.ui);
    std::vector<std::string> folders;
    app.env.open_folder = [&folders](const std::filesystem::path& p) { folders.push_back(p.string()); };
    test::TempDir dir;
    const std::filesystem::path file = dir.path / "to-send.txt";
    std::ofstream(file) << "a file to send\n";
    app.env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
        if (r.mode == FileDialogRequest::Mode::Save) return FileDialogAnswer{{(dir.path / "received.bin").string()}};
        return FileDialogAnswer{{file.string()}};
    };
    auto [main_link, link] = fx.main_tab_and_tab_window();
    const std::uint64_t main_id = app.tabs[0].id;
    // The window's tab is an SSH session (for its SFTP entries) to a port
    // that refuses at once; each tab has a download folder of its own.
    SessionProfile& own = app.tabs[1].tab.profile;
    own.protocol = Protocol::Ssh2;
    own.hostname = "127.0.0.1";
    own.port = 1;
    own.download_dir = (dir.path / "window-downloads").string();
    app.tabs[0].tab.profile.download_dir = (dir.path / "main-downloads").string();
    fx.main_ui->settle();
    fx.tab_ui->settle();
    const auto window_tab = [&]() -> TerminalTab& { return app.tabs[*tab_index(app, fx.tab_id)].tab; };
    const auto main_tab = [&]() -> TerminalTab& { return app.tabs[*tab_index(app, main_id)].tab; };
    const auto both_frames = [&] {
        fx.main_ui->settle();
        fx.tab_ui->settle();
    };

    // The three ways, each given the entry's label in the menus and in the palette.
    const auto focus_tab_window = [&] {
        fx.area.focused = true;
        fx.main.focused = false;
        fx.tab_ui->frame();
        // The pointer goes over to the main window, whose title is clicked.
        fx.area.focused = false;
        fx.main.focused = true;
    };
    const auto from_main_menu = [&](const std::string& label, const std::string&) {
        focus_tab_window();
        test::open_menu(*fx.main_ui, "Transfer");
        test::press_at(*fx.main_ui, PointerButton::Primary, "##Menu_00/" + label);
    };
    const auto from_right_click = [&](const std::string& label, const std::string&) {
        HeadlessUi& ui = *fx.tab_ui;
        test::press(ui, PointerButton::Secondary, 400, 300);
        const std::string popup = test::window_named(ui, "##Popup_");
        ASSERT_FALSE(popup.empty()) << "no menu on a right click";
        test::press_at(ui, PointerButton::Primary, popup + "/Transfer");
        const std::string submenu = test::window_named(ui, "##Menu_");
        ASSERT_FALSE(submenu.empty()) << "no Transfer submenu";
        test::press_at(ui, PointerButton::Primary, submenu + "/" + label);
    };
    const auto from_palette = [&](const std::string&, const std::string& label) {
        HeadlessUi& ui = *fx.tab_ui;
        ui.press_key(Key::P, Modifiers{.shift = true, .ctrl = true});
        ui.press_key(Key::LeftCtrl);
        ASSERT_EQ(app.open_dialog, DialogKind::CommandPalette);
        ui.settle();
        ui.type_text(label);
        ui.press_key(Key::Enter);
        EXPECT_EQ(app.open_dialog, std::nullopt);
    };
    using Way = std::function<void(const std::string&, const std::string&)>;
    const std::pair<const char*, Way> ways[] = {
        {"main menu", from_main_menu}, {"right-click menu", from_right_click}, {"palette", from_palette}};

    const struct {
        const char* menu;
        const char* palette;
    } transfers[] = {
        {"Upload with Zmodem\xE2\x80\xA6", "Send File with Zmodem"},
        {"Upload with Ymodem\xE2\x80\xA6", "Upload with Ymodem"},
        {"Upload with Xmodem\xE2\x80\xA6", "Upload with Xmodem"},
        {"Upload with Kermit\xE2\x80\xA6", "Upload with Kermit"},
        {"Download with Ymodem", "Download with Ymodem"},
        {"Download with Xmodem\xE2\x80\xA6", "Download with Xmodem"},
        {"Download with Kermit", "Download with Kermit"},
    };
    for (const auto& [way_name, way] : ways) {
        for (const auto& t : transfers) {
            SCOPED_TRACE(std::string(way_name) + ": " + t.palette);
            way(t.menu, t.palette);
            if (HasFatalFailure()) return;
            // A file dialog answers on its own thread; the main window takes the answer in.
            for (int i = 0; i < 300 && !transfer_runs(window_tab()); ++i) {
                both_frames();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(transfer_runs(window_tab())) << visible_status(app);
            EXPECT_FALSE(transfer_runs(main_tab()));
            way("Cancel Transfer", "Cancel Transfer");
            if (HasFatalFailure()) return;
            both_frames();
            EXPECT_FALSE(transfer_runs(window_tab()));
        }
    }

    // The entries that open something for the tab, through both menus.
    for (const auto& [way_name, way] : {ways[0], ways[1]}) {
        SCOPED_TRACE(way_name);
        way("Open Download Folder", "");
        ASSERT_FALSE(folders.empty());
        EXPECT_EQ(folders.back(), (dir.path / "window-downloads").string());
        const std::size_t browsers = app.file_browsers.size();
        way("SFTP Browser\xE2\x80\xA6", "");
        ASSERT_EQ(app.file_browsers.size(), browsers + 1) << visible_status(app);
        EXPECT_EQ(app.file_browsers.back().host, "127.0.0.1");
        const std::size_t tabs = app.tabs.size();
        way("Open SFTP Tab\xE2\x80\xA6", "");
        ASSERT_EQ(app.tabs.size(), tabs + 1) << visible_status(app);
        EXPECT_EQ(app.tabs.back().tab.profile.protocol, Protocol::Sftp);
        EXPECT_EQ(app.tabs.back().tab.profile.hostname, "127.0.0.1");
        close_tab(app, app.tabs.size() - 1);
        both_frames();
    }

    // A click in the main window's terminal: its menu bar acts on its own tab again.
    focus_tab_window();
    test::press(*fx.main_ui, PointerButton::Primary, 600, 400);
    EXPECT_EQ(app.focused_tab_window, std::nullopt);
    test::open_menu(*fx.main_ui, "Transfer");
    test::press_at(*fx.main_ui, PointerButton::Primary, "##Menu_00/Download with Ymodem");
    EXPECT_TRUE(transfer_runs(main_tab()));
    EXPECT_FALSE(transfer_runs(window_tab()));
    cancel_transfer(main_tab());

    // With no tab left in the main window its Transfer menu is not greyed:
    // it is the tab window's.
    close_tab(app, *tab_index(app, main_id));
    both_frames();
    ASSERT_EQ(app.tabs.size(), 1U);
    from_main_menu("Download with Kermit", "");
    EXPECT_TRUE(transfer_runs(window_tab()));
    fx.main_ui->settle();
    cancel_transfer(window_tab());
}

}  // namespace
}  // namespace kv
