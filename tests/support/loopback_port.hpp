#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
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

// The spans of ports (first and last, both included) that tests take their
// ports from: those the kernel never picks by itself, below and above its own
// range for binds to port 0 and outgoing connections. A machine whose range
// leaves fewer than `enough` ports outside it gets the whole range of
// unprivileged ports: the kernel may then pick one a test chose, but the
// reservations still keep the tests apart.
struct PortSpan {
    int first = 0;
    int last = 0;
};

inline std::vector<PortSpan> test_port_spans(int kernel_first, int kernel_last, int enough = 1000) {
    constexpr int lowest = 1024;
    constexpr int highest = 65535;
    kernel_first = std::clamp(kernel_first, lowest, highest);
    kernel_last = std::clamp(kernel_last, kernel_first, highest);
    std::vector<PortSpan> spans;
    if (kernel_first > lowest) spans.push_back({lowest, kernel_first - 1});
    if (kernel_last < highest) spans.push_back({kernel_last + 1, highest});
    int outside = 0;
    for (const PortSpan& span : spans) outside += span.last - span.first + 1;
    if (outside < enough) return {{lowest, highest}};
    return spans;
}

namespace detail {

// Opens the table of reservations in `folder`, one byte a port, shared by
// every test process of every account on the machine. An existing table is
// opened without O_CREAT: with fs.protected_regular set, an O_CREAT open of
// another account's file in a sticky folder fails even where the file's mode
// allows it. A table that exists but cannot be opened yet is retried for a
// moment (its creator opens it to everyone right after making it); -1 when
// none can be had.
inline int open_port_table(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(folder, error);
        ::chmod(folder.c_str(), 01777);  // the creator's umask must not keep other accounts out
    }
    const std::string name = (folder / "reservations").string();
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) return fd;
        if (errno == ENOENT) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd >= 0) {
                ::fchmod(fd, 0666);
                return fd;
            }
            if (errno == EEXIST) continue;
            return -1;  // the folder is not ours to write
        }
        if (errno != EACCES) return -1;
        ::usleep(20'000);
    }
    return -1;
}

// The open table this process holds its reservations in, for its whole
// life: one descriptor however many ports it takes. The locks are the open
// file's own (not the process's), so the kernel drops them when the process
// ends, and a program the test starts does not inherit the descriptor.
inline int port_table() {
    static const int table = [] {
        std::error_code error;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
        int fd = open_port_table(temp / "kelvaran-test-ports");
        if (fd < 0) {
            // A shared table that this account can neither open nor make:
            // its own, so that at least its own tests stay apart.
            std::fprintf(stderr, "the shared table of test ports cannot be opened; this account keeps its own\n");
            fd = open_port_table(temp / ("kelvaran-test-ports-" + std::to_string(::getuid())));
        }
        return fd;
    }();
    return table;
}

// Sets the lock on the table's byte for `port` (F_WRLCK or F_UNLCK).
inline bool lock_port_byte(int table, std::uint16_t port, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = port;
    range.l_len = 1;
    return ::fcntl(table, F_OFD_SETLK, &range) == 0;
}

// Takes the reservation of `port` in the table: false when another process
// holds it.
inline bool reserve_port(int table, std::uint16_t port) { return lock_port_byte(table, port, F_WRLCK); }

inline void release_port(int table, std::uint16_t port) { (void)lock_port_byte(table, port, F_UNLCK); }

inline bool loopback_port_bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bindable = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bindable;
}

}  // namespace detail

// A port on 127.0.0.1 that nothing listens on and that no other test hands
// out while this process lives. A port the kernel picked and gave back could
// be picked again by another test running beside this one (or given to any
// program's bind to port 0) before this test's server binds it; the server's
// bind then fails, and whoever took the port answers in its place. So ports
// come from outside the kernel's own range where the machine leaves room,
// and each is reserved in a table that every test process of every account
// locks a byte of. 0 when none could be found.
inline std::uint16_t free_loopback_port() {
    static std::mutex lock;
    static std::set<std::uint16_t> handed;  // by this process: its own locks do not keep it out
    const std::lock_guard guard(lock);

    int kernel_first = 32768;
    int kernel_last = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> kernel_first >> kernel_last;
    const std::vector<PortSpan> spans = test_port_spans(kernel_first, kernel_last);
    int total = 0;
    for (const PortSpan& span : spans) total += span.last - span.first + 1;
    const int table = detail::port_table();

    std::mt19937 random(static_cast<std::uint32_t>(std::random_device{}()) ^ static_cast<std::uint32_t>(::getpid()));
    const int start = static_cast<int>(random() % static_cast<std::uint32_t>(total));
    for (int step = 0; step < total; ++step) {
        int index = (start + step) % total;
        std::uint16_t port = 0;
        for (const PortSpan& span : spans) {
            const int size = span.last - span.first + 1;
            if (index < size) {
                port = static_cast<std::uint16_t>(span.first + index);
                break;
            }
            index -= size;
        }
        if (handed.contains(port)) continue;
        if (table >= 0 && !detail::reserve_port(table, port)) continue;  // another test holds it
        if (!detail::loopback_port_bindable(port)) {
            if (table >= 0) detail::release_port(table, port);
            continue;
        }
        handed.insert(port);
        return port;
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
