// The Telnet transport: a TCP connection with option negotiation (binary
// transmission, echo, suppress go-ahead, terminal type, window size), the
// "telnet-reader" thread that strips the protocol from what arrives and
// answers the server, window-size reports, and the escaping of what the
// user types (0xFF doubled, a bare CR sent as CR NUL unless the session
// sends CR raw or our side transmits in binary).
//
// Options are negotiated by RFC 1143's Q method, each side of each option
// on its own: an answer to our request is taken as that and not answered,
// a request for the state in force is not answered, every other request
// gets its answer (a refusal as often as it is asked: a server may wait for
// each, as inetutils' telnetd does before it starts the shell), and what
// we come to want while a request waits is asked for once it is answered.
// A request to turn a side off is always followed and acknowledged; a side
// counts as on only once both ends agreed to it, so what we take in (the
// CR NUL rule) follows the last state both ends agreed.
//
// File transfers need every byte both ways. When one starts, binary
// transmission is asked for in both directions (once per connection). Once
// agreed it stays on for the rest of the session: typed text, CR/LF and the
// echo stay right in it on both servers we meet (busybox's telnetd answers
// no option, inetutils' keeps its terminal as it was), while turning it off
// again makes inetutils' telnetd strip the eighth bit of what is typed
// (UTF-8 text arrives broken). While a transfer runs:
// - received: a NUL after a CR is kept unless the server has shown that it
//   escapes its CRs (it refused or ended binary transmission and never sent
//   a CR followed by anything but NUL or LF since its last WONT BINARY).
//   Servers without negotiation (busybox's telnetd, as on routers and
//   boards) send the file's bytes as they are; the CR NUL rule for text
//   stays as it was.
// - sent: 0xFF doubled; outside binary transmission every CR is followed by
//   a NUL, which servers reading text take away (they take a NUL or LF after
//   a CR), so a file's CR NUL and CR LF arrive whole, and a buffer that ends
//   in a NUL gets an IAC NOP after it (busybox's telnetd drops a NUL that
//   ends what it reads). While our offer to transmit in binary waits for its
//   answer (at most kTelnetBinaryAnswerWait), what holds a CR waits with it,
//   since the two forms differ there. That keeps a NUL at the end of our
//   buffers, not one where busybox's read happens to end (its reads end
//   anywhere once its ring of 2,020 bytes is full, and it drops the NUL
//   then too): a protocol that can escape every control character does so
//   (Zmodem, on every connection), leaving no NUL, CR or 0xFF in its stream
//   for either to meet.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "transport/connection.hpp"
#include "transport/transport_table.hpp"

