#include "app/credentials.hpp"

#include "app/status.hpp"
#include "core/text.hpp"
#include "store/password_store.hpp"

namespace kv {

namespace {

// Empties a text that held a password, so no copy of it stays in the form.
void forget(std::string& secret) {
    secret.clear();
    secret.shrink_to_fit();
}

}  // namespace

void reset_dialog_form(AppState& app) {
    CredentialsForm& form = app.credentials_form;
    form.new_name.clear();
    form.new_user.clear();
    forget(form.new_password);
    form.message.clear();
    if (form.pending_password) forget(form.pending_password->password);
    form.pending_password.reset();
    app.open_dialog = DialogKind::Credentials;
}

void start_password_edit(AppState& app, std::size_t index) {
    if (index >= app.settings.credentials.size()) return;
    CredentialsForm& form = app.credentials_form;
    if (form.pending_password) forget(form.pending_password->password);
    form.pending_password = PendingPassword{app.settings.credentials[index].name, {}};
}

void delete_credential(AppState& app, std::size_t index) {
    std::vector<Credential>& list = app.settings.credentials;
    if (index >= list.size()) return;
    const std::string name = list[index].name;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    // A password that was never stored is no failure; a store that cannot
    // be reached leaves an entry behind that names nothing any more.
    (void)delete_password(name);
    (void)save_settings_now(app);
}

void save_pending_password(AppState& app) {
    CredentialsForm& form = app.credentials_form;
    if (!form.pending_password) return;
    PendingPassword pending = std::move(*form.pending_password);
    form.pending_password.reset();
    auto stored = store_password(pending.name, pending.password);
    forget(pending.password);
    if (!stored) {
        form.message = stored.error();
        return;
    }
    set_status_text(app, "Password stored for " + pending.name);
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
    forget(form.new_password);
    if (!password.empty()) {
        auto stored = store_password(name, password);
        forget(password);
        if (!stored) {
            form.message = stored.error();
            return;
        }
    }
    Credential credential;
    credential.name = name;
    credential.username = std::string(trim(form.new_user));
    app.settings.credentials.push_back(std::move(credential));
    form.new_name.clear();
    form.new_user.clear();
    form.message.clear();
    (void)save_settings_now(app);
}

void close_credentials(AppState& app) {
    forget(app.credentials_form.new_password);
    if (app.credentials_form.pending_password) forget(app.credentials_form.pending_password->password);
    app.open_dialog.reset();
}

}  // namespace kv
