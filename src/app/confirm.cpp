#include "app/confirm.hpp"

#include <algorithm>
#include <string_view>

#include "app/app_state.hpp"
#include "app/clipboard.hpp"
#include "app/recordings.hpp"
#include "app/status.hpp"
#include "config/session_profile.hpp"
#include "emulator/screen.hpp"

namespace kv {
namespace {

bool listed(const std::vector<std::uint64_t>& ids, std::uint64_t id) { return std::ranges::find(ids, id) != ids.end(); }

// The names of the saved sessions whose id is listed, in the saved order.
std::vector<std::string> listed_names(const AppState& app, const std::vector<std::uint64_t>& ids) {
    std::vector<std::string> names;
    for (const SessionProfile& p : app.settings.sessions)
        if (listed(ids, p.id)) names.push_back(p.name);
    return names;
}

std::string_view without_trailing_line_feeds(std::string_view text) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// The lines of a pasted text (trailing line feeds left out) and a preview of
// the first six.
std::string paste_message(std::string_view text) {
    text = without_trailing_line_feeds(text);
    std::size_t count = 0;
    std::string preview;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        const std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (count < 6) {
            if (count > 0) preview += '\n';
            preview += line;
        }
        ++count;
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return "Paste " + std::to_string(count) + " lines? Each line may run as a command.\n\n" + preview +
           (count >= 7 ? "\n…" : "");
}

TabEntry* tab_with_id(AppState& app, std::uint64_t id) {
    for (TabEntry& entry : app.tabs)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Saves, and shows the result only when the file was written (a failed save
// leaves its own sentence in the status line).
void save_then_status(AppState& app, std::string done) {
    if (save_settings_now(app)) set_status_text(app, std::move(done));
}

void delete_sessions(AppState& app, const std::vector<std::uint64_t>& ids) {
    std::erase_if(app.settings.sessions, [&](const SessionProfile& p) { return listed(ids, p.id); });
    std::erase_if(app.selected_sessions, [&](std::uint64_t id) { return listed(ids, id); });
    save_then_status(app, "Deleted " + std::to_string(ids.size()) + " session(s)");
}

// How many notices each tab holds.
std::vector<std::size_t> notice_counts(const AppState& app) {
    std::vector<std::size_t> counts;
    for (const TabEntry& entry : app.tabs) counts.push_back(entry.tab.notices.size());
    return counts;
}

// Saves, then shows what the command did. The notices the tabs got since
// `counts` (a scrollback length that waits for the next connection) follow
// it in the same message: left in the tabs, each would replace it in the
// next frame. A failed save shows its own sentence, followed by them.
void save_then_status_with_notices(AppState& app, std::string done, const std::vector<std::size_t>& counts) {
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < app.tabs.size() && i < counts.size(); ++i) {
        std::vector<std::string>& notices = app.tabs[i].tab.notices;
        for (std::size_t n = counts[i]; n < notices.size(); ++n)
            if (std::ranges::find(taken, notices[n]) == taken.end()) taken.push_back(std::move(notices[n]));
        if (notices.size() > counts[i]) notices.resize(counts[i]);
    }
    std::string after;
    for (const std::string& notice : taken) after += " " + notice;
    if (save_settings_now(app))
        set_status_text(app, after.empty() ? std::move(done) : done + "." + after);
    else
        app.status_text += after;
}

void apply_bbs_to_sessions(AppState& app, const std::vector<std::uint64_t>& ids) {
    const std::vector<std::size_t> counts = notice_counts(app);
    for (SessionProfile& p : app.settings.sessions) {
        if (!listed(ids, p.id)) continue;
        apply_bbs_settings(p);
        for (TabEntry& entry : app.tabs)
            if (entry.tab.profile.id == p.id) apply_session_settings(entry.tab, p);
    }
    save_then_status_with_notices(app, "BBS settings applied to " + std::to_string(ids.size()) + " session(s)",
                                  counts);
}

void apply_bbs_to_active_tab(AppState& app) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    const std::vector<std::size_t> counts = notice_counts(app);
    SessionProfile profile = tab->profile;
    apply_bbs_settings(profile);
    apply_session_settings(*tab, profile);
    if (profile.id != 0) {
        auto saved = std::ranges::find(app.settings.sessions, profile.id, &SessionProfile::id);
        if (saved != app.settings.sessions.end()) apply_bbs_settings(*saved);
    }
    save_then_status_with_notices(app, "BBS settings applied", counts);
}

}  // namespace

std::string summarise_list(std::span<const std::string> lines) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(lines.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (lines.size() > 10) out += "\n… and " + std::to_string(lines.size() - 10) + " more";
    return out;
}

void set_confirmation(AppState& app, ConfirmDialog confirm) { app.pending_confirm = std::move(confirm); }

ConfirmText confirm_text(const AppState& app, const ConfirmDialog& confirm) {
    return std::visit(
        [&](const auto& c) -> ConfirmText {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ConfirmDialog::DeleteSessions>) {
                const auto names = listed_names(app, c.ids);
                return {"Delete Sessions",
                        "Delete " + std::to_string(names.size()) + " saved session(s)?\n\n" + summarise_list(names) +
                            "\n\nThis cannot be undone.",
                        "Delete"};
            } else if constexpr (std::is_same_v<C, ConfirmDialog::RestoreDefaults>) {
                return {"Restore Defaults",
                        "Reset the display options and the default session?\n\nSaved sessions, credentials and "
                        "button bars are kept.",
                        "Restore"};
            } else if constexpr (std::is_same_v<C, ConfirmDialog::ApplyBbsSessions>) {
                const auto names = listed_names(app, c.ids);
                return {"Apply BBS Settings",
                        "Apply the BBS settings (CP437, ANSI-BBS, VGA font, 80×25 scaled, BBS keys) to " +
                            std::to_string(names.size()) + " session(s)?\n\n" + summarise_list(names),
                        "Apply"};
            } else if constexpr (std::is_same_v<C, ConfirmDialog::ApplyBbsTab>) {
                return {"Apply BBS Settings",
                        "Apply the BBS settings to this tab's session? Saved sessions are updated too.", "Apply"};
            } else if constexpr (std::is_same_v<C, ConfirmDialog::SaveRecording>) {
                return save_recording_question(app, c);
            } else {
                return {"Paste Several Lines", paste_message(c.text), "Paste"};
            }
        },
        confirm.kind);
}

