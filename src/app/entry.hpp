// The program's start: the role (askpass helper, Lua runner, windowed
// program), the command line, the main window's options, the renderer
// choice, and what happens when the window cannot start. The window itself
// is run by a function handed in (the GUI host), so this part has no GUI.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/window_plan.hpp"
#include "platform/process.hpp"

namespace kv {

inline constexpr std::string_view kRendererMarker = "use-directx-renderer";
inline constexpr std::string_view kRendererMarkerText =
    "OpenGL 2.0 is not available on this computer, so Kelvaran draws its window with software OpenGL.\n"
    "Delete this file to try OpenGL again.\n";

// What the program start uses from outside; tests replace each of them.
struct ProgramHooks {
    // Runs the window until it closes.
    std::function<std::expected<void, GuiStartFailure>(const WindowPlan&, StartOptions)> run_gui;
    // Starts the program again (the renderer fall-back); empty: spawn_detached.
    std::function<std::expected<void, std::string>(const std::vector<std::string>& argv, const std::vector<EnvChange>&)>
        launch;
    std::function<std::expected<std::filesystem::path, std::string>()> executable;  // empty: /proc/self/exe
    std::function<void(const std::string&)> fatal_error;                          // empty: show_fatal_error
    // The askpass decision of the SSH tools; empty: never answers.
    std::function<bool()> askpass_may_answer;
    // The Lua runner; empty: scripts cannot run in this build.
    std::function<int(const std::vector<std::string>&)> run_lua;
    std::function<void(const std::string&)> out;  // standard output; empty: stdout
    std::function<void()> stop_agent;             // stops the SSH agent the program started
};

// True (software renderer) when KELVARAN_RENDERER is exactly "directx" or the
// marker file is in the configuration folder.
bool choose_renderer();

// Set once the main window exists: from then on a failure is no longer a
// renderer failure. The setter exists for tests.
void mark_window_started();
bool window_started();
void set_window_started(bool started);

// Writes the marker and starts the program again with the same arguments and
// KELVARAN_RENDERER=directx; true when the new process started.
bool restart_with_software_renderer(const std::vector<std::string>& args, const ProgramHooks& hooks);

// The window plan from the window state (command line or settings.json).
WindowPlan window_plan(const std::optional<WindowState>& state, bool from_command_line, bool* start_minimized);

// A plan whose saved size was still to be read, with the window state read
// from settings.json (none: the file or its entry could not be read).
void fill_saved_window(WindowPlan& plan, const std::optional<WindowState>& saved);

// The program's main function: returns the process exit code.
int program_main(const std::vector<std::string>& args, const ProgramHooks& hooks);

}  // namespace kv
