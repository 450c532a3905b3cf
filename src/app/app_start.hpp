// Creating the application object when the main window exists: the settings,
// the values at creation, the demo scene of a screenshot run, and the
// background thread with its wake channel.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "app/app_state.hpp"
#include "core/wake.hpp"
#include "store/settings_store.hpp"

namespace kv {

// The command a demo tab runs in its local shell.
inline constexpr std::string_view kLocalShellDemoCommand =
    "clear; printf '\\033[1;34mLocal Shell\\033[0m\\n\\033[0;32mTerminal ready.\\033[0m\\n\\nType a command to "
    "begin.\\n\\n'\r";

// The application object from loaded settings: the start message for 30 s
// (with the note on passwords a quit left unstored, said at each start until
// they are set again),
// the selection, Quick Connect at start or the screenshot scene.
AppState build_app_state(LoadedSettings loaded, const StartOptions& start, AppEnvironment env);

// The demo tab of a screenshot run and the dialog its arguments choose.
void build_screenshot_scene(AppState& app, const StartOptions& start);

// The windows a screenshot scene shows over the main window, once the
// window services are wired: for "--screenshot-sftp" two SFTP browsers, for
// "--screenshot-copykey" a Copy Public Key window, each for the first saved
// SSH2 session (nothing without one).
void open_screenshot_windows(AppState& app, const StartOptions& start);

// A running application: the shared object, the background thread and a
// sender that keeps its wake channel open while the object lives.
struct RunningApp {
    SharedApp app;
    std::optional<std::thread> background;
    std::optional<Sender<WakeMessage>> wake;

    RunningApp() = default;
    RunningApp(RunningApp&&) = default;
    RunningApp& operator=(RunningApp&&) = default;
    // Drops the object and waits for the background thread to end.
    ~RunningApp();
};

// Wraps the state, sets self_weak, registers the wake sender and starts the
// "background" thread (the program runs without it when it cannot start).
RunningApp start_app(AppState state, std::function<void()> repaint_main);

}  // namespace kv
