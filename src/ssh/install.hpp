// What the SSH subsystem registers with the layers below it at start-up:
// the two profile checks of the settings store, and the built-in engine's
// answers for the connect thread (why a session needs the OpenSSH client,
// and the algorithm "-o" arguments of that client).
#pragma once

namespace kv {

// The OpenSSH option check and the FIPS check of SSH2 and SFTP profiles.
void install_ssh_checks();
// install_ssh_checks, plus the connection services this subsystem answers;
// services registered by others (the engine start, the agent) are kept.
void install_ssh_support();

}  // namespace kv
