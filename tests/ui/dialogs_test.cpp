// The dialog windows on the headless harness, through the program's own
// wiring: each opened by its menu entry or shortcut, filled in, its buttons
// pressed, and the effect checked on settings.json, the tabs, the status
// line and the window's error text. Quick Connect opens real tabs: a local
// shell, raw TCP to a listener of the test's own and SSH to a throwaway
// sshd; Credentials stores passwords in a throwaway GNOME keyring.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "app/credentials.hpp"
#include "app/key_pair.hpp"
#include "app/menu_bar.hpp"
#include "app/quick_connect.hpp"
#include "app/settings_sync.hpp"
#include "app/status.hpp"
#include "gui/headless.hpp"
#include "ssh/install.hpp"
#include "store/password_store.hpp"
#include "store/settings_store.hpp"
#include "support/drawn_text.hpp"
#include "support/env_guard.hpp"
#include "support/keyring_child.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "support/sshd_fixture.hpp"
#include "ui/frame.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Modifiers kCtrl{.ctrl = true};
constexpr Modifiers kCtrlShift{.shift = true, .ctrl = true};

class HarnessWindow : public test::NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
};

// The main window on the harness with the program's real tabs (SSH2 through
// the built-in engine) and settings.json in a folder of the test's own.
struct DialogFixture {
    test::TempFolder folder;
    UiState ui;
    HarnessWindow window;
    AppState app;
    std::unique_ptr<HeadlessUi> harness;

    explicit DialogFixture(Settings settings = empty_settings()) : app(new_app_state(std::move(settings), environment())) {
        wire_window_services(app, ui);
        auto made = HeadlessUi::create([this] { update_frame(app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
        frame();
    }
    ~DialogFixture() {
        app.tabs.clear();
        harness.reset();
    }
    static Settings empty_settings() {
        Settings s = default_settings();
        s.sessions.clear();
        return s;
    }
    AppEnvironment environment() {
        AppEnvironment env;
        env.save_settings = [dir = folder.path()](const Settings& s) { return save_settings_in(dir, s); };
        env.clipboard = std::make_shared<test::MemoryClipboard>();
        install_ssh_support();
        env.tabs.transports = ssh_transport_table();
        return env;
    }
    Settings on_disk() { return read_settings_file(folder.path()).settings; }

    void frame() { harness->frame(); }
    template <typename Done>
    bool frames_until(Done done, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Frames until the Credentials window no longer waits for the password store.
    void wait_for_password_store() {
        EXPECT_TRUE(frames_until([&] { return !credentials_waiting(app); }));
    }
    // A window that just opened is placed, and its field that keeps the
    // keyboard has taken it, before a widget in it is looked for.
    void click(const std::string& path) {
        frame();
        frame();
        auto clicked = harness->click(path);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    // Clicks a text field, replaces what it holds with the text.
    void fill(const std::string& path, std::string_view text) {
        click(path);
        harness->press_key(Key::A, kCtrl);
        harness->press_key(Key::Delete);
        harness->type_text(text);
    }
    // A key or chord; the modifiers are let go afterwards, as a keyboard does.
    // Clicks a widget inside a child window (whose name holds a "/", which a
    // harness path cannot): the window whose name begins with the prefix,
    // then the ids pushed in it and the widget's label.
    void click_in_child(std::string_view prefix, std::initializer_list<std::string_view> ids) {
        frame();
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* child = nullptr;
        for (ImGuiWindow* w : harness->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with(prefix)) child = w;
        ASSERT_NE(child, nullptr) << prefix;
        ImGuiID id = child->ID;
        for (std::string_view part : ids) id = ImHashStr(part.data(), part.size(), id);
        ImGui::FocusWindow(child);
        ImGui::SetFocusID(id, child);
        frame();
        ImGuiContext& g = *harness->context();
        ASSERT_EQ(g.NavId, id) << "not shown";
        const ImRect rel = g.NavWindow->NavRectRel[g.NavLayer];
        const ImVec2 origin = g.NavWindow->DC.CursorStartPos;
        const float x = rel.GetCenter().x + origin.x, y = rel.GetCenter().y + origin.y;
        harness->push(PointerMoveEvent{x, y});
        harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
        harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
        harness->settle();
    }
    void press(Key key, Modifiers mods = {}) {
        harness->press_key(key, mods);
        if (mods != Modifiers{}) harness->press_key(Key::LeftCtrl);
    }
    // Runs a menu entry the way a click on it does.
    void menu(std::size_t index, std::string_view label) {
        const Menu built = build_menu(app, menu_facts(app), index);
        for (const MenuEntry& entry : built.entries)
            if (entry.label == label) {
                ASSERT_TRUE(entry.enabled) << label;
                entry.run(app);
                frame();
                return;
            }
        FAIL() << "no menu entry " << label;
    }
    // The Quick Connect protocol, chosen in its drop-down list.
    void choose_protocol(const char* name) {
        click("Quick Connect/##quick-protocol");
        ImGui::SetCurrentContext(harness->context());
        std::string popup;
        for (ImGuiWindow* w : harness->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with("##Combo_")) popup = w->Name;
        ASSERT_FALSE(popup.empty());
        click(popup + "/" + name);
    }
    bool window_shown(const char* title) {
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName(title);
        return w && w->Active;
    }
    bool tab_connected(std::size_t index) {
        return index < app.tabs.size() && app.tabs[index].tab.state == TabState::Connected;
    }
    bool screen_holds(std::size_t index, std::string_view text) {
        return index < app.tabs.size() && screen_text_all(app.tabs[index].tab.screen).find(text) != std::string::npos;
    }
};

// A listener on 127.0.0.1 that takes one connection.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Whether a connection is waiting to be accepted.
    bool has_caller() {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return false;
        ::close(peer);
        return true;
    }
};

TEST(QuickConnectWindow, OpensFromTheEmptyWindowAndItsShortcutsAndClosesWithItsCloseBox) {
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.click("central/Quick Connect\xE2\x80\xA6");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::QuickConnect);
    EXPECT_TRUE(fx.window_shown("Quick Connect"));
    // Ticking the start-up box and closing with the title bar's box drops it.
    fx.click("Quick Connect/Show Quick Connect on startup");
    EXPECT_TRUE(fx.app.quick_connect.show_at_startup);
    fx.click("Quick Connect/#CLOSE");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_FALSE(fx.app.settings.quick_at_startup);

    for (auto [key, mods] : {std::pair{Key::Q, kCtrlShift}, {Key::F4, Modifiers{}}}) {
        fx.app.quick_connect.host_text = "left over";
        fx.press(key, mods);
        EXPECT_EQ(fx.app.open_dialog, DialogKind::QuickConnect);
        EXPECT_EQ(fx.app.quick_connect.host_text, "");  // a fresh form each time
        fx.click("Quick Connect/Cancel");
        EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    }
}

// A throwaway sshd with a key of the test's own authorised for the login.
struct LoginServer {
    std::unique_ptr<test::SshdServer> server;
    test::KeyPair key;
};

std::expected<LoginServer, std::string> start_login_server() {
    auto started = test::SshdServer::start();
    if (!started) return std::unexpected(started.error());
    auto key = test::make_key_pair((*started)->home() / ".ssh", "id_ed25519", "ed25519");
    if (!key) return std::unexpected(key.error());
    (*started)->authorize(key->public_line);
    return LoginServer{std::move(*started), std::move(*key)};
}

TEST(QuickConnectWindow, LocalShellRawTcpAndSsh) {
    // The SSH server, with a key for the login and its host key trusted.
    auto login = start_login_server();
    ASSERT_TRUE(login) << login.error();
    auto& server = *login->server;
    const test::KeyPair* key = &login->key;
    const fs::path known_hosts = server.home() / ".ssh" / "known_hosts";
    test::write_text_file(known_hosts, server.known_hosts_line("ed25519") + "\n");
    test::EnvGuard env;
    env.set("HOME", server.home().string());
    env.set("SSH_AUTH_SOCK", std::nullopt);
    Settings settings = DialogFixture::empty_settings();
    SessionProfile& defaults = settings.default_session;
    defaults.known_hosts_file = known_hosts.string();
    defaults.identity_file = key->private_key.string();
    defaults.ssh_ignore_config = true;
    defaults.keepalive_seconds = 0;
    defaults.shell = "/bin/sh";

    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);

    // A local shell, saved as "Save session" is ticked.
    fx.press(Key::F4);
    fx.choose_protocol("Local Shell");
    EXPECT_EQ(fx.app.quick_connect.port_text, "0");
    fx.click("Quick Connect/Connect");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    ASSERT_EQ(fx.app.tabs.size(), 1U);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.name, "Local Shell");
    EXPECT_TRUE(fx.frames_until([&] { return fx.tab_connected(0); }));
    ASSERT_EQ(fx.on_disk().sessions.size(), 1U);
    EXPECT_EQ(fx.on_disk().sessions[0].protocol, Protocol::LocalShell);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, fx.on_disk().sessions[0].id);

