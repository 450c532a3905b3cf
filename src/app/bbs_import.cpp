#include "app/bbs_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <set>

#include "app/connect.hpp"
#include "app/credentials.hpp"
#include "app/password_jobs.hpp"
#include "app/status.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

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

// The session's name, or the first "name (N)" from 2 upwards that neither a
// credential nor an earlier BBS of the same import uses yet.
std::string free_credential_name(const AppState& app, const std::set<std::string, std::less<>>& taken,
                                 const std::string& name) {
    auto is_free = [&](const std::string& candidate) {
        return !credential_by_name(app.settings, candidate) && !taken.contains(candidate);
    };
    if (is_free(name)) return name;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (is_free(candidate)) return candidate;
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

namespace {

// The dialling directory's bytes, read on the GUI thread: a regular file
// only (a pipe would never end) of at most kDiallingDirectoryLimit bytes;
// else why not.
std::expected<std::string, std::string> read_dialling_directory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
    const std::string too_large = "it is larger than " + std::to_string(kDiallingDirectoryLimit >> 20) + " MiB";
    if (static_cast<std::uint64_t>(st.st_size) > kDiallingDirectoryLimit) return std::unexpected(too_large);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > kDiallingDirectoryLimit) return std::unexpected(too_large);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

void read_bbs_list_file(AppState& app) {
    ImportListDialog& form = app.import_list;
    const std::string& path = form.file_path;
    auto bytes = read_dialling_directory(path);
    if (!bytes) {
        form.error = "Cannot read " + path + ": " + bytes.error();
        return;
    }
    DiallingImport imported = import_dialling_directory(utf8_lossy(*bytes), app.settings.default_session);
    form.entries = std::move(imported.sessions);
    form.notes = std::move(imported.messages);
    form.loaded = true;
    form.error.clear();
}

bool bbs_import_waiting(const AppState& app) { return password_job_waiting(app, PasswordJobKind::BbsImport); }

void import_bbs_entries(AppState& app) {
    ImportListDialog& form = app.import_list;
    const std::string folder(trim(form.folder));
    // Each BBS to add, with the credential its password is kept under and
    // the note for the status line; the passwords go to the store first.
    struct Planned {
        SessionProfile session;
        std::optional<std::string> credential;
        std::string note;
    };
    std::vector<Planned> planned;
    std::vector<PasswordCall> calls;
    std::set<std::string, std::less<>> names_taken;
    std::size_t skipped = 0;
    for (const ImportedSession& entry : form.entries) {
        if (form.skip_existing && session_named(app, entry.profile.name)) {
            ++skipped;
            continue;
        }
        Planned p{entry.profile, std::nullopt, {}};
        SessionProfile& session = p.session;
        session.folder = folder;
        session.uid.clear();  // the copy of the default session is a session of its own
        session.modified = 0;
        if (!entry.password.empty()) {
            if (session.protocol == Protocol::Rlogin && form.keep_passwords) {
                std::string name = free_credential_name(app, names_taken, session.name);
                names_taken.insert(name);
                calls.push_back(PasswordCall{PasswordCall::Kind::Store, name, entry.password});
                p.credential = std::move(name);
            } else if (session.protocol == Protocol::Rlogin) {
                p.note = session.name + ": password not imported";
            } else {
                p.note = session.name + ": auto-login passwords are not imported for " +
                         std::string(protocol_display_name(session.protocol));
            }
        }
        planned.push_back(std::move(p));
    }
    auto finish = [planned = std::move(planned), skipped](AppState& app, PasswordAnswers answers) mutable {
        for (ImportedSession& entry : app.import_list.entries) wipe(entry.password);
        app.import_list.entries.clear();
        std::size_t stored = 0;
        std::vector<std::string> notes;
        for (Planned& p : planned) {
            SessionProfile& session = p.session;
            session.id = next_session_id(app.settings);
            if (p.credential) {
                const PasswordAnswer& answer = answers[stored++];
                if (!answer) {
                    p.note = session.name + ": password not kept (" + answer.error() + ")";
                } else {
                    ensure_credential(app.settings, *p.credential, session.username);
                    std::erase(app.settings.unstored_passwords, *p.credential);
                    session.rlogin_credential = *p.credential;
                }
            }
            if (!p.note.empty()) notes.push_back(std::move(p.note));
            app.settings.sessions.push_back(std::move(session));
        }
        const std::size_t imported = planned.size();
        const bool saved = save_settings_now(app).has_value();
        if (app.open_dialog == DialogKind::ImportBbsList) app.open_dialog.reset();
        // A failed save keeps its own sentence in the status line (for 20 s).
        if (!saved) return;
        std::string status = "Imported " + std::to_string(imported) + " BBS session(s)";
        if (skipped > 0) status += ", skipped " + std::to_string(skipped) + " already saved";
        if (!notes.empty()) status += "; " + joined(notes, "; ");
        set_status_text(app, std::move(status));
    };
    if (calls.empty()) {
        finish(app, {});
        return;
    }
    std::vector<std::string> credentials;
    for (const PasswordCall& call : calls) credentials.push_back(call.name);
    auto import = std::make_shared<decltype(finish)>(std::move(finish));
    // The window stays, greyed, until the store has taken the passwords. A
    // quit before it has still imports the sessions, their credentials kept
    // without passwords.
    start_password_job(
        app, PasswordJobKind::BbsImport, std::move(calls),
        [import](AppState& app, PasswordAnswers answers) { (*import)(app, std::move(answers)); }, false,
        [import, credentials = std::move(credentials)](AppState& app) {
            (*import)(app, PasswordAnswers(credentials.size()));
            for (const std::string& name : credentials)
                if (const Credential* c = credential_by_name(app.settings, name))
                    keep_credential_without_password(app, name, c->username);
        });
}

}  // namespace kv
