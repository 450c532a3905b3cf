// Zmodem both ways: hex and binary headers, ZDLE-escaped data subpackets with
// CRC-16 or CRC-32, streaming with an acknowledgement window, batches,
// restarts at a requested position and cancellation by a run of CAN bytes.
// The tab keeps one in a slot of its own and drives it like the other
// transfers; every operation leaves its outputs in the pending list.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/action.hpp"
#include "transfer/received_file.hpp"
#include "transfer/send_file.hpp"

namespace kv {

namespace zmodem {
inline constexpr std::uint8_t ZPAD = '*', ZDLE = 0x18;
inline constexpr std::uint8_t ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6,
                              ZABORT = 7, ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCAN = 16,
                              ZFREECNT = 17, ZCOMMAND = 18;
inline constexpr std::uint8_t ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k';

// Escapes the bytes that must not cross the line as they are (CR, DLE,
// XON, XOFF and ZDLE, with or without the eighth bit); with `controls`,
// every control character too (C0 and C1, DEL and 0xFF), which leaves no
// byte a text line could change.
Bytes escape(std::span<const std::uint8_t> bytes, bool controls = false);
void escape_into(Bytes& out, std::span<const std::uint8_t> bytes, bool controls = false);
// Hex header: "**" ZDLE "B", 14 hex digits, CR, 0x8A and (but after ZFIN
// and ZACK) XON. `value` holds P0..P3 from its low byte up.
Bytes hex_header(std::uint8_t type, std::uint32_t value);
Bytes binary_header(std::uint8_t type, std::uint32_t value, bool crc32, bool controls = false);
Bytes data_subpacket(std::span<const std::uint8_t> data, std::uint8_t end, bool crc32, bool controls = false);
// Text read two characters at a time as hexadecimal; bad pairs are skipped.
Bytes decode_hex_pairs(std::string_view text);
// A 32-bit header position widened next to the current 64-bit one.
std::uint64_t extend_position(std::uint32_t value, std::uint64_t current);
}  // namespace zmodem

class ZmodemTransfer {
public:
    // How often a sender offers a file (or the end) again to a receiver that
    // keeps asking for one, as the other transfers retry a packet.
    static constexpr std::uint32_t kSendRetries = 10;
    // Errors in a row a receiver answers before it gives up.
    static constexpr std::uint32_t kReceiveRetries = 10;
    // Sending: file data on its way that the receiver has not acknowledged
    // yet, at most, and how often it is asked to acknowledge. What is on its
    // way when the receiver stops reaches the host's shell as typed text, so
    // the window is kept to what a line editor takes in a moment.
    static constexpr std::uint64_t kWindow = 32 * 1024;
    static constexpr std::uint64_t kAckEvery = 8 * 1024;
    // Sending: how long the receiver may stay silent while the window is
    // full (or a restart waits for its answer), and while it has a header of
    // ours to answer, before the data on its way could reach it; and before
    // its first acknowledgement, which shows how fast the line is. A silence
    // that long ends the upload: the receiver is gone.
    static constexpr std::chrono::seconds kStreamSilence{5};
    static constexpr std::chrono::seconds kAnswerSilence{15};
    static constexpr std::chrono::seconds kFirstAckSilence{20};
    // Sending: file data put on the line for one file, at most three times
    // what the receiver confirmed having, and this much more, however often
    // it asks for data again (a receiver that creeps forward or refuses
    // all). A line that spoils a byte in every 50 KB costs about twice.
    static constexpr std::uint64_t kResendFactor = 3;
    static constexpr std::uint64_t kResendAllowance = 8 * kWindow;

    ZmodemTransfer(std::string download_folder, std::string policy, TransferClock clock = {});

    TransferActions start_receive(std::span<const std::uint8_t> bytes);
    TransferActions start_send(std::vector<std::filesystem::path> paths, std::span<const std::uint8_t> bytes);
    TransferActions feed(std::span<const std::uint8_t> bytes);
    TransferActions tick();
    // Sends the abort sequence (and, for an upload that escapes control
    // characters, a kill of the host shell's line after it) and ends; the
    // actions stay pending.
    void abort(std::string_view message);
    // The user's cancel: an abort, except for an upload whose every file the
    // receiver has acknowledged, which finishes the closing exchange first
    // (for a few seconds; at once when cancelled again) and reports the
    // files as sent, the receiver then waiting for nothing more.
    TransferActions cancel(std::string_view message);
    TransferActions take_pending() { return pending_.take(); }
    // Whether what it sends escapes every control character (escape's
    // `controls`): for a line that drops or changes some of them (a Telnet
    // server outside binary transmission drops a NUL that ends what it
    // reads), and whose host shell takes what is still on its way when the
    // host's receiver stops early, which then holds no Enter and no key that
    // signals or ends the shell. Set before the transfer starts.
    void escape_controls(bool on) { escape_controls_ = on; }

