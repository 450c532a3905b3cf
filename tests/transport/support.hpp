// Helpers shared by the connection tests: waiting for conditions, reading
// events, counting this process's threads and descriptors, and a loopback
// TCP peer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <thread>

#include <stdlib.h>

#include "platform/unique_fd.hpp"
#include "transport/connection.hpp"

namespace kv::test {

using namespace std::chrono_literals;

// Generous: the tests must hold on a loaded two-core machine.
inline constexpr std::chrono::milliseconds kPatience = 30s;

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
inline std::size_t descriptor_count() { return count_entries("/proc/self/fd"); }

inline std::set<std::string> entry_names(const char* folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The threads (by id) and descriptors of the process when made. settled()
// waits until none is left beyond those: what this test started has ended
// and closed. Threads an earlier test left to finish (a closing thread that
// kills a program a little later) may end meanwhile; they were there before.
struct ResourceBaseline {
    std::set<std::string> threads = entry_names("/proc/self/task");
    std::set<std::string> descriptors = entry_names("/proc/self/fd");
    bool settled() const {
        return wait_until([&] {
            return std::ranges::includes(threads, entry_names("/proc/self/task")) &&
                   std::ranges::includes(descriptors, entry_names("/proc/self/fd"));
        });
    }
};

inline std::optional<ConnectionEvent> next_event(EventReceiver& events, std::chrono::milliseconds limit = kPatience) {
    return events.recv_timeout(limit);
}

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

template <class T>
bool is(const std::optional<ConnectionEvent>& event) {
    return event && std::holds_alternative<T>(event->value);
}

// Collects Data events until `done` holds for the text so far; returns the
// text, or what arrived when another event or the time limit came first
// (that event is kept in `other`).
inline std::string read_until(EventReceiver& events, const std::function<bool(const std::string&)>& done,
                              std::optional<ConnectionEvent>* other = nullptr) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done(text)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto event = events.recv_timeout(left);
        if (!event) break;
        if (auto* data = std::get_if<ConnectionEvent::Data>(&event->value)) {
            text += text_of(data->bytes);
        } else {
            if (other) *other = std::move(event);
            break;
        }
    }
    return text;
}

inline std::function<bool(const std::string&)> contains(std::string needle) {
    return [needle](const std::string& text) { return text.find(needle) != std::string::npos; };
}

// A TCP socket on 127.0.0.1 with a port chosen by the system.
inline UniqueFd loopback_socket(std::uint16_t& port, bool listening, int backlog = 16) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (listening && ::listen(fd.get(), backlog) != 0) return {};
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

inline UniqueFd accept_one(const UniqueFd& listener) { return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

}  // namespace kv::test

namespace kv::test {

// A fresh folder under the temporary folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-transport-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace kv::test

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kv::test {

// Children of this process that have ended but were never reaped.
inline int zombie_children() {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

// Whether a process (not necessarily our child) still runs.
inline bool process_running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace kv::test

#include <atomic>

namespace kv::test {

// An event channel with a byte budget like the tab's, that also counts the
// Data bytes offered to it (queued or waiting to be queued), so a test can
// see how much a connection has pushed at a receiver that does not read.
inline std::pair<EventSender, EventReceiver> counting_event_channel(std::size_t budget,
                                                                     std::shared_ptr<std::atomic<std::size_t>> offered) {
    return budget_channel<ConnectionEvent>(budget, [offered](const ConnectionEvent& event) -> std::size_t {
        const auto* data = std::get_if<ConnectionEvent::Data>(&event.value);
        std::size_t weight = data ? data->bytes.size() : 0;
        *offered += weight;
        return weight;
    });
}

// Waits until the value stays the same for a while (a stalled producer).
inline bool wait_until_stable(const std::function<std::size_t()>& value) {
    std::size_t seen = value();
    return wait_until([&] {
        std::this_thread::sleep_for(300ms);
        std::size_t now = value();
        bool still = now == seen && now > 0;
        seen = now;
        return still;
    });
}

}  // namespace kv::test
