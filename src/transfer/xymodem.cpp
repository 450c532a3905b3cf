#include "transfer/xymodem.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "transfer/checks.hpp"
#include "transfer/wire.hpp"

namespace kv {

namespace {

constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, XON = 0x11, XOFF = 0x13, NAK = 0x15, CAN = 0x18,
                       SUB = 0x1A;
constexpr std::uint8_t C = 'C';

using namespace std::chrono_literals;

}  // namespace

XymodemTransfer::XymodemTransfer(std::string download_folder, std::string policy, TransferClock clock)
    : folder_(std::move(download_folder)), policy_(std::move(policy)), clock_(std::move(clock)) {}

std::string XymodemTransfer::kind_name() const {
    switch (kind_) {
        case XymodemKind::Xmodem: return "Xmodem";
        case XymodemKind::Xmodem1K: return "Xmodem-1K";
        default: return "Ymodem";
    }
}

void XymodemTransfer::reset(Mode mode, XymodemKind kind) {
    mode_ = mode;
    kind_ = kind;
    in_block_ = false;
    block_.clear();
    retries_ = start_tries_ = can_run_ = 0;
    finished_.clear();
    held_block_.reset();
    skipping_ = false;
    declared_size_.reset();
    size_ = position_ = 0;
    pending_.take();
    held_.clear();
    held_until_.reset();
    flushed_ = false;
    missed_flushes_ = 0;
    last_packet_.clear();
    watch_ = {};
    cancel_.clear();
    started_ = now();
}

void XymodemTransfer::finish(bool ok, const std::string& reason) {
    deadline_.reset();
    if (received_) {
        discard_received_file(std::move(*received_));
        received_.reset();
    }
    send_file_.reset();
    queue_.clear();
    mode_ = Mode::Idle;
    std::string message = ok ? transfer_summary(kind_name(), finished_, started_, now()) : kind_name() + ": " + reason;
    pending_.finish(std::move(message), ok);
}

void XymodemTransfer::end(const std::string& reason, bool receiver_gone) {
    if (mode_ == Mode::Idle) return;
    pending_.send(abort_sequence());
    // A block on its way when the receiver stopped reaches the host's shell
    // as typed text, the cancel after it too: the shell's line is killed. A
    // receiver that answered has read what we sent, and reads the cancel.
    if (receiver_gone) pending_.send(shell_line_kill());
    finish(false, reason);
}

void XymodemTransfer::stop(std::string_view reason) {
    const Bytes output = watch_.strays();
    end(std::string(reason), true);
    pending_.trail(output);
}

void XymodemTransfer::poll_sender() {
    std::uint8_t signal = crc_ ? C : NAK;
    pending_.send(std::span(&signal, 1));
    deadline_ = now() + 3s;
}

void XymodemTransfer::send_packet(Bytes packet, bool compared) {
    flushed_ = false;
    pending_.send(packet);
    watch_.sent(compared ? std::span<const std::uint8_t>(packet) : std::span<const std::uint8_t>());
    last_packet_ = std::move(packet);
    // Sent once: a receiver that did not get it asks again before this.
    deadline_ = now() + kReceiverSilence;
}

void XymodemTransfer::send_block(std::uint8_t number, std::span<const std::uint8_t> data, bool compared) {
    Bytes packet;
    packet.reserve(data.size() + 5);
    packet.push_back(data.size() == 1024 ? STX : SOH);
    packet.push_back(number);
    packet.push_back(static_cast<std::uint8_t>(255 - number));
    packet.insert(packet.end(), data.begin(), data.end());
    if (crc_) {
        std::uint16_t crc = crc16_xmodem(data);
        packet.push_back(static_cast<std::uint8_t>(crc >> 8));
        packet.push_back(static_cast<std::uint8_t>(crc));
    } else {
        std::uint8_t sum = 0;
        for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
        packet.push_back(sum);
    }
    send_packet(std::move(packet), compared);
}

void XymodemTransfer::send_next_block() {
    if (!send_file_) return;
    std::size_t length = 128;
    if (crc_ && kind_ != XymodemKind::Xmodem && size_ > position_ + 896) length = 1024;
    Bytes data(length);
    auto got = read_send_file(*send_file_, data);
    if (!got) return end("Could not read " + name_ + ": " + got.error());
    if (*got == 0) {
        send_packet(Bytes{EOT});
        send_phase_ = 4;
        return;
    }
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(*got), data.end(), SUB);
    last_block_data_ = *got;
    send_block(block_number_, data);
    send_phase_ = 3;
}