    bool running() const { return mode_ != Mode::Idle; }
    // A burst is due: the window had room when the last one stopped.
    bool wants_to_send() const { return continue_sending_; }

private:
    enum class Mode : std::uint8_t { Idle, Receiving, Sending };

    void reset(Mode mode);
    SteadyInstant now() const { return clock_now(clock_); }
    void run(std::span<const std::uint8_t> bytes);
    void send_hex(std::uint8_t type, std::uint32_t value);
    void send_binary(std::uint8_t type, std::uint32_t value);
    // Puts bytes on the line, keeping the last of them while sending (to
    // know our own bytes when a line echoes them).
    void put(std::span<const std::uint8_t> bytes);
    void finish(bool ok, const std::string& reason);
    // Ends the transfer before its time, telling the host's side with the
    // abort sequence where `abort_sequence_too`.
    void end_early(std::string_view message, bool abort_sequence_too);
    void handle_header(std::uint8_t type, const std::uint8_t* p);
    void handle_subpacket(std::span<const std::uint8_t> data, std::uint8_t end, bool good);
    void header_complete(bool hex);
    void subpacket_complete();
    // The receiver asked for the last header again (it still waits, or it
    // could not read it): send it again, and give up past the retry limit.
    void try_again();
    void send_next_file();
    // Sending: what is kept of the file on its way, for a new one.
    void reset_file_progress();
    // Asks the receiver to drop control characters that come unescaped;
    // the first file follows its answer.
    void send_escape_request();
    // Restarts the file's data at `position`; `in_flight`: data we streamed
    // may still be on its way (the receiver asked again in the middle).
    void seek(std::uint64_t position, bool in_flight);
    // The receiver asked for data again from `position` (ZRPOS): restarts
    // there, and gives up past the retry limit.
    void restart(std::uint64_t position);
    // Sending: data put on the line that the receiver had not read by its
    // last acknowledgement.
    std::uint64_t unread() const { return streamed_ - streamed_read_; }
    void send_data();
    bool count_can(std::uint8_t b);
    // Sending: takes bytes that are no part of a header of the receiver's,
    // and ends the upload once so many came since its last header that it
    // is gone (its shell echoes what it gets). True when it ended.
    bool stray(std::span<const std::uint8_t> bytes);
    // Sending: the bytes of a header the decoder gave up, as stray bytes.
    bool stray_header_bytes();
    // Sending: whether a complete header is our own coming back (a type
    // only a sender sends, or bytes we sent) rather than the receiver's.
    bool echoed_header(std::uint8_t type) const;
    // Sending: the receiver confirmed having the data before `position`.
    void confirmed(std::uint64_t position);
    // Sending: ends the upload when the receiver stayed silent too long.
    void check_silence();
    bool count_error();

    std::string folder_, policy_;
    TransferClock clock_;
    PendingActions pending_;
    bool escape_controls_ = false;

