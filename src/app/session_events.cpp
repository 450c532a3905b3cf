#include "app/session_events.hpp"

#include "app/clipboard.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv {

namespace {

inline constexpr const char* kZmodemRequestTitle = "The remote system is ready to receive files (Zmodem)";

bool has_own_window(const AppState& app, std::uint64_t id) {
    return app.env.services.tab_in_own_window && app.env.services.tab_in_own_window(app, id);
}

// The host of the tab runs a Zmodem receiver: send the files queued for it,
// else ask the user for some. While another file dialog is open the request
// waits for a later frame.
void answer_zmodem_request(AppState& app, std::size_t index) {
    TabEntry& entry = app.tabs[index];
    TerminalTab& tab = entry.tab;
    if (!tab.zmodem_upload_files.empty()) {
        std::vector<std::filesystem::path> files = std::exchange(tab.zmodem_upload_files, {});
        tab.zmodem_upload_requested = false;
        drive_transfer(tab, TransferKind::ZmodemUpload, std::move(files));
        return;
    }
    if (file_dialog_open(app)) return;
    tab.zmodem_upload_requested = false;
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::OpenMany;
    request.title = kZmodemRequestTitle;
    const std::string_view dir = trim(tab.profile.upload_dir);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::path folder = expand_home(dir);
        if (std::filesystem::is_directory(folder, ec)) request.start_folder = std::move(folder);
    }
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::ZmodemRequest{entry.id}});
}

}  // namespace

void handle_session_events(AppState& app, const std::function<void()>& repaint) {
    std::vector<std::string> status_texts;
    std::vector<std::string> toast_texts;
    std::vector<std::string> activity_notes;
    std::optional<std::size_t> zmodem_candidate;
    std::vector<std::size_t> to_close;
    bool any_events = false;

    for (std::size_t i = 0; i < app.tabs.size(); ++i) {
        TerminalTab& tab = app.tabs[i].tab;
        if (poll_tab(tab)) any_events = true;

        if (!tab.clipboard_writes.empty()) {
            // Only the last write of a frame counts.
            std::string text = std::move(tab.clipboard_writes.back());
            tab.clipboard_writes.clear();
            if (app.env.clipboard) {
                if (tab.remote_desktop) {
                    (void)app.env.clipboard->set_text(text);
                } else {
                    auto written = write_clipboard_text(*app.env.clipboard, text);
                    toast_texts.push_back(clipboard_refused_message(written, "The remote program copied"));
                }
            }
        }
        if (tab.status_message) {
            toast_texts.push_back(std::move(*tab.status_message));
            tab.status_message.reset();
        }
        for (std::string& notice : tab.notices) status_texts.push_back(std::move(notice));
        tab.notices.clear();
        for (std::string& note : tab.activity_notes) activity_notes.push_back(std::move(note));
        tab.activity_notes.clear();
        // A background tab of the main window waits with its request until
        // it is shown, unless files are queued for it already.
        if (tab.zmodem_upload_requested &&
            (i == app.active_tab || has_own_window(app, app.tabs[i].id) || !tab.zmodem_upload_files.empty()))
            zmodem_candidate = i;
        if (tab.close_requested) to_close.push_back(i);
    }
    if (any_events && repaint) repaint();

    for (std::string& text : status_texts) set_status_text(app, std::move(text));
    for (const std::string& text : toast_texts) show_copy_toast(app, text);
    for (std::string& note : activity_notes) log_activity(app.activity(), false, std::move(note));
    if (zmodem_candidate) answer_zmodem_request(app, *zmodem_candidate);
    // From the highest index down, so the others stay valid.
    for (auto it = to_close.rbegin(); it != to_close.rend(); ++it) close_tab(app, *it);
}

}  // namespace kv