void XymodemTransfer::resend() {
    if (++retries_ > 10) return end("Too many errors.");
    flushed_ = false;
    pending_.send(last_packet_);
    deadline_ = now() + kReceiverSilence;
}

void XymodemTransfer::send_ymodem_header() {
    if (auto opened = open_next_send_file(queue_)) {
        send_file_ = std::move(*opened);
        name_ = send_file_->name;
        size_ = send_file_->size;
        position_ = 0;
        block_number_ = 1;
        std::string text = name_;
        text.push_back('\0');
        text += size_and_octal_time(*send_file_) + " 100644";
        text.push_back('\0');
        std::size_t length = text.size() <= 128 ? 128 : 1024;
        if (text.size() > 1024) text.resize(1024);
        Bytes data(length, 0);
        std::copy(text.begin(), text.end(), data.begin());
        // A receiver may print the file's name.
        send_block(0, data, false);
        send_phase_ = 1;
        pending_.progress(name_, 0, size_);
        return;
    }
    send_end_of_batch();
}

void XymodemTransfer::send_end_of_batch() {
    Bytes empty(128, 0);
    send_block(0, empty, false);
    send_phase_ = 5;
}

TransferActions XymodemTransfer::start_xmodem_send(const std::filesystem::path& path, bool blocks_1k,
                                                   std::span<const std::uint8_t> bytes) {
    reset(Mode::Sending, blocks_1k ? XymodemKind::Xmodem1K : XymodemKind::Xmodem);
    auto opened = open_send_file(path);
    if (!opened) {
        finish(false, "Could not open " + utf8_lossy(path.string()) + ": " + opened.error());
        return pending_.take();
    }
    send_file_ = std::move(*opened);
    size_ = send_file_->size;
    name_ = send_file_->name;
    send_phase_ = 0;
    block_number_ = 1;
    deadline_ = now() + 60s;
    pending_.progress(name_, 0, size_);
    run_waiting_request(bytes);
    return pending_.take();
}

TransferActions XymodemTransfer::start_ymodem_send(std::vector<std::filesystem::path> paths,
                                                   std::span<const std::uint8_t> bytes) {
    reset(Mode::Sending, XymodemKind::Ymodem);
    queue_ = std::move(paths);
    send_phase_ = 0;
    deadline_ = now() + 60s;
    run_waiting_request(bytes);
    return pending_.take();
}

TransferActions XymodemTransfer::start_xmodem_receive(const std::filesystem::path& chosen,
                                                      std::span<const std::uint8_t> bytes) {
    reset(Mode::Receiving, XymodemKind::Xmodem);
    std::string folder = folder_;
    std::string name = utf8_lossy(chosen.filename().string());
    if (chosen.has_parent_path() && !name.empty()) folder = chosen.parent_path().string();
    if (name.empty()) name = "download";
    ReceivedFileOpen placed = open_received_file(folder, name, policy_);
    if (auto* skipped = std::get_if<ReceivedSkipped>(&placed)) {
        finish(false, skipped->name + " exists, skipped.");
        return pending_.take();
    }
    if (auto* failed = std::get_if<ReceivedFailed>(&placed)) {
        finish(false, failed->message);
        return pending_.take();
    }
    received_ = std::move(std::get<ReceivedFile>(placed));
    name_ = received_->name;
    pending_.progress(name_, 0, 0);
    crc_ = true;
    receive_phase_ = 0;
    expected_ = 1;
    poll_sender();
    run(bytes);
    return pending_.take();
}

TransferActions XymodemTransfer::start_ymodem_receive(std::span<const std::uint8_t> bytes) {
    reset(Mode::Receiving, XymodemKind::Ymodem);
    crc_ = true;
    receive_phase_ = 0;
    expected_ = 0;
    poll_sender();
    run(bytes);
    return pending_.take();
}

TransferActions XymodemTransfer::feed(std::span<const std::uint8_t> bytes) {
    run(bytes);
    return pending_.take();
}

void XymodemTransfer::run(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (mode_ == Mode::Idle) {
            pending_.trail(bytes.subspan(i));
            return;
        }
        if (mode_ == Mode::Sending) {
            const std::uint8_t b = bytes[i];
            const bool answer = b == ACK || b == NAK || b == C;
            // Before anything was sent, only a flush after the request counts
            // (the receiver may flush as it sets its terminal up).
            if (answer && send_phase_ == 0) flushed_ = false;
            // An answer, and what follows it, waits for the receiver's flush.
            if (!held_.empty() || (pace_by_flushes_ && !flushed_ && answer)) {
                if (held_.empty()) held_until_ = now() + kFlushWait;
                held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
                return;
            }
            sender_byte(b);
        } else if (in_block_) {
            // Fast path: take as much of the block as this chunk holds.
            std::size_t need = block_length_ + 3 + (crc_ ? 1 : 0) - block_.size();
            std::size_t take = std::min(need, bytes.size() - i);
            block_.insert(block_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                          bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
            i += take - 1;
            if (take == need) {
                in_block_ = false;
                block_complete();
            }
        } else {
            receiver_byte(bytes[i]);
        }
    }
}

