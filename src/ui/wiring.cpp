#include "ui/wiring.hpp"

#include "app/bbs_import.hpp"
#include "app/button_bar_editor.hpp"
#include "app/credentials.hpp"
#include "app/file_browsers.hpp"
#include "app/new_session_wizard.hpp"
#include "app/session_options.hpp"
#include "app/status.hpp"
#include "app/ssh_agent_window.hpp"
#include "app/tab_windows.hpp"
#include "app/terminal_fonts.hpp"
#include "bbs/directory.hpp"
#include "gui/image_cache.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "app/updates.hpp"
#include "core/wake.hpp"
#include "platform/paths.hpp"
#include "scripting/recording.hpp"
#include "scripting/script_runtime.hpp"
#include "ui/dialog_host.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {

namespace {

// Scripts: the request server, the hooks it needs of the window, and the
// commands that start and cancel scripts.
void wire_scripts(AppState& state, UiState& ui, std::shared_ptr<ScriptRuntime> started) {
    if (!state.script_host.runtime) {
        // The script request server runs from before the first frame.
        std::shared_ptr<ScriptRuntime> scripts = started ? std::move(started) : start_script_runtime();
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
    }
    AppServices& s = state.env.services;
    // Run Last Script Again and cancelling from the keyboard reach the scripts.
    if (!s.start_script)
        s.start_script = [](AppState& a, std::string script, std::vector<std::string> args) {
            if (a.active_tab < a.tabs.size()) start_script(a, a.active_tab, script, args, false);
        };
    if (!s.script_running)
        s.script_running = [](const AppState& a, std::uint64_t tab_id) {
            return a.script_host.runtime && a.script_host.runtime->running.contains(tab_id);
        };
    // A stopped recording becomes a Lua or Python script for these modules.
    MenuServices& m = s.menus;
    if (!m.recording_script_text)
        m.recording_script_text = [](std::span<const RecordedInput> events, bool python) {
            return save_recording(events, python ? ScriptLanguage::Python : ScriptLanguage::Lua);
        };
    if (!s.cancel_script)
        s.cancel_script = [](AppState& a, std::uint64_t tab_id) {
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
}

// The dialog windows the menus open (the dialog host draws them).
void wire_dialogs(AppState& state) {
    AppServices& s = state.env.services;
    if (!s.open_session_options) s.open_session_options = open_options_for_profile;
    MenuServices& m = state.env.services.menus;
    if (!m.edit_default_session) m.edit_default_session = edit_default_session_options;
    if (!s.open_new_session_wizard)
        s.open_new_session_wizard = [](AppState& a) { open_new_session_wizard(a, false); };
    if (!m.open_new_session_wizard_in) m.open_new_session_wizard_in = open_new_session_wizard_in;
    if (!m.edit_several_sessions)
        m.edit_several_sessions = [](AppState& a, std::vector<std::uint64_t> ids) { edit_several_sessions(a, ids); };
    if (!m.open_credentials) m.open_credentials = reset_dialog_form;
    if (!m.import_bbs_list) m.import_bbs_list = open_import_bbs_list;
    if (!m.open_ssh_agent) m.open_ssh_agent = open_ssh_agent_window;
    if (!m.open_button_bars) m.open_button_bars = open_button_bar_editor;
    if (!s.keygen_window_open) s.keygen_window_open = [](const AppState& a) { return a.key_gen.has_value(); };
    // The key-pair window names its key after, and writes it into, the
    // session Session Options edits.
    if (!s.session_options_profile)
        s.session_options_profile = [](AppState& a) -> SessionProfile* { return &a.session_options.profile; };
}

// The update check with its workers, which wake the window when they are
// done, and the program file a restart after an install starts again.
void wire_updates(AppState& state) {
    MenuServices& m = state.env.services.menus;
    if (!m.check_for_updates) m.check_for_updates = check_for_updates_now;
    if (!state.update.start_check || !state.update.start_install) {
        UpdateModel made = new_update_model([] { wake_ui(); });
        if (!state.update.start_check) state.update.start_check = std::move(made.start_check);
        if (!state.update.start_install) state.update.start_install = std::move(made.start_install);
    }
    // Taken now: a package install replaces the file while the program runs.
    if (state.env.executable.empty())
        if (auto exe = current_exe_path()) state.env.executable = *exe;
}

// The BBS directory window: the menu entry, the toolbar button and the
// command palette open it; the frame draws it while it is visible.
void wire_bbs_directory(AppState& state) {
    AppServices& s = state.env.services;
    if (!s.open_bbs_directory)
        s.open_bbs_directory = [](AppState& a) {
            load_bbs_directory(a.bbs_directory);
            a.bbs_directory.visible = true;
        };
}

// File browsers and Copy Public Key windows, hosted by the main window.
void wire_hosted_windows(AppState& state) {
    AppServices& s = state.env.services;
    if (!s.open_file_browser)
        s.open_file_browser = [](AppState& a, SessionProfile profile, std::optional<std::string> password) {
            add_file_browser(a, std::move(profile), std::move(password));
        };
    if (!s.open_copy_key)
        s.open_copy_key = [](AppState& a, SessionProfile profile, std::optional<std::string> key_file) {
            add_copy_key_window(a, std::move(profile), std::move(key_file));
        };
    if (!s.file_browser_takes_drop)
        s.file_browser_takes_drop = [](AppState& a, const std::vector<std::string>& paths,
                                       std::optional<std::pair<float, float>> pointer) {
            return browsers_take_drop(a, paths, pointer);
        };
}

// Remote-desktop tabs: RDP and VNC sessions open through the remote-desktop
// subsystem, which refuses desktops larger than this machine's GL textures.
void wire_remote_desktops() {
    if (remote_desktop_services().open) return;
    register_remote_desktop_services(remote_desktop_services_for([]() -> std::uint32_t {
        TextureHost* host = texture_host();
        return host ? host->max_texture_size() : 0;
    }));
}

}  // namespace

void wire_window_services(AppState& state, UiState& ui) { wire_window_services(state, ui, nullptr); }

void wire_window_services(AppState& state, UiState& ui, std::shared_ptr<ScriptRuntime> scripts) {
    wire_scripts(state, ui, std::move(scripts));
    wire_dialogs(state);
    wire_bbs_directory(state);
    AppServices& s = state.env.services;
    if (!s.dialog_available) s.dialog_available = dialog_window_built;
    wire_hosted_windows(state);
    wire_remote_desktops();
    wire_updates(state);
    // Previews draw with the font the terminal uses.
    if (!s.terminal_font)
        s.terminal_font = [fonts = ui.terminal_fonts](AppState& a, const SessionProfile& p, float size) -> ImFont* {
            if (p.vga_font) return fonts->font(std::string(), size);
            return fonts->font(terminal_font_family(a, p.font_family).value_or(std::string()), size);
        };
}

}  // namespace kv
