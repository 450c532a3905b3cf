/*
 * Decides which role the program plays and carries a window start through to its exit code.
 * program_main answers an askpass call first, then acts on the scanned command line, and only for
 * a window builds a WindowPlan and passes it to the run_gui hook. A failed start can lead to one
 * relaunch with the other renderer, whose choice reaches the new process through an environment
 * variable and a marker file that choose_renderer reads back. An atomic flag records that the
 * window exists and rules out that relaunch.
 */
#include "app/entry.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "app/command_line.hpp"
#include "app/signals.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "store/config_migration.hpp"
#include "store/settings_store.hpp"

namespace kv {

namespace {

std::atomic<bool> g_window_started{false};

void print(const ProgramHooks& hooks, const std::string& text) {
    if (hooks.out) {
        hooks.out(text);
    } else {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

void fatal(const ProgramHooks& hooks, const std::string& text) {
    if (hooks.fatal_error)
        hooks.fatal_error(text);
    else
        show_fatal_error(text);
}

// Refuses with exit code 1 unless the hook exists and agrees, so a missing hook counts as a no.
// After agreement the code is 0 even when the variable is unset or not valid UTF-8; then nothing
// is printed.
int askpass_mode(const ProgramHooks& hooks) {
    if (!hooks.askpass_may_answer || !hooks.askpass_may_answer()) return 1;
    if (auto passphrase = env_var("KELVARAN_KEY_PASSPHRASE"); passphrase && is_valid_utf8(*passphrase))
        print(hooks, *passphrase + "\n");
    return 0;
}

}  // namespace

bool choose_renderer() {
    // The match is exact: "DirectX" or an empty value does not count and the marker file decides.
    if (auto value = env_var("KELVARAN_RENDERER"); value && *value == "directx") return true;
    std::error_code ec;
    // With the error_code overload a folder that cannot be examined reads as "no marker" instead
    // of throwing during the start.
    return std::filesystem::exists(config_dir() / kRendererMarker, ec);
}

void mark_window_started() { g_window_started = true; }
bool window_started() { return g_window_started; }
void set_window_started(bool started) { g_window_started = started; }

bool restart_with_software_renderer(const std::vector<std::string>& args, const ProgramHooks& hooks) {
    if (window_started()) return false;
    auto exe = hooks.executable ? hooks.executable() : current_exe_path();
    if (!exe) return false;
    const std::filesystem::path folder = config_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    {
        const std::string path = (folder / kRendererMarker).string();
        // O_NOFOLLOW makes the open fail when the marker's name is a symbolic link, so the link's
        // target is not truncated. A marker that cannot be written does not stop the restart,
        // because the environment variable below carries the choice to the new process.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, kRendererMarkerText.data(), kRendererMarkerText.size());
            ::close(fd);
        }
    }
    std::vector<std::string> argv;
    argv.push_back(exe->string());
    // The executable's path takes the place of args[0], so {"kv", "a", "b"} becomes {exe, "a",
    // "b"}. The size check keeps begin() + 1 valid when args is empty.
    if (args.size() > 1) argv.insert(argv.end(), args.begin() + 1, args.end());
    const std::vector<EnvChange> env = {{"KELVARAN_RENDERER", std::string("directx")}};
    if (hooks.launch) return hooks.launch(argv, env).has_value();
    return spawn_detached(argv, env).has_value();
}

WindowPlan window_plan(const std::optional<WindowState>& state, bool from_command_line, bool* start_minimized) {
    WindowPlan plan;
    if (!state) return plan;
    // A width or height below 1 leaves both at the plan's defaults; otherwise each is raised to
    // its minimum on its own, so 300 x 900 gives 800 x 900.
    if (state->width >= 1 && state->height >= 1) {
        plan.width = std::max(static_cast<int>(state->width), 800);
        plan.height = std::max(static_cast<int>(state->height), 560);
    }
    plan.maximized = state->maximized;
    // Position, fullscreen and minimized are taken only from the command line; a saved state
    // contributes just its size and maximized flag.
    if (from_command_line) {
        if (state->x && state->y) plan.position = {static_cast<int>(*state->x), static_cast<int>(*state->y)};
        plan.fullscreen = state->fullscreen;
        if (start_minimized) *start_minimized = state->minimized;
    }
    return plan;
}

void fill_saved_window(WindowPlan& plan, const std::optional<WindowState>& saved) {
    WindowPlan read = window_plan(saved, false, nullptr);
    // The renderer was chosen after the plan was built and is not part of a WindowState, so it has
    // to be carried over before the whole plan is replaced.
    read.software_renderer = plan.software_renderer;
    plan = std::move(read);
}

int program_main(const std::vector<std::string>& args, const ProgramHooks& hooks) {
    if (env_var("KELVARAN_ASKPASS")) return askpass_mode(hooks);

    const CommandLine cl = scan_command_line(args);
    switch (cl.action) {
        case StartAction::Lua:
            if (hooks.run_lua) return hooks.run_lua(cl.lua_args);
            std::fputs("Lua scripts cannot be run by this build.\n", stderr);
            return 1;
        case StartAction::Help: print(hooks, usage_text()); return 0;
        case StartAction::Version: print(hooks, version_text()); return 0;
        case StartAction::Window: break;
    }

    StartOptions start;
    start.screenshot = cl.screenshot_path;
    start.args = args;
    // Skips the program name, so args must hold at least one element here.
    const std::optional<WindowState> state = parse_window_arg(std::span<const std::string>(args).subspan(1));
    WindowPlan plan = window_plan(state, state.has_value(), &start.start_minimized);
    if (!state && !cl.screenshot_path) {
        // The saved size and state come from settings.json (a large one takes
        // a while to read) when the window host asks for them: the program's
        // own host reads the whole file while it starts and puts in what it
        // read. An old configuration folder is copied first, before anything
        // reads this one.
        migrate_old_config(config_dir());
        plan.pending = [](WindowPlan& p) { fill_saved_window(p, preread_window_state()); };
    }
    plan.software_renderer = choose_renderer();
    // Set while the program has one thread: threads started later read the
    // environment, and programs it starts do not inherit it.
    if (plan.software_renderer) set_own_environment_variable("LIBGL_ALWAYS_SOFTWARE", "1");

    std::expected<void, GuiStartFailure> result = std::unexpected(GuiStartFailure{false, "no window host"});
    if (hooks.run_gui) result = hooks.run_gui(plan, std::move(start));
    // Runs whether the window closed normally or failed to start, and before a relaunch, so the
    // agent is stopped before the new process is started.
    if (hooks.stop_agent) hooks.stop_agent();
    if (result) return 0;
    // Another renderer cannot help without a display. The check on software_renderer also ends the
    // chain: the relaunched process finds KELVARAN_RENDERER set to "directx", so a second failure
    // there is reported instead of starting a third process. Exit code 0 means the new process has
    // taken over.
    if (!result.error().no_display && !plan.software_renderer && restart_with_software_renderer(args, hooks))
        return 0;
    fatal(hooks, "Kelvaran could not start: " + result.error().message);
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
}

}  // namespace kv
