#include "ssh/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

bool set_blocking(int fd, bool blocking) {
    // The present flags are read first so that the others survive the change of O_NONBLOCK.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Turns off Nagle's delay so that small packets leave at once. A failure costs only speed, so the
// result is ignored.
void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::expected<LoopbackPair, std::string> loopback_socket_pair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(last_os_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one; getsockname then writes it into `address`
    // for the connect below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(last_os_error());
    UniqueFd connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connecting) return std::unexpected(last_os_error());
    // One thread can do both ends: the kernel completes the handshake from the listen backlog,
    // before accept is called.
    if (::connect(connecting.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(last_os_error());
    sockaddr_in own{};
    length = sizeof own;
    if (::getsockname(connecting.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return std::unexpected(last_os_error());
    // With a blocking listener, accept4 could hang and the deadline would not be looked at.
    if (!set_blocking(listener.get(), false)) return std::unexpected(last_os_error());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        sockaddr_in peer{};
        length = sizeof peer;
        int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            UniqueFd accepted(fd);
            if (peer.sin_family != own.sin_family || peer.sin_addr.s_addr != own.sin_addr.s_addr ||
                peer.sin_port != own.sin_port)
                continue;  // someone else's connection: closed
            if (!set_blocking(accepted.get(), true)) return std::unexpected(last_os_error());
            no_delay(accepted.get());
            no_delay(connecting.get());
            return LoopbackPair{std::move(accepted), std::move(connecting)};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected(os_error_text(EWOULDBLOCK));
        std::this_thread::sleep_for(2ms);
    }
}

void relay_jump_channel(SshSession jump, SshChannel channel, UniqueFd socket) {
    // Neither direction may block, since the same thread serves the other one.
    set_blocking(socket.get(), false);
    std::vector<std::uint8_t> buffer(32'768);
    std::vector<std::uint8_t> to_channel;  // read from the socket, not yet taken by the channel's window
    std::size_t taken = 0;
    std::vector<std::uint8_t> to_socket;  // read from the channel, not yet sent to the socket
    std::size_t sent = 0;
    bool socket_ended = false;
    for (;;) {
        bool moved = false;
        // At most one buffer (32,768 bytes) is held per direction. While it is not drained the
        // socket is not read, and TCP slows the sender down.
        if (taken == to_channel.size() && !socket_ended) {
            ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
            if (n > 0) {
                to_channel.assign(buffer.begin(), buffer.begin() + n);
                taken = 0;
                moved = true;
            } else if (n == 0) {
                socket_ended = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;
            }
        }
        if (taken < to_channel.size()) {
            // Never more than the window takes, so the write does not wait.
            std::size_t room = std::min<std::size_t>(channel.window_size(), to_channel.size() - taken);
            // With 32,768 bytes pending and a window of 10,000, this pass writes at most 10,000
            // and the rest stays. A window of 0 skips the write until the peer opens it again.
            if (room > 0) {
                auto w = channel.write(std::span(to_channel.data() + taken, room));
                if (w) {
                    taken += *w;
                    moved = moved || *w > 0;
                } else if (w.error().kind != IoErrorKind::WouldBlock) {
                    break;
                }
            }
        }
        // The end is passed on only after the last bytes are in the channel, or the far side would
        // lose them.
        if (socket_ended && taken == to_channel.size()) {
            (void)channel.send_eof();
            break;
        }
        if (sent == to_socket.size()) {
            auto got = channel.read_nonblocking(buffer, false);
            if (!got) break;
            // Zero bytes may just mean that nothing has arrived yet, so the relay ends only if the
            // channel also reports its end.
            if (*got > 0) {
                to_socket.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
                sent = 0;
                moved = true;
            } else if (channel.is_eof() || channel.is_closed()) {
                break;
            }
        }
        if (sent < to_socket.size()) {
            // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error; otherwise SIGPIPE
            // could end the whole program.
            ssize_t w = ::send(socket.get(), to_socket.data() + sent, to_socket.size() - sent, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<std::size_t>(w);
                moved = true;
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;
            }
            // The channel may have ended while bytes were still pending here, so its end counts
            // once they are sent.
            if (sent == to_socket.size() && (channel.is_eof() || channel.is_closed())) break;
        }
        if (!jump.is_connected()) break;
        // Sleeps only after an idle pass: busy transfers run on at full speed and quiet ones do
        // not spin.
        if (!moved) std::this_thread::sleep_for(2ms);
    }
    (void)channel.close();
}

}  // namespace kv
