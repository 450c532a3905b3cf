// Credentials: named user names whose passwords live in the desktop password
// store. Names and user names come from the settings (and the sync): they
// are drawn as text only, every row under an id of its own.
#include <imgui.h>

#include <string>

#include "app/credentials.hpp"
#include "core/secret.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

struct CredentialRequests {
    std::optional<std::size_t> remove;
    std::optional<std::size_t> set_password;
    bool save_password = false;
    bool add = false;
};

constexpr const char* kSetPassword = "Set password\xE2\x80\xA6";

// "Set password…" and "Delete" of one row.
void credential_row_buttons(std::size_t index, CredentialRequests& r) {
    if (ImGui::Button(kSetPassword)) r.set_password = index;
    ImGui::SameLine();
    if (ImGui::Button("Delete")) r.remove = index;
}

// A name or user name in its cell, cut to the column (whole in a tooltip),
// so that the row's buttons keep their room whatever the text's length.
void text_cell(const std::string& text) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    (void)fitted_text(text);
}

constexpr const char* kNotStored = "Password not stored";
constexpr const char* kNotStoredWhy =
    "Kelvaran quit before the desktop password store took this password. Set it again with Set password\xE2\x80\xA6";

// Under a credential's name whose password a quit left unstored, cut to the
// column; why, in a tooltip.
void not_stored_line() {
    const std::string shown = cut_to_width(kNotStored, ImGui::GetContentRegionAvail().x, current_font_width);
    ImGui::PushStyleColor(ImGuiCol_Text, bar_colour(BarColour::Warning));
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopStyleColor();
    whole_text_tooltip(kNotStoredWhy);
}

void credentials_table(const Settings& settings, CredentialRequests& r) {
    const std::vector<Credential>& list = settings.credentials;
    if (ImGui::BeginTable("credentials", 3, ImGuiTableFlags_SizingStretchProp)) {
        const float buttons =
            button_width(kSetPassword) + ImGui::GetStyle().ItemSpacing.x + button_width("Delete");
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 1);
        ImGui::TableSetupColumn("user", ImGuiTableColumnFlags_WidthStretch, 1);
        ImGui::TableSetupColumn("buttons", ImGuiTableColumnFlags_WidthFixed, buttons);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        column_heading("Name");
        ImGui::TableNextColumn();
        column_heading("User name");
        ImGui::TableNextColumn();
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Rows by their place in the list: names are not unique ids.
            ImGui::PushID(std::to_string(i).c_str());
            ImGui::TableNextRow();
            text_cell(list[i].name);
            if (password_not_stored(settings, list[i].name)) not_stored_line();
            text_cell(list[i].username);
            ImGui::TableNextColumn();
            credential_row_buttons(i, r);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (list.empty()) weak_text("No credentials yet.");
}

void password_panel(PendingPassword& pending, CredentialRequests& r) {
    space(8);
    // The name is cut to the line, so that the field and its button stay
    // close below it.
    const char* before = "New password for ";
    const float room = ImGui::GetContentRegionAvail().x - current_font_width(before) - current_font_width(":");
    const std::string name = cut_to_width(pending.name, room, current_font_width);
    const std::string line = before + name + ":";
    ImGui::TextUnformatted(line.c_str());
    if (name != pending.name) whole_text_tooltip(pending.name);
    form_field("##pending-password", pending.password, 220, nullptr, ImGuiInputTextFlags_Password);
    ImGui::SameLine();
    if (ImGui::Button("Save##password")) r.save_password = true;
}

void new_credential_grid(CredentialsForm& form) {
    if (ImGui::BeginTable("new-credential", 2, ImGuiTableFlags_SizingFixedFit)) {
        auto row = [](const char* label, const char* id, std::string& text, ImGuiInputTextFlags flags) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(label);
            ImGui::TableNextColumn();
            form_field(id, text, 260, nullptr, flags);
        };
        row("Name:", "##new-name", form.new_name, 0);
        row("User name:", "##new-user", form.new_user, 0);
        row("Password:", "##new-password", form.new_password, ImGuiInputTextFlags_Password);
        ImGui::EndTable();
    }
}

// While the password store has not answered, what it works on stays greyed.
CredentialRequests credentials_body(CredentialsForm& form, const Settings& settings, bool waiting) {
    CredentialRequests r;
    body_text(
        "A credential is a user name and a password for RLogin sessions (most BBSes use these). The password is "
        "kept in the desktop password store, never in the settings file.");
    space(8);
    ImGui::BeginDisabled(waiting);
    credentials_table(settings, r);
    if (form.pending_password) password_panel(*form.pending_password, r);
    space(10);
    ImGui::Separator();
    strong_text("Add a credential");
    new_credential_grid(form);
    if (ImGui::Button("Add")) r.add = true;
    ImGui::EndDisabled();
    if (waiting) weak_text(kWaitingForPasswordStore);
    if (!form.message.empty()) error_text(form.message);
    return r;
}

}  // namespace

void show_credentials(AppState& app, DialogFrame& frame) {
    CredentialRequests r;
    if (frame.begin()) r = credentials_body(app.credentials_form, app.settings, credentials_waiting(app));
    frame.end();
    if (r.set_password) start_password_edit(app, *r.set_password);
    if (r.remove) delete_credential(app, *r.remove);
    if (r.save_password) save_pending_password(app);
    if (r.add) add_credential(app);
    if (frame.close_clicked()) close_credentials(app);
}

}  // namespace kv