namespace kv {

namespace telnet {
inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;
inline constexpr std::uint8_t NOP = 241;

inline constexpr std::uint8_t OPT_BINARY = 0;
inline constexpr std::uint8_t OPT_ECHO = 1;
inline constexpr std::uint8_t OPT_SGA = 3;
inline constexpr std::uint8_t OPT_TTYPE = 24;
inline constexpr std::uint8_t OPT_NAWS = 31;

inline constexpr std::uint8_t TTYPE_IS = 0;
inline constexpr std::uint8_t TTYPE_SEND = 1;
}  // namespace telnet

// A sub-negotiation is kept up to this many bytes; the rest is dropped.
inline constexpr std::size_t kTelnetSubnegotiationLimit = 4'096;

// How long sends that hold a CR wait for the answer to our offer of binary
// transmission; a server that gives none (busybox's telnetd answers no
// option) is taken to read text.
inline constexpr std::chrono::milliseconds kTelnetBinaryAnswerWait{1'000};

// A server side may ask again and again to turn an option off and on: a
// middlebox can inject such a flurry, and our answers, crossing the
// server's, then read to it as new requests and its answers to us as new
// requests, for the life of the connection. A flurry starts with the
// server's request to change one side of an option that has this many
// before it within kTelnetFlurryQuiet, and lasts until the side has had no
// request for kTelnetFlurryQuiet (a host that toggles echo every second or
// two is never in one). In a flurry a request to turn the side on is
// refused, each in so many words, while a request to turn it off is
// followed and acknowledged as ever: the side stays off, both ends agree on
// that, and no answer of ours turns it on for the server to answer again.
// The answers are never more than the requests.
inline constexpr int kTelnetFlurryChanges = 6;
inline constexpr std::chrono::milliseconds kTelnetFlurryQuiet{2'000};

// One side of one option (we perform it, or the server does), as RFC 1143's
// Q method keeps it: an answer to our own request is taken as that, never
// answered again, and a request for the state in force is not answered.
enum class TelnetQ : std::uint8_t {
    No,
    Yes,
    WantNo,   // we asked to turn it off and wait for the answer
    WantYes,  // we asked to turn it on and wait for the answer
};
struct TelnetOption {
    TelnetQ q = TelnetQ::No;
    // The queue bit: while a request waits, we came to want the other state;
    // it is asked for once the answer has come.
    bool opposite = false;
    // The times of the server's last kTelnetFlurryChanges requests to change
    // it (a ring; `next_request` is the oldest), and whether they make a
    // flurry.
    std::array<std::chrono::steady_clock::time_point, kTelnetFlurryChanges> requests{};
    std::uint8_t next_request = 0;
    bool flurry = false;
};

// One Telnet connection's protocol state, shared by the tab's transport and
// the "telnet-reader" thread. Every field is guarded by `lock`.
struct TelnetState {
    std::mutex lock;
    // A clone of the connection's writer.
    WriterChannel writer;
    // Replies queued while parsing; the reader sends them as one buffer.
    Bytes replies;
    std::string terminal_type_answer;
    Bytes subnegotiation;
    std::array<TelnetOption, 256> local{};   // options we perform (the server says DO and DONT)
    std::array<TelnetOption, 256> remote{};  // options the server performs (it says WILL and WONT)
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    // 0 data, 1 after IAC, 2 after IAC and WILL/WONT/DO/DONT, 3 inside a
    // sub-negotiation, 4 after IAC inside a sub-negotiation.
    std::uint8_t parse_state = 0;
    std::uint8_t command = 0;
    bool naws = false;
    bool sga = false;
    bool last_was_cr = false;
    bool raw_cr = false;  // the profile's bare_cr: typed CRs are sent without a NUL

    // File transfers.
    bool transfer = false;        // one runs in the tab
    bool binary_asked = false;    // binary transmission was asked for (once per connection)
    bool binary_refused = false;  // the server said WONT BINARY (refused it, or ended it)
    bool raw_cr_seen = false;     // outside binary the server sent a CR followed by neither NUL nor LF (since its last WONT BINARY)
    struct HeldSend {
        Bytes bytes;
        Outgoing what;
        bool transfer;  // sent while a transfer ran
    };
    std::vector<HeldSend> held;  // sends waiting for the answer to our WILL BINARY
    std::chrono::steady_clock::time_point binary_answer_due{};
    // Wakes the reader, which sends what is held once the answer is due.
    std::shared_ptr<StopEvent> wake;
};

// Whether we transmit in binary: agreed, and not being turned off.
bool telnet_sends_binary(const TelnetState& state);
// Whether the server transmits in binary: agreed, or being turned off but
// not yet off (it says WONT BINARY before it sends text again).
bool telnet_receives_binary(const TelnetState& state);

// We come to want one side of an option on or off (RFC 1143): asks for it
// when no request of ours waits, else notes it in the queue bit. The caller
// holds the lock.
void telnet_ask(TelnetState& state, bool remote, std::uint8_t option, bool enable);

// The answer to the server's TTYPE SEND: "ANSI" for "ansi-bbs", else the
// terminal type with a-z in capitals.
std::string telnet_terminal_type_answer(std::string_view terminal_type);

// Queues the opening offers: WILL NAWS (when `naws`), WILL TTYPE, DO SGA
// (when `sga`). The caller holds the lock.
void telnet_send_offers(TelnetState& state);

// Strips the protocol from received bytes, answering the server through the
// state's writer; returns the data for the terminal. `now` times the
// server's flurries of requests. The caller holds the lock.
Bytes telnet_receive(TelnetState& state, std::span<const std::uint8_t> bytes,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// IAC SB NAWS, columns and rows as 16-bit big-endian numbers with each 0xFF
// doubled, IAC SE.
Bytes naws_message(std::uint16_t columns, std::uint16_t rows);

// Appends bytes to the state's replies. The caller holds the lock.
void queue_bytes(TelnetState& state, std::span<const std::uint8_t> bytes);

// Takes the queued replies. The caller holds the lock.
Bytes take_telnet_replies(TelnetState& state);

// The Telnet form of outgoing bytes: every 0xFF doubled; with `pad_cr`, a CR
// not followed by LF in the same buffer (one at the end included) sent as
// CR NUL.
Bytes telnet_escape(std::span<const std::uint8_t> bytes, bool pad_cr);

// The Telnet form of a transfer's bytes: every 0xFF doubled; with
// `pad_every_cr` (our side does not transmit in binary) every CR followed
// by a NUL, and a NUL at the end followed by IAC NOP.
Bytes telnet_escape_data(std::span<const std::uint8_t> bytes, bool pad_every_cr);

// What the tab's bytes become on the wire in the state's current binary
// modes: typed, a reply, or (a reply while a transfer runs) a transfer's
// data. The caller holds the lock.
Bytes telnet_outgoing(const TelnetState& state, std::span<const std::uint8_t> bytes, Outgoing what, bool transfer);

// A transfer starts or ends. At its first start on the connection, queues
// IAC DO BINARY and IAC WILL BINARY for the directions not yet binary (and
// not asked before); true when it queued any. The caller holds the lock.
bool telnet_transfer_running(TelnetState& state, bool running, std::chrono::steady_clock::time_point now);

// Whether a send that holds a CR waits: our WILL BINARY is unanswered and
// its answer not yet overdue.
bool telnet_binary_answer_pending(const TelnetState& state, std::chrono::steady_clock::time_point now);

// Queues the held sends in the form the modes now give them. The caller
// holds the lock.
void telnet_release_held(TelnetState& state);

// The tab's side of a Telnet connection.
class TelnetTransport : public SocketTransport {
public:
    // Stores raw_cr in the state too, for sends that are held.
    TelnetTransport(UniqueFd socket, std::shared_ptr<TelnetState> state, bool raw_cr);
    // Typed bytes escaped (a bare CR padded unless raw_cr or our side is
    // binary); replies with 0xFF doubled only; a transfer's bytes as
    // telnet_outgoing gives them, held while our WILL BINARY is unanswered
    // when they hold a CR (and whatever follows a held send).
    void send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) override;
    // Asks for binary transmission when a transfer first starts.
    void transfer_running(bool running) override;
    // Stores a changed size, and reports it when NAWS is enabled on our side.
    void resize(std::uint16_t columns, std::uint16_t rows) override;
    const std::shared_ptr<TelnetState>& state() const { return state_; }
    bool raw_cr() const { return raw_cr_; }

private:
    std::shared_ptr<TelnetState> state_;
    bool raw_cr_;
};

// Connects, starts the writer, sends the opening offers and starts the
// "telnet-reader" thread. Failures: the texts of connect_socket, or the
// system's error text.
std::expected<ConnectionHandle, std::string> connect_telnet(const ConnectRequest& request, const EventSender& events);

// The same on a connected socket (what connect_telnet does after connecting).
std::expected<ConnectionHandle, std::string> open_telnet(UniqueFd socket, const ConnectRequest& request,
                                                         const EventSender& events);

}  // namespace kv
