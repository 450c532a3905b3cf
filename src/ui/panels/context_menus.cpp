#include "ui/panels/context_menus.hpp"

#include <chrono>

#include <imgui.h>

#include "app/confirm.hpp"
#include "app/menu_commands.hpp"
#include "app/tab_commands.hpp"

namespace kv {

namespace {

constexpr auto kOfferRecent = std::chrono::seconds(120);

bool entry(const char* label, bool enabled = true) { return ImGui::MenuItem(label, nullptr, false, enabled); }

}  // namespace

void folder_context_menu(AppState& app, const std::string& folder) {
    if (entry("New Session in This Folder\xE2\x80\xA6")) open_new_session_wizard_for(app, false, folder);
    if (entry("Select All in Folder")) select_all_in_folder(app, folder);
    if (entry("Apply BBS Settings to Folder\xE2\x80\xA6"))
        set_confirmation(app, ConfirmDialog{ConfirmDialog::ApplyBbsSessions{folder_session_ids(app, folder)}});
}

void session_context_menu(AppState& app, const SessionProfile& session, std::vector<SessionProfile>& connect) {
    const std::vector<std::uint64_t> ids = session_menu_selection(app, session.id);
    const std::size_t n = ids.size();
    const bool ssh = session.protocol == Protocol::Ssh2 || session.protocol == Protocol::Sftp;
    const std::string connect_label = n <= 1 ? "Connect" : "Connect " + std::to_string(n) + " Sessions";
    if (entry(connect_label.c_str()))
        for (SessionProfile& p : sessions_to_connect(app, ids)) connect.push_back(std::move(p));
    if (entry("Properties\xE2\x80\xA6")) edit_tree_selection(app, ids);
    if (entry("Apply BBS Settings\xE2\x80\xA6"))
        set_confirmation(app, ConfirmDialog{ConfirmDialog::ApplyBbsSessions{ids}});
    if (n == 1 && ssh) {
        if (entry("SFTP Browser\xE2\x80\xA6")) open_sftp_browser_for_tab(app, session);
        if (entry("Copy Public Key to Server\xE2\x80\xA6")) open_copy_key_for_tab(app, session, std::nullopt);
    }
    if (n == 1 && entry("Duplicate")) duplicate_session(app, session);
    ImGui::Separator();
    if (entry("Delete\xE2\x80\xA6")) set_confirmation(app, ConfirmDialog{ConfirmDialog::DeleteSessions{ids}});
}

void tab_context_menu(std::size_t index, std::optional<std::size_t>& move_request,
                      std::optional<std::size_t>& close_request) {
    if (entry("Move to New Window")) move_request = index;
    if (entry("Close Tab")) close_request = index;
}

bool clipboard_offer_is_recent(const TerminalTab& tab) {
    if (!tab.offered_clipboard) return false;
    const auto offered = tab.offered_clipboard->offered_at;
    const auto now = tab.now();
    // Whole seconds: 119.9 s still counts; an offer dated after now counts too.
    return offered > now || std::chrono::duration_cast<std::chrono::seconds>(now - offered) < kOfferRecent;
}

void terminal_context_menu(TerminalActions& actions, const TerminalTab& tab) {
    if (entry("Copy")) actions.push_back({TerminalAction::CopySelection{}});
    if (entry("Paste")) actions.push_back({TerminalAction::Paste{}});
    if (entry("Select All")) actions.push_back({TerminalAction::SelectAll{}});
    if (clipboard_offer_is_recent(tab) && entry("Always Let This Session Copy"))
        actions.push_back({TerminalAction::AllowHostClipboard{}});
    ImGui::Separator();
    if (entry("Find\xE2\x80\xA6")) actions.push_back({TerminalAction::OpenFind{}});
    if (entry("Clear Screen and Scrollback")) actions.push_back({TerminalAction::ClearScrollback{}});
}

std::optional<ActivityCopy> activity_context_menu(bool has_selection) {
    std::optional<ActivityCopy> chosen;
    if (ImGui::MenuItem("Copy", nullptr, false, has_selection)) chosen = ActivityCopy::Selection;
    if (ImGui::MenuItem("Copy All")) chosen = ActivityCopy::All;
    return chosen;
}

}  // namespace kv
