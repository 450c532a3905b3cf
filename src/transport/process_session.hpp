// Sessions that run a program on a pseudo terminal: local shells, the
// OpenSSH client and the sftp program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "transport/connection.hpp"

namespace kv {

// The program a pseudo-terminal session runs.
struct ProcessCommand {
    std::string program;  // looked up on the search path when it has no folder
    std::vector<std::string> arguments;
    std::vector<EnvChange> environment;  // applied in order to the inherited environment
    std::filesystem::path working_folder;
};

// Starts the command on a new pseudo terminal of rows by columns cells,
// with its reader and writer threads, and returns the handle (kind Process).
// Failures: the system's error text, or "Could not start the connection: "
// followed by it when the program cannot be started.
std::expected<ConnectionHandle, std::string> open_process_connection(const ProcessCommand& command, std::uint16_t rows,
                                                                     std::uint16_t columns, const EventSender& events);

}  // namespace kv
