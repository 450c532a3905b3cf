#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kv::test {

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether the process (or, when it leads a process group of its own, one in
// that group) holds the socket that
// listens on 127.0.0.1:port. A free port can be taken by another test's server
// between choosing it and the server's bind; a server that merely finds the
// port accepting would then talk to a stranger with other keys.
inline bool process_listens_on(pid_t pid, std::uint16_t port) {
    std::set<std::string> listeners;  // "socket:[INODE]"
    {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
        while (std::getline(table, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (local == wanted && state == "0A") listeners.insert("socket:[" + inode + "]");
        }
    }
    if (listeners.empty() || pid <= 0) return false;
    const bool leads_group = ::getpgid(pid) == pid;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t other = static_cast<pid_t>(std::stol(name));
        if (other != pid && !(leads_group && ::getpgid(other) == pid)) continue;
        std::error_code fd_error;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_error)) {
            std::error_code link_error;
            const auto target = std::filesystem::read_symlink(fd.path(), link_error);
            if (!link_error && listeners.contains(target.string())) return true;
        }
    }
    return false;
}

}  // namespace kv::test
