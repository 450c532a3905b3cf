#include "transport/telnet.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/thread.hpp"
#include "transport/connect.hpp"

namespace kv {

namespace {

using namespace telnet;

void queue_command(TelnetState& state, std::uint8_t command, std::uint8_t option) {
    const std::uint8_t bytes[] = {IAC, command, option};
    queue_bytes(state, bytes);
}

// Whether we agree to the server's request to turn a side of an option on.
bool agrees(const TelnetState& state, bool remote, std::uint8_t option) {
    if (option == OPT_BINARY) return true;
    if (option == OPT_SGA) return state.sga;
    if (remote) return option == OPT_ECHO;
    return option == OPT_TTYPE || (option == OPT_NAWS && state.naws);
}

// The commands that turn a side on and off: DO and DONT for the server's
// side, WILL and WONT for ours.
std::uint8_t positive(bool remote) { return remote ? DO : WILL; }
std::uint8_t negative(bool remote) { return remote ? DONT : WONT; }

// Notes a request of the server's to change a side of an option; whether
// the side is in a flurry of them (see kTelnetFlurryChanges).
bool in_flurry(TelnetOption& side, std::chrono::steady_clock::time_point now) {
    const std::size_t previous = (side.next_request + kTelnetFlurryChanges - 1) % kTelnetFlurryChanges;
    if (side.flurry && now - side.requests[previous] >= kTelnetFlurryQuiet) side.flurry = false;
    std::chrono::steady_clock::time_point& oldest = side.requests[side.next_request];
    if (!side.flurry && now - oldest < kTelnetFlurryQuiet) side.flurry = true;
    oldest = now;
    side.next_request = static_cast<std::uint8_t>((side.next_request + 1) % kTelnetFlurryChanges);
    return side.flurry;
}

// The server's WILL (remote) or DO (ours), by RFC 1143.
void receive_enable(TelnetState& state, bool remote, std::uint8_t option, std::chrono::steady_clock::time_point now) {
    TelnetOption& side = (remote ? state.remote : state.local)[option];
    bool turned_on = false;
    switch (side.q) {
        case TelnetQ::No:
            // A request to turn it on: each one is answered, as the server
            // waits for that (inetutils' telnetd starts no shell until its
            // requests are answered), whatever we said before.
            if (agrees(state, remote, option) && !in_flurry(side, now)) {
                side.q = TelnetQ::Yes;
                queue_command(state, positive(remote), option);
                turned_on = true;
            } else {
                queue_command(state, negative(remote), option);
            }
            break;
        case TelnetQ::Yes: break;  // in force already
        case TelnetQ::WantNo:
            // Our request to turn it off answered with a WILL/DO: it stays on
            // if we came to want it again meanwhile, else it is off.
            side.q = side.opposite ? TelnetQ::Yes : TelnetQ::No;
            side.opposite = false;
            break;
        case TelnetQ::WantYes:
            if (side.opposite) {
                side.q = TelnetQ::WantNo;
                side.opposite = false;
                queue_command(state, negative(remote), option);
            } else {
                side.q = TelnetQ::Yes;
                turned_on = true;
            }
            break;
    }
    // The window size goes with NAWS turning on (and with each change of
    // size afterwards), not with every DO NAWS.
    if (turned_on && !remote && option == OPT_NAWS) queue_bytes(state, naws_message(state.columns, state.rows));
}

// The server's WONT (remote) or DONT (ours), by RFC 1143: always followed.
void receive_disable(TelnetState& state, bool remote, std::uint8_t option, std::chrono::steady_clock::time_point now) {
    TelnetOption& side = (remote ? state.remote : state.local)[option];
    switch (side.q) {
        case TelnetQ::No: break;  // off already
        case TelnetQ::Yes:
            (void)in_flurry(side, now);  // a change all the same
            side.q = TelnetQ::No;
            queue_command(state, negative(remote), option);
            break;
        case TelnetQ::WantNo:
            if (side.opposite) {
                side.q = TelnetQ::WantYes;
                side.opposite = false;
                queue_command(state, positive(remote), option);
            } else {
                side.q = TelnetQ::No;
            }
            break;
        case TelnetQ::WantYes:  // our request refused
            side.q = TelnetQ::No;
            side.opposite = false;
            break;
    }
    // A server that does not transmit in binary escapes its CRs. What it
    // sent before this word does not tell otherwise: after a WONT that a box
    // in the path sent, the server's output is binary until it has our
    // answer, and its own WONT comes between that and its text.
    if (remote && option == OPT_BINARY && side.q == TelnetQ::No) {
        state.binary_refused = true;
        state.raw_cr_seen = false;
    }
}

void negotiate(TelnetState& state, std::uint8_t command, std::uint8_t option, std::chrono::steady_clock::time_point now) {
    const bool remote = command == WILL || command == WONT;
    if (command == WILL || command == DO) receive_enable(state, remote, option, now);
    else receive_disable(state, remote, option, now);
    if (remote) return;
    // Sends held for the answer to our WILL BINARY go once it has come.
    if (option == OPT_BINARY && state.local[OPT_BINARY].q != TelnetQ::WantYes && !state.held.empty())
        telnet_release_held(state);
}

void finish_subnegotiation(TelnetState& state) {
    const Bytes& sb = state.subnegotiation;
    if (sb.size() < 2 || sb[0] != OPT_TTYPE || sb[1] != TTYPE_SEND) return;
    Bytes reply{IAC, SB, OPT_TTYPE, TTYPE_IS};
    reply.insert(reply.end(), state.terminal_type_answer.begin(), state.terminal_type_answer.end());
    reply.push_back(IAC);
    reply.push_back(SE);
    queue_bytes(state, reply);
}

// Whether a NUL after a CR is data: in the server's binary transmission,
// and during a transfer unless the server has shown that it escapes its CRs.
bool keeps_nul_after_cr(const TelnetState& state) {
    if (telnet_receives_binary(state)) return true;
    return state.transfer && (!state.binary_refused || state.raw_cr_seen);
}

// Notes a CR followed by a byte other than LF in a run of data (which holds
// no NUL or IAC), the CR that ended the last run included.
void note_raw_cr(TelnetState& state, std::span<const std::uint8_t> run) {
    if (state.last_was_cr && run.front() != '\n') {
        state.raw_cr_seen = true;
        return;
    }
    const std::uint8_t* at = run.data();
    const std::uint8_t* end = run.data() + run.size();
    while ((at = static_cast<const std::uint8_t*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at))))) {
        if (++at == end) return;
        if (*at != '\n') {
            state.raw_cr_seen = true;
            return;
        }
    }
}

