// The menu bar, the right-click menus and the text-field menu of the main
// window, chosen with the pointer through the headless harness.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <thread>

#include "app/connect.hpp"
#include "app/menu_bar.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "gui/headless.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "ui/frame.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

class HarnessWindow : public test::NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    std::vector<std::pair<float, float>> sizes;
    void set_inner_size(float width, float height) override { sizes.emplace_back(width, height); }
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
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
        MenuServices& m = f.app.env.services.menus;
        m.open_new_session_wizard_in = [this](AppState&, bool bbs, std::string folder) {
            seams.push_back(std::string(bbs ? "bbs wizard" : "wizard") + (folder.empty() ? "" : " in " + folder));
        };
        m.edit_default_session = [this](AppState&) { seams.push_back("default session"); };
        m.edit_several_sessions = [this](AppState&, std::vector<std::uint64_t> ids) {
            seams.push_back("edit " + std::to_string(ids.size()) + " sessions");
        };
        m.import_bbs_list = [this](AppState&) { seams.push_back("import bbs list"); };
        m.open_credentials = [this](AppState&) { seams.push_back("credentials"); };
        m.open_ssh_agent = [this](AppState&) { seams.push_back("ssh agent"); };
        m.open_button_bars = [this](AppState&) { seams.push_back("button bars"); };
        m.check_for_updates = [this](AppState&) { seams.push_back("updates"); };
        m.move_tab_to_window = [this](AppState&, std::size_t i) { seams.push_back("move tab " + std::to_string(i)); };
        f.app.env.services.open_bbs_directory = [this](AppState&) { seams.push_back("bbs directory"); };
        f.app.env.open_folder = [this](const std::filesystem::path& p) { seams.push_back("folder " + p.string()); };
        frame();
    }
    AppState& app() { return f.app; }
    void frame() { harness->frame(); }
    template <typename Done>
    bool frames_until(Done done) {
        for (int i = 0; i < 500; ++i) {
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
    std::string window_named(std::string_view prefix) {
        ImGui::SetCurrentContext(harness->context());
        for (ImGuiWindow* w : harness->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with(prefix)) return w->Name;
        return {};
    }
    void press(PointerButton button, float x, float y) {
        harness->push(PointerMoveEvent{x, y});
        harness->push(PointerButtonEvent{button, true, {}, x, y});
        harness->push(PointerButtonEvent{button, false, {}, x, y});
        harness->settle();
    }
    void press_at(PointerButton button, const std::string& path) {
        auto r = harness->locate(path);
        ASSERT_TRUE(r) << r.error();
        press(button, r->x + r->width / 2, r->y + r->height / 2);
    }
    // Where a title of the menu bar is: the toolkit records the rectangle of
    // the widget that has the navigation focus, in the bar's own layer.
    std::optional<WidgetRect> title_rect(std::string_view title) {
        const std::string row = window_named("menubar/menu-row");
        ImGuiWindow* w = ImGui::FindWindowByName(row.c_str());
        if (!w) return std::nullopt;
        const ImGuiID bar = ImHashStr("##menubar", 0, w->ID);
        const ImGuiID id = ImHashStr(title.data(), title.size(), bar);
        ImGuiContext& g = *harness->context();
        for (int attempt = 0; attempt < 3 && (g.NavId != id || w->NavRectRel[ImGuiNavLayer_Menu].GetWidth() <= 0);
             ++attempt) {
            ImGui::FocusWindow(w);
            ImGui::SetNavID(id, ImGuiNavLayer_Menu, 0, ImRect());
            frame();
        }
        if (g.NavId != id) {
            ADD_FAILURE() << "nav " << g.NavId << " want " << id << " layer " << g.NavLayer << " navwin "
                          << (g.NavWindow ? g.NavWindow->Name : "-");
            return std::nullopt;
        }
        const ImRect rel = w->NavRectRel[ImGuiNavLayer_Menu];
        const ImVec2 origin = w->DC.CursorStartPos;
        ImGui::SetNavID(0, ImGuiNavLayer_Main, 0, ImRect());
        ImGui::FocusWindow(nullptr);
        g.NavDisableHighlight = true;
        return WidgetRect{rel.Min.x + origin.x, rel.Min.y + origin.y, rel.GetWidth(), rel.GetHeight()};
    }
    // Opens a menu of the bar by its title.
    void open_menu(std::string_view title) {
        const std::optional<WidgetRect> r = title_rect(title);
        ASSERT_TRUE(r) << title;
        press(PointerButton::Primary, r->x + r->width / 2, r->y + r->height / 2);
        ASSERT_FALSE(window_named("##Menu_00").empty()) << title << " did not open";
    }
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

TEST(MenusOnScreen, EntriesRunTheirCommands) {
    MenuFixture fx;
    ASSERT_TRUE(fx.harness);
    test::FakeLink link = fx.fake_tab();
    TerminalTab& tab = fx.app().tabs[0].tab;
    tab.profile.download_dir = "/tmp/downloads";

    struct Case {
        std::string_view menu, label, sub;
        std::function<void()> check;
    };
    AppState& app = fx.app();
    const Case cases[] = {
        {"File", "Save Session As…", {}, [&] { EXPECT_EQ(app.save_as_name, "box"); }},
        {"Edit", "Clear Screen", {}, [&] { EXPECT_EQ(link.take(), "\x0c"); }},
        {"View", "Status Bar", {}, [&] { EXPECT_FALSE(app.settings.show_status); }},
        {"View", "Theme", "Twilight", [&] {
             EXPECT_EQ(app.settings.theme, ThemeChoice::Twilight);
             EXPECT_TRUE(app.settings.dark_theme);
             ASSERT_FALSE(fx.f.saved->empty());
             EXPECT_EQ(fx.f.saved->back().theme, ThemeChoice::Twilight);
             EXPECT_EQ(current_theme(), ThemeChoice::Twilight);  // applied at the next frame
         }},
        {"Options", "Edit Default Session…", {}, [&] { EXPECT_EQ(last(fx.seams), "default session"); }},
        {"Options", "Apply BBS Settings to This Session…", {}, [&] {
             ASSERT_TRUE(app.pending_confirm);
             EXPECT_TRUE(std::holds_alternative<ConfirmDialog::ApplyBbsTab>(app.pending_confirm->kind));
         }},
        {"Transfer", "Download with Ymodem", {}, [&] { EXPECT_NE(tab.transfer, nullptr); }},
        {"Transfer", "Cancel Transfer", {}, [&] { EXPECT_EQ(tab.transfer, nullptr); }},
        {"Transfer", "Open Download Folder", {}, [&] { EXPECT_EQ(last(fx.seams), "folder /tmp/downloads"); }},
        {"Transfer", "Open SFTP Tab…", {}, [&] {
             EXPECT_TRUE(app.quick_connect.open_sftp);
             EXPECT_EQ(app.quick_connect.error_text, "Choose the SSH server to open with SFTP.");
         }},
        {"Script", "Start Recording", {}, [&] {
             EXPECT_TRUE(tab.recorder.has_value());
             EXPECT_EQ(visible_status(app), "Recording what you type. Script > Stop Recording saves it as a script.");
         }},
        {"Script", "Stop Recording…", {}, [&] {
             EXPECT_FALSE(tab.recorder.has_value());
             EXPECT_EQ(visible_status(app), "Nothing was recorded");
         }},
        {"Script", "Activity", {}, [&] { EXPECT_TRUE(app.activity().activity_show); }},
        {"Tools", "BBS Directory…", {}, [&] { EXPECT_EQ(last(fx.seams), "bbs directory"); }},
        {"Tools", "New BBS Session…", {}, [&] { EXPECT_EQ(last(fx.seams), "bbs wizard"); }},
        {"Tools", "Import BBS List…", {}, [&] { EXPECT_EQ(last(fx.seams), "import bbs list"); }},
        {"Tools", "Apply BBS Settings to Selected Sessions…", {}, [&] {
             EXPECT_EQ(visible_status(app), "Select sessions in the Session Manager first");
         }},
        {"Tools", "Credentials…", {}, [&] { EXPECT_EQ(last(fx.seams), "credentials"); }},
        {"Tools", "SSH Agent…", {}, [&] { EXPECT_EQ(last(fx.seams), "ssh agent"); }},
        {"Tools", "Button Bars…", {}, [&] { EXPECT_EQ(last(fx.seams), "button bars"); }},
        {"Window", "Reset Window Size", {}, [&] {
             ASSERT_EQ(fx.window.sizes.size(), 1u);
             EXPECT_EQ(fx.window.sizes[0], std::make_pair(1120.0F, 760.0F));
         }},
        {"Window", "Move Tab to New Window", {}, [&] { EXPECT_EQ(last(fx.seams), "move tab 0"); }},
        {"Help", "Check for Updates…", {}, [&] { EXPECT_EQ(last(fx.seams), "updates"); }},
        {"Window", "Close Tab", {}, [&] { EXPECT_TRUE(app.tabs.empty()); }},
        {"File", "Exit", {}, [&] { EXPECT_TRUE(app.quit_requested); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.menu) + " > " + std::string(c.label));
        app.open_dialog.reset();
        app.pending_confirm.reset();  // a confirmation window would keep the menus shut
        fx.frame();
        fx.choose(c.menu, c.label, c.sub);
        c.check();
        // The menu closed after its command.
        EXPECT_TRUE(fx.window_named("##Menu_00").empty());
    }
    apply_theme(fx.harness->context(), ThemeChoice::Light);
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
    fx.press_at(PointerButton::Primary, popup + "/Move to New Window");
    EXPECT_EQ(last(fx.seams), "move tab 0");  // the right-clicked tab, not the active one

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

    // The first line selected: Copy takes just that.
    fx.press(PointerButton::Primary, first_line.x, first_line.y);
    fx.harness->press_key(Key::Home);
    fx.harness->press_key(Key::End, Modifiers{.shift = true});
    fx.press(PointerButton::Secondary, first_line.x, first_line.y);
    popup = fx.window_named("##Popup_");
    ASSERT_FALSE(popup.empty());
    fx.press_at(PointerButton::Primary, popup + "/Copy");
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_STREQ(ImGui::GetClipboardText(), "first line");
}

}  // namespace
}  // namespace kv
