#include "terminal/tab_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/wake.hpp"
#include "platform/paths.hpp"
#include "transport/connection.hpp"
#include "transfer/kermit.hpp"
#include "transfer/wire.hpp"
#include "transfer/xymodem.hpp"
#include "transfer/zmodem.hpp"

namespace kv {

namespace {

// Bursts of a Zmodem upload sent in one poll at most; the acknowledgement
// window bounds what is in flight, so a fast link is not held to one burst
// per tick.
constexpr int kBurstsPerPoll = 32;

TransferClock transfer_clock(const TerminalTab& tab) { return tab.environment.clock.steady; }

std::string policy_name(const SessionProfile& profile) {
    switch (profile.zmodem_existing) {
        case ZmodemExisting::Overwrite: return "Overwrite";
        case ZmodemExisting::Skip: return "Skip";
        default: return "Rename";
    }
}

// Applies an action list: bytes to the host, progress into the status text,
// the end into the status text and the notices. True when it finished.
bool apply_actions(TerminalTab& tab, TransferActions actions, std::string_view label) {
    bool finished = false;
    Bytes& trailing = tab.transfer_trailing;
    for (TransferAction& action : actions) {
        if (auto* send = std::get_if<TransferAction::Send>(&action.value)) {
            if (tab.connection) send_reply(*tab.connection, send->bytes);
        } else if (auto* p = std::get_if<TransferAction::Progress>(&action.value)) {
            if (p->total == 0)
                tab.status_text = std::string(label) + ": " + p->name + " " + std::to_string(p->done) + " bytes";
            else
                tab.status_text = std::string(label) + ": " + p->name + " " + std::to_string(p->done * 100 / p->total) + "%";
        } else if (auto* end = std::get_if<TransferAction::Finished>(&action.value)) {
            finished = true;
            tab.detect_carry.clear();
            tab.status_text = end->message;
            tab.notices.push_back(end->message);
            trailing.insert(trailing.end(), end->trailing.begin(), end->trailing.end());
        }
    }
    tab.repaint = true;
    return finished;
}

class ProtocolTransfer final : public TabTransfer {
public:
    ProtocolTransfer(std::unique_ptr<TransferProtocol> driver, TransferKind kind)
        : driver_(std::move(driver)), kind_(kind) {}

    void apply(TerminalTab& tab, TransferActions actions) {
        if (apply_actions(tab, std::move(actions), transfer_kind_name(kind_))) finished_ = true;
    }
    void feed(TerminalTab& tab, std::span<const std::uint8_t> bytes) override {
        if (!finished_) apply(tab, driver_->feed(bytes));
        else process_received_data(tab, bytes);
    }
    bool tick(TerminalTab& tab) override {
        if (finished_) return false;
        TransferActions actions = driver_->tick();
        if (actions.empty()) return false;
        apply(tab, std::move(actions));
        return true;
    }
    void cancel(TerminalTab& tab, std::string_view reason) override {
        if (!finished_) apply(tab, driver_->cancel(reason));
    }
    void input_flushed(TerminalTab& tab) override {
        if (!finished_) apply(tab, driver_->input_flushed());
    }
    void connection_closed() override {
        if (!finished_) driver_->cancel("The connection closed.");
        finished_ = true;
    }
    bool finished() const override { return finished_; }

private:
    std::unique_ptr<TransferProtocol> driver_;
    TransferKind kind_;
    bool finished_ = false;
};

class ZmodemTabTransfer final : public TabTransfer {
public:
    explicit ZmodemTabTransfer(std::unique_ptr<ZmodemTransfer> z) : z_(std::move(z)) {}