void answer_confirmation(AppState& app, bool yes) {
    answer_confirmation(app, yes ? ConfirmAnswer::Action : ConfirmAnswer::Cancel);
}

void answer_confirmation(AppState& app, ConfirmAnswer answer) {
    if (!app.pending_confirm) return;
    const ConfirmDialog confirm = std::move(*app.pending_confirm);
    app.pending_confirm.reset();
    if (const auto* save = std::get_if<ConfirmDialog::SaveRecording>(&confirm.kind)) {
        answer_save_recording(app, *save, answer);
        return;
    }
    if (answer != ConfirmAnswer::Action) return;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ConfirmDialog::DeleteSessions>) {
                delete_sessions(app, c.ids);
            } else if constexpr (std::is_same_v<C, ConfirmDialog::RestoreDefaults>) {
                reset_settings(app.settings);
                save_then_status(app, "Default settings restored");
            } else if constexpr (std::is_same_v<C, ConfirmDialog::ApplyBbsSessions>) {
                apply_bbs_to_sessions(app, c.ids);
            } else if constexpr (std::is_same_v<C, ConfirmDialog::ApplyBbsTab>) {
                apply_bbs_to_active_tab(app);
            } else if constexpr (std::is_same_v<C, ConfirmDialog::SaveRecording>) {
            } else {
                if (TabEntry* entry = tab_with_id(app, c.tab_id)) paste_text(entry->tab, c.text);
            }
        },
        confirm.kind);
}

void paste_clipboard(AppState& app, std::optional<std::string> given) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    const std::string text = given ? std::move(*given) : read_clipboard_text(app.env.clipboard.get());
    if (text.empty()) return;
    const bool wanted = app.settings.confirm_multiline_paste &&
                        (!mode_set(tab->screen, kModeBracketedPaste) || tab->profile.ignore_bracketed);
    if (wanted && without_trailing_line_feeds(text).find('\n') != std::string_view::npos) {
        set_confirmation(app, ConfirmDialog{ConfirmDialog::PasteLines{text, app.tabs[app.active_tab].id}});
        return;
    }
    paste_text(*tab, text);
}

}  // namespace kv
