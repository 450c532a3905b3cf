#include "app/credentials.hpp"

#include <algorithm>

#include "app/password_jobs.hpp"
#include "app/status.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace kv {

namespace {

// A refusal goes into the window, and into the status line as well when the
// window was closed before the store answered.
void report_refusal(AppState& app, const std::string& text) {
    app.credentials_form.message = text;
    if (app.open_dialog != DialogKind::Credentials) set_status_text(app, text);
}

void append_credential(AppState& app, const std::string& name, const std::string& user) {
    ensure_credential(app.settings, name, user);
    std::erase(app.settings.unstored_passwords, name);
    (void)save_settings_now(app);
}

}  // namespace

void ensure_credential(Settings& settings, const std::string& name, const std::string& user) {
    if (credential_by_name(settings, name)) return;
    Credential credential;
    credential.name = name;
    credential.username = user;
    settings.credentials.push_back(std::move(credential));
}

void reset_dialog_form(AppState& app) {
    CredentialsForm& form = app.credentials_form;
    form.new_name.clear();
    form.new_user.clear();
    wipe(form.new_password);
    form.message.clear();
    if (form.pending_password) wipe(form.pending_password->password);
    form.pending_password.reset();
    app.open_dialog = DialogKind::Credentials;
}

void keep_credential_without_password(AppState& app, const std::string& name, const std::string& user) {
    ensure_credential(app.settings, name, user);
    std::vector<std::string>& unstored = app.settings.unstored_passwords;
    if (std::ranges::find(unstored, name) == unstored.end()) unstored.push_back(name);
}

bool password_not_stored(const Settings& settings, std::string_view name) {
    return std::ranges::find(settings.unstored_passwords, name) != settings.unstored_passwords.end();
}

void forget_unstored_password(AppState& app, const std::string& name) {
    if (std::erase(app.settings.unstored_passwords, name) > 0) (void)save_settings_now(app);
}

void drop_unstored_passwords_without_credential(Settings& settings) {
    std::erase_if(settings.unstored_passwords,
                  [&settings](const std::string& name) { return !credential_by_name(settings, name); });
}

std::optional<std::string> unstored_passwords_notice(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::vector<std::string> quoted;
    for (const std::string& name : names) quoted.push_back("\"" + quoted_part(name) + "\"");
    if (quoted.size() == 1)
        return "The password of the credential " + quoted.front() +
               " was not stored: Kelvaran quit before the desktop password store took it. Set it again in Tools > "
               "Credentials.";
    std::string list;
    for (std::size_t i = 0; i < quoted.size(); ++i)
        list += (i == 0 ? "" : i + 1 == quoted.size() ? " and " : ", ") + quoted[i];
    return "The passwords of the credentials " + list +
           " were not stored: Kelvaran quit before the desktop password store took them. Set them again in Tools > "
           "Credentials.";
}

bool credentials_waiting(const AppState& app) { return password_job_waiting(app, PasswordJobKind::Credentials); }

void start_password_edit(AppState& app, std::size_t index) {
    if (index >= app.settings.credentials.size()) return;
    CredentialsForm& form = app.credentials_form;
    if (form.pending_password) wipe(form.pending_password->password);
    form.pending_password = PendingPassword{app.settings.credentials[index].name, {}};
}

void delete_credential(AppState& app, std::size_t index) {
    std::vector<Credential>& list = app.settings.credentials;
    if (index >= list.size()) return;
    std::string name = list[index].name;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    // A password being set for it would otherwise be stored under a name
    // that no credential has any more.
    CredentialsForm& form = app.credentials_form;
    if (form.pending_password && form.pending_password->name == name) {
        wipe(form.pending_password->password);
        form.pending_password.reset();
    }
    std::erase(app.settings.unstored_passwords, name);
    (void)save_settings_now(app);
    // A password that was never stored is no failure; a store that cannot
    // be reached leaves an entry behind that names nothing any more.
    start_password_job(app, PasswordJobKind::Credentials,
                       one_password_call(PasswordCall::Kind::Delete, std::move(name)), {});
}

void save_pending_password(AppState& app) {
    CredentialsForm& form = app.credentials_form;
    if (!form.pending_password) return;
    PendingPassword pending = std::move(*form.pending_password);
    form.pending_password.reset();
    form.message.clear();
    start_password_job(
        app, PasswordJobKind::Credentials,
        one_password_call(PasswordCall::Kind::Store, pending.name, std::move(pending.password)),
        [name = pending.name](AppState& app, PasswordAnswers answers) {
            if (!answers.front()) return report_refusal(app, answers.front().error());
            forget_unstored_password(app, name);
            set_status_text(app, "Password stored for " + name);
        },
        false,
        [name = pending.name](AppState& app) {
            if (const Credential* c = credential_by_name(app.settings, name))
                keep_credential_without_password(app, name, c->username);
        });
    wipe(pending.password);
}

void add_credential(AppState& app) {
    CredentialsForm& form = app.credentials_form;
    const std::string name(trim(form.new_name));
    if (name.empty()) {
        form.message = "Enter a name for the credential.";
        return;
    }
    if (credential_by_name(app.settings, name)) {
        form.message = "A credential with that name already exists.";
        return;
    }
    std::string password = std::move(form.new_password);
    wipe(form.new_password);
    std::string user(trim(form.new_user));
    if (password.empty()) {
        append_credential(app, name, user);
        form.new_name.clear();
        form.new_user.clear();
        form.message.clear();
        return;
    }
    // The name and user name stay in the (greyed) form until the store
    // answers; a refusal leaves them there to try again.
    form.message.clear();
    start_password_job(
        app, PasswordJobKind::Credentials, one_password_call(PasswordCall::Kind::Store, name, std::move(password)),
        [name, user](AppState& app, PasswordAnswers answers) {
            if (!answers.front()) return report_refusal(app, answers.front().error());
            append_credential(app, name, user);
            CredentialsForm& form = app.credentials_form;
            form.new_name.clear();
            form.new_user.clear();
            form.message.clear();
        },
        false, [name, user](AppState& app) { keep_credential_without_password(app, name, user); });
    wipe(password);
}

void remember_credential_password(AppState& app, std::string name, std::string user, std::string password,
                                  RememberedStep stored, std::chrono::steady_clock::duration failure_time) {
    std::vector<PasswordCall> calls = one_password_call(PasswordCall::Kind::Store, name, std::move(password));
    start_password_job(
        app, PasswordJobKind::RememberLogin, std::move(calls),
        [name = std::move(name), user = std::move(user), stored = std::move(stored), failure_time](
            AppState& app, PasswordAnswers answers) {
            if (!answers.front()) {
                set_status_for(app, "The password was not remembered: " + answers.front().error(), failure_time);
                return;
            }
            ensure_credential(app.settings, name, user);
            forget_unstored_password(app, name);
            if (stored) stored(app, name, user);
        },
        true,
        [name, user, stored](AppState& app) {
            keep_credential_without_password(app, name, user);
            if (stored) stored(app, name, user);
        });
    wipe(password);
}

void close_credentials(AppState& app) {
    wipe(app.credentials_form.new_password);
    if (app.credentials_form.pending_password) wipe(app.credentials_form.pending_password->password);
    app.open_dialog.reset();
}

}  // namespace kv