void XymodemTransfer::sender_byte(std::uint8_t b) {
    const bool answer = b == ACK || b == NAK || b == C || b == CAN;
    // What only looks like an answer inside an echo of our block is none.
    if (!answer || (awaiting_answer() && watch_.echoes(b))) return sender_other_byte(b);
    if (cancel_.waiting()) {
        // The answer to what was on its way. Once all of the file was
        // acknowledged the exchange is finished as usual (the file
        // arrived, and a batch ends at the receiver's next request);
        // otherwise the cancel goes now.
        const bool file_acknowledged = send_phase_ == 0 || send_phase_ >= 4;
        if (!file_acknowledged && b != CAN) return end(cancel_.message_or({}));
    }
    if (b == CAN) {
        if (++can_run_ >= 2) finish(false, "The receiver cancelled the transfer.");
        return;
    }
    can_run_ = 0;
    watch_.answered();
    sender_answer(b);
    if (cancel_.waiting() && mode_ == Mode::Sending) deadline_ = now() + CancelAfterAnswer::kWait;
}

void XymodemTransfer::sender_other_byte(std::uint8_t b) {
    can_run_ = 0;
    // The line's flow control, not the receiver's word.
    if (b == XON || b == XOFF) return;
    if (send_phase_ == 4 && kind_ != XymodemKind::Ymodem) {
        // Every block was acknowledged and the receiver has ended without
        // our hearing its answer to the EOT (lrzsz's rx discards what it has
        // not yet written as it exits): what follows is the host's own
        // output. The EOT sent again would reach the shell as the end of
        // its input.
        send_file_.reset();
        finished_.push_back(name_);
        pending_.trail(std::span(&b, 1));
        return finish(true, {});
    }
    if (send_phase_ == 5) {
        pending_.trail(std::span(&b, 1));
        return finish(true, {});
    }
    if (!awaiting_answer()) return;
    switch (watch_.stray(b)) {
        case ReceiverWatch::Verdict::Echo: return stop(kReceiverEchoed);
        case ReceiverWatch::Verdict::HostOutput: return stop(kReceiverStopped);
        case ReceiverWatch::Verdict::Receiver: return;
    }
}

void XymodemTransfer::sender_answer(std::uint8_t b) {
    switch (send_phase_) {
        case 0:
            if (b != NAK && b != C) return;
            crc_ = b == C;
            retries_ = 0;
            if (kind_ != XymodemKind::Ymodem) return send_next_block();
            // Cancelled between the files of a batch: the batch ends here.
            if (cancel_.waiting()) return send_end_of_batch();
            return send_ymodem_header();
        case 1:
            if (b == ACK) {
                send_phase_ = 2;
                retries_ = 0;
                deadline_ = now() + kReceiverSilence;
            } else if (b == NAK || b == C) {
                // A "C" asks again for the start: the header was lost (lrzsz's
                // rb throws away what reaches it before it has asked).
                resend();
            }
            return;
        case 2:
            if (b == NAK || b == C) {
                crc_ = b == C;
                send_next_block();
            }
            return;
        case 3:
            if (b == C && block_number_ == 1) {
                // The receiver asks again for the start: the first block was lost.
                resend();
            } else if (b == ACK) {
                position_ += last_block_data_;
                ++block_number_;
                retries_ = 0;
                pending_.progress(name_, position_, size_);
                send_next_block();
            } else if (b == NAK) {
                resend();
            }
            return;
        case 4:
            if (b == ACK) {
                send_file_.reset();
                finished_.push_back(name_);
                if (kind_ != XymodemKind::Ymodem) return finish(true, {});
                send_phase_ = 0;
                retries_ = 0;
                deadline_ = now() + 60s;
            } else if (b == NAK) {
                resend();
            }
            return;
        case 5:
            if (b == ACK) return finish(true, {});
            if (b == NAK || b == C) return resend();
            return;
        default: return;
    }
}

