// Xmodem (128-byte blocks, checksum or CRC-16), Xmodem-1K (1024-byte blocks)
// and Ymodem (a batch with a header block per file), both directions, as one
// state machine fed received bytes and timer steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transfer/action.hpp"
#include "transfer/received_file.hpp"
#include "transfer/send_file.hpp"
#include "transfer/upload_end.hpp"

namespace kv {

enum class XymodemKind : std::uint8_t { Xmodem = 0, Xmodem1K = 1, Ymodem = 2 };

class XymodemTransfer final : public TransferProtocol {
public:
    // Downloads go to `download_folder` under the existing-file policy text.
    XymodemTransfer(std::string download_folder, std::string policy, TransferClock clock = {});

    TransferActions start_xmodem_send(const std::filesystem::path& path, bool blocks_1k,
                                      std::span<const std::uint8_t> bytes = {});
    TransferActions start_ymodem_send(std::vector<std::filesystem::path> paths, std::span<const std::uint8_t> bytes = {});
    // Receives into the chosen file: a bare name goes into the download
    // folder, no name at all means "download" there.
    TransferActions start_xmodem_receive(const std::filesystem::path& chosen, std::span<const std::uint8_t> bytes = {});
    TransferActions start_ymodem_receive(std::span<const std::uint8_t> bytes = {});

    TransferActions feed(std::span<const std::uint8_t> bytes) override;
    TransferActions tick() override;
    TransferActions cancel(std::string_view message) override;
    TransferActions input_flushed() override;

    // The connection reports when the receiver flushes its input. lrzsz's
    // receivers flush right after each answer, and a block that reaches them
    // before that is lost (they ask again only seconds later): an upload then
    // sends its next block once the flush after the receiver's answer is
    // reported, or kFlushWait after the answer when none comes (after two
    // such answers running it no longer waits).
    void pace_by_flushes(bool on) { pace_by_flushes_ = on; }
    static constexpr std::chrono::milliseconds kFlushWait{50};

    bool running() const { return mode_ != Mode::Idle; }

private:
    enum class Mode : std::uint8_t { Idle, Receiving, Sending };

    void reset(Mode mode, XymodemKind kind);
    SteadyInstant now() const { return clock_now(clock_); }
    std::string kind_name() const;
    void finish(bool ok, const std::string& reason);
    // `receiver_gone`: no answer came, and the host's shell may have what
    // was on its way.
    void end(const std::string& reason, bool receiver_gone = false);
    // An upload whose receiver is gone: the host's output since the
    // receiver's last answer goes to the screen.
    void stop(std::string_view reason);
    // The waiting cancel goes; `unanswered`: its wait ran out.
    void cancel_now(bool unanswered);
    void poll_sender();
    // `compared`: what comes back is held against it for an echo.
    void send_packet(Bytes packet, bool compared = true);
    void send_block(std::uint8_t number, std::span<const std::uint8_t> data, bool compared = true);
    void send_next_block();
    void resend();
    void send_ymodem_header();
    void send_end_of_batch();
    void sender_byte(std::uint8_t b);
    void sender_answer(std::uint8_t b);
    void sender_other_byte(std::uint8_t b);
    // A packet of ours waits for the receiver's answer.
    bool awaiting_answer() const { return mode_ == Mode::Sending && send_phase_ >= 1 && send_phase_ <= 4; }
    void receiver_byte(std::uint8_t b);
    void block_complete();
    void reject_block();
    // Counts a repeat the sender should not need; false once there were too many.
    bool count_repeat();
    void ack();
    void header_block(std::span<const std::uint8_t> data);
    void data_block(std::uint8_t number, std::span<const std::uint8_t> data);
    void end_of_file();
    bool write(std::span<const std::uint8_t> bytes);
    void run(std::span<const std::uint8_t> bytes);
    void release_held();
    void run_waiting_request(std::span<const std::uint8_t> bytes);

    std::string folder_;
    std::string policy_;
    TransferClock clock_;
    PendingActions pending_;

    Mode mode_ = Mode::Idle;
    XymodemKind kind_ = XymodemKind::Xmodem;
    bool crc_ = true;
    int send_phase_ = 0;
    int receive_phase_ = 0;
    bool in_block_ = false;
    Bytes block_;
    std::size_t block_length_ = 128;
    std::uint8_t expected_ = 1;
    std::uint8_t block_number_ = 1;
    std::uint32_t retries_ = 0;
    std::uint32_t start_tries_ = 0;
    std::uint32_t can_run_ = 0;
    std::optional<SendFile> send_file_;
    std::vector<std::filesystem::path> queue_;
    std::string name_;
    std::uint64_t size_ = 0;
    std::optional<std::uint64_t> declared_size_;
    std::uint64_t position_ = 0;
    std::size_t last_block_data_ = 0;
    std::optional<ReceivedFile> received_;
    bool skipping_ = false;
    std::optional<Bytes> held_block_;
    Bytes last_packet_;
    std::vector<std::string> finished_;
    std::optional<SteadyInstant> deadline_;
    SteadyInstant started_{};
    bool pace_by_flushes_ = false;
    bool flushed_ = false;  // a flush was reported since our last packet
    int missed_flushes_ = 0;
    Bytes held_;            // received bytes from an answer on, until the flush after it
    std::optional<SteadyInstant> held_until_;
    ReceiverWatch watch_;
    CancelAfterAnswer cancel_;
};

}  // namespace kv
