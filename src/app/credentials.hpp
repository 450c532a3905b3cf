// The Credentials window's operations. A credential's name and user name
// live in settings.json; its password only in the desktop password store,
// never in the settings, a log or the status line.
#pragma once

#include <cstddef>

#include "app/app_state.hpp"

namespace kv {

// Opens the Credentials window with an empty form and no password being set.
void reset_dialog_form(AppState& app);
// "Set password…" on a row: replaces any password edit in progress.
void start_password_edit(AppState& app, std::size_t index);
// Removes the credential and its password and saves at once; sessions that
// name it are left as they are.
void delete_credential(AppState& app, std::size_t index);
// Stores the password being set (the panel closes, the typed text is dropped);
// a refusal stays in the window.
void save_pending_password(AppState& app);
// Adds the typed credential (trimmed name and user name), storing a typed
// password first; an empty or taken name, or a refused password, stays in the
// window with the typed password still in its field.
void add_credential(AppState& app);
// The window's close button: the typed password is dropped, the window closes.
void close_credentials(AppState& app);

}  // namespace kv