    // Raw TCP to the test's listener, unsaved, with Enter.
    Listener listener;
    ASSERT_NE(listener.port, 0);
    fx.press(Key::Q, kCtrlShift);
    fx.choose_protocol("Raw TCP");
    EXPECT_EQ(fx.app.quick_connect.port_text, "23");
    fx.fill("Quick Connect/##quick-host", "127.0.0.1");
    fx.fill("Quick Connect/##quick-port", std::to_string(listener.port));
    fx.click("Quick Connect/Save session");
    fx.press(Key::Enter);
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    ASSERT_EQ(fx.app.tabs.size(), 2U);
    EXPECT_EQ(fx.app.tabs[1].tab.profile.port, listener.port);
    EXPECT_TRUE(fx.frames_until([&] { return listener.has_caller(); }));
    EXPECT_EQ(fx.on_disk().sessions.size(), 1U);

    // SSH2 to the server: the host field has the keyboard as the window opens.
    fx.press(Key::F4);
    fx.harness->type_text("127.0.0.1");
    fx.fill("Quick Connect/##quick-port", std::to_string(server.port()));
    fx.fill("Quick Connect/##quick-user", test::login_user());
    fx.press(Key::Enter);
    ASSERT_EQ(fx.app.tabs.size(), 3U) << fx.app.quick_connect.error_text << " / " << visible_status(fx.app);
    EXPECT_EQ(fx.app.tabs[2].tab.profile.name, test::login_user() + "@127.0.0.1");
    ASSERT_TRUE(fx.frames_until([&] { return fx.tab_connected(2); }));
    const std::string marker = "quick-connect-ssh-ok";
    const std::string typed = "echo " + marker + "\r";
    send_to_connection(fx.app.tabs[2].tab, std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
    EXPECT_TRUE(fx.frames_until([&] { return fx.screen_holds(2, marker + "\r\n") || fx.screen_holds(2, marker + "\n"); }))
        << screen_text_all(fx.app.tabs[2].tab.screen);
    EXPECT_EQ(fx.on_disk().sessions.size(), 2U);
}

TEST(QuickConnectWindow, BadInputStaysInTheWindowOrFallsBackToTheDefaultPort) {
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    // A missing or bad host name is an error line; nothing opens.
    struct Refused {
        const char* host;
        const char* error;
    };
    for (const Refused& c : {Refused{"", "Enter a hostname or IP address."},
                             Refused{"a b", "The hostname must not start with '-' or contain spaces."}}) {
        fx.press(Key::F4);
        fx.fill("Quick Connect/##quick-host", c.host);
        fx.click("Quick Connect/Connect");
        EXPECT_EQ(fx.app.open_dialog, DialogKind::QuickConnect) << c.host;
        EXPECT_EQ(fx.app.quick_connect.error_text, c.error);
        EXPECT_TRUE(fx.app.tabs.empty());
        fx.click("Quick Connect/Cancel");
    }
    // Ports that cannot be read take the protocol's port (Save connects nothing).
    struct Port {
        const char* text;
        std::uint16_t saved;
    };
    for (const Port& c : {Port{"65536", 22}, Port{"-1", 22}, Port{" +2222 ", 2222}, Port{"ssh", 22}}) {
        fx.press(Key::F4);
        fx.fill("Quick Connect/##quick-host", "host.example");
        fx.fill("Quick Connect/##quick-port", c.text);
        fx.click("Quick Connect/Save");
        EXPECT_EQ(fx.app.open_dialog, std::nullopt);
        EXPECT_TRUE(std::string(visible_status(fx.app)).starts_with("Session saved")) << visible_status(fx.app);
        EXPECT_EQ(fx.on_disk().sessions.back().port, c.saved) << c.text;
    }
    EXPECT_TRUE(fx.app.tabs.empty());
    // A host name of 10,000 characters is saved and shown in the session
    // manager without harm.
    const std::string long_host(10'000, 'h');
    fx.press(Key::F4);
    fx.fill("Quick Connect/##quick-host", long_host);
    fx.click("Quick Connect/Save");
    EXPECT_EQ(fx.on_disk().sessions.back().name, long_host);
    fx.frame();
}

// The same host twice with "Save session" ticked: two saved sessions in the
// folder, each with a name of its own (as Save Session As and the wizard
// keep them), the tab named as its saved session; a session of the name in
// another folder does not count.
TEST(QuickConnectWindow, SavedSessionsOfOneFolderGetNamesOfTheirOwn) {
    Settings settings = DialogFixture::empty_settings();
    SessionProfile elsewhere = settings.default_session;
    elsewhere.id = 7;
    elsewhere.name = "127.0.0.1";
    elsewhere.folder = "Lab";
    settings.sessions.push_back(elsewhere);
    settings.next_id = 8;
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    Listener listener;
    ASSERT_NE(listener.port, 0);
    const auto quick_connect = [&](const char* button) {
        fx.press(Key::F4);
        fx.choose_protocol("Raw TCP");
        fx.fill("Quick Connect/##quick-host", "127.0.0.1");
        fx.fill("Quick Connect/##quick-port", std::to_string(listener.port));
        ASSERT_TRUE(fx.app.quick_connect.save_session);
        fx.click(std::string("Quick Connect/") + button);
        EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    };
    quick_connect("Connect");
    quick_connect("Connect");
    quick_connect("Save");
    EXPECT_EQ(visible_status(fx.app), "Session saved as \"127.0.0.1 (3)\"");

    std::vector<std::pair<std::string, std::string>> saved;
    for (const SessionProfile& p : fx.on_disk().sessions) saved.emplace_back(p.folder, p.name);
    const std::string folder = settings.default_session.folder;  // where Quick Connect saves
    ASSERT_NE(folder, "Lab");
    EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{{"Lab", "127.0.0.1"},
                                                                       {folder, "127.0.0.1"},
                                                                       {folder, "127.0.0.1 (2)"},
                                                                       {folder, "127.0.0.1 (3)"}}));
    ASSERT_EQ(fx.app.tabs.size(), 2U);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.name, "127.0.0.1");
    EXPECT_EQ(fx.app.tabs[1].tab.profile.name, "127.0.0.1 (2)");
    EXPECT_EQ(fx.app.tabs[1].tab.profile.id, fx.on_disk().sessions[2].id);
    EXPECT_EQ(fx.app.tabs[1].tab.title, "127.0.0.1 (2)");
}

