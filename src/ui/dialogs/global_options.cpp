// Global Options: the look of new terminals, start-up and paste behaviour,
// the theme, update notifications, the global button bar and the settings
// sync. Every control is bound to the live settings, so a change shows in the
// next frame; the settings are written when the window closes.
#include <imgui.h>

#include "app/global_options.hpp"
#include "gui/palette.hpp"
#include "platform/paths.hpp"
#include "sync/sync_run.hpp"
#include "ui/dialogs/dialog_pieces.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

namespace {

void terminal_appearance(SessionProfile& defaults) {
    body_text("Terminal appearance for new sessions");
    space(5);
    form_label("Terminal font size:", 140);
    ImGui::SetNextItemWidth(points(220));
    ImGui::SliderFloat("##font-size", &defaults.font_size, 6, 48, "%.0f px");
    ImGui::Checkbox("Enable line wrapping", &defaults.line_wrap);
    if (ImGui::Button("Light terminal colors")) use_light_terminal_colors(defaults);
    ImGui::SameLine();
    if (ImGui::Button("Dark terminal colors")) use_dark_terminal_colors(defaults);
    weak_note("Options > Edit Default Session has every setting for new sessions.");
}

void theme_row(Settings& settings) {
    form_label("Theme:", 140);
    const ThemeChoice current = theme_in_force(settings);
    const std::string shown(theme_display_name(current));
    ImGui::SetNextItemWidth(points(220));
    if (ImGui::BeginCombo("##global-theme", shown.c_str())) {
        for (const ThemeRow& row : kThemeTable) {
            const std::string name(row.display_name);
            if (ImGui::Selectable(name.c_str(), row.choice == current)) choose_theme(settings, row.choice);
        }
        ImGui::EndCombo();
    }
}

void global_bar_row(Settings& settings) {
    form_label("Button bar:", 140);
    const std::string closed = global_bar_closed_text(settings);
    ImGui::SetNextItemWidth(points(220));
    // Bar names come from the settings (and the sync): text, never a label.
    if (ImGui::BeginCombo("##global-bar", "")) {
        if (ImGui::Selectable("None", settings.global_button_bar.empty())) settings.global_button_bar.clear();
        const std::vector<BarChoice> choices = global_bar_choices(settings);
        for (std::size_t i = 0; i < choices.size(); ++i) {
            ImGui::PushID(std::to_string(i).c_str());
            if (ImGui::Selectable("##bar", settings.global_button_bar == choices[i].value))
                settings.global_button_bar = choices[i].value;
            ImGui::SameLine(0, 0);
            ImGui::TextUnformatted(choices[i].label.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    // The closed text drawn over the list's frame, left of its arrow.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRect(min, ImVec2(max.x - ImGui::GetFrameHeight(), max.y), true);
    list->AddText(ImVec2(min.x + style.FramePadding.x, min.y + style.FramePadding.y), ImGui::GetColorU32(ImGuiCol_Text),
                  closed.c_str());
    list->PopClipRect();
}

void storage_group() {
    FramedGroup group;
    strong_text("Session storage");
    body_text("Profiles are stored in " + config_dir().string() +
              ". Passwords are never saved there; credential passwords go to the desktop password store.");
}

void sync_group(AppState& app, GlobalOptionsFlags& flags) {
    FramedGroup group;
    SyncSettings& sync = app.settings.sync;
    strong_text("Sync");
    ImGui::Checkbox("Sync sessions with other computers through a shared folder", &sync.enabled);
    {
        FieldHeight height(24);
        form_label("Sync folder:", 80);
        form_field("##sync-folder", sync.folder, 340, "Nextcloud, Syncthing or Dropbox folder, or a share");
        ImGui::SameLine();
        if (ImGui::Button("Browse\xE2\x80\xA6")) browse_for_sync_folder(app);
    }
    weak_note("Kelvaran keeps " + std::string(kSyncFileName) +
              " in this folder. Sessions and their folders, credential user names, button bars and the default "
              "session are synced. Passwords are not: set them on each computer in Tools > Credentials. Local "
              "shell, serial port, key file, log and transfer folder settings stay on each computer.");
    const bool can_sync = sync_now_enabled(app.settings);
    ImGui::BeginDisabled(!can_sync);
    if (ImGui::Button("Sync Now")) flags.sync_now = true;
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const SyncStatusLine line = sync_status_line(app);
    bar_text(line.text, 12, line.problem ? BarColour::Error : BarColour::Normal);
}

GlobalOptionsFlags global_options_body(AppState& app) {
    GlobalOptionsFlags flags;
    Settings& s = app.settings;
    strong_text("Global Options");
    space(10);
    terminal_appearance(s.default_session);
    space(10);
    ImGui::Checkbox("Show Quick Connect on startup", &s.quick_at_startup);
    ImGui::Checkbox("Use the New Session wizard (otherwise open Session Options)", &s.use_wizard);
    ImGui::Checkbox("Ask before pasting several lines into a terminal", &s.confirm_multiline_paste);
    ImGui::Checkbox("Tell me when a new version of Kelvaran is available", &s.update_notifications);
    theme_row(s);
    global_bar_row(s);
    space(10);
    storage_group();
    space(10);
    sync_group(app, flags);
    space(14);
    ImGui::Separator();
    if (ImGui::Button("Restore Defaults\xE2\x80\xA6")) ask_restore_defaults(app);
    same_line_right(button_width("OK", points(70)));
    if (ImGui::Button("OK", ImVec2(button_width("OK", points(70)), 0))) flags.ok = true;
    return flags;
}

}  // namespace

void show_global_options(AppState& app, DialogFrame& frame) {
    GlobalOptionsFlags flags;
    if (frame.begin()) flags = global_options_body(app);
    frame.end();
    flags.closed = frame.close_clicked();
    apply_global_options(app, flags);
}

}  // namespace kv
