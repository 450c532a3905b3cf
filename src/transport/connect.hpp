// The "connect" thread of a terminal tab: it runs the pre-connect command,
// opens the transport the profile's protocol asks for, reports Connected or
// Failed, then relays every event of the connection to the tab's channel and
// wakes the GUI after each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "config/session_profile.hpp"
#include "platform/unique_fd.hpp"
#include "transport/connection.hpp"

namespace kv {

// What a tab hands its "connect" thread.
struct ConnectRequest {
    SessionProfile profile;   // the tab's own copy
    std::string client_user;  // RLogin only: the client and server user names
    std::string server_user;
    std::uint16_t columns = 80;  // the terminal grid's current size
    std::uint16_t rows = 24;
};

// Starts the thread "connect" running connect_thread and detaches it. The
// tab's channel should be made with make_event_channel, so that a tab that
// falls behind slows the connection down. A failure to start the thread
// stops the program ("start connection thread").
void start_connect_thread(ConnectRequest request, EventSender tab);
void connect_thread(ConnectRequest request, const EventSender& tab);

// Whether an SSH2 profile runs on the built-in engine.
bool use_builtin_engine(const SessionProfile& profile);

// The TCP connection of raw TCP, Telnet and RLogin sessions: the profile's
// host name (trimmed) and port.
std::expected<UniqueFd, std::string> connect_socket(const SessionProfile& profile);

// The raw TCP transport.
std::expected<ConnectionHandle, std::string> connect_raw_tcp(const ConnectRequest& request, const EventSender& events);

}  // namespace kv