void append_subnegotiation(TelnetState& state, std::uint8_t b) {
    if (state.subnegotiation.size() < kTelnetSubnegotiationLimit) state.subnegotiation.push_back(b);
}

// Thread "telnet-reader": reads the socket, strips the protocol under the
// state's lock and sends what is left as one Data event per read.
void telnet_reader(UniqueFd socket, const std::shared_ptr<TelnetState>& state, const EventSender& events) {
    using Clock = std::chrono::steady_clock;
    Bytes buffer(kReadChunk);
    while (true) {
        // Sends held for the answer to our WILL BINARY go once it is overdue.
        int timeout = -1;
        {
            std::lock_guard guard(state->lock);
            if (!state->held.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(state->binary_answer_due - Clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
        }
        // The writer makes the shared socket non-blocking, so wait first.
        pollfd p[2] = {{socket.get(), POLLIN, 0}, {state->wake ? state->wake->fd() : -1, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) state->wake->clear();
        {
            std::lock_guard guard(state->lock);
            if (!state->held.empty() && !telnet_binary_answer_pending(*state, Clock::now())) {
                telnet_release_held(*state);
                state->writer.send_past_budget(take_telnet_replies(*state));
            }
        }
        if (!p[0].revents) continue;
        ssize_t got = ::read(socket.get(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) break;
        // Acknowledged at once: a server whose small writes wait for our
        // acknowledgement (Nagle's rule; busybox writes a doubled 0xFF on
        // its own) would otherwise wait for our delayed one.
        int one = 1;
        (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        Bytes data;
        bool answered = false;
        {
            std::lock_guard guard(state->lock);
            data = telnet_receive(*state, std::span(buffer.data(), static_cast<std::size_t>(got)));
            // Under the lock, so a size report answering DO NAWS and one from a
            // resize leave in the order the size changed.
            Bytes replies = take_telnet_replies(*state);
            answered = !replies.empty();
            if (answered) state->writer.send_past_budget(std::move(replies));
        }
        // A host that asks and never reads: wait, outside the lock, until the
        // writer is back within its budget (an empty buffer waits for room and
        // is skipped by the writer), so TCP slows the host and the tab can
        // still send and resize.
        if (answered) state->writer.send(Bytes());
        if (!data.empty() && !events.send(ConnectionEvent::Data{std::move(data)})) return;  // the tab is gone
    }
    socket.reset();
    events.send(ConnectionEvent::Closed{"Disconnected"});
}

}  // namespace

std::string telnet_terminal_type_answer(std::string_view terminal_type) {
    if (terminal_type == "ansi-bbs") return "ANSI";
    std::string answer(terminal_type);
    for (char& c : answer)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return answer;
}

void telnet_send_offers(TelnetState& state) {
    if (state.naws) telnet_ask(state, false, OPT_NAWS, true);
    telnet_ask(state, false, OPT_TTYPE, true);
    if (state.sga) telnet_ask(state, true, OPT_SGA, true);
}

void telnet_ask(TelnetState& state, bool remote, std::uint8_t option, bool enable) {
    TelnetOption& side = (remote ? state.remote : state.local)[option];
    const TelnetQ settled = enable ? TelnetQ::Yes : TelnetQ::No;
    const TelnetQ toward = enable ? TelnetQ::WantYes : TelnetQ::WantNo;
    if (side.q == settled) return;
    if (side.q == toward) {
        side.opposite = false;  // the pending request asks for it already
    } else if (side.q == TelnetQ::Yes || side.q == TelnetQ::No) {
        side.q = toward;
        queue_command(state, enable ? positive(remote) : negative(remote), option);
    } else {
        side.opposite = true;  // asked once the pending request is answered
    }
}

bool telnet_sends_binary(const TelnetState& state) { return state.local[OPT_BINARY].q == TelnetQ::Yes; }

bool telnet_receives_binary(const TelnetState& state) {
    const TelnetQ q = state.remote[OPT_BINARY].q;
    return q == TelnetQ::Yes || q == TelnetQ::WantNo;
}

Bytes telnet_receive(TelnetState& state, std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point now) {
    Bytes out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (state.parse_state == 0) {
            // Plain data runs up to the next IAC or NUL are copied whole.
            const std::size_t start = i;
            while (i < n && bytes[i] != IAC && bytes[i] != 0) ++i;
            if (i > start) {
                if (!state.raw_cr_seen && !telnet_receives_binary(state)) note_raw_cr(state, bytes.subspan(start, i - start));
                out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(i));
                state.last_was_cr = bytes[i - 1] == '\r';
            }
            if (i == n) break;
            const std::uint8_t b = bytes[i++];
            if (b == IAC) {
                state.parse_state = 1;
            } else if (!state.last_was_cr || keeps_nul_after_cr(state)) {
                out.push_back(0);  // a NUL that does not pad a CR, or data
            }
            state.last_was_cr = false;
            continue;
        }
        const std::uint8_t b = bytes[i++];
        switch (state.parse_state) {
            case 1:  // after IAC
                state.parse_state = 0;
                if (b == WILL || b == WONT || b == DO || b == DONT) {
                    state.command = b;
                    state.parse_state = 2;
                } else if (b == SB) {
                    state.subnegotiation.clear();
                    state.parse_state = 3;
                } else if (b == IAC) {
                    out.push_back(IAC);
                    state.last_was_cr = false;
                }
                break;  // any other command (NOP, GA, ...) is ignored
            case 2:  // the option of WILL/WONT/DO/DONT
                state.parse_state = 0;
                negotiate(state, state.command, b, now);
                break;
            case 3:  // inside SB
                if (b == IAC) state.parse_state = 4;
                else append_subnegotiation(state, b);
                break;
            case 4:  // IAC inside SB
                if (b == SE) {
                    state.parse_state = 0;
                    finish_subnegotiation(state);
                } else {
                    if (b == IAC) append_subnegotiation(state, IAC);
                    state.parse_state = 3;
                }
                break;
            default:
                state.parse_state = 0;
                break;
        }
    }
    return out;
}

Bytes naws_message(std::uint16_t columns, std::uint16_t rows) {
    Bytes out{IAC, SB, OPT_NAWS};
    for (std::uint16_t value : {columns, rows}) {
        for (std::uint8_t b : {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)}) {
            out.push_back(b);
            if (b == IAC) out.push_back(IAC);
        }
    }
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

void queue_bytes(TelnetState& state, std::span<const std::uint8_t> bytes) {
    state.replies.insert(state.replies.end(), bytes.begin(), bytes.end());
}

Bytes take_telnet_replies(TelnetState& state) { return std::exchange(state.replies, Bytes()); }

Bytes telnet_escape_data(std::span<const std::uint8_t> bytes, bool pad_every_cr) {
    Bytes out;
    out.reserve(bytes.size() + bytes.size() / 64 + 8);
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
        else if (b == '\r' && pad_every_cr) out.push_back(0x00);
    }
    // busybox's telnetd drops a NUL that ends what it reads (taking it for
    // the padding of a typed CR); a NOP after it keeps it.
    if (pad_every_cr && !out.empty() && out.back() == 0x00) {
        out.push_back(IAC);
        out.push_back(NOP);
    }
    return out;
}

Bytes telnet_outgoing(const TelnetState& state, std::span<const std::uint8_t> bytes, Outgoing what, bool transfer) {
    const bool binary = telnet_sends_binary(state);
    if (what == Outgoing::Typed) return telnet_escape(bytes, !state.raw_cr && !binary);
    if (transfer) return telnet_escape_data(bytes, !binary);
    return telnet_escape(bytes, false);
}

bool telnet_transfer_running(TelnetState& state, bool running, std::chrono::steady_clock::time_point now) {
    state.transfer = running;
    if (!running || state.binary_asked) return false;
    state.binary_asked = true;
    const std::size_t queued = state.replies.size();
    if (state.local[OPT_BINARY].q == TelnetQ::No) state.binary_answer_due = now + kTelnetBinaryAnswerWait;
    telnet_ask(state, true, OPT_BINARY, true);
    telnet_ask(state, false, OPT_BINARY, true);
    return state.replies.size() > queued;
}

bool telnet_binary_answer_pending(const TelnetState& state, std::chrono::steady_clock::time_point now) {
    return state.local[OPT_BINARY].q == TelnetQ::WantYes && now < state.binary_answer_due;
}

void telnet_release_held(TelnetState& state) {
    for (const TelnetState::HeldSend& send : state.held) queue_bytes(state, telnet_outgoing(state, send.bytes, send.what, send.transfer));
    state.held.clear();
}

Bytes telnet_escape(std::span<const std::uint8_t> bytes, bool pad_cr) {
    Bytes out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint8_t b = bytes[i];
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
        else if (b == '\r' && pad_cr && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) out.push_back(0x00);
    }
    return out;
}