    Mode mode_ = Mode::Idle;
    int phase_ = 0;
    bool data_follows_ = false;
    bool peer_crc32_ = false;
    bool continue_sending_ = false;
    std::optional<SendFile> send_file_;
    std::optional<ReceivedFile> received_;
    std::string name_;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t acknowledged_ = 0;
    // Sending: the receiver asked for data again while what we had streamed
    // was still on its way; the stream goes on only once it acknowledged the
    // subpacket after our restart (so the stream in flight never grows by a
    // window at each restart).
    bool resyncing_ = false;
    // Sending: where the receiver last asked to restart, and how often it
    // asked for that place (or an earlier one) since it last got further.
    std::uint64_t restart_at_ = 0;
    std::uint32_t restarts_ = 0;
    // Sending: the furthest place the receiver confirmed (acknowledged, or
    // asked to go on from), the file data put on the line for the file, and
    // the ZNAKs since the receiver last confirmed more.
    std::uint64_t confirmed_ = 0;
    std::uint64_t data_sent_ = 0;
    std::uint32_t refusals_ = 0;
    // Sending: file data put on the line for the file (each resend again),
    // how much of it the receiver had read by its last acknowledgement, and
    // for each subpacket that asks for one, its end in the file and in what
    // was put on the line.
    std::uint64_t streamed_ = 0, streamed_read_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ack_points_;
    // Sending: a restart in the middle of the stream, at `restart_from_`,
    // reaches the receiver only once it has read what was on its way ahead
    // of it, and meanwhile the receiver asks for that place again at each
    // damaged piece of it (lrzsz's rz at every one). Until `repeats_until_`
    // such a request (or a ZNAK) only repeats what the restart answers; it
    // is answered then, once, if the receiver has not got further. Answered
    // at once, each would put another restart behind the first, which the
    // receiver (past that place by then) takes as data at the wrong place
    // and asks again for, for as long as the upload lasts.
    std::uint64_t restart_from_ = 0;
    std::optional<SteadyInstant> repeats_until_;
    std::optional<std::uint8_t> repeated_;  // ZRPOS or ZNAK
    // Sending: how long the receiver took to answer the file offer, the
    // line's round trip with little on it.
    std::optional<std::chrono::duration<double>> round_trip_;
    SteadyInstant offered_at_{};
    // Sending: when the receiver's last header came; the slowest pace (bytes
    // a second) at which its acknowledgements moved, once known, and where
    // and when the measure of the next one starts.
    SteadyInstant last_answer_{};
    std::optional<double> slowest_pace_;
    std::uint64_t paced_from_ = 0;
    SteadyInstant paced_since_{};
    // Sending: the receiver agreed to ignore control characters that come
    // unescaped (ZSINIT with TESCCTL, as `sz -e` sends it, acknowledged):
    // each subpacket is then followed by a kill of the host shell's line
    // (C-e C-u), which a receiver reading the stream drops, and which keeps
    // what a shell takes of the stream once the receiver is gone to the
    // last subpacket or so: a line editor redraws the whole line at each
    // key, and with the stream's key sequences (every escape is a C-x) that
    // cost grows with the square of the line.
    bool line_kills_ = false;
    // Sending: the receiver acknowledged data since the kills began, so it
    // drops them indeed; one that asks for the data again before that
    // takes them as data, and the upload goes on without them.
    bool kills_taken_ = false;
    std::uint64_t kills_from_ = 0;
    // Receiving: the sender's ZSINIT flags, and whether it asked for
    // control characters that come unescaped to be dropped (TESCCTL): it
    // escapes all it sends, and any other is the line's.
    std::uint8_t sender_flags_ = 0;
    bool drop_controls_ = false;
    // Sending: the user cancelled once every file was acknowledged; the
    // closing exchange may take until then.
    std::optional<SteadyInstant> closing_until_;
    // Sending: the last bytes put on the line (at least what a window and
    // its escapes and headers take), how many were put on the line in all,
    // and where the last ZPAD ZDLE followed by a header format among them
    // ended (no echo of ours can hold a header without one); and the bytes
    // of the header the decoder is reading (from its first ZPAD on).
    static constexpr std::size_t kSentMemory = 48 * 1024;
    Bytes sent_tail_;
    std::uint64_t sent_total_ = 0;
    std::optional<std::uint64_t> header_start_sent_;
    Bytes header_raw_;
    std::vector<std::filesystem::path> queue_;
    std::vector<std::string> finished_;
    Bytes last_header_;
    std::uint32_t timeouts_ = 0;
    // Receiving: damaged headers, damaged subpackets and data at the wrong
    // offset since the last step forward.
    std::uint32_t errors_ = 0;
    // Receiving: the last file information offered, and how often the same
    // offer came again since a file was last completed. Data written in
    // between does not forgive them: a sender that offers one file for ever
    // gets nowhere whatever it sends after each offer.
    Bytes last_offer_;
    std::uint32_t repeated_offers_ = 0;
    // Times the receiver asked again for the header that waits for an answer.
    std::uint32_t unanswered_ = 0;
    std::optional<SteadyInstant> deadline_;
    SteadyInstant started_{};

    // Decoder
    int state_ = 0;
    std::uint8_t format_ = 0;
    Bytes header_;
    Bytes data_;
    std::uint8_t frame_end_ = 0;
    bool escape_ = false;
    bool skip_line_end_ = false;
    std::uint32_t can_run_ = 0;
    // Sending: what came since the receiver's last header that is no part
    // of one. A receiver that gives up without a cancel (lrzsz's rz after
    // its twentieth error) leaves its shell echoing the data as typed text,
    // which no receiver sends: past a few KiB of it, the upload stops, and
    // the screen shows what the shell said.
    static constexpr std::size_t kStrayLimit = 4096;
    Bytes stray_;
    bool data_crc32_ = false;
    std::uint32_t o_count_ = 0;
    Bytes read_buffer_;
};

}  // namespace kv
