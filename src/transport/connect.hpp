// The "connect" thread of a terminal tab: it reads the RLogin client user
// when it is to be read (telling the terminal when that waits), runs the
// pre-connect command, opens the transport the profile's protocol asks for
// (from the transport table it is given), reports Connected or Failed, then
// relays every event of the connection to the tab's channel and wakes the
// GUI after each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "config/session_profile.hpp"
#include "platform/unique_fd.hpp"
#include "transport/connection.hpp"
#include "transport/transport_table.hpp"

namespace kv {

// Starts the thread "connect" running connect_thread and detaches it. The
// tab's channel should be made with make_event_channel, so that a tab that
// falls behind slows the connection down. No table: the default one. A
// failure to start the thread stops the program ("start connection thread").
void start_connect_thread(ConnectRequest request, EventSender tab,
                          std::shared_ptr<const TransportTable> table = nullptr);
void connect_thread(ConnectRequest request, const EventSender& tab, const TransportTable& table);

// Whether an SSH2 profile runs on the built-in engine.
bool use_builtin_engine(const SessionProfile& profile, const TransportTable& table);

// The TCP connection of raw TCP, Telnet and RLogin sessions: the profile's
// host name (trimmed) and port.
std::expected<UniqueFd, std::string> connect_socket(const SessionProfile& profile);

// The raw TCP transport.
std::expected<ConnectionHandle, std::string> connect_raw_tcp(const ConnectRequest& request, const EventSender& events);

}  // namespace kv
