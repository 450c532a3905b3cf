#include "app/session_events.hpp"

#include "app/clipboard.hpp"
#include "app/status.hpp"

namespace kv {

void handle_session_events(AppState& app, const std::function<void()>& repaint) {
    std::vector<std::string> status_texts;
    std::vector<std::string> toast_texts;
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
        if (tab.close_requested) to_close.push_back(i);
    }
    if (any_events && repaint) repaint();

    for (std::string& text : status_texts) set_status_text(app, std::move(text));
    for (const std::string& text : toast_texts) show_copy_toast(app, text);
    // From the highest index down, so the others stay valid.
    for (auto it = to_close.rbegin(); it != to_close.rend(); ++it) close_tab(app, *it);
}

}  // namespace kv
