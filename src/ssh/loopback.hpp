// Two connected loopback TCP sockets (one end for libssh as a session's
// connection, the other for a thread of the engine), and the relay that
// carries a session's connection through a channel of a jump host.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "platform/unique_fd.hpp"
#include "ssh/channel.hpp"
#include "ssh/session.hpp"

namespace kv {

struct LoopbackPair {
    UniqueFd accepted;
    UniqueFd connecting;
};

// Errors are the system's sentence; a partner not seen within 5 seconds
// fails, and connections from any other socket are closed meanwhile.
std::expected<LoopbackPair, std::string> loopback_socket_pair();

// Body of the "ssh-jump" thread: moves bytes between the socket and the
// direct TCP/IP channel until either side ends or the jump session drops.
// Writes to the channel never exceed its window, so the relay never waits
// on a slow peer while bytes for the other direction are ready.
void relay_jump_channel(SshSession jump, SshChannel channel, UniqueFd socket);

}  // namespace kv
