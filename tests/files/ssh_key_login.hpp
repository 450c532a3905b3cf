// A login for the SFTP worker in tests and benchmarks: the SSH library layer
// alone (known host, public key), saying so on the engine's channel as the
// engine would.
#pragma once

#include <expected>
#include <string>

#include "config/session_profile.hpp"
#include "ssh/session.hpp"
#include "transport/connection.hpp"

namespace kv::test {

inline std::expected<SshSession, std::string> key_login(const SessionProfile& p, EventSender events, WriterReceiver) {
    auto session = SshSession::create();
    if (!session) return std::unexpected(session.error().text());
    for (SshOption option : {SshOption(ssh_option::Hostname{p.hostname}), SshOption(ssh_option::Port{p.port}),
                             SshOption(ssh_option::User{p.username}),
                             SshOption(ssh_option::KnownHosts{p.known_hosts_file})})
        if (auto set = session->set_option(option); !set) return std::unexpected(set.error().text());
    if (auto connected = session->connect(); !connected) return std::unexpected(connected.error().text());
    auto known = session->check_known_host();
    if (!known || *known != KnownHostStatus::KnownHostOk) return std::unexpected(std::string("host key not known"));
    auto key = import_private_key(p.identity_file, std::nullopt);
    if (!key) return std::unexpected(key.error().text());
    auto status = session->userauth_public_key(p.username, *key);
    if (!status || *status != AuthStatus::Success) return std::unexpected(std::string("Permission denied"));
    std::string hello = "Logged in\r\nas a test\r\n";
    events.send(ConnectionEvent{ConnectionEvent::Data{Bytes(hello.begin(), hello.end())}});
    return std::move(*session);
}


}  // namespace kv::test
