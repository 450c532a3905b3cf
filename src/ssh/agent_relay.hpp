// The login's way to the user's SSH agent, one key at a time: the keys the
// agent holds, read over the agent protocol, and a one-key agent of our own
// on a socket pair. libssh talks to the relay as to an agent; the
// relay shows it only the one identity chosen and passes its sign requests
// for that identity on to the user's agent. So a session whose key file is in
// the agent logs in with the agent's copy of that key (no passphrase), and
// none of the agent's other keys is ever offered to the server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kv {

struct AgentIdentity {
    std::vector<std::uint8_t> blob;  // the public key in the SSH wire format
    std::string comment;
};

// A stream connection to a local socket path; invalid when it cannot be made.
UniqueFd connect_unix_socket(const std::string& path);

// The identities the agent on the socket holds, in its order. A sentence
// when the agent cannot be reached or answers out of turn.
std::expected<std::vector<AgentIdentity>, std::string> list_agent_identities(const std::string& socket_path);

class OneKeyAgentRelay {
public:
    // Connects to the user's agent and starts the relay thread.
    static std::expected<std::unique_ptr<OneKeyAgentRelay>, std::string> start(const std::string& socket_path);
    // Ends the relay (libssh's end then reads the end of the stream) and
    // waits for its thread.
    ~OneKeyAgentRelay();
    OneKeyAgentRelay(const OneKeyAgentRelay&) = delete;
    OneKeyAgentRelay& operator=(const OneKeyAgentRelay&) = delete;

    // The identity shown from now on (none: an empty list).
    void offer(std::optional<AgentIdentity> identity);
    // The end that libssh talks to, once; the caller owns it from then on.
    UniqueFd take_client_end();

private:
    OneKeyAgentRelay() = default;
    void run();

    UniqueFd client_end_;
    UniqueFd relay_end_;
    UniqueFd agent_;
    std::mutex mutex_;
    std::optional<AgentIdentity> offered_;
    std::thread thread_;
};

}  // namespace kv
