// The Credentials window's operations. A credential's name and user name
// live in settings.json; its password only in the desktop password store,
// never in the settings, a log or the status line. The store's work runs on
// its own thread and is carried out in a later frame; until then the window
// waits (credentials_waiting).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// Appends a credential of the name and user name unless there is one of that
// name (one may have come from a sync while the store was waited for).
void ensure_credential(Settings& settings, const std::string& name, const std::string& user);
// At quit, for a password the store has not taken: the credential is kept
// (appended unless there is one of the name) and named in
// Settings::unstored_passwords, so the next start says so. A name stays on
// that list (said at each start, marked in the Credentials window) until its
// password is stored again or its credential is deleted.
void keep_credential_without_password(AppState& app, const std::string& name, const std::string& user);
// Whether the credential's password is known not to be stored.
bool password_not_stored(const Settings& settings, std::string_view name);
// Its password was stored (or its credential deleted): the name leaves the
// list, and the settings are saved when it was on it.
void forget_unstored_password(AppState& app, const std::string& name);
// At start: the names whose credential is gone leave the list.
void drop_unstored_passwords_without_credential(Settings& settings);
// The start-up sentence for those names; none when there are none.
std::optional<std::string> unstored_passwords_notice(const std::vector<std::string>& names);
// Opens the Credentials window with an empty form and no password being set.
void reset_dialog_form(AppState& app);
// Whether the window waits for the password store.
bool credentials_waiting(const AppState& app);
// "Set password…" on a row: replaces any password edit in progress.
void start_password_edit(AppState& app, std::size_t index);
// Removes the credential and saves at once, then deletes its password;
// sessions that name it are left as they are.
void delete_credential(AppState& app, std::size_t index);
// Stores the password being set (the panel closes, the typed text is dropped);
// once the store has answered, a refusal shows in the window.
void save_pending_password(AppState& app);
// Adds the typed credential (trimmed name and user name), storing a typed
// password first; it is added once the store has taken the password. An
// empty or taken name stays in the window with the typed password still in
// its field; a refused password leaves the name and user name in the form.
void add_credential(AppState& app);
// "Remember password" of a login the server accepted (a file browser, a
// remote desktop): stores the password under the credential's name. Once the
// store has taken it, a credential of that name and user is added unless
// there is one, and `stored` points the sessions at it, saves and says so; a
// refusal is the status message "The password was not remembered: {}" for
// `failure_time`. Meanwhile the status line says that the store is waited for.
using RememberedStep = std::function<void(AppState&, const std::string& name, const std::string& user)>;
void remember_credential_password(AppState& app, std::string name, std::string user, std::string password,
                                  RememberedStep stored, std::chrono::steady_clock::duration failure_time);
// The window's close button: the typed password is dropped, the window closes.
void close_credentials(AppState& app);

}  // namespace kv
