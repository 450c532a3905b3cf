#include "transport/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "core/text.hpp"

namespace kv {

namespace {

std::string resolve_error_text(int rc) {
    if (rc == EAI_SYSTEM) return last_os_error();
    return gai_strerror(rc);
}

// Connects one address within the time limit; the errno value on failure.
std::expected<UniqueFd, int> connect_address(const addrinfo& ai, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!fd) return std::unexpected(errno);
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(errno);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
            pollfd p{fd.get(), POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(errno);
            if (r > 0) break;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(errno);
        if (error != 0) return std::unexpected(error);
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure is harmless
    return fd;
}

}  // namespace

std::expected<UniqueFd, std::string> connect_tcp(std::string_view host_text, std::uint16_t port,
                                                 std::chrono::milliseconds timeout) {
    std::string host(trim(host_text));
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected("Cannot find " + host + ": " + resolve_error_text(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::string error = "Cannot find " + host;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        auto fd = connect_address(*ai, timeout);
        if (fd) return std::move(*fd);
        error = "Cannot connect to " + host + ":" + service + ": " + os_error_text(fd.error());
    }
    return std::unexpected(error);
}

std::expected<ConnectionHandle, std::string> open_raw_tcp(UniqueFd socket, const EventSender& events) {
    UniqueFd for_reader = socket.duplicate();
    if (!for_reader) return std::unexpected(last_os_error());
    UniqueFd for_writer = socket.duplicate();
    if (!for_writer) return std::unexpected(last_os_error());
    auto share = std::make_shared<ReaderShare>();
    start_reader_thread(ReaderSource{std::move(for_reader), nullptr, nullptr, false, share}, events);
    WriterChannel writer = start_writer_thread(WriterSink{std::move(for_writer), nullptr});
    return ConnectionHandle(std::move(writer), std::make_unique<SocketTransport>(std::move(socket), std::move(share)));
}

}  // namespace kv
