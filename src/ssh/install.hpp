// What the SSH subsystem registers with the layers below it at start-up:
// the two profile checks of the settings store and the algorithm "-o"
// arguments of the OpenSSH client; and what it adds to the transport table
// the tabs' connect threads open from (the built-in engine, and why a
// session needs the OpenSSH client).
#pragma once

#include <memory>

#include "transport/transport_table.hpp"

namespace kv {

// The OpenSSH option check and the FIPS check of SSH2 and SFTP profiles.
void install_ssh_checks();
// install_ssh_checks, plus the connection services this subsystem answers;
// services registered by others (the engine start, the agent) are kept.
void install_ssh_support();

// Puts the built-in engine and its OpenSSH-client reasons into a table.
void add_ssh_transports(TransportTable& table);

// The default transports with the SSH subsystem's added, made once: what the
// program hands its tabs (TabEnvironment::transports).
std::shared_ptr<const TransportTable> ssh_transport_table();

}  // namespace kv