TEST(CommandPaletteWindow, EnterRunsTheFirstMatchAndTheFilterSurvivesTheCloseBox) {
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.press(Key::P, kCtrlShift);
    ASSERT_TRUE(fx.window_shown("Command Palette"));
    fx.harness->type_text("find");  // the field has the keyboard
    EXPECT_EQ(fx.app.palette_filter, "find");
    fx.press(Key::Enter);
    EXPECT_EQ(fx.app.open_dialog, DialogKind::Find);
    EXPECT_EQ(fx.app.palette_filter, "");
    fx.click("Find/Close");

    fx.press(Key::P, kCtrlShift);
    fx.harness->type_text("nothing like it");
    fx.press(Key::Enter);
    EXPECT_EQ(fx.app.open_dialog, DialogKind::CommandPalette);
    fx.click("Command Palette/#CLOSE");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    fx.press(Key::P, kCtrlShift);
    EXPECT_EQ(fx.app.palette_filter, "nothing like it");

    // A click on a row runs it.
    fx.fill("Command Palette/##palette-filter", "keyboard");
    fx.click_in_child("Command Palette/palette-list", {"Keyboard Shortcuts", "##row"});
    EXPECT_EQ(fx.app.open_dialog, DialogKind::KeyboardShortcuts);
    EXPECT_TRUE(fx.window_shown("Keyboard Shortcuts") || (fx.frame(), fx.window_shown("Keyboard Shortcuts")));
}

TEST(AboutAndShortcutWindows, AboutLeadsToTheShortcutsAndClosesOnlyItself) {
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(8, "About Kelvaran");
    fx.frame();  // placed once its size is known
    ASSERT_TRUE(fx.window_shown("About Kelvaran"));
    // 460 points wide, centred.
    ImGuiWindow* about = ImGui::FindWindowByName("About Kelvaran");

    EXPECT_FLOAT_EQ(about->Size.x, 460);
    EXPECT_NEAR(about->Pos.x + about->Size.x / 2, 560, 1);
    fx.click("About Kelvaran/Keyboard Shortcuts");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::KeyboardShortcuts);
    fx.frame();
    EXPECT_TRUE(fx.window_shown("Keyboard Shortcuts"));
    fx.click("Keyboard Shortcuts/#CLOSE");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    fx.press(Key::F1);
    EXPECT_EQ(fx.app.open_dialog, DialogKind::KeyboardShortcuts);
    fx.menu(8, "About Kelvaran");
    fx.click("About Kelvaran/Close");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
}