    void apply(TerminalTab& tab, TransferActions actions) {
        if (apply_actions(tab, std::move(actions), "Zmodem")) finished_ = true;
    }
    void feed(TerminalTab& tab, std::span<const std::uint8_t> bytes) override {
        if (!finished_) apply(tab, z_->feed(bytes));
        else process_received_data(tab, bytes);
    }
    bool tick(TerminalTab& tab) override {
        if (finished_) return false;
        bool any = false;
        for (int burst = 0; burst < kBurstsPerPoll; ++burst) {
            TransferActions actions = z_->tick();
            if (!actions.empty()) {
                any = true;
                apply(tab, std::move(actions));
            }
            if (finished_ || !z_->wants_to_send()) break;
        }
        // More to send with room in the window: poll again soon.
        if (!finished_ && z_->wants_to_send()) wake_ui();
        return any;
    }
    void cancel(TerminalTab& tab, std::string_view reason) override {
        if (!finished_) apply(tab, z_->cancel(reason));
    }
    void connection_closed() override {
        if (!finished_) z_->cancel("The connection closed.");
        finished_ = true;
    }
    bool finished() const override { return finished_; }

private:
    std::unique_ptr<ZmodemTransfer> z_;
    bool finished_ = false;
};

std::size_t find(std::span<const std::uint8_t> buffer, std::string_view needle) {
    auto it = std::search(buffer.begin(), buffer.end(), needle.begin(), needle.end(),
                          [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return it == buffer.end() ? std::string_view::npos : static_cast<std::size_t>(it - buffer.begin());
}

std::size_t find_kermit_send_init(std::span<const std::uint8_t> buffer) {
    for (std::size_t i = 0; i + 3 < buffer.size(); ++i) {
        if (buffer[i] == 0x01 && buffer[i + 1] >= 0x23 && buffer[i + 1] <= 0x7E && buffer[i + 2] == ' ' &&
            buffer[i + 3] == 'S')
            return i;
    }
    return std::string_view::npos;
}

// How long a receiver's request to start stays good: as long as an upload
// waits for one.
constexpr auto kReceiverRequestLife = std::chrono::seconds(60);

// The request of an Xmodem or Ymodem receiver that waits for its first
// block, when it is the last thing the host sent: a "C" (CRC mode) or a NAK
// (checksum mode) as receivers write them, not a letter that ends a word or
// a prompt: at the start of a line or after others like it, or alone in its
// chunk after a greeting that does not end in a letter or digit (lrzsz's rb
// says "rb waiting to receive." and asks a second later).
Bytes waiting_receiver_request(const TerminalTab& tab) {
    constexpr std::uint8_t kNak = 0x15;
    const Bytes& tail = tab.received_tail;
    if (tail.empty() || tab.now() - tab.last_receive > kReceiverRequestLife) return {};
    const std::uint8_t request = tail.back();
    if (request != 'C' && request != kNak) return {};
    if (tail.size() >= 2) {
        const std::uint8_t before = tail[tail.size() - 2];
        const bool line_start = before == '\r' || before == '\n' || before == 'C' || before == kNak;
        const bool word = (before >= '0' && before <= '9') || ((before | 0x20) >= 'a' && (before | 0x20) <= 'z');
        if (!line_start && (tab.received_tail_chunk != 1 || word)) return {};
    }
    return {request};
}

// Tells the connection that a transfer starts or ends (Telnet then asks for
// binary transmission and keeps every byte).
void tell_connection(TerminalTab& tab, bool running) {
    if (tab.connection && !tab.connection->closed) tab.connection->transport->transfer_running(running);
}

// Makes the transfer the tab's, then carries out its first actions.
template <class T>
void begin_transfer(TerminalTab& tab, std::unique_ptr<T> transfer, std::string status, TransferActions actions) {
    T* raw = transfer.get();
    tab.transfer = std::move(transfer);
    tell_connection(tab, true);
    tab.status_text = std::move(status);
    raw->apply(tab, std::move(actions));
    settle_transfer(tab);
}

void drop_transfer(TerminalTab& tab) {
    tab.transfer.reset();
    tell_connection(tab, false);
}

// A Zmodem transfer for the tab. What an upload sends escapes every control
// character, whatever the connection: what is on its way when the host's
// receiver stops reaches the host's shell as typed keys, and must hold no
// Enter, end of file or interrupt (and a Telnet server reading text drops or
// changes some of them).
std::unique_ptr<ZmodemTransfer> make_zmodem(const TerminalTab& tab, std::string folder, std::string policy) {
    auto z = std::make_unique<ZmodemTransfer>(std::move(folder), std::move(policy), transfer_clock(tab));
    z->escape_controls(true);
    return z;
}

void start_zmodem_receive(TerminalTab& tab, std::span<const std::uint8_t> from_header) {
    auto z = make_zmodem(tab, download_folder(tab.profile), policy_name(tab.profile));
    TransferActions actions = z->start_receive(from_header);
    begin_transfer(tab, std::make_unique<ZmodemTabTransfer>(std::move(z)), "Zmodem download starting", std::move(actions));
}

}  // namespace

void keep_received_tail(TerminalTab& tab, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kKeep = 2;
    Bytes& tail = tab.received_tail;
    tab.received_tail_chunk = bytes.size();
    if (bytes.size() >= kKeep) {
        tail.assign(bytes.end() - kKeep, bytes.end());
        return;
    }
    tail.insert(tail.end(), bytes.begin(), bytes.end());
    if (tail.size() > kKeep) tail.erase(tail.begin(), tail.end() - kKeep);
}

void settle_transfer(TerminalTab& tab) {
    if (tab.transfer && tab.transfer->finished()) drop_transfer(tab);
    if (!tab.transfer && !tab.transfer_trailing.empty()) {
        Bytes trailing = std::exchange(tab.transfer_trailing, {});
        process_received_data(tab, trailing);
    }
}

std::string_view transfer_kind_name(TransferKind kind) {
    switch (kind) {
        case TransferKind::ZmodemUpload: return "Zmodem upload";
        case TransferKind::XmodemUpload: return "Xmodem upload";
        case TransferKind::YmodemUpload: return "Ymodem upload";
        case TransferKind::XmodemDownload: return "Xmodem download";
        case TransferKind::YmodemDownload: return "Ymodem download";
        case TransferKind::KermitUpload: return "Kermit upload";
        case TransferKind::KermitDownload: return "Kermit download";
    }
    return "Transfer";
}

std::string download_folder(const SessionProfile& profile) { return expand_home_trimmed(profile.download_dir).string(); }

void drive_transfer(TerminalTab& tab, TransferKind kind, std::vector<std::filesystem::path> files,
                    std::span<const std::uint8_t> initial) {
    if (kind == TransferKind::ZmodemUpload || tab.remote_desktop) return start_zmodem_upload(tab, std::move(files));
    if (tab.state != TabState::Connected || tab.transfer) return;
    tab.zmodem_upload_requested = false;
    std::string folder = download_folder(tab.profile);
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    std::string policy = policy_name(tab.profile);
    // An upload answers the receiver that already asked for its first block.
    Bytes request;
    if (initial.empty() && (kind == TransferKind::XmodemUpload || kind == TransferKind::YmodemUpload)) {
        request = waiting_receiver_request(tab);
        initial = request;
    }
    tab.received_tail.clear();
    TransferActions actions;
    std::unique_ptr<TransferProtocol> driver;
    if (kind == TransferKind::KermitUpload || kind == TransferKind::KermitDownload) {
        auto k = std::make_unique<KermitTransfer>(folder, policy, transfer_clock(tab));
        actions = kind == TransferKind::KermitUpload ? k->start_send(std::move(files), initial) : k->start_receive(initial);
        driver = std::move(k);
    } else {
        auto x = std::make_unique<XymodemTransfer>(folder, policy, transfer_clock(tab));
        x->pace_by_flushes(tab.connection && tab.connection->transport->reports_input_flushes());
        switch (kind) {
            case TransferKind::XmodemUpload:
                if (files.empty()) return;
                actions = x->start_xmodem_send(files.front(), tab.profile.modem_packet >= 1024, initial);
                break;
            case TransferKind::YmodemUpload: actions = x->start_ymodem_send(std::move(files), initial); break;
            case TransferKind::XmodemDownload:
                if (files.empty()) return;
                actions = x->start_xmodem_receive(files.front(), initial);
                break;
            default: actions = x->start_ymodem_receive(initial); break;
        }
        driver = std::move(x);
    }
    begin_transfer(tab, std::make_unique<ProtocolTransfer>(std::move(driver), kind),
                   std::string(transfer_kind_name(kind)) + " waiting for the other side", std::move(actions));
}

void start_zmodem_upload(TerminalTab& tab, std::vector<std::filesystem::path> files) {
    if (tab.remote_desktop) {
        tab.notices.push_back("File transfer is not available for RDP and VNC sessions.");
        return;
    }
    if (tab.state != TabState::Connected || tab.transfer) return;
    tab.zmodem_upload_requested = false;
    if (!tab.zmodem_upload_pending.empty()) {
        Bytes pending = std::exchange(tab.zmodem_upload_pending, {});
        auto z = make_zmodem(tab, "", "Rename");
        TransferActions actions = z->start_send(std::move(files), pending);
        begin_transfer(tab, std::make_unique<ZmodemTabTransfer>(std::move(z)), "Zmodem upload starting",
                       std::move(actions));
        return;
    }
    for (auto& f : files) tab.zmodem_upload_files.push_back(std::move(f));
    tab.status_text = "Zmodem upload waiting for the host to start receiving (run rz on a shell)";
}

void cancel_transfer(TerminalTab& tab) {
    if (tab.transfer) {
        tab.transfer->cancel(tab, "Transfer cancelled.");
        // An upload may first wait for the receiver's answer to what is on
        // its way, so that the receiver hears the cancel; it ends soon, and
        // at once when cancelled again.
        if (!tab.transfer->finished()) tab.status_text = "Cancelling the transfer";
        settle_transfer(tab);
    } else if (!tab.zmodem_upload_pending.empty()) {
        // The host's receiver waits for files that will not come: tell it.
        tab.zmodem_upload_pending.clear();
        if (tab.connection && tab.state == TabState::Connected) send_reply(*tab.connection, abort_sequence());
    }
    if (!tab.zmodem_upload_files.empty()) {
        // Files chosen for a receiver the host has not started yet: none goes.
        tab.zmodem_upload_files.clear();
        tab.status_text = "Transfer cancelled.";
    }
    tab.zmodem_upload_requested = false;
}

void detect_transfer_start(TerminalTab& tab, std::span<const std::uint8_t> bytes, Bytes* owner) {
    // Every start begins with a CAN (Zmodem) or an SOH (Kermit): without one
    // in the carried tail or the chunk nothing can start, and the chunk goes
    // on as it is.
    auto holds_start_byte = [](std::span<const std::uint8_t> b) {
        return !b.empty() && (std::memchr(b.data(), 0x18, b.size()) || std::memchr(b.data(), 0x01, b.size()));
    };
    if (!holds_start_byte(tab.detect_carry) && !holds_start_byte(bytes)) {
        const std::size_t keep = std::min<std::size_t>(5, tab.detect_carry.size() + bytes.size());
        if (bytes.size() >= keep) {
            tab.detect_carry.assign(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
        } else {
            tab.detect_carry.insert(tab.detect_carry.end(), bytes.begin(), bytes.end());
            tab.detect_carry.erase(tab.detect_carry.begin(),
                                   tab.detect_carry.end() - static_cast<std::ptrdiff_t>(keep));
        }
        process_received_data(tab, bytes, owner);
        return;
    }
    Bytes buffer = std::exchange(tab.detect_carry, {});
    const std::size_t carried = buffer.size();
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    std::span<const std::uint8_t> all(buffer);
    // The part of the new chunk before a position in the buffer.
    auto chunk_before = [&](std::size_t p) { return bytes.first(p > carried ? p - carried : 0); };

    if (buffer.size() >= 6) {
        std::size_t send = find(all, "**\x18" "B00");
        std::size_t receive = find(all, "**\x18" "B01");
        if (send != std::string_view::npos && (receive == std::string_view::npos || send < receive)) {
            process_received_data(tab, chunk_before(send));
            start_zmodem_receive(tab, all.subspan(send));
            return;
        }
        if (receive != std::string_view::npos) {
            process_received_data(tab, bytes);
            tab.zmodem_upload_pending.assign(all.begin() + static_cast<std::ptrdiff_t>(receive), all.end());
            if (!tab.zmodem_upload_files.empty()) {
                start_zmodem_upload(tab, std::exchange(tab.zmodem_upload_files, {}));
            } else {
                tab.zmodem_upload_requested = true;
            }
            return;
        }
    }
    if (buffer.size() >= 4) {
        std::size_t p = find_kermit_send_init(all);
        if (p != std::string_view::npos) {
            process_received_data(tab, chunk_before(p));
            auto k = std::make_unique<KermitTransfer>(download_folder(tab.profile), policy_name(tab.profile),
                                                      transfer_clock(tab));
            TransferActions actions = k->start_receive(all.subspan(p));
            begin_transfer(tab, std::make_unique<ProtocolTransfer>(std::move(k), TransferKind::KermitDownload),
                           "Kermit download starting", std::move(actions));
            return;
        }
    }
    std::size_t keep = std::min<std::size_t>(5, buffer.size());
    tab.detect_carry.assign(buffer.end() - static_cast<std::ptrdiff_t>(keep), buffer.end());
    process_received_data(tab, bytes);
}

}  // namespace kv
