#include "app/global_options.hpp"

#include "app/app_state.hpp"
#include "app/confirm.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "sync/sync_run.hpp"

namespace kv {

std::vector<BarChoice> global_bar_choices(const Settings& settings) {
    std::vector<BarChoice> choices;
    choices.reserve(settings.button_bars.size());
    for (const ButtonBar& bar : settings.button_bars) choices.push_back({bar.id, bar.name});
    return choices;
}

std::string global_bar_closed_text(const Settings& settings) {
    if (!settings.global_button_bar.empty())
        for (const ButtonBar& bar : settings.button_bars)
            if (bar.id == settings.global_button_bar) return bar.name;
    return "None";
}

void use_light_terminal_colors(SessionProfile& defaults) {
    defaults.foreground = Rgb{0, 0, 0};
    defaults.background = Rgb{255, 255, 255};
}

void use_dark_terminal_colors(SessionProfile& defaults) {
    defaults.foreground = Rgb{220, 223, 228};
    defaults.background = Rgb{30, 32, 36};
}

bool sync_now_enabled(const Settings& settings) {
    return settings.sync.enabled && !trim(settings.sync.folder).empty();
}

SyncStatusLine sync_status_line(const AppState& app) {
    if (!app.settings.sync.enabled) return {"Sync is off.", false};
    const auto& status = app.env.services.sync.status;
    if (!status) return {"Not synced yet.", false};
    auto [text, problem] = status(app);
    return {std::move(text), problem};
}

void browse_for_sync_folder(AppState& app) {
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Folder;
    request.title = "Choose the sync folder";
    const std::string folder(trim(app.settings.sync.folder));
    if (!folder.empty()) request.start_folder = std::filesystem::path(folder);
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::SyncFolder{}});
}

void ask_restore_defaults(AppState& app) { set_confirmation(app, ConfirmDialog{ConfirmDialog::RestoreDefaults{}}); }

void apply_global_options(AppState& app, const GlobalOptionsFlags& flags) {
    const auto& sync_now = app.env.services.sync.sync_now;
    if (flags.sync_now && sync_now && sync_now_enabled(app.settings)) {
        const ManualSyncResult result = sync_now(app);
        if (result.synced) {
            if (auto saved = write_settings(app); !saved)
                set_status_text(app, std::move(saved.error()));
            else
                set_status_text(app, sync_outcome_text(SyncOutcome{result.skipped, false}));
        } else if (result.report_problem) {
            set_status_for(app, std::string(kSyncProblemText), kSyncProblemTime);
        }
    }
    if (flags.ok || flags.closed) {
        (void)save_settings_now(app);
        app.open_dialog.reset();
    }
}

}  // namespace kv