TelnetTransport::TelnetTransport(UniqueFd socket, std::shared_ptr<TelnetState> state, bool raw_cr)
    : SocketTransport(std::move(socket)), state_(std::move(state)), raw_cr_(raw_cr) {
    std::lock_guard guard(state_->lock);
    state_->raw_cr = raw_cr;
}

void TelnetTransport::send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) {
    std::lock_guard guard(state_->lock);
    const bool holds_cr = std::find(bytes.begin(), bytes.end(), '\r') != bytes.end();
    if (!state_->held.empty() || (holds_cr && telnet_binary_answer_pending(*state_, std::chrono::steady_clock::now()))) {
        state_->held.push_back({Bytes(bytes.begin(), bytes.end()), what, state_->transfer});
        // The reader now waits for the answer, at most until it is due.
        if (state_->held.size() == 1 && state_->wake) state_->wake->signal();
        return;
    }
    writer.send_past_budget(telnet_outgoing(*state_, bytes, what, state_->transfer));
}

void TelnetTransport::transfer_running(bool running) {
    std::lock_guard guard(state_->lock);
    if (telnet_transfer_running(*state_, running, std::chrono::steady_clock::now()))
        state_->writer.send_past_budget(take_telnet_replies(*state_));
}

void TelnetTransport::resize(std::uint16_t columns, std::uint16_t rows) {
    // Under the lock, so this report and one answering a DO NAWS are whole
    // buffers in the order the size changed.
    std::lock_guard guard(state_->lock);
    if (columns == state_->columns && rows == state_->rows) return;
    state_->columns = columns;
    state_->rows = rows;
    if (state_->local[OPT_NAWS].q == TelnetQ::Yes) state_->writer.send_past_budget(naws_message(columns, rows));
}