TEST(FindAndSaveAsWindows, FindReportsMatchesAndSaveAsSavesTheTab) {
    Settings settings = DialogFixture::empty_settings();
    settings.default_session.shell = "/bin/sh";
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    // Without a tab, Save Session As has only Close.
    fx.menu(0, "Save Session As\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_FALSE(fx.harness->locate("Save Session As/Save"));
    fx.click("Save Session As/Close");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);

    fx.press(Key::T, kCtrlShift);
    ASSERT_EQ(fx.app.tabs.size(), 1U);
    ASSERT_TRUE(fx.frames_until([&] { return fx.tab_connected(0); }));
    const std::string line = "echo needle-$((40+2))\r";
    send_to_connection(fx.app.tabs[0].tab, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    ASSERT_TRUE(fx.frames_until([&] { return fx.screen_holds(0, "needle-42"); }));

    fx.press(Key::F, kCtrlShift);
    ASSERT_EQ(fx.app.open_dialog, DialogKind::Find);
    fx.harness->type_text("needle-42");
    fx.press(Key::Enter);
    EXPECT_EQ(fx.app.find_outcome, (AppState::FindOutcome{fx.app.tabs[0].id, true}));
    EXPECT_TRUE(visible_status(fx.app).starts_with("Found \xE2\x80\x9Cneedle-42")) << visible_status(fx.app);
    fx.fill("Find/##find-text", "no such text anywhere");
    fx.click("Find/Find Previous");
    EXPECT_EQ(visible_status(fx.app), "No matching text found");
    EXPECT_EQ(fx.app.find_outcome, (AppState::FindOutcome{fx.app.tabs[0].id, false}));
    fx.click("Find/Close");
    EXPECT_FALSE(fx.app.find_outcome);
    EXPECT_EQ(fx.app.find_text, "no such text anywhere");  // kept for F3

    // Save Session As: a name of spaces is refused, a real one saved.
    fx.menu(0, "Save Session As\xE2\x80\xA6");
    fx.fill("Save Session As/##save-as-name", "   ");
    fx.click("Save Session As/Save");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_EQ(visible_status(fx.app), "Enter a session name");
    const std::string long_name(10'000, 'n');
    fx.fill("Save Session As/##save-as-name", long_name);
    fx.press(Key::Enter);
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    ASSERT_EQ(fx.on_disk().sessions.size(), 1U);
    EXPECT_EQ(fx.on_disk().sessions[0].name, long_name);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, fx.on_disk().sessions[0].id);
    fx.frame();  // the long name in the tab strip and the session manager
}

// The Find window's result line says what the last search found, as the
// status message does: a match selected; the text found erased by the host
// afterwards (its highlight goes with it) is said so, never "No matching
// text" beside the status bar's "Found"; no match.
TEST(FindWindow, ItsResultLineAgreesWithTheSearch) {
    Settings settings = DialogFixture::empty_settings();
    settings.default_session.shell = "/bin/sh";
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.press(Key::T, kCtrlShift);
    ASSERT_TRUE(fx.frames_until([&] { return fx.tab_connected(0); }));
    const auto type = [&](const std::string& line) {
        send_to_connection(fx.app.tabs[0].tab,
                           std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    };
    type("echo needle-$((40+2))\r");
    ASSERT_TRUE(fx.frames_until([&] { return fx.screen_holds(0, "needle-42"); }));
    const auto says = [&](std::string sentence) {
        fx.frame();
        ImGui::SetCurrentContext(fx.harness->context());
        std::erase(sentence, ' ');
        for (const test::DrawnText& run : test::drawn_texts(fx.harness->draw_data()))
            if (run.text == sentence) return true;
        return false;
    };
    const std::string selected = "Match selected in the terminal.";
    const std::string gone = "The text found has since been erased or written over.";
    const std::string none = "No matching text was found in the terminal history.";

    fx.press(Key::F, kCtrlShift);
    fx.frame();
    const auto opened = fx.harness->window_rect("Find");
    ASSERT_TRUE(opened);
    fx.harness->type_text("needle-42");
    fx.press(Key::Enter);
    EXPECT_TRUE(says(selected));
    const std::string found(visible_status(fx.app));
    EXPECT_TRUE(found.starts_with("Found \xE2\x80\x9Cneedle-42")) << found;

    // Grown by its result line, it keeps its top; the main window made a
    // pixel lower or narrower moves it with the window's centre, by at
    // most a pixel, and the size it opened at puts it back.
    const auto top_after = [&](float width, float height) {
        fx.harness->resize(width, height);
        for (int i = 0; i < 4; ++i) fx.frame();
        return fx.harness->window_rect("Find").value_or(WidgetRect{});
    };
    const WidgetRect grown = top_after(1120, 760);
    EXPECT_GT(grown.height, opened->height);
    EXPECT_EQ(grown.y, opened->y);
    for (const auto& [width, height] : {std::pair{1120.0F, 759.0F}, std::pair{1119.0F, 759.0F},
                                        std::pair{1120.0F, 761.0F}}) {
        const WidgetRect moved = top_after(width, height);
        EXPECT_LE(std::abs(moved.y - grown.y), 1.0F) << width << " x " << height;
        EXPECT_LE(std::abs(moved.x - grown.x), 1.0F) << width << " x " << height;
    }
    EXPECT_EQ(top_after(1120, 760).y, grown.y);

    // The host clears its screen and its history while the window is open.
    type("printf '\\033[H\\033[2J\\033[3J'\r");
    ASSERT_TRUE(fx.frames_until([&] { return !fx.screen_holds(0, "needle-42"); }));
    EXPECT_TRUE(says(gone));
    EXPECT_FALSE(says(none));
    EXPECT_EQ(visible_status(fx.app), found);

    fx.press(Key::Enter);
    EXPECT_TRUE(says(none));
    EXPECT_EQ(visible_status(fx.app), "No matching text found");
    fx.click("Find/Close");
}

// Ctrl+Shift+T, F2 and OK on a tab beside saved sessions of its name: Save
// Session As offers the first free name in the tab's folder, and a name that
// another session has there is refused in the window with the New Session
// wizard's sentence, saving nothing; a name taken only in another folder is
// free.
TEST(SaveSessionAsWindow, AnUnsavedTabIsOfferedAFreeNameAndATakenOneIsRefused) {
    Settings settings = DialogFixture::empty_settings();
    // The sample session's folder is the default session's, as the tab's is.
    const std::string folder = settings.default_session.folder;
    ASSERT_FALSE(folder.empty());
    for (const auto& [name, in] : {std::pair("Local Shell", folder), std::pair("Local Shell (2)", folder),
                                   std::pair("Local Shell (3)", std::string("Lab"))}) {
        SessionProfile sample = settings.default_session;
        sample.id = settings.sessions.size() + 1;
        sample.protocol = Protocol::LocalShell;
        sample.name = name;
        sample.folder = in;
        settings.sessions.push_back(sample);
    }
    settings.next_id = 10;
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.press(Key::T, kCtrlShift);
    ASSERT_EQ(fx.app.tabs.size(), 1U);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.name, "Local Shell");
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, 0U);
    fx.press(Key::F2);
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    fx.click("Session Options/OK");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs) << fx.app.session_options.error;
    EXPECT_EQ(fx.app.save_as_name, "Local Shell (3)");

    const auto refused = [&](const std::string& typed, const std::string& named) {
        SCOPED_TRACE(typed);
        fx.fill("Save Session As/##save-as-name", typed);
        fx.click("Save Session As/Save");
        EXPECT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs);
        EXPECT_EQ(fx.app.save_as_error,
                  "There is already a session named \"" + named + "\" in the folder \"" + folder +
                      "\". Choose another name.");
        fx.frame();
        EXPECT_FALSE(test::runs_with(fx.harness->draw_data(), "There is already a session named").empty());
        EXPECT_EQ(fx.app.settings.sessions.size(), 3U);
        EXPECT_FALSE(fs::exists(fx.folder.path() / "settings.json")) << "nothing saved";
        EXPECT_EQ(fx.app.tabs[0].tab.profile.id, 0U);
    };
    refused("Local Shell", "Local Shell");
    refused("  Local Shell (2) ", "Local Shell (2)");

    // Taken in another folder only: saved, and the sentence goes.
    fx.fill("Save Session As/##save-as-name", "Local Shell (3)");
    fx.press(Key::Enter);
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(fx.app.save_as_error, "");
    EXPECT_EQ(visible_status(fx.app), "Session saved");
    const Settings disk = fx.on_disk();
    ASSERT_EQ(disk.sessions.size(), 4U);
    EXPECT_EQ(disk.sessions[3].name, "Local Shell (3)");
    EXPECT_EQ(disk.sessions[3].folder, folder);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, disk.sessions[3].id);

    // File > Save Session As on the tab, now a saved session: the next free number.
    fx.menu(0, "Save Session As\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_EQ(fx.app.save_as_name, "Local Shell (4)");
    EXPECT_EQ(fx.app.save_as_error, "");
}

