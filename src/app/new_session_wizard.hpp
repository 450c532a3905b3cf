// The New Session wizard without its drawing: opening it (plain or for a
// BBS, in a folder), the protocols it offers, and what Back, Next, Finish
// and Cancel do with the session being built.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace kv {

// A new session from the default session (id 0, no name, host or user), in
// the folder of the first selected saved session if any; the BBS variant
// starts as Telnet on port 23. The wizard opens on its first step and
// replaces any unfinished one.
void open_new_session_wizard(AppState& app, bool bbs);
// The same, the session put in `folder` when it is not empty (the session
// tree's "New Session in This Folder…").
void open_new_session_wizard_in(AppState& app, bool bbs, std::string folder);

// "Choose a connection", "Connection details", "Name and organise".
std::string_view wizard_step_title(unsigned step);
// Every protocol in its order, or for a BBS: Telnet, RLogin, SSH2, Raw TCP.
std::span<const Protocol> wizard_protocols(bool bbs);
// A protocol picked in the wizard always brings its own port.
void choose_wizard_protocol(SessionProfile& profile, Protocol protocol);

// The sentence that refuses a session name already taken in the folder (both
// compared without the spaces around them): a second session of the same
// name could not be told apart in the session tree or by scripts that open
// sessions by name. None when the name is free there.
std::optional<std::string> session_name_taken(const Settings& settings, std::string_view name,
                                              std::string_view folder);
// The name itself when it is free in the folder, else the first free one of
// "{name} (2)", "{name} (3)", …; a name that ends in such a number already
// counts on from it ("Local Shell (2)" gives "Local Shell (3)").
std::string free_session_name(const Settings& settings, std::string_view name, std::string_view folder);

// Carries out what the window's buttons asked for in a frame; `closed`: its
// title bar's close button was used.
void apply_wizard_action(AppState& app, WizardAction action, bool closed);

}  // namespace kv
