// Pseudo terminals: the terminal a local shell, the OpenSSH client or the
// sftp program runs on. The master side stays here; the child opens the
// slave side by its path as its controlling terminal (ChildLaunch::terminal).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/unique_fd.hpp"

namespace kv {

struct PseudoTerminal {
    UniqueFd master;         // closed on exec
    std::string slave_path;  // /dev/pts/N
};

// A new pseudo terminal of rows by columns cells. The failure is the
// system's error text.
std::expected<PseudoTerminal, std::string> open_pseudo_terminal(std::uint16_t rows, std::uint16_t columns);

// Passes a new size to the terminal (the foreground programs get SIGWINCH).
bool resize_pseudo_terminal(int master, std::uint16_t rows, std::uint16_t columns);

}  // namespace kv
