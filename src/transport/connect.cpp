#include "transport/connect.hpp"

#include <memory>
#include <optional>

#include "config/enums.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "transport/process_session.hpp"
#include "transport/tcp.hpp"

namespace kv {

namespace {

using Opened = std::expected<ConnectionHandle, std::string>;

// The reason an SSH2 session set to the built-in engine goes to the OpenSSH
// client instead, if any.
std::optional<std::string> openssh_reason(const SessionProfile& profile, const TransportTable& table) {
    if (profile.agent_forward) return "agent forwarding";
    if (table.openssh_reason) return table.openssh_reason(profile);
    return std::nullopt;
}

// Transports without a connector in the table.
std::string not_available(Protocol protocol) {
    return std::string(enum_label(protocol)) + " sessions are not available in this version.";
}

Opened connect_with(const TransportTable& table, Protocol protocol, const ConnectRequest& request,
                    const EventSender& events) {
    if (const Connector* connector = table.find(protocol)) return (*connector)(request, events);
    return std::unexpected(not_available(protocol));
}

Opened connect_ssh2(const ConnectRequest& request, const EventSender& events, const TransportTable& table) {
    const SessionProfile& profile = request.profile;
    if (profile.ssh_engine != SshEngine::Builtin) return connect_with(table, Protocol::Ssh2, request, events);
    if (auto reason = openssh_reason(profile, table)) {
        events.send(data_event("[Using the OpenSSH client for this session: " + *reason + ".]\r\n"));
        return connect_with(table, Protocol::Ssh2, request, events);
    }
    if (!table.builtin_ssh)
        return std::unexpected(
            "The built-in SSH engine is not available in this version; choose the OpenSSH client in the session's "
            "SSH settings.");
    return table.builtin_ssh(request, events);
}

Opened open_transport(const ConnectRequest& request, const EventSender& events, const TransportTable& table) {
    const Protocol protocol = request.profile.protocol;
    switch (protocol) {
        case Protocol::Ssh2:
            return connect_ssh2(request, events, table);
        case Protocol::Rdp:
        case Protocol::Vnc:
            return std::unexpected("Remote desktop sessions do not use a terminal connection.");
        case Protocol::Ftp:
            return std::unexpected("FTP sessions open in the file browser window.");
        default:
            return connect_with(table, protocol, request, events);
    }
}

}  // namespace

bool use_builtin_engine(const SessionProfile& profile, const TransportTable& table) {
    if (profile.protocol != Protocol::Ssh2 || profile.ssh_engine != SshEngine::Builtin) return false;
    return !openssh_reason(profile, table);
}

std::expected<UniqueFd, std::string> connect_socket(const SessionProfile& profile) {
    return connect_tcp(profile.hostname, profile.port);
}

std::expected<ConnectionHandle, std::string> connect_raw_tcp(const ConnectRequest& request, const EventSender& events) {
    auto socket = connect_socket(request.profile);
    if (!socket) return std::unexpected(socket.error());
    return open_raw_tcp(std::move(*socket), events);
}

void connect_thread(ConnectRequest request, const EventSender& tab, const TransportTable& table) {
    if (request.read_client_user) {
        // In plain ASCII: the session's character set may be any.
        auto user = request.read_client_user([&tab] {
            tab.send(data_event("[Waiting for the desktop password store...]\r\n"));
            wake_ui();
        });
        if (!user) {
            tab.send(ConnectionEvent::Failed{user.error()});
            wake_ui();
            return;
        }
        request.client_user = std::move(*user);
        // A tab that went while the store kept this thread waiting needs no connection.
        if (!tab.receiver_alive()) return;
    }
    if (auto ran = run_pre_connect(request.profile); !ran) {
        // The background thread's next poll picks this one up.
        tab.send(ConnectionEvent::Failed{ran.error()});
        return;
    }
    auto [inner, relay] = make_event_channel();
    Opened opened = open_transport(request, inner, table);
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
    // From here on the connection's events go into the tab's channel
    // themselves, each waking the GUI: a thread taking each one and sending
    // it on cost all output, a typed key's echo among it, a switch of
    // threads on its way to the screen. This thread only waits for the end.
    relay.forward_to(tab, [] { wake_ui(); });
    while (relay.recv()) {
    }
}

void start_connect_thread(ConnectRequest request, EventSender tab, std::shared_ptr<const TransportTable> table) {
    if (!table) table = shared_default_transport_table();
    auto shared = std::make_shared<ConnectRequest>(std::move(request));
    auto thread = spawn_thread("connect", [shared, table, tab = std::move(tab)]() mutable {
        connect_thread(std::move(*shared), tab, *table);
        tab = EventSender();
    });
    if (!thread) fatal_thread_start("start connection thread", thread.error());
    thread->detach();
}

}  // namespace kv
