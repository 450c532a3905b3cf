// The table the "connect" thread consults to open a tab's connection: one
// connector per protocol. A tab's environment hands it in, so tests put
// their own connectors in, and the SSH subsystem registers the built-in
// engine here (it is not part of this library).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/enums.hpp"
#include "config/session_profile.hpp"
#include "transport/connection.hpp"

namespace kv {

// Reads the client user of an RLogin session on the "connect" thread before
// it connects (the password of a credential, which the desktop password store
// may keep waiting for an unlock prompt): the text, or the sentence the tab
// fails with. `waiting` is called once when the answer is slow in coming.
using ClientUserRead = std::function<std::expected<std::string, std::string>(const std::function<void()>& waiting)>;

// What a tab hands its "connect" thread.
struct ConnectRequest {
    SessionProfile profile;   // the tab's own copy
    std::string client_user;  // RLogin only: the client and server user names
    std::string server_user;
    std::uint16_t columns = 80;  // the terminal grid's current size
    std::uint16_t rows = 24;
    ClientUserRead read_client_user;  // RLogin only: replaces client_user when set
};

// Opens one connection on the "connect" thread: the handle, or a complete
// sentence for the user. `events` is the connect thread's inner channel:
// the connector's reader threads send into clones of it, and anything the
// connector sends itself reaches the tab right after Connected (or is
// dropped with a failure). A connector starts its own reader and writer.
using Connector =
    std::function<std::expected<ConnectionHandle, std::string>(const ConnectRequest& request, const EventSender& events)>;

struct TransportTable {
    // By protocol: Ssh2 (the OpenSSH client on a pseudo terminal), Sftp,
    // LocalShell, Telnet, Rlogin, Serial and Raw. A protocol without an
    // entry fails with "NAME sessions are not available in this version.".
    // Rdp, Vnc and Ftp never reach a connector.
    std::map<Protocol, Connector> connectors;

    // The built-in SSH engine: an SSH2 session whose profile chose it and
    // that needs nothing only the OpenSSH client has. The connector starts
    // the engine's session thread at the request's size and returns a handle
    // with an EngineTransport. Empty until the SSH subsystem registers it;
    // such sessions then fail with a sentence that points to the OpenSSH
    // client.
    Connector builtin_ssh;

    // Why the built-in engine cannot take a profile ("the OpenSSH option
    // NAME"), or none when it can. Empty: no profile needs the OpenSSH
    // client for its options.
    std::function<std::optional<std::string>(const SessionProfile&)> openssh_reason;

    // The connector for a protocol, or null.
    const Connector* find(Protocol protocol) const {
        auto it = connectors.find(protocol);
        return it == connectors.end() || !it->second ? nullptr : &it->second;
    }
};

// Every transport of this library: raw TCP, Telnet, RLogin, serial ports and
// programs on a pseudo terminal. No built-in SSH engine.
TransportTable default_transport_table();

// The same table, made once and shared (what a tab uses when its
// environment names none).
std::shared_ptr<const TransportTable> shared_default_transport_table();

}  // namespace kv
