// Import BBS List: a SyncTERM dialling directory shown before it is saved.
#include <imgui.h>

#include "app/bbs_import.hpp"
#include "app/connect.hpp"
#include "core/secret.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

struct ImportRequests {
    bool read = false;
    bool import = false;
    bool browse = false;
};

bool name_saved(const std::vector<SessionProfile>& sessions, const std::string& name) {
    for (const SessionProfile& s : sessions)
        if (s.name == name) return true;
    return false;
}

// One line per BBS: name, protocol, host and port, and its marks. Texts from
// the file are drawn as text only.
std::string entry_line(const ImportedSession& entry, const std::vector<SessionProfile>& sessions) {
    const SessionProfile& p = entry.profile;
    std::string line = p.name + "  \xE2\x80\x94  " + std::string(protocol_display_name(p.protocol)) + " " + p.hostname +
                       ":" + std::to_string(p.port);
    if (!entry.password.empty()) line += "  (password)";
    if (name_saved(sessions, p.name)) line += "  (already saved)";
    return line;
}

void import_entry_list(const ImportListDialog& form, const std::vector<SessionProfile>& sessions) {
    const float row = ImGui::GetTextLineHeightWithSpacing();
    const float wanted = row * static_cast<float>(form.entries.size() + form.notes.size()) + row / 2;
    if (ImGui::BeginChild("import-entries", ImVec2(0, std::clamp(wanted, row, points(180))), false)) {
        for (const ImportedSession& entry : form.entries) {
            const std::string line = entry_line(entry, sessions);
            ImGui::TextUnformatted(line.c_str());
        }
        for (const std::string& note : form.notes) weak_text(note);
    }
    ImGui::EndChild();
}

// While the password store takes the passwords, the form stays greyed.
ImportRequests import_bbs_body(ImportListDialog& form, const std::vector<SessionProfile>& sessions, bool waiting) {
    ImportRequests r;
    body_text("Read a SyncTERM dialling directory (syncterm.lst) and add its BBSes as sessions with the BBS settings.");
    space(8);
    ImGui::BeginDisabled(waiting);
    {
        FieldHeight height(24);
        form_label("File:", 50);
        form_field("##import-file", form.file_path, 340);
        ImGui::SameLine();
        if (ImGui::Button("Browse\xE2\x80\xA6")) r.browse = true;
        ImGui::SameLine();
        if (ImGui::Button("Read")) r.read = true;
    }
    if (!form.error.empty()) error_text(form.error);
    if (form.loaded) {
        space(8);
        const std::string found = std::to_string(form.entries.size()) + " BBS(es) found";
        ImGui::TextUnformatted(found.c_str());
        import_entry_list(form, sessions);
        space(6);
        {
            FieldHeight height(24);
            form_label("Folder:", 50);
            form_field("##import-folder", form.folder, 300);
        }
        ImGui::Checkbox("Skip BBSes whose name is already saved", &form.skip_existing);
        ImGui::Checkbox("Keep RLogin passwords as credentials in the password store", &form.keep_passwords);
        space(6);
        ImGui::BeginDisabled(form.entries.empty());
        if (ImGui::Button("Import")) r.import = true;
        ImGui::EndDisabled();
    }
    ImGui::EndDisabled();
    if (waiting) weak_text(kWaitingForPasswordStore);
    return r;
}

}  // namespace

void show_import_bbs_list(AppState& app, DialogFrame& frame) {
    ImportRequests r;
    if (frame.begin()) r = import_bbs_body(app.import_list, app.settings.sessions, bbs_import_waiting(app));
    frame.end();
    if (frame.close_clicked()) {
        app.open_dialog.reset();
        return;
    }
    if (r.browse) browse_for_bbs_list(app);
    if (r.read) read_bbs_list_file(app);
    if (r.import) import_bbs_entries(app);
}

}  // namespace kv
