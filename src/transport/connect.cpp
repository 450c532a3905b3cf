#include "transport/connect.hpp"

#include <memory>
#include <optional>

#include "config/enums.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "transport/process_session.hpp"
#include "transport/ssh_services.hpp"
#include "transport/tcp.hpp"

namespace kv {

namespace {

using Opened = std::expected<ConnectionHandle, std::string>;

// The reason an SSH2 session set to the built-in engine goes to the OpenSSH
// client instead, if any.
std::optional<std::string> openssh_reason(const SessionProfile& profile, const SshServices& services) {
    if (profile.agent_forward) return "agent forwarding";
    if (services.openssh_reason) return services.openssh_reason(profile);
    return std::nullopt;
}

Opened connect_ssh2(const ConnectRequest& request, const EventSender& events) {
    const SessionProfile& profile = request.profile;
    if (profile.ssh_engine != SshEngine::Builtin) return connect_process(request, events);
    SshServices services = ssh_services();
    if (auto reason = openssh_reason(profile, services)) {
        events.send(data_event("[Using the OpenSSH client for this session: " + *reason + ".]\r\n"));
        return connect_process(request, events);
    }
    if (!services.start_builtin)
        return std::unexpected(
            "The built-in SSH engine is not available in this version; choose the OpenSSH client in the session's "
            "SSH settings.");
    return services.start_builtin(profile, request.columns, request.rows, events);
}

// Transports that arrive with their own protocol code later.
std::string not_available(std::string_view what) {
    return std::string(what) + " sessions are not available in this version.";
}

Opened open_transport(const ConnectRequest& request, const EventSender& events) {
    switch (request.profile.protocol) {
        case Protocol::Ssh2:
            return connect_ssh2(request, events);
        case Protocol::Sftp:
        case Protocol::LocalShell:
            return connect_process(request, events);
        case Protocol::Raw:
            return connect_raw_tcp(request, events);
        case Protocol::Telnet:
            return std::unexpected(not_available("Telnet"));
        case Protocol::Rlogin:
            return std::unexpected(not_available("RLogin"));
        case Protocol::Serial:
            return std::unexpected(not_available("Serial"));
        case Protocol::Rdp:
        case Protocol::Vnc:
            return std::unexpected("Remote desktop sessions do not use a terminal connection.");
        case Protocol::Ftp:
            return std::unexpected("FTP sessions open in the file browser window.");
    }
    return std::unexpected("This protocol does not use a terminal connection.");
}

}  // namespace

bool use_builtin_engine(const SessionProfile& profile) {
    if (profile.protocol != Protocol::Ssh2 || profile.ssh_engine != SshEngine::Builtin) return false;
    return !openssh_reason(profile, ssh_services());
}

std::expected<UniqueFd, std::string> connect_socket(const SessionProfile& profile) {
    return connect_tcp(profile.hostname, profile.port);
}

std::expected<ConnectionHandle, std::string> connect_raw_tcp(const ConnectRequest& request, const EventSender& events) {
    auto socket = connect_socket(request.profile);
    if (!socket) return std::unexpected(socket.error());
    return open_raw_tcp(std::move(*socket), events);
}

void connect_thread(ConnectRequest request, const EventSender& tab) {
    if (auto ran = run_pre_connect(request.profile); !ran) {
        // The background thread's next poll picks this one up.
        tab.send(ConnectionEvent::Failed{ran.error()});
        return;
    }
    auto [inner, relay] = make_event_channel();
    Opened opened = open_transport(request, inner);
    inner = EventSender();  // from here on only the connection's threads hold it
    if (!opened) {
        relay.close();  // anything queued (such as the OpenSSH notice) goes with it
        tab.send(ConnectionEvent::Failed{opened.error()});
        wake_ui();
        return;
    }
    // A tab that is gone drops the event, and with it closes the connection.
    if (!tab.send(ConnectionEvent::Connected{std::move(*opened)})) return;
    wake_ui();
    while (auto event = relay.recv()) {
        if (!tab.send(std::move(*event))) return;
        wake_ui();
    }
}

void start_connect_thread(ConnectRequest request, EventSender tab) {
    auto shared = std::make_shared<ConnectRequest>(std::move(request));
    auto thread = spawn_thread("connect", [shared, tab = std::move(tab)]() mutable {
        connect_thread(std::move(*shared), tab);
        tab = EventSender();
    });
    if (!thread) fatal_thread_start("start connection thread", thread.error());
    thread->detach();
}

}  // namespace kv
