#include "app/updates.hpp"

#include "app/app_state.hpp"
#include "app/recordings.hpp"
#include "app/status.hpp"
#include "platform/process.hpp"

namespace kv {

void check_for_updates_now(AppState& app) { check_for_updates(app.update); }

std::optional<std::chrono::seconds> update_step(AppState& app, double gui_seconds) {
    UpdateFrame frame;
    frame.gui_running = std::chrono::duration<double>(gui_seconds);
    frame.screenshot = app.screenshot.has_value();
    frame.now_seconds = std::max<std::int64_t>(app.env.clock.now_ms() / 1000, 0);
    const UpdateFrameResult result = update_frame(app.update, app.settings, frame);
    if (result.save_settings) (void)save_settings_now(app);
    if (result.quit) app.quit_requested = true;
    return result.repaint_after;
}

void apply_update_requests(AppState& app, const UpdateRequests& requests) {
    UpdateRequestResult result = kv::apply_update_requests(app.update, app.settings, requests);
    if (result.save_settings && !result.restart_args) (void)save_settings_now(app);
    for (const std::string& address : result.open_addresses) open_url(address);
    if (result.restart_args) restart_program(app);
    else if (result.quit) app.quit_requested = true;
}

void open_url(std::string_view address) {
    std::string target;
    if (address.starts_with("https://")) {
        target = std::string(address);
    } else if (auto page = product_download_page()) {
        target = std::move(*page);
    } else {
        return;
    }
    // One argument, no shell: the address is never read as a command.
    (void)spawn_detached({"xdg-open", target});
}

std::vector<std::string> restart_arguments(const std::string& program, const std::vector<std::string>& args,
                                           const WindowState& window) {
    std::vector<std::string> out{program};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--window") {
            ++i;  // and its value
            continue;
        }
        if (a == "--maximized" || a == "--minimized" || a == "--fullscreen") continue;
        out.push_back(a);
    }
    for (std::string& a : window_state_args(window)) out.push_back(std::move(a));
    return out;
}

void restart_program(AppState& app) {
    // Everything is written before the program is replaced.
    if (auto saved = save_settings_now(app); !saved) return;  // the status line says why
    const std::filesystem::path program = app.env.executable;
    if (program.empty()) {
        set_status(app, "Kelvaran could not restart: its program file is not known. Start it again yourself.");
        return;
    }
    const std::vector<std::string> argv = restart_arguments(program.string(), app.program_args, app.settings.window);
    // The new program says where the recordings not saved yet were kept.
    const std::vector<std::filesystem::path> kept = keep_unsaved_recordings(app);
    auto started = app.env.restart_program ? app.env.restart_program(program, argv) : replace_process(program, argv);
    if (!started) {
        std::error_code ignored;
        for (const std::filesystem::path& file : kept) std::filesystem::remove(file, ignored);
        set_status_text(app, "Kelvaran could not restart: " + started.error() + ". Start it again yourself.");
        return;
    }
    app.quit_requested = true;
}

}  // namespace kv
