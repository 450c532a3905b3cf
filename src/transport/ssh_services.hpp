// What the OpenSSH client's command line needs of the SSH subsystem, which
// is built on top of this library: its start-up registers these once, before
// any session connects. Until then no SSH agent is known and the OpenSSH
// client gets no algorithm options. (The built-in engine itself plugs into
// the transport table instead.)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/session_profile.hpp"
#include "transport/connection.hpp"

namespace kv {

struct SshServices {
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
