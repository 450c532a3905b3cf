// Reading and writing a scripted peer's socket with a time limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "support.hpp"

namespace kv::test {

// Reads until `n` bytes arrived, the peer closed or the patience ran out.
inline std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds limit = kPatience) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

inline void peer_send(int fd, const std::string& text, int flags = 0) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | flags);
}

// Hex of bytes, for readable failures.
inline std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kv::test
