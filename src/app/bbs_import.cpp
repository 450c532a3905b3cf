#include "app/bbs_import.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "app/connect.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "store/password_store.hpp"

namespace kv {

namespace {

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool session_named(const AppState& app, const std::string& name) {
    for (const SessionProfile& s : app.settings.sessions)
        if (s.name == name) return true;
    return false;
}

// The session's name, or the first "name (N)" from 2 upwards that no
// credential uses yet.
std::string free_credential_name(const AppState& app, const std::string& name) {
    if (!credential_by_name(app.settings, name)) return name;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (!credential_by_name(app.settings, candidate)) return candidate;
    }
}

std::string joined(const std::vector<std::string>& notes, std::string_view separator) {
    std::string out;
    for (const std::string& note : notes) {
        if (!out.empty()) out += separator;
        out += note;
    }
    return out;
}

}  // namespace

std::string find_syncterm_list(const std::filesystem::path& home) {
    for (const char* relative : {".syncterm/syncterm.lst", ".config/syncterm/syncterm.lst"}) {
        const std::filesystem::path candidate = home / relative;
        if (is_file(candidate)) return candidate.string();
    }
    return {};
}

void open_import_bbs_list(AppState& app) {
    app.import_list = ImportListDialog{};
    app.import_list.file_path = find_syncterm_list(home_dir());
    app.open_dialog = DialogKind::ImportBbsList;
}

void browse_for_bbs_list(AppState& app) {
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Open;
    request.title = "Import BBS List";
    request.filters = {{"SyncTERM list", "lst"}};
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::BbsListFile{}});
}

void read_bbs_list_file(AppState& app) {
    ImportListDialog& form = app.import_list;
    const std::string& path = form.file_path;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        form.error = "Cannot read " + path + ": " + os_error_text(EISDIR);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        form.error = "Cannot read " + path + ": " + os_error_text(errno);
        return;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        form.error = "Cannot read " + path + ": " + os_error_text(errno);
        return;
    }
    DiallingImport imported = import_dialling_directory(utf8_lossy(bytes), app.settings.default_session);
    form.entries = std::move(imported.sessions);
    form.notes = std::move(imported.messages);
    form.loaded = true;
    form.error.clear();
}

void import_bbs_entries(AppState& app) {
    ImportListDialog& form = app.import_list;
    std::vector<ImportedSession> entries = std::move(form.entries);
    form.entries.clear();
    const std::string folder(trim(form.folder));
    std::size_t imported = 0, skipped = 0;
    std::vector<std::string> notes;
    for (ImportedSession& entry : entries) {
        SessionProfile& session = entry.profile;
        if (form.skip_existing && session_named(app, session.name)) {
            ++skipped;
            continue;
        }
        session.folder = folder;
        session.id = next_session_id(app.settings);
        session.uid.clear();  // the copy of the default session is a session of its own
        session.modified = 0;
        if (!entry.password.empty()) {
            if (session.protocol == Protocol::Rlogin && form.keep_passwords) {
                const std::string name = free_credential_name(app, session.name);
                if (auto stored = store_password(name, entry.password); !stored) {
                    notes.push_back(session.name + ": password not kept (" + stored.error() + ")");
                } else {
                    Credential credential;
                    credential.name = name;
                    credential.username = session.username;
                    app.settings.credentials.push_back(std::move(credential));
                    session.rlogin_credential = name;
                }
            } else if (session.protocol == Protocol::Rlogin) {
                notes.push_back(session.name + ": password not imported");
            } else {
                notes.push_back(session.name + ": auto-login passwords are not imported for " +
                                std::string(protocol_display_name(session.protocol)));
            }
        }
        app.settings.sessions.push_back(std::move(session));
        ++imported;
    }
    const bool saved = save_settings_now(app).has_value();
    app.open_dialog.reset();
    // A failed save keeps its own sentence in the status line (for 20 s).
    if (!saved) return;
    std::string status = "Imported " + std::to_string(imported) + " BBS session(s)";
    if (skipped > 0) status += ", skipped " + std::to_string(skipped) + " already saved";
    if (!notes.empty()) status += "; " + joined(notes, "; ");
    set_status_text(app, std::move(status));
}

}  // namespace kv
