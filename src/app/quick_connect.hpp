// Quick Connect: a session from a protocol, a host, a port and a user name
// typed into one small window. The form lives in the application object
// (`AppState::quick_connect`); these operations build its defaults, follow a
// change of protocol, turn the form into a profile and carry out what its
// buttons asked for after the window was drawn.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app_state.hpp"

namespace kv {

// The form's defaults: SSH2, port "22", the user name from USER when it is
// set and valid UTF-8, "Save session" ticked, the start-up box clear.
QuickConnectDialog new_quick_connect_dialog();

// The protocols in the order of the form's drop-down list.
inline constexpr Protocol kQuickConnectProtocols[] = {
    Protocol::Ssh2, Protocol::Telnet, Protocol::Rlogin, Protocol::LocalShell, Protocol::Serial,
    Protocol::Raw,  Protocol::Sftp,   Protocol::Rdp,    Protocol::Vnc,        Protocol::Ftp,
};

// Which rows the form shows for a protocol.
bool quick_connect_shows_host(Protocol protocol);
bool quick_connect_shows_user(Protocol protocol);

// A protocol chosen in the drop-down: the port text becomes the protocol's
// default port (what was typed is lost) and "Open SFTP session" follows
// whether the protocol is SFTP.
void choose_quick_connect_protocol(QuickConnectDialog& form, Protocol protocol);

// The port text trimmed, read as a decimal number from 0 to 65535 after an
// optional "+"; anything else gives the protocol's default port.
std::uint16_t quick_connect_port(std::string_view text, Protocol protocol);

// The profile the form describes: a copy of the default session with id 0
// and the form's protocol, host, user, device and port (Local Shell and
// Serial: port 0, no host).
SessionProfile quick_connect_profile(const AppState& app);

// What the form's buttons (or Enter) asked for, after the frame. None does
// nothing; every other outcome first copies the start-up box into the
// settings. Cancel saves and closes; Connect and Save check the profile
// (a problem stays in the window), name it, save it when asked (Save always
// does) and, for Connect, open it.
void apply_quick_connect(AppState& app, QuickConnectAction action);

}  // namespace kv