void XymodemTransfer::receiver_byte(std::uint8_t b) {
    if (b == CAN) {
        if (++can_run_ >= 2) end("The sender cancelled the transfer.");
        return;
    }
    can_run_ = 0;
    if (b == SOH || b == STX) {
        in_block_ = true;
        block_.clear();
        block_length_ = b == STX ? 1024 : 128;
        deadline_ = now() + 10s;
        return;
    }
    if (b != EOT) return;
    if (receive_phase_ == 1) {
        // The sender missed the answer to its EOT.
        if (!count_repeat()) return;
        std::uint8_t reply[] = {ACK, C};
        pending_.send(reply);
        deadline_ = now() + 10s;
        return;
    }
    if (receive_phase_ == 0 && kind_ == XymodemKind::Ymodem) return;
    end_of_file();
}

void XymodemTransfer::reject_block() {
    if (++retries_ > 10) return end("Too many errors.");
    std::uint8_t reply = (crc_ && receive_phase_ != 2) ? C : NAK;
    pending_.send(std::span(&reply, 1));
    deadline_ = now() + 10s;
}

bool XymodemTransfer::count_repeat() {
    if (++retries_ > 10) {
        end("Too many errors.");
        return false;
    }
    return true;
}

void XymodemTransfer::ack() {
    std::uint8_t reply = ACK;
    pending_.send(std::span(&reply, 1));
    retries_ = 0;
    deadline_ = now() + 10s;
}

void XymodemTransfer::block_complete() {
    const std::uint8_t number = block_[0];
    const std::uint8_t complement = block_[1];
    std::span<const std::uint8_t> data(block_.data() + 2, block_length_);
    bool valid = static_cast<std::uint8_t>(255 - number) == complement;
    if (valid) {
        if (crc_) {
            std::uint16_t crc = crc16_xmodem(data);
            valid = block_[2 + block_length_] == (crc >> 8) && block_[3 + block_length_] == (crc & 0xFF);
        } else {
            std::uint8_t sum = 0;
            for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
            valid = block_[2 + block_length_] == sum;
        }
    }
    if (!valid) return reject_block();
    if (kind_ == XymodemKind::Ymodem && receive_phase_ != 2) {
        if (number != 0) return end("The sender did not send a Ymodem header (is it sending Xmodem?).");
        return header_block(data);
    }
    data_block(number, data);
}

void XymodemTransfer::header_block(std::span<const std::uint8_t> data) {
    if (data[0] == 0) {
        std::uint8_t reply = ACK;
        pending_.send(std::span(&reply, 1));
        return finish(true, {});
    }
    std::string text(data.begin(), data.end());
    std::size_t nul = text.find('\0');
    std::string name = text.substr(0, nul);
    declared_size_.reset();
    if (nul != std::string::npos) {
        std::string rest = text.substr(nul + 1);
        rest = rest.substr(0, rest.find('\0'));
        declared_size_ = parse_decimal(std::string_view(rest).substr(0, rest.find(' ')));
    }
    held_block_.reset();
    skipping_ = false;
    if (received_) {
        discard_received_file(std::move(*received_));
        received_.reset();
    }
    ReceivedFileOpen placed = open_received_file(folder_, utf8_lossy(name), policy_);
    if (auto* failed = std::get_if<ReceivedFailed>(&placed)) return end(failed->message);
    if (auto* skipped = std::get_if<ReceivedSkipped>(&placed)) {
        skipping_ = true;
        name_ = skipped->name;
    } else {
        received_ = std::move(std::get<ReceivedFile>(placed));
        name_ = received_->name;
    }
    position_ = 0;
    pending_.progress(name_, 0, declared_size_.value_or(0));
    receive_phase_ = 2;
    expected_ = 1;
    std::uint8_t reply[] = {ACK, C};
    pending_.send(reply);
    retries_ = 0;
    deadline_ = now() + 10s;
}

bool XymodemTransfer::write(std::span<const std::uint8_t> bytes) {
    auto written = write_received_file(*received_, bytes);
    if (!written) {
        end(written.error());
        return false;
    }
    return true;
}

void XymodemTransfer::data_block(std::uint8_t number, std::span<const std::uint8_t> data) {
    if (receive_phase_ == 0) receive_phase_ = 2;
    if (number != expected_) {
        if (number == static_cast<std::uint8_t>(expected_ - 1)) {
            // A repeat is answered again but is no step forward.
            if (!count_repeat()) return;
            std::uint8_t reply = ACK;
            pending_.send(std::span(&reply, 1));
            deadline_ = now() + 10s;
            if (kind_ == XymodemKind::Ymodem && number == 0) {
                std::uint8_t again = C;
                pending_.send(std::span(&again, 1));
            }
            return;
        }
        return end("Block numbers out of sequence.");
    }
    ++expected_;
    position_ += data.size();
    if (skipping_ || !received_) return ack();
    if (declared_size_) {
        std::uint64_t before = position_ - data.size();
        std::uint64_t room = *declared_size_ > before ? *declared_size_ - before : 0;
        if (!write(data.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()))))) return;
    } else {
        if (held_block_ && !write(*held_block_)) return;
        held_block_ = Bytes(data.begin(), data.end());
    }
    std::uint64_t shown = declared_size_ ? std::min(position_, *declared_size_) : position_;
    pending_.progress(name_, shown, declared_size_.value_or(0));
    ack();
}