TEST(RunScriptWindow, BrowseFillsThePathAndRunStartsTheScriptInTheTab) {
    test::TempFolder dir;
    const fs::path script = dir.path() / "mark.py";
    const fs::path out = dir.path() / "ran.txt";
    test::write_text_file(script, "import sys\nopen(sys.argv[1], 'w').write(sys.argv[2])\n");
    Settings settings = DialogFixture::empty_settings();
    settings.default_session.shell = "/bin/sh";
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    std::vector<FileDialogRequest> asked;
    fx.app.env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
        asked.push_back(r);
        return FileDialogAnswer{std::vector<std::string>{script.string()}};
    };
    // No tab: a sentence instead of the window.
    fx.press(Key::F12);
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(visible_status(fx.app), "Open a session first; scripts run in the tab they start from");

    fx.press(Key::T, kCtrlShift);
    fx.menu(5, "Run\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::RunScript);
    fx.click("Run Script/Run");
    EXPECT_EQ(fx.app.run_script.script_error, "Choose a script.");
    fx.click("Run Script/Browse\xE2\x80\xA6");
    ASSERT_TRUE(fx.frames_until([&] { return !fx.app.run_script.script_path.empty(); }));
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].filters, (std::vector<std::pair<std::string, std::string>>{{"Scripts", "py lua"}}));
    EXPECT_EQ(fx.app.run_script.script_path, script.string());
    fx.fill("Run Script/##script-args", out.string() + " 'it ran'");
    fx.click("Run Script/Run");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_TRUE(fx.frames_until([&] { return fs::exists(out) && test::read_text_file(out) == "it ran"; }));
    const Settings saved = fx.on_disk();
    EXPECT_EQ(saved.last_script, script.string());
    EXPECT_EQ(saved.last_script_dir, dir.path().string());
    EXPECT_EQ(saved.last_script_args, out.string() + " 'it ran'");
}

constexpr const char* kFixtureList =
    "; a dialling directory written by the test\n"
    "[Night Owl]\nConnectionType=RLogin\nAddress=owl.example\nUserName=guest\nPassword=hoot\n\n"
    "[Harbour]\nConnectionType=Telnet\nAddress=harbour.example\nPort=2323\n\n"
    "[Modem Line]\nConnectionType=Modem\nAddress=5551234\n";

