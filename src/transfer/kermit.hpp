// Kermit file transfer both ways: packets framed by SOH with length,
// sequence, type, data and block check; normal and extended-length packets;
// control, 8th-bit and repeat prefixing; attribute packets; block checks 1, 2
// and 3. One packet is outstanding at a time (window 1).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transfer/action.hpp"
#include "transfer/received_file.hpp"
#include "transfer/send_file.hpp"
#include "transfer/upload_end.hpp"

namespace kv {

namespace kermit {
inline std::uint8_t tochar(unsigned x) { return static_cast<std::uint8_t>(x + 32); }
inline unsigned unchar(std::uint8_t c) { return static_cast<std::uint8_t>(c - 32); }
inline std::uint8_t ctl(std::uint8_t c) { return static_cast<std::uint8_t>(c ^ 64); }
// The block check of a type (1, 2 or 3; others count as 1) over the bytes.
Bytes block_check(std::span<const std::uint8_t> bytes, int type);
}  // namespace kermit

struct KermitParameters {
    unsigned maxl = 80;
    unsigned time = 5;
    unsigned npad = 0;
    std::uint8_t padc = 0;
    std::uint8_t eol = 0x0D;
    std::uint8_t qctl = '#';
    int check = 1;
    bool qbin_on = false;
    std::uint8_t qbin = 'Y';
    bool rept_on = false;
    std::uint8_t rept = ' ';
    bool extended = false;
    bool attributes = false;
    unsigned longest_extended = 500;
};

class KermitTransfer final : public TransferProtocol {
public:
    KermitTransfer(std::string download_folder, std::string policy, TransferClock clock = {});

    TransferActions start_send(std::vector<std::filesystem::path> paths, std::span<const std::uint8_t> bytes = {});
    // Waits for the sender's Send-Init (5 s between reminders).
    TransferActions start_receive(std::span<const std::uint8_t> bytes = {});

    TransferActions feed(std::span<const std::uint8_t> bytes) override;
    TransferActions tick() override;
    TransferActions cancel(std::string_view message) override;

    bool running() const { return mode_ != Mode::Idle; }
    const KermitParameters& parameters() const { return params_; }
    // Our Send-Init data.
    static Bytes our_send_init();
    // The reply to a peer's Send-Init, and the parameters both agree on.
    static Bytes send_init_reply(std::span<const std::uint8_t> peer);
    static KermitParameters negotiate(std::span<const std::uint8_t> ours, std::span<const std::uint8_t> peer);
    // Packet data encoding under the given parameters.
    static void encode_byte(Bytes& out, std::uint8_t b, const KermitParameters& p);
    static Bytes decode_data(std::span<const std::uint8_t> data, const KermitParameters& p);

private:
    enum class Mode : std::uint8_t { Idle, Receiving, Sending };

    void reset(Mode mode);
    SteadyInstant now() const { return clock_now(clock_); }
    int check_type(std::uint8_t type) const;
    std::size_t largest_data() const;
    Bytes build_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data, int check) const;
    void send_packet(std::uint8_t type, std::span<const std::uint8_t> data);
    void ack(std::span<const std::uint8_t> data = {});
    void nak(unsigned sequence);
    void set_deadline();
    // An error packet's data: the message, cut at a whole character.
    Bytes error_data(const std::string& message) const;
    void send_error(const std::string& message);
    // After an upload's early end: the host shell's line killed, and a
    // line end after it.
    void clear_shell_line();
    // The error packet, the shell's line cleared, and the end.
    void give_up(const std::string& message, bool ok);
    // An upload whose receiver is gone: the host's output since the
    // receiver's last answer goes to the screen.
    void stop(std::string_view reason);
    // The waiting cancel goes; `unanswered`: its wait ran out.
    void cancel_now(bool unanswered);
    void finish(bool ok, const std::string& message);
    void packet_complete();
    void bad_packet();
    void resend();
    void receive_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data);
    void send_side_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data);
    void send_next_file();
    void send_data();
    void send_eof();
    void run(std::span<const std::uint8_t> bytes);

    std::string folder_, policy_;
    TransferClock clock_;
    PendingActions pending_;

    Mode mode_ = Mode::Idle;
    int send_state_ = 0;
    unsigned sequence_ = 0;
    bool negotiated_ = false;
    std::uint32_t retries_ = 0;
    std::optional<SteadyInstant> deadline_;
    ReceiverWatch watch_;
    CancelAfterAnswer cancel_;
    // Whether the receiver of an upload needs the line end it asked for
    // after each packet. One that reads its terminal a packet at a time
    // (gkermit) answers a packet without it, and then never gets one: a
    // packet that reaches the host's shell when the receiver has gone holds
    // no Enter. One that waits for it (a receiver that reads lines, or one
    // that reads the line end as the packet's last byte) gets it after
    // kLineEndWait without an answer, and from its second such packet on
    // with every packet.
    enum class LineEnd : std::uint8_t { Unknown, Omitted, Sent } line_end_ = LineEnd::Unknown;
    std::optional<SteadyInstant> line_end_due_;  // the packet on its way went without it
    int line_ends_late_ = 0;
    static constexpr std::chrono::milliseconds kLineEndWait{1'000};
    SteadyInstant started_{};
    bool in_packet_ = false;
    Bytes packet_;
    std::size_t expected_length_ = 0;
    Bytes last_packet_;
    KermitParameters params_;
    std::optional<ReceivedFile> received_;
    std::optional<SendFile> send_file_;
    std::vector<std::filesystem::path> queue_;
    Bytes read_ahead_;
    std::size_t consumed_ = 0;
    bool end_of_file_ = false;
    std::string name_;
    std::uint64_t expected_size_ = 0;
    std::uint64_t done_ = 0;
    bool skip_ = false;
    bool discard_ = false;
    bool stop_batch_ = false;
    std::vector<std::string> completed_;
};

}  // namespace kv
