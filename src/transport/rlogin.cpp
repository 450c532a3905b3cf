#include "transport/rlogin.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/thread.hpp"
#include "transport/connect.hpp"

namespace kv {

namespace {

std::expected<void, std::string> set_receive_timeout(int fd, std::chrono::milliseconds wait) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_os_error());
    return {};
}

// From the tab: never waits (past the writer's budget). From the reader: may
// wait for room. A writer that is gone drops it.
void send_window_size(RloginState& state, bool from_tab) {
    Bytes message = rlogin_window_message(state.packed_size.load());
    if (from_tab) state.writer.send_past_budget(std::move(message));
    else state.writer.send(std::move(message));
}

// An urgent control byte from the server. Only the window-size request
// matters to a client that passes every byte to the terminal.
void handle_control_byte(int fd, RloginState& state) {
    std::uint8_t control = 0;
    ssize_t got = ::recv(fd, &control, 1, MSG_OOB);
    if (got != 1) {
        // The urgent byte is announced but not here yet: let it arrive.
        if (errno == EAGAIN || errno == EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    if (control & kRloginWindowRequest) {
        state.window_requested.store(true);
        send_window_size(state, false);
    }
}

// Thread "rlogin-reader": passes every received byte on unchanged; urgent
// control bytes arrive out of band and never reach the terminal.
void rlogin_reader(UniqueFd socket, const std::shared_ptr<RloginState>& state, const EventSender& events) {
    Bytes buffer(kReadChunk);
    const int fd = socket.get();
    while (true) {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        int ready = ::poll(&p, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & POLLPRI) handle_control_byte(fd, *state);
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) break;
        Bytes data(buffer.begin(), buffer.begin() + got);
        if (!events.send(ConnectionEvent::Data{std::move(data)})) return;  // the tab is gone
    }
    socket.reset();
    events.send(ConnectionEvent::Closed{"Disconnected"});
}

}  // namespace

Bytes rlogin_handshake(std::string_view client_user, std::string_view server_user, std::string_view terminal_type,
                       std::uint32_t speed) {
    std::string terminal = terminal_type == "ansi-bbs" ? std::string("ansi") : std::string(terminal_type);
    std::string text;
    text += '\0';
    text += client_user;
    text += '\0';
    text += server_user;
    text += '\0';
    text += terminal + "/" + std::to_string(speed);
    text += '\0';
    return Bytes(text.begin(), text.end());
}

Bytes rlogin_window_message(std::uint32_t packed_size) {
    const std::uint16_t columns = static_cast<std::uint16_t>(packed_size >> 16);
    const std::uint16_t rows = static_cast<std::uint16_t>(packed_size & 0xFFFF);
    Bytes out{0xFF, 0xFF, 's', 's'};
    for (std::uint16_t value : {rows, columns, std::uint16_t{0}, std::uint16_t{0}}) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return out;
}

void RloginTransport::resize(std::uint16_t columns, std::uint16_t rows) {
    state_->packed_size.exchange(pack_window_size(columns, rows));
    if (state_->window_requested.load()) send_window_size(*state_, true);
}

std::expected<ConnectionHandle, std::string> connect_rlogin(const ConnectRequest& request, const EventSender& events,
                                                            std::chrono::milliseconds reply_wait) {
    auto socket = connect_socket(request.profile);
    if (!socket) return std::unexpected(socket.error());
    const int fd = socket->get();

    const SessionProfile& profile = request.profile;
    Bytes handshake =
        rlogin_handshake(request.client_user, request.server_user, profile.terminal_type, profile.rlogin_speed);
    std::size_t sent = 0;
    while (sent < handshake.size()) {
        ssize_t n = ::send(fd, handshake.data() + sent, handshake.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(last_os_error());
        sent += static_cast<std::size_t>(n);
    }

    if (auto set = set_receive_timeout(fd, reply_wait); !set) return std::unexpected(set.error());
    std::uint8_t reply = 0;
    ssize_t got;
    do {
        got = ::recv(fd, &reply, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && (errno == ECONNRESET || errno == ESHUTDOWN || errno == EPIPE)))
        return std::unexpected(std::string("The server closed the RLogin connection."));
    if (got < 0) return std::unexpected("No RLogin reply from the server: " + last_os_error());
    // Anything but NUL begins a message from the server (a refusal, say).
    if (reply != 0) events.send(ConnectionEvent::Data{Bytes{reply}});
    if (auto set = set_receive_timeout(fd, std::chrono::milliseconds(0)); !set) return std::unexpected(set.error());

    UniqueFd for_writer = socket->duplicate();
    if (!for_writer) return std::unexpected(last_os_error());
    UniqueFd for_reader = socket->duplicate();
    if (!for_reader) return std::unexpected(last_os_error());
    WriterChannel writer = start_writer_thread(WriterSink{std::move(for_writer), nullptr});

    auto state = std::make_shared<RloginState>();
    state->packed_size.store(pack_window_size(request.columns, request.rows));
    state->writer = writer;

    auto reader_socket = std::make_shared<UniqueFd>(std::move(for_reader));
    EventSender for_failure = events;
    auto thread = spawn_thread(
        "rlogin-reader",
        [reader_socket, state, events = EventSender(events)]() mutable {
            rlogin_reader(std::move(*reader_socket), state, events);
            events = EventSender();
        },
        [for_failure = std::move(for_failure)](const std::string&) {
            for_failure.send(ConnectionEvent::Closed{"Disconnected"});
        });
    if (!thread) {
        ::shutdown(fd, SHUT_RDWR);
        return std::unexpected(thread.error());
    }
    thread->detach();
    return ConnectionHandle(std::move(writer), std::make_unique<RloginTransport>(std::move(*socket), state));
}

}  // namespace kv
