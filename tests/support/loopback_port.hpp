#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

// A port on 127.0.0.1 that nothing listens on and that no other test hands
// out while this process lives. A port the kernel picked and gave back could
// be picked again by another test running beside this one (or given to any
// program's bind to port 0) before this test's server binds it; the server's
// bind then fails, and whoever took the port answers in its place. So ports
// come from below the kernel's own range, where it never assigns one, and
// each is reserved with a lock file that the kernel releases when the process
// ends. 0 when none could be found.
inline std::uint16_t free_loopback_port() {
    static std::mutex lock;
    static std::vector<int> reservations;  // held open for the process's life
    static std::set<std::uint16_t> tried;
    const std::lock_guard guard(lock);

    int kernel_low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> kernel_low;
    const int high = std::clamp(kernel_low, 2048, 65536);
    const int low = std::max(1024, high - 12000);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error) / "kelvaran-test-ports";
    std::filesystem::create_directories(folder, error);
    ::chmod(folder.c_str(), 01777);

    std::mt19937 random(static_cast<std::uint32_t>(std::random_device{}()) ^ static_cast<std::uint32_t>(::getpid()));
    const int span = high - low;
    const int start = static_cast<int>(random() % static_cast<std::uint32_t>(span));
    for (int step = 0; step < span; ++step) {
        const auto port = static_cast<std::uint16_t>(low + (start + step) % span);
        const std::string name = (folder / (std::to_string(port) + ".lock")).string();
        if (!tried.insert(port).second) continue;  // handed out, or found taken, before
        // Where the folder cannot be written (another account's), the port
        // goes unreserved rather than not at all.
        const int reservation = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (reservation >= 0 && ::flock(reservation, LOCK_EX | LOCK_NB) != 0) {  // another test holds it
            ::close(reservation);
            tried.erase(port);
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bindable = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        if (reservation >= 0) reservations.push_back(reservation);
        if (bindable) return port;
    }
    return 0;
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
