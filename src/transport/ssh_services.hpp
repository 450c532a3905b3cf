// What the connections need of the SSH subsystem, which is built on top of
// this library: its start-up registers these once, before any session
// connects. Until then the built-in engine is missing (sessions that need
// it fail with a clear sentence), no SSH agent is known and the OpenSSH
// client gets no algorithm options.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/session_profile.hpp"
#include "transport/connection.hpp"

namespace kv {

struct SshServices {
    // Starts the built-in engine's session thread for the profile at the
    // given terminal size; the handle (kind EngineControl) or the system's
    // error text.
    std::function<std::expected<ConnectionHandle, std::string>(SessionProfile profile, std::uint16_t columns,
                                                               std::uint16_t rows, EventSender events)>
        start_builtin;
    // Why the built-in engine cannot take the profile ("the OpenSSH option
    // NAME"), or none when it can (or refuses without a reason).
    std::function<std::optional<std::string>(const SessionProfile&)> openssh_reason;
    // SSH_AUTH_SOCK and SSH_AGENT_PID of the agent the program started.
    std::function<std::vector<std::pair<std::string, std::string>>()> agent_environment;
    // "-o" Key=Value arguments for the session's algorithm lists.
    std::function<std::vector<std::string>(const SessionProfile&)> openssh_algorithm_args;
};

// Replaces the registered services (tests register their own).
void register_ssh_services(SshServices services);
// A copy of what is registered; empty members where nothing is.
SshServices ssh_services();

}  // namespace kv