TEST(ImportBbsListWindow, ReadsTheFoundListAndImportsItIntoAFolder) {
    test::TempFolder home;
    fs::create_directories(home.path() / ".syncterm");
    test::write_text_file(home.path() / ".syncterm/syncterm.lst", kFixtureList);
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    auto keeper = std::make_shared<MemorySecretKeeper>();
    set_password_keeper(keeper);
    {
        DialogFixture fx;
        ASSERT_TRUE(fx.harness);
        fx.menu(6, "Import BBS List\xE2\x80\xA6");
        ASSERT_EQ(fx.app.open_dialog, DialogKind::ImportBbsList);
        EXPECT_EQ(fx.app.import_list.file_path, (home.path() / ".syncterm/syncterm.lst").string());
        EXPECT_FALSE(fx.harness->locate("Import BBS List/Import"));  // nothing read yet
        fx.click("Import BBS List/Read");
        ASSERT_TRUE(fx.app.import_list.loaded);
        EXPECT_EQ(fx.app.import_list.entries.size(), 2U);
        fx.fill("Import BBS List/##import-folder", "  Boards  ");
        fx.click("Import BBS List/Import");
        // The window closes once the password store has taken the password.
        EXPECT_TRUE(fx.frames_until([&] { return !fx.app.open_dialog; }));
        EXPECT_EQ(visible_status(fx.app), "Imported 2 BBS session(s)");
        const Settings saved = fx.on_disk();
        ASSERT_EQ(saved.sessions.size(), 2U);
        EXPECT_EQ(saved.sessions[0].name, "Night Owl");
        EXPECT_EQ(saved.sessions[0].folder, "Boards");
        EXPECT_EQ(saved.sessions[0].encoding, "CP437");  // the BBS settings
        EXPECT_EQ(saved.sessions[0].rlogin_credential, "Night Owl");
        EXPECT_EQ(saved.sessions[1].port, 2323);
        EXPECT_EQ(keeper->entries.at("Kelvaran/Night Owl"), "hoot");
        // The password is nowhere in settings.json.
        std::ifstream in(fx.folder.path() / "settings.json");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find("hoot"), std::string::npos);

        // An unreadable file: the sentence in the window, nothing saved.
        fx.menu(6, "Import BBS List\xE2\x80\xA6");
        fx.fill("Import BBS List/##import-file", (home.path() / "gone.lst").string());
        fx.click("Import BBS List/Read");
        EXPECT_EQ(fx.app.import_list.error,
                  "Cannot read " + (home.path() / "gone.lst").string() + ": No such file or directory (os error 2)");
        EXPECT_EQ(fx.app.open_dialog, DialogKind::ImportBbsList);
        EXPECT_EQ(fx.on_disk().sessions.size(), 2U);
    }
    set_password_keeper(nullptr);
}

// A credential whose password a quit left unstored is marked in Tools >
// Credentials (the others are not) until its password is set again there;
// the list on disk goes with it.
TEST(CredentialsWindow, APasswordNotStoredIsMarkedUntilItIsSetAgain) {
    auto keeper = std::make_shared<MemorySecretKeeper>();
    set_password_keeper(keeper);
    Settings settings = DialogFixture::empty_settings();
    settings.credentials.push_back(Credential{"Board", "sysop", "", 0});
    settings.credentials.push_back(Credential{"Kept", "me", "", 0});
    settings.unstored_passwords = {"Board"};
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    ASSERT_TRUE(save_settings_now(fx.app));
    ASSERT_TRUE(fs::exists(fx.folder.path() / "unstored_passwords.json"));
    fx.menu(6, "Credentials\xE2\x80\xA6");
    fx.frame();
    const auto marks = [&] {
        fx.frame();
        return test::runs_with(fx.harness->draw_data(), "Password not stored");
    };
    ASSERT_EQ(marks().size(), 1U);
    // Under Board's name, above Kept's row.
    const auto board = test::runs_with(fx.harness->draw_data(), "Board");
    const auto kept = test::runs_with(fx.harness->draw_data(), "Kept");
    ASSERT_FALSE(board.empty());
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(marks()[0].min.y, board[0].min.y);
    EXPECT_LT(marks()[0].min.y, kept[0].min.y);

    fx.click("Credentials/credentials/0/Set password\xE2\x80\xA6");
    fx.fill("Credentials/##pending-password", "again");
    fx.click("Credentials/Save##password");
    fx.wait_for_password_store();
    EXPECT_EQ(visible_status(fx.app), "Password stored for Board");
    EXPECT_TRUE(marks().empty());
    EXPECT_TRUE(fx.app.settings.unstored_passwords.empty());
    EXPECT_FALSE(fs::exists(fx.folder.path() / "unstored_passwords.json"));
    EXPECT_TRUE(fx.on_disk().unstored_passwords.empty());
    set_password_keeper(nullptr);
}

