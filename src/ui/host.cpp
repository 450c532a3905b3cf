#include "ui/host.hpp"

#include <future>

#include "app/app_start.hpp"
#include "app/settings_sync.hpp"
#include "app/status.hpp"
#include "app/tab_windows.hpp"
#include "app/signals.hpp"
#include "platform/serial_port.hpp"
#include "scripting/script_runtime.hpp"
#include "ssh/install.hpp"
#include "transport/process_session.hpp"
#include "ui/frame.hpp"
#include "ui/gui_loop.hpp"
#include "ui/system_clipboard.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {

std::expected<void, GuiStartFailure> run_main_window(const WindowPlan& plan, StartOptions start) {
    std::optional<RunningApp> running;
    UiState ui;
    // settings.json is read while the window host starts (a large file costs
    // about as much as the window); the creator waits for it.
    std::future<LoadedSettings> loading = std::async(std::launch::async, [] { return load_settings(); });
    // Before the window exists: once it can be seen, a `kill` must close it
    // the orderly way. A signal that comes while the start is still running
    // is taken up by the first frame.
    install_termination_signals();

    auto created = [&](const GuiLoop& loop) {
        // From here on a failure is no longer a renderer failure.
        mark_window_started();
        LoadedSettings loaded = loading.get();
        AppEnvironment env;
        env.clipboard = make_glfw_clipboard();
        ui.terminal_fonts->set_rebuild(loop.rebuild_fonts);
        env.install_terminal_font = [fonts = ui.terminal_fonts](const std::string& family,
                                                                 std::vector<std::uint8_t> bytes) {
            return fonts->add_family(family, std::move(bytes));
        };
        env.services.sync = settings_sync_service(loaded.settings);
        // SSH2 sessions on the built-in engine open through the SSH subsystem.
        env.tabs.transports = ssh_transport_table();
        env.list_serial_ports = [] { return list_serial_ports(); };
        AppState state = build_app_state(std::move(loaded), start, std::move(env));
        // The script request server runs from before the first frame.
        std::shared_ptr<ScriptRuntime> scripts = start_script_runtime();
        scripts->hooks.selection_text = [&ui](AppState& app, std::uint64_t tab_id) {
            const auto view = ui.views.find(tab_id);
            const auto index = tab_index(app, tab_id);
            if (view == ui.views.end() || !index) return std::string();
            return selection_text(app.tabs[*index].tab.screen, view->second).value_or(std::string());
        };
        // "activate" on a tab in a window of its own brings that window forward.
        scripts->hooks.focus_tab_window = [](AppState& app, std::uint64_t tab_id) {
            return focus_tab_window(app, tab_id);
        };
        install_script_runtime(state, std::move(scripts));
        // Run Last Script Again and cancelling from the keyboard reach the scripts.
        state.env.services.start_script = [](AppState& a, std::string script, std::vector<std::string> args) {
            if (a.active_tab < a.tabs.size()) start_script(a, a.active_tab, script, args, false);
        };
        state.env.services.script_running = [](const AppState& a, std::uint64_t tab_id) {
            return a.script_host.runtime && a.script_host.runtime->running.contains(tab_id);
        };
        state.env.services.cancel_script = [](AppState& a, std::uint64_t tab_id) {
            ScriptRuntime* runtime = script_runtime(a);
            if (!runtime) return;
            const auto it = runtime->running.find(tab_id);
            if (it == runtime->running.end()) return;
            KeptScript kept = std::move(it->second);
            runtime->running.erase(it);
            a.script_host.running_scripts = runtime->running.size();
            const std::string name = kept.script.name();
            kept.script.stop();
            log_activity(a.activity(), false, "Cancelled " + name);
        };
        loop.apply_theme(theme_in_force(state.settings));
        running.emplace(start_app(std::move(state), loop.repaint_main));
    };
    auto frame = [&](FrameWindow& window) {
        if (!running || !running->app) return;
        auto app = running->app->lock();
        update_frame(*app, ui, window);
    };
    auto result = run_gui_loop(plan, created, frame);
    if (loading.valid()) loading.wait();

    // The exit slot, once, while every tab still exists.
    if (running && running->app) {
        auto app = running->app->lock();
        app_exit(*app);
    }
    running.reset();
    ui.views.clear();
    // The shells the closed tabs hung up end before the program does.
    (void)wait_for_closed_programs();
    return result;
}

}  // namespace kv