std::expected<ConnectionHandle, std::string> open_telnet(UniqueFd socket, const ConnectRequest& request,
                                                         const EventSender& events) {
    UniqueFd for_writer = socket.duplicate();
    if (!for_writer) return std::unexpected(last_os_error());
    UniqueFd for_reader = socket.duplicate();
    if (!for_reader) return std::unexpected(last_os_error());
    WriterChannel writer = start_writer_thread(WriterSink{std::move(for_writer), nullptr});

    const SessionProfile& profile = request.profile;
    auto wake = StopEvent::make();
    if (!wake) {
        ::shutdown(socket.get(), SHUT_RDWR);  // ends the writer too
        return std::unexpected(wake.error());
    }
    auto state = std::make_shared<TelnetState>();
    state->writer = writer;
    state->wake = std::move(*wake);
    state->terminal_type_answer = telnet_terminal_type_answer(profile.terminal_type);
    state->columns = request.columns;
    state->rows = request.rows;
    state->naws = profile.naws;
    state->sga = profile.telnet_sga;
    {
        std::lock_guard guard(state->lock);
        telnet_send_offers(*state);
        writer.send_past_budget(take_telnet_replies(*state));
    }

    auto reader_socket = std::make_shared<UniqueFd>(std::move(for_reader));
    EventSender for_failure = events;
    auto thread = spawn_thread(
        "telnet-reader",
        [reader_socket, state, events = EventSender(events)]() mutable {
            telnet_reader(std::move(*reader_socket), state, events);
            events = EventSender();
        },
        [for_failure = std::move(for_failure)](const std::string&) {
            for_failure.send(ConnectionEvent::Closed{"Disconnected"});
        });
    if (!thread) {
        ::shutdown(socket.get(), SHUT_RDWR);  // ends the writer too
        return std::unexpected(thread.error());
    }
    thread->detach();
    return ConnectionHandle(std::move(writer), std::make_unique<TelnetTransport>(std::move(socket), state, profile.bare_cr));
}

std::expected<ConnectionHandle, std::string> connect_telnet(const ConnectRequest& request, const EventSender& events) {
    auto socket = connect_socket(request.profile);
    if (!socket) return std::unexpected(socket.error());
    return open_telnet(std::move(*socket), request, events);
}

}  // namespace kv