void XymodemTransfer::end_of_file() {
    if (received_) {
        if (held_block_) {
            Bytes& held = *held_block_;
            while (!held.empty() && held.back() == SUB) held.pop_back();
            if (!write(held)) return;
            held_block_.reset();
        }
        std::uint64_t written = received_->written;
        std::string path = finish_received_file(std::move(*received_));
        received_.reset();
        finished_.push_back(path);
        pending_.progress(name_, written, written);
    }
    std::uint8_t reply = ACK;
    pending_.send(std::span(&reply, 1));
    if (kind_ != XymodemKind::Ymodem) return finish(true, {});
    receive_phase_ = 1;
    expected_ = 0;
    skipping_ = false;
    retries_ = 0;
    crc_ = true;
    std::uint8_t again = C;
    pending_.send(std::span(&again, 1));
    deadline_ = now() + 10s;
}

void XymodemTransfer::run_waiting_request(std::span<const std::uint8_t> bytes) {
    // A request that waited for the upload was flushed after long ago.
    const bool pace = std::exchange(pace_by_flushes_, false);
    run(bytes);
    pace_by_flushes_ = pace;
}

void XymodemTransfer::release_held() {
    Bytes held = std::exchange(held_, {});
    held_until_.reset();
    // The answer that waited, then what came after it.
    sender_byte(held.front());
    run(std::span(held).subspan(1));
}

TransferActions XymodemTransfer::input_flushed() {
    flushed_ = true;
    missed_flushes_ = 0;
    if (!held_.empty()) release_held();
    return pending_.take();
}

TransferActions XymodemTransfer::tick() {
    if (!held_.empty() && held_until_ && now() >= *held_until_) {
        // No flush after this answer (twice running: this receiver does not flush).
        if (++missed_flushes_ >= 2) pace_by_flushes_ = false;
        release_held();
    }
    if (mode_ == Mode::Idle || !deadline_ || now() < *deadline_) return pending_.take();
    if (cancel_.waiting()) {
        cancel_now(true);
        return pending_.take();
    }
    if (mode_ == Mode::Sending) {
        switch (send_phase_) {
            case 0:
                if (!finished_.empty()) finish(true, {});
                else end("The receiver did not start.");
                break;
            case 5:
                // lrzsz's rb flushes its input just after asking for the next
                // header, and the end of the batch can reach it before that
                // flush and be lost: it asks again after its own 10 s, which
                // the wait took in. The files were acknowledged either way.
                finish(true, {});
                break;
            default:
                // Nothing is sent again unasked: it would reach the host's
                // shell if the receiver has gone.
                stop(kReceiverStopped);
                break;
        }
        return pending_.take();
    }
    in_block_ = false;
    block_.clear();
    if (receive_phase_ != 0) {
        reject_block();
    } else {
        if (++start_tries_ > 10) {
            end("No response from the sender.");
        } else {
            if (start_tries_ >= 3 && kind_ != XymodemKind::Ymodem) crc_ = false;
            poll_sender();
        }
    }
    return pending_.take();
}

TransferActions XymodemTransfer::cancel(std::string_view message) {
    // While our packet waits for its answer, or a batch waits for the
    // receiver's request for its next file, the cancel goes in reply to
    // the receiver's answer.
    const bool answer_due = awaiting_answer() || send_phase_ == 5 || (send_phase_ == 0 && !finished_.empty());
    if (mode_ == Mode::Sending && answer_due && cancel_.start(message)) {
        deadline_ = now() + CancelAfterAnswer::kWait;
        return pending_.take();
    }
    if (cancel_.waiting()) cancel_now(false);
    else end(std::string(message));
    return pending_.take();
}

void XymodemTransfer::cancel_now(bool unanswered) {
    if (mode_ == Mode::Sending && !finished_.empty() && (send_phase_ == 0 || send_phase_ == 5)) {
        // Every file sent so far arrived: the receiver is told to stop
        // waiting for another, and the summary says which arrived.
        pending_.send(abort_sequence());
        if (unanswered) pending_.send(shell_line_kill());
        return finish(true, {});
    }
    end(cancel_.message_or("Transfer cancelled."), unanswered);
}

}  // namespace kv
