#include "app/app_start.hpp"

#include "app/connect.hpp"
#include "app/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "app/background.hpp"
#include "app/command_line.hpp"
#include "app/session_options.hpp"
#include "app/connect.hpp"
#include "app/key_pair.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"

namespace kv {

namespace {

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

constexpr auto kDemoConnectLimit = std::chrono::seconds(5);

// The BBS demo: a double-line box around the name, a menu in two columns, a
// line about the font and colours on blue, and a prompt. A line is then read
// from the terminal, so the shell's own prompt does not take the place of the
// board's until the user answers.
constexpr std::string_view kBbsDemoCommand =
    "clear; printf '\\033[1;33m\\311\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315"
    "\\315\\315\\315\\315\\315\\315\\273\\n\\272  The Kelvaran Board  \\272\\n\\310\\315\\315\\315\\315\\315\\315\\315"
    "\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\274\\033[0m\\n\\n"
    " [\\033[1;37mD\\033[0m] Door games      [\\033[1;37mM\\033[0m] Messages\\n"
    " [\\033[1;37mF\\033[0m] File areas      [\\033[1;37mG\\033[0m] Goodbye\\n\\n"
    "\\033[44m\\260\\261\\262 CP437, VGA font, iCE colours \\262\\261\\260\\033[0m\\n\\n\\033[32mCommand:\\033[0m '; "
    "head -n 1 >/dev/null\r";

}  // namespace

AppState build_app_state(LoadedSettings loaded, const StartOptions& start, AppEnvironment env) {
    AppState app = new_app_state(std::move(loaded.settings), std::move(env));
    // Passwords a quit cut short are named at each start until they are set
    // again or their credentials deleted.
    std::optional<std::string> message = std::move(loaded.message);
    drop_unstored_passwords_without_credential(app.settings);
    if (auto unstored = unstored_passwords_notice(app.settings.unstored_passwords))
        message = message ? *message + " " + *unstored : *unstored;
    if (message) set_status_for(app, *message, kStartMessageTime);
    app.start_minimized = start.start_minimized;
    app.program_args = start.args;
    app.screenshot = start.screenshot;
    if (start.screenshot)
        build_screenshot_scene(app, start);
    else if (app.settings.quick_at_startup)
        reset_quick_connect(app);
    return app;
}

void build_screenshot_scene(AppState& app, const StartOptions& start) {
    const bool bbs = start.screenshot && lower_ascii(start.screenshot->string()).find("bbs") != std::string::npos;
    SessionProfile demo = app.settings.default_session;
    demo.id = 1;
    demo.name = "Local Shell";
    demo.protocol = Protocol::LocalShell;
    demo.shell.clear();
    demo.port = 0;
    if (bbs) {
        demo.id = 42;
        demo.name = "BBS";
        apply_bbs_settings(demo);
    }
    if (auto opened = open_session_tab(demo, SessionLogin{}, 80, 24, app.env.tabs)) {
        TerminalTab tab = std::move(*opened);
        const Instant until = std::chrono::steady_clock::now() + kDemoConnectLimit;
        while (tab.state == TabState::Connecting && std::chrono::steady_clock::now() < until) {
            poll_tab(tab);
            if (tab.state != TabState::Connecting) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string_view command = bbs ? kBbsDemoCommand : kLocalShellDemoCommand;
        send_to_connection(tab, std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
        add_tab(app, std::move(tab));
    }

    const auto& args = start.args;
    if (args_contain(args, "--screenshot-options") || args_contain(args, "--screenshot-keys")) {
        // The saved session with id 1, else a new one from the default session.
        open_session_options(app, 1, 1);
        if (args_contain(args, "--screenshot-keys")) {
            // Its second page, with the key-pair window open over it.
            app.session_options.page = 1;
            open_key_gen_window(app, app.session_options.profile.name);
        }
    }
    else if (args_contain(args, "--screenshot-wizard") || args_contain(args, "--screenshot-copykey") ||
             args_contain(args, "--screenshot-sftp"))
        app.open_dialog.reset();
    else if (args_contain(args, "--screenshot-bbsdir")) {
        // The directory window with its example board selected.
        app.open_dialog.reset();
        load_bbs_directory(app.bbs_directory);
        app.bbs_directory.visible = true;
        app.bbs_directory.selected = std::string(kBuiltinEntryId);
    } else if (args_contain(args, "--screenshot-plain") || bbs)
        app.open_dialog.reset();
    else if (args_contain(args, "--screenshot-keygen")) {
        // The key-pair window as the SSH page of Session Options opens it.
        app.open_dialog.reset();
        open_key_gen_window(app, demo.name);
    } else
        reset_quick_connect(app);
}

void open_screenshot_windows(AppState& app, const StartOptions& start) {
    if (!start.screenshot) return;
    const auto& args = start.args;
    if (args_contain(args, "--screenshot-wizard")) {
        // The wizard as New Session opens it, on its first step.
        if (app.env.services.open_new_session_wizard) app.env.services.open_new_session_wizard(app);
        return;
    }
    const bool options = args_contain(args, "--screenshot-options") || args_contain(args, "--screenshot-keys");
    const bool sftp = args_contain(args, "--screenshot-sftp");
    if (options || (!sftp && !args_contain(args, "--screenshot-copykey"))) return;
    const auto ssh = std::ranges::find_if(app.settings.sessions,
                                          [](const SessionProfile& p) { return p.protocol == Protocol::Ssh2; });
    if (ssh == app.settings.sessions.end()) return;
    if (sftp) {
        open_sftp_browser_for_tab(app, *ssh);
        open_sftp_browser_for_tab(app, *ssh);
    } else {
        open_copy_key_for_tab(app, *ssh);
    }
}

RunningApp::~RunningApp() {
    app.reset();
    wake.reset();
    if (background && background->joinable()) background->join();
}

RunningApp start_app(AppState state, std::function<void()> repaint_main) {
    RunningApp running;
    running.app = std::make_shared<Guarded<AppState>>(std::move(state));
    running.app->lock()->self_weak = running.app;
    auto [sender, receiver] = wake_channel();
    running.wake = sender;
    (void)register_wake_sender(std::move(sender));
    if (auto thread = start_background_thread(running.app, std::move(repaint_main), std::move(receiver)))
        running.background = std::move(*thread);
    return running;
}

}  // namespace kv