// The Credentials window against the desktop password store of the test's
// own session bus: add, set a password, rename by adding anew and deleting,
// the secret read back with secret-tool.
TEST(CredentialsWindow, AddSetPasswordRenameAndDeleteInTheKeyring) {
    if (!test::inside_child()) return test::run_again_in_child(true);
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "Credentials\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::Credentials);
    fx.fill("Credentials/new-credential/##new-name", " Night Owl ");
    fx.fill("Credentials/new-credential/##new-user", "guest");
    fx.fill("Credentials/new-credential/##new-password", "hoot hoot");
    fx.click("Credentials/Add");
    fx.wait_for_password_store();
    ASSERT_EQ(fx.app.settings.credentials.size(), 1U) << fx.app.credentials_form.message;
    EXPECT_EQ(test::secret_tool_lookup("Kelvaran/Night Owl"), "hoot hoot");
    EXPECT_EQ(fx.on_disk().credentials[0].name, "Night Owl");
    EXPECT_EQ(fx.app.credentials_form.new_password, "");

    // The password field's text never reaches the clipboard through its menu.
    fx.fill("Credentials/new-credential/##new-password", "never copied");
    fx.press(Key::A, kCtrl);
    fx.press(Key::C, kCtrl);
    EXPECT_NE(ImGui::GetClipboardText() ? std::string(ImGui::GetClipboardText()) : std::string(), "never copied");

    // A new password for the row.
    fx.click("Credentials/credentials/0/Set password\xE2\x80\xA6");
    ASSERT_TRUE(fx.app.credentials_form.pending_password);
    fx.fill("Credentials/##pending-password", "owl2");
    fx.click("Credentials/Save##password");
    EXPECT_FALSE(fx.app.credentials_form.pending_password);
    fx.wait_for_password_store();
    EXPECT_EQ(test::secret_tool_lookup("Kelvaran/Night Owl"), "owl2");
    EXPECT_EQ(visible_status(fx.app), "Password stored for Night Owl");

    // Renaming: the credential is added under the new name and the old one deleted.
    fx.fill("Credentials/new-credential/##new-name", "Owl");
    fx.fill("Credentials/new-credential/##new-user", "guest");
    fx.fill("Credentials/new-credential/##new-password", "owl3");
    fx.click("Credentials/Add");
    fx.wait_for_password_store();
    fx.click("Credentials/credentials/0/Delete");
    fx.wait_for_password_store();
    ASSERT_EQ(fx.app.settings.credentials.size(), 1U);
    EXPECT_EQ(fx.app.settings.credentials[0].name, "Owl");
    EXPECT_EQ(test::secret_tool_lookup("Kelvaran/Night Owl"), std::nullopt);
    EXPECT_EQ(test::secret_tool_lookup("Kelvaran/Owl"), "owl3");
    const Settings saved = fx.on_disk();
    ASSERT_EQ(saved.credentials.size(), 1U);
    EXPECT_EQ(saved.credentials[0].name, "Owl");
    std::ifstream in(fx.folder.path() / "settings.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char* secret : {"hoot", "owl2", "owl3", "never copied"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

// With the keyring locked, or no password store on the bus at all, the
// window says so and nothing is added or lost.
TEST(CredentialsWindow, LockedOrMissingKeyringIsASentenceAndNothingIsLost) {
    if (!test::inside_child()) {
        test::run_again_in_child(true, {{"KELVARAN_TEST_LOCK_KEYRING", "1"}});
        test::TempFolder tmp;
        test::run_again_in_child(false, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()}});
        return;
    }
    if (env_var("KELVARAN_TEST_LOCK_KEYRING")) {
        // The keyring daemon's own Lock call; with no display, unlocking it
        // again cannot be asked for.
        auto locked = run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                   "array:objpath:/org/freedesktop/secrets/collection/login"});
        ASSERT_TRUE(locked && locked->exit_code == 0) << (locked ? locked->err : locked.error());
    }
    Settings settings = DialogFixture::empty_settings();
    settings.credentials.push_back(Credential{"Kept", "me", "", 0});
    DialogFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "Credentials\xE2\x80\xA6");
    fx.fill("Credentials/new-credential/##new-name", "Board");
    fx.fill("Credentials/new-credential/##new-password", "pw");
    fx.click("Credentials/Add");
    fx.wait_for_password_store();
    const std::string message = fx.app.credentials_form.message;
    EXPECT_TRUE(message.starts_with("The desktop password store refused the password: ") ||
                message.starts_with("No desktop password store answered"))
        << message;
    ASSERT_EQ(fx.app.settings.credentials.size(), 1U);
    EXPECT_EQ(fx.app.settings.credentials[0].name, "Kept");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::Credentials);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

mode_t folder_mode(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Commands whose result once differed from what their window or menu says,
// each run through the program's wiring and checked where the user meets it.
TEST(CommandResults, EachDoesWhatItsWindowSays) {
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"Quick Connect keeps no user name where its form shows none",
         [] {
             test::EnvGuard env;
             env.set("USER", "alice");  // the user field's first text
             DialogFixture fx;
             ASSERT_TRUE(fx.harness);
             struct Made {
                 const char* protocol;
                 const char* user;
                 const char* name;
             };
             // (Each saved in one folder: a name taken there gets a number.)
             for (const Made& m : {Made{"Telnet", "", "bbs.example"}, Made{"Raw TCP", "", "bbs.example (2)"},
                                   Made{"VNC", "", "bbs.example (3)"}, Made{"Serial", "", "/dev/ttyS9"},
                                   Made{"SSH2", "alice", "alice@bbs.example"}}) {
                 SCOPED_TRACE(m.protocol);
                 fx.press(Key::F4);
                 // VNC is below the list's fold: chosen as the list chooses it.
                 if (std::string_view(m.protocol) == "VNC")
                     choose_quick_connect_protocol(fx.app.quick_connect, Protocol::Vnc);
                 else
                     fx.choose_protocol(m.protocol);
                 if (std::string_view(m.protocol) == "Serial")
                     fx.fill("Quick Connect/##quick-device", "/dev/ttyS9");
                 else
                     fx.fill("Quick Connect/##quick-host", "bbs.example");
                 fx.click("Quick Connect/Save");
                 ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.quick_connect.error_text;
                 const SessionProfile saved = fx.on_disk().sessions.back();
                 EXPECT_EQ(saved.username, m.user);
                 EXPECT_EQ(saved.name, m.name);
             }
         }},
        {"Apply BBS Settings keeps its message with the tab's notice",
         [] {
             DialogFixture fx;
             ASSERT_TRUE(fx.harness);
             fx.app.settings.default_session.shell = "/bin/sh";
             fx.menu(0, "Open Local Shell");
             ASSERT_TRUE(fx.frames_until([&] { return fx.tab_connected(0); }));
             fx.menu(3, "Apply BBS Settings to This Session…");
             fx.click("Apply BBS Settings/Apply");
             for (int i = 0; i < 3; ++i) fx.frame();
             EXPECT_EQ(visible_status(fx.app),
                       "BBS settings applied. The new scrollback length applies from the next connection.");
             EXPECT_EQ(fx.app.tabs[0].tab.profile.encoding, "CP437");
         }},
        {"the wizard's Finish makes the new session the one the next start selects",
         [] {
             DialogFixture fx;
             ASSERT_TRUE(fx.harness);
             fx.app.settings.use_wizard = true;
             fx.menu(0, "New Session…");
             ASSERT_EQ(fx.app.open_dialog, DialogKind::NewSession);
             fx.app.new_session_wizard.profile.hostname = "new.example";
             fx.app.new_session_wizard.step = 2;
             fx.click("New Session/Finish");
             ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.new_session_wizard.error;
             const Settings saved = fx.on_disk();
             ASSERT_EQ(saved.sessions.size(), 1U);
             EXPECT_EQ(saved.last_profile, std::optional<std::uint64_t>(saved.sessions[0].id));
         }},
        {"a failed save that puts the settings back leaves no sync stamp",
         [] {
             test::TempFolder sync_folder;
             Settings settings = DialogFixture::empty_settings();
             SessionProfile session = settings.default_session;
             session.id = 5;
             session.uid = std::string(32, 'a');
             session.modified = 1000;
             session.name = "kept";
             session.hostname = "kept.example";
             settings.sessions = {session};
             settings.sync.enabled = true;
             settings.sync.folder = sync_folder.path().string();
             DialogFixture fx(settings);
             ASSERT_TRUE(fx.harness);
             fx.app.env.services.sync = settings_sync_service(fx.app.settings);
             // settings.json's folder cannot be made: its parent is a file.
             test::write_text_file(fx.folder.path() / "a-file", "x");
             auto good = std::move(fx.app.env.save_settings);
             fx.app.env.save_settings = [bad = fx.folder.path() / "a-file" / "cfg"](const Settings& s) {
                 return save_settings_in(bad, s);
             };
             fx.app.env.services.open_session_options(fx.app, fx.app.settings.sessions[0]);
             fx.app.session_options.profile.hostname = "edited.example";
             fx.click("Session Options/OK");
             EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
             EXPECT_NE(fx.app.session_options.error, "");
             EXPECT_EQ(fx.app.settings.sessions[0].hostname, "kept.example");
             // The next save that works writes the session as it was.
             fx.app.env.save_settings = std::move(good);
             ASSERT_TRUE(save_settings_now(fx.app));
             const Settings saved = fx.on_disk();
             ASSERT_EQ(saved.sessions.size(), 1U);
             EXPECT_EQ(saved.sessions[0].hostname, "kept.example");
             EXPECT_EQ(saved.sessions[0].modified, 1000U);
         }},
        {"key-pair generation makes a new key folder private",
         [] {
             DialogFixture fx;
             ASSERT_TRUE(fx.harness);
             test::TempFolder home;
             open_key_gen_window(fx.app, "box");
             fx.app.key_gen->key_file = (home.path() / "user" / ".ssh" / "id_box").string();
             fx.click("Generate SSH Key Pair/Generate");
             ASSERT_TRUE(fx.frames_until([&] { return fx.app.key_gen && !fx.app.key_gen->public_key.empty(); }))
                 << (fx.app.key_gen ? fx.app.key_gen->error : "");
             EXPECT_EQ(folder_mode(home.path() / "user" / ".ssh"), 0700U);
             EXPECT_EQ(folder_mode(home.path() / "user"), 0700U);
         }},
        // libssh makes the folder itself; this keeps it so.
        {"the first known host makes a new folder private",
         [] {
             auto login = start_login_server();
             ASSERT_TRUE(login) << login.error();
             auto& server = *login->server;
             const test::KeyPair* key = &login->key;
             test::TempFolder home;
             test::EnvGuard env;
             env.set("HOME", home.path().string());
             env.set("SSH_AUTH_SOCK", std::nullopt);
             DialogFixture fx;
             ASSERT_TRUE(fx.harness);
             SessionProfile p = fx.app.settings.default_session;
             p.name = "ssh box";
             p.protocol = Protocol::Ssh2;
             p.hostname = "127.0.0.1";
             p.port = server.port();
             p.username = test::login_user();
             p.identity_file = key->private_key.string();
             p.known_hosts_file = (home.path() / ".ssh" / "known_hosts").string();
             p.ssh_ignore_config = true;
             p.keepalive_seconds = 0;
             connect_profile(fx.app, p);
             ASSERT_EQ(fx.app.tabs.size(), 1U);
             ASSERT_TRUE(fx.frames_until([&] { return fx.screen_holds(0, "(yes/no)?"); }))
                 << screen_text_all(fx.app.tabs[0].tab.screen);
             const std::string yes = "yes\r";
             send_to_connection(fx.app.tabs[0].tab,
                                std::span(reinterpret_cast<const std::uint8_t*>(yes.data()), yes.size()));
             ASSERT_TRUE(fx.frames_until([&] { return fx.screen_holds(0, "to the list of known hosts."); }))
                 << screen_text_all(fx.app.tabs[0].tab.screen);
             EXPECT_EQ(folder_mode(home.path() / ".ssh"), 0700U);
             EXPECT_TRUE(fs::is_regular_file(home.path() / ".ssh" / "known_hosts"));
         }},
        {"a host name with a control character is refused for what it is",
         [] {
             DialogFixture fx;
             ASSERT_TRUE(fx.harness);
             fx.press(Key::F4);
             // Typing cannot enter it, a paste or a saved text can; the host
             // field gives up the keyboard first so that it takes the text.
             fx.click("Quick Connect/##quick-port");
             fx.app.quick_connect.host_text = "bbs\x01.example";
             fx.click("Quick Connect/Connect");
             EXPECT_EQ(fx.app.open_dialog, DialogKind::QuickConnect);
             EXPECT_EQ(fx.app.quick_connect.error_text, "The hostname must not contain control characters.");
             EXPECT_TRUE(fx.app.tabs.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

}  // namespace
}  // namespace kv
