#include "transfer/zmodem.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "transfer/checks.hpp"
#include "transfer/upload_end.hpp"
#include "transfer/wire.hpp"

namespace kv {

using namespace std::chrono_literals;

namespace zmodem {

namespace {

constexpr bool must_escape(std::uint8_t b) {
    switch (b) {
        case 0x0D: case 0x10: case 0x11: case 0x13: case 0x18: case 0x8D: case 0x90: case 0x91: case 0x93: return true;
        default: return false;
    }
}

constexpr bool is_control(std::uint8_t b) { return (b & 0x60) == 0 || b == 0x7F || b == 0xFF; }

// The escaped form of a byte that is escaped: ZDLE, then the byte with bit 6
// flipped, or ZRUB0 and ZRUB1 for DEL and 0xFF (flipped, they would read as
// no escape at all).
constexpr std::uint8_t escaped(std::uint8_t b) {
    if (b == 0x7F) return 'l';
    if (b == 0xFF) return 'm';
    return static_cast<std::uint8_t>(b ^ 0x40);
}

struct EscapeTable {
    std::array<bool, 256> line{}, controls{};
    constexpr EscapeTable() {
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            line[byte] = must_escape(byte);
            controls[byte] = must_escape(byte) || is_control(byte);
        }
    }
};
constexpr EscapeTable kEscape;

constexpr bool flow_control(std::uint8_t b) { return b == 0x11 || b == 0x13 || b == 0x91 || b == 0x93; }

void put_header_bytes(std::uint8_t* out, std::uint8_t type, std::uint32_t value) {
    out[0] = type;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void escape_into(Bytes& out, std::span<const std::uint8_t> bytes, bool controls) {
    const std::array<bool, 256>& escapes = controls ? kEscape.controls : kEscape.line;
    for (std::uint8_t b : bytes) {
        if (escapes[b]) {
            out.push_back(ZDLE);
            out.push_back(escaped(b));
        } else {
            out.push_back(b);
        }
    }
}

Bytes escape(std::span<const std::uint8_t> bytes, bool controls) {
    Bytes out;
    out.reserve(bytes.size() + bytes.size() / (controls ? 3 : 8) + 8);
    escape_into(out, bytes, controls);
    return out;
}

Bytes hex_header(std::uint8_t type, std::uint32_t value) {
    std::uint8_t raw[7];
    put_header_bytes(raw, type, value);
    std::uint16_t crc = crc16_xmodem(std::span(raw, 5));
    raw[5] = static_cast<std::uint8_t>(crc >> 8);
    raw[6] = static_cast<std::uint8_t>(crc);
    Bytes out = {ZPAD, ZPAD, ZDLE, 'B'};
    std::string hex = hex_encode(std::span<const std::uint8_t>(raw, 7));
    out.insert(out.end(), hex.begin(), hex.end());
    out.push_back('\r');
    out.push_back(0x8A);
    if (type != ZFIN && type != ZACK) out.push_back(0x11);
    return out;
}

Bytes binary_header(std::uint8_t type, std::uint32_t value, bool crc32, bool controls) {
    std::uint8_t raw[9];
    put_header_bytes(raw, type, value);
    std::size_t length = 7;
    if (crc32) {
        std::uint32_t crc = crc32_hdlc(std::span(raw, 5));
        for (int i = 0; i < 4; ++i) raw[5 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        length = 9;
    } else {
        std::uint16_t crc = crc16_xmodem(std::span(raw, 5));
        raw[5] = static_cast<std::uint8_t>(crc >> 8);
        raw[6] = static_cast<std::uint8_t>(crc);
    }
    Bytes out = {ZPAD, ZDLE, static_cast<std::uint8_t>(crc32 ? 'C' : 'A')};
    escape_into(out, std::span(raw, length), controls);
    return out;
}

Bytes data_subpacket(std::span<const std::uint8_t> data, std::uint8_t end, bool crc32, bool controls) {
    Bytes out;
    out.reserve(data.size() + data.size() / (controls ? 3 : 8) + 16);
    escape_into(out, data, controls);
    out.push_back(ZDLE);
    out.push_back(end);
    std::uint8_t check[4];
    std::size_t length;
    if (crc32) {
        std::uint32_t crc = crc32_hdlc(std::span(&end, 1), crc32_hdlc(data));
        for (int i = 0; i < 4; ++i) check[i] = static_cast<std::uint8_t>(crc >> (8 * i));
        length = 4;
    } else {
        std::uint16_t crc = crc16_xmodem(std::span(&end, 1), crc16_xmodem(data));
        check[0] = static_cast<std::uint8_t>(crc >> 8);
        check[1] = static_cast<std::uint8_t>(crc);
        length = 2;
    }
    escape_into(out, std::span(check, length), controls);
    if (end == ZCRCW) out.push_back(0x11);
    return out;
}

Bytes decode_hex_pairs(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi >= 0 && lo >= 0) out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::uint64_t extend_position(std::uint32_t value, std::uint64_t current) {
    const std::uint64_t high = current >> 32;
    std::uint64_t best = (high << 32) | value;
    auto distance = [&](std::uint64_t v) { return v > current ? v - current : current - v; };
    for (std::int64_t delta : {-1, 1}) {
        if (delta < 0 && high == 0) continue;
        std::uint64_t candidate = ((high + static_cast<std::uint64_t>(delta)) << 32) | value;
        std::uint64_t d = distance(candidate), b = distance(best);
        if (d < b || (d == b && candidate < best)) best = candidate;
    }
    return best;
}

}  // namespace zmodem

using namespace zmodem;

namespace {

bool is_frame_end(std::uint8_t b) { return b >= ZCRCE && b <= ZCRCW; }

}  // namespace

ZmodemTransfer::ZmodemTransfer(std::string download_folder, std::string policy, TransferClock clock)
    : folder_(std::move(download_folder)), policy_(std::move(policy)), clock_(std::move(clock)) {}

void ZmodemTransfer::reset(Mode mode) {
    mode_ = mode;
    phase_ = 0;
    state_ = 0;
    finished_.clear();
    timeouts_ = 0;
    errors_ = 0;
    repeated_offers_ = 0;
    last_offer_.clear();
    unanswered_ = 0;
    deadline_.reset();
    can_run_ = 0;
    stray_.clear();
    data_follows_ = false;
    continue_sending_ = false;
    resyncing_ = false;
    reset_file_progress();
    round_trip_.reset();
    slowest_pace_.reset();
    closing_until_.reset();
    line_kills_ = kills_taken_ = false;
    drop_controls_ = false;
    sender_flags_ = 0;
    sent_tail_.clear();
    sent_total_ = 0;
    header_start_sent_.reset();
    header_raw_.clear();
    started_ = now();
    last_answer_ = started_;
}

TransferActions ZmodemTransfer::start_receive(std::span<const std::uint8_t> bytes) {
    reset(Mode::Receiving);
    run(bytes);
    return pending_.take();
}

TransferActions ZmodemTransfer::start_send(std::vector<std::filesystem::path> paths,
                                           std::span<const std::uint8_t> bytes) {
    reset(Mode::Sending);
    queue_ = std::move(paths);
    run(bytes);
    return pending_.take();
}

TransferActions ZmodemTransfer::feed(std::span<const std::uint8_t> bytes) {
    run(bytes);
    return pending_.take();
}

void ZmodemTransfer::put(std::span<const std::uint8_t> bytes) {
    pending_.send(bytes);
    if (mode_ != Mode::Sending || bytes.empty()) return;
    const std::size_t before = sent_tail_.size();
    sent_tail_.insert(sent_tail_.end(), bytes.begin(), bytes.end());
    sent_total_ += bytes.size();
    // The new bytes (with the two before them) for a header's start.
    const std::uint8_t* const tail = sent_tail_.data();
    const std::size_t size = sent_tail_.size();
    for (std::size_t i = before > 2 ? before - 2 : 0; i + 2 < size;) {
        const void* pad = std::memchr(tail + i, ZPAD, size - 2 - i);
        if (!pad) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pad) - tail);
        if (tail[i + 1] == ZDLE && tail[i + 2] >= 'A' && tail[i + 2] <= 'C')
            header_start_sent_ = sent_total_ - (size - i - 3);
        ++i;
    }
    if (sent_tail_.size() > 2 * kSentMemory)
        sent_tail_.erase(sent_tail_.begin(), sent_tail_.end() - static_cast<std::ptrdiff_t>(kSentMemory));
}

void ZmodemTransfer::send_hex(std::uint8_t type, std::uint32_t value) {
    last_header_ = hex_header(type, value);
    put(last_header_);
}

void ZmodemTransfer::send_binary(std::uint8_t type, std::uint32_t value) {
    last_header_ = binary_header(type, value, peer_crc32_, escape_controls_);
    put(last_header_);
}

void ZmodemTransfer::finish(bool ok, const std::string& reason) {
    deadline_.reset();
    send_file_.reset();
    queue_.clear();
    continue_sending_ = false;
    if (received_) {
        if (ok) received_->file.reset();
        else discard_received_file(std::move(*received_));
        received_.reset();
    }
    closing_until_.reset();
    mode_ = Mode::Idle;
    pending_.finish(ok ? transfer_summary("Zmodem", finished_, started_, now()) : "Zmodem: " + reason, ok);
}

void ZmodemTransfer::abort(std::string_view message) { end_early(message, true); }

void ZmodemTransfer::end_early(std::string_view message, bool abort_sequence_too) {
    if (mode_ == Mode::Idle) return;
    if (abort_sequence_too) put(abort_sequence());
    // An upload that ends early may have data on its way that the host's
    // receiver no longer reads (it stopped, or it is gone), which its shell
    // then takes as typed. With every control character escaped that holds
    // no Enter, and it is taken away again where it waits:
    // - a line editor (bash, busybox's ash) holds it on its line: an abort
    //   of whatever key sequence the editor was in (C-g), the end of the
    //   line and a kill of it clear the line;
    // - a terminal line in canonical mode holds it until the kill; but what
    //   waited on the line as the receiver put the terminal back from raw
    //   went to the shell at once as a line without its end, and a shell
    //   without a line editor (dash) keeps that where no kill reaches it;
    //   so does one on a terminal a killed receiver left raw.
    // So the line is killed first (a terminal line that filled up keeps
    // only its last place for whatever comes, until a kill); then closing
    // parentheses are pushed on to the shell (Ctrl-D hands over a line that
    // is not empty, and a line editor takes it as a delete at most), which
    // end what such a shell holds in a syntax error that runs none of it,
    // whether it ended in the open, a subshell or a command substitution;
    // the kill again takes them off a line editor's line, and the line feed
    // has the syntax error happen now: a shell whose line was cleared gets
    // an empty line.
    static constexpr std::uint8_t abort_key[] = {0x07};
    static constexpr std::uint8_t close_and_push[] = {')', ')', ')', 0x04, 0x07};
    static constexpr std::uint8_t line_end[] = {'\n'};
    if (mode_ == Mode::Sending && escape_controls_) {
        put(abort_key);
        put(shell_line_kill());
        put(close_and_push);
        put(shell_line_kill());
        put(line_end);
    }
    finish(false, std::string(message));
}

TransferActions ZmodemTransfer::cancel(std::string_view message) {
    if (mode_ == Mode::Sending && phase_ == 5) {
        // Every file is acknowledged; the receiver waits only for the end of
        // the exchange, and a cancel now would leave it reading the shell's
        // next line as that end.
        static constexpr auto kClosingWait = std::chrono::seconds(3);
        if (closing_until_) finish(true, {});
        else closing_until_ = now() + kClosingWait;
        return pending_.take();
    }
    abort(message);
    return pending_.take();
}

bool ZmodemTransfer::count_can(std::uint8_t b) {
    if (b != ZDLE) {
        can_run_ = 0;
        return false;
    }
    if (++can_run_ >= 5) {
        abort("The host cancelled the transfer.");
        return true;
    }
    return false;
}

bool ZmodemTransfer::stray(std::span<const std::uint8_t> bytes) {
    if (mode_ != Mode::Sending) return false;
    for (std::uint8_t b : bytes) {
        // The line end and XON after the receiver's hex header are its own.
        if (stray_.empty() && (b == '\r' || b == '\n' || b == 0x8A || b == 0x8D || b == 0x11)) continue;
        stray_.push_back(b);
    }
    if (stray_.size() <= kStrayLimit) return false;
    pending_.trail(stray_);
    stray_.clear();
    abort("The host's receiver ended without cancelling, and its shell was taking the data; the upload was stopped.");
    return true;
}

bool ZmodemTransfer::stray_header_bytes() {
    if (mode_ != Mode::Sending) return false;
    const bool ended = stray(header_raw_);
    header_raw_.clear();
    return ended;
}

bool ZmodemTransfer::echoed_header(std::uint8_t type) const {
    switch (type) {
        case ZRINIT: case ZACK: case ZSKIP: case ZNAK: case ZABORT: case ZFIN: case ZRPOS: case ZFERR: case ZCAN: break;
        default: return true;  // a sender's header (ZDATA, ZEOF, ZFILE...), or none of the protocol's
    }
    // Bytes we sent: only where something we sent could start a header.
    if (header_raw_.empty() || !header_start_sent_ || sent_total_ - *header_start_sent_ >= sent_tail_.size()) return false;
    return ::memmem(sent_tail_.data(), sent_tail_.size(), header_raw_.data(), header_raw_.size()) != nullptr;
}

void ZmodemTransfer::confirmed(std::uint64_t position) {
    if (position <= confirmed_) return;
    confirmed_ = position;
    refusals_ = 0;
}

void ZmodemTransfer::check_silence() {
    const bool window_full = phase_ == 2 && (resyncing_ || position_ - acknowledged_ >= kWindow);
    if (phase_ == 2 && !window_full) return;  // still sending
    using Seconds = std::chrono::duration<double>;
    Seconds limit = phase_ == 2 ? kStreamSilence : kAnswerSilence;
    // Data still on its way reaches the receiver at the pace it took data
    // so far, and only then does it answer.
    const std::uint64_t on_its_way = phase_ == 2 || phase_ == 4 ? unread() : 0;
    if (on_its_way > 0) {
        if (slowest_pace_) limit += Seconds(static_cast<double>(on_its_way) / *slowest_pace_);
        else limit = std::max(limit, Seconds(kFirstAckSilence));
    }
    limit = std::min(limit, Seconds(std::chrono::minutes(1)));
    if (now() - last_answer_ < limit) return;
    // Every file was acknowledged; only the closing exchange went unanswered.
    if (phase_ == 5) return finish(true, {});
    abort(kReceiverStopped);
}

bool ZmodemTransfer::count_error() {
    if (++errors_ > kReceiveRetries) {
        abort("Too many errors.");
        return true;
    }
    return false;
}

void ZmodemTransfer::run(std::span<const std::uint8_t> bytes) {
    if (mode_ == Mode::Idle) return;
    // A sender's data re-arms the time-out. A receiver's headers alone tell
    // a sender that it is there: text the host prints instead (a shell
    // without rz, or echoing what we send) does not.
    if (mode_ == Mode::Receiving) deadline_ = now() + 30s;
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (mode_ == Mode::Idle) {
            pending_.trail(bytes.subspan(i));
            return;
        }
        if (skip_line_end_) {
            // The CR and LF after a hex header are not data.
            if (state_ == 5 && (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == 0x8A || bytes[i] == 0x8D)) continue;
            skip_line_end_ = false;
        }
        if (state_ == 5 && !escape_) {
            // Plain data bytes in bulk.
            std::size_t j = i;
            if (drop_controls_) {
                while (j < n && (bytes[j] & 0x60) != 0) ++j;
            } else {
                while (j < n && bytes[j] != ZDLE && !flow_control(bytes[j])) ++j;
            }
            if (j > i) {
                can_run_ = 0;
                std::size_t room = 16385 - data_.size();
                std::size_t take = std::min(j - i, room);
                data_.insert(data_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                             bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
                i += take - 1;
                if (data_.size() > 16384) {
                    data_follows_ = false;
                    state_ = 0;
                    data_.clear();
                    handle_subpacket({}, 0, false);
                }
                continue;
            }
        }
        const std::uint8_t b = bytes[i];
        // Sending, the bytes of a header being read count as stray bytes
        // unless they make one of the receiver's.
        if (mode_ == Mode::Sending && state_ >= 1 && state_ <= 4) header_raw_.push_back(b);
        switch (state_) {
            case 0:
                if (count_can(b)) break;
                if (b == ZPAD) {
                    state_ = 1;
                    header_raw_.assign(1, b);
                } else {
                    stray(std::span(&b, 1));
                }
                break;
            case 1:
                if (b == ZDLE) {
                    state_ = 2;
                } else if (b != ZPAD) {
                    state_ = 0;
                    stray_header_bytes();
                } else if (header_raw_.size() > 2) {
                    // A run of ZPADs: only the last two may start a header.
                    const std::uint8_t pad = ZPAD;
                    header_raw_.erase(header_raw_.begin());
                    stray(std::span(&pad, 1));
                }
                break;
            case 2:
                if (b == 'B') {
                    state_ = 3;
                    header_.clear();
                } else if (b == 'A' || b == 'C') {
                    state_ = 4;
                    header_.clear();
                    escape_ = false;
                    format_ = b;
                } else {
                    state_ = 0;
                    stray_header_bytes();
                }
                break;
            case 3:
                if (std::isxdigit(b)) {
                    header_.push_back(b);
                    if (header_.size() == 14) {
                        state_ = 0;
                        Bytes raw = decode_hex_pairs(std::string_view(reinterpret_cast<const char*>(header_.data()), 14));
                        std::uint16_t crc = crc16_xmodem(std::span(raw.data(), 5));
                        if (raw.size() == 7 && raw[5] == (crc >> 8) && raw[6] == (crc & 0xFF)) {
                            data_crc32_ = false;
                            header_ = std::move(raw);
                            header_complete(true);
                        } else if (mode_ == Mode::Receiving) {
                            count_error();
                        } else {
                            stray_header_bytes();
                        }
                    }
                } else {
                    state_ = 0;
                    stray_header_bytes();
                }
                break;
            case 4:
            case 5:
            case 6: {
                if (count_can(b)) break;
                std::uint8_t value = b;
                if (escape_) {
                    escape_ = false;
                    if (is_frame_end(b)) {
                        if (state_ == 4) {
                            state_ = 0;
                            stray_header_bytes();
                            break;
                        }
                        if (state_ == 5) {
                            frame_end_ = b;
                            header_.clear();
                            state_ = 6;
                            break;
                        }
                    } else if (b == 'l') {
                        value = 0x7F;
                    } else if (b == 'm') {
                        value = 0xFF;
                    } else {
                        value = static_cast<std::uint8_t>(b ^ 0x40);
                    }
                } else if (b == ZDLE) {
                    escape_ = true;
                    break;
                } else if (flow_control(b) || (drop_controls_ && (b & 0x60) == 0)) {
                    break;
                }
                if (state_ == 4) {
                    header_.push_back(value);
                    std::size_t want = format_ == 'C' ? 9 : 7;
                    if (header_.size() == want) {
                        state_ = 0;
                        bool good;
                        if (format_ == 'C') {
                            std::uint32_t crc = crc32_hdlc(std::span(header_.data(), 5));
                            good = true;
                            for (int k = 0; k < 4; ++k) good = good && header_[5 + k] == static_cast<std::uint8_t>(crc >> (8 * k));
                        } else {
                            std::uint16_t crc = crc16_xmodem(std::span(header_.data(), 5));
                            good = header_[5] == (crc >> 8) && header_[6] == (crc & 0xFF);
                        }
                        if (good) {
                            data_crc32_ = format_ == 'C';
                            header_complete(false);
                        } else if (mode_ == Mode::Sending) {
                            stray_header_bytes();
                        } else if (!count_error()) {
                            send_hex(ZNAK, 0);
                        }
                    }
                } else if (state_ == 5) {
                    data_.push_back(value);
                    if (data_.size() > 16384) {
                        data_follows_ = false;
                        state_ = 0;
                        data_.clear();
                        handle_subpacket({}, 0, false);
                    }
                } else {
                    header_.push_back(value);
                    if (header_.size() == (data_crc32_ ? 4u : 2u)) subpacket_complete();
                }
                break;
            }
            case 7:
                if (b == ZPAD) {
                    state_ = 1;
                } else if (b == '\r' || b == '\n' || b == 0x8A || b == 0x8D || b == 0x11) {
                    // The line end and XON that follow the host's last hex header.
                } else if (b == 'O') {
                    if (++o_count_ >= 2) finish(true, {});
                } else {
                    pending_.trail(std::span(&b, 1));
                    finish(true, {});
                }
                break;
            default: state_ = 0; break;
        }
    }
}

void ZmodemTransfer::header_complete(bool hex) {
    state_ = 0;
    if (mode_ == Mode::Sending) {
        if (echoed_header(header_[0])) {
            stray_header_bytes();
            return;
        }
        header_raw_.clear();
        stray_.clear();
    }
    std::uint8_t raw[5];
    std::copy(header_.begin(), header_.begin() + 5, raw);
    handle_header(raw[0], raw + 1);
    if (mode_ != Mode::Idle && data_follows_) {
        skip_line_end_ = hex;
        state_ = 5;
        data_.clear();
        escape_ = false;
    }
}

void ZmodemTransfer::subpacket_complete() {
    bool good;
    if (data_crc32_) {
        std::uint32_t crc = crc32_hdlc(std::span(&frame_end_, 1), crc32_hdlc(data_));
        good = true;
        for (int k = 0; k < 4; ++k) good = good && header_[k] == static_cast<std::uint8_t>(crc >> (8 * k));
    } else {
        std::uint16_t crc = crc16_xmodem(std::span(&frame_end_, 1), crc16_xmodem(data_));
        good = header_[0] == (crc >> 8) && header_[1] == (crc & 0xFF);
    }
    Bytes data = std::move(data_);
    data_.clear();
    handle_subpacket(data, frame_end_, good);
    if (mode_ != Mode::Idle) state_ = data_follows_ ? 5 : 0;
}

void ZmodemTransfer::handle_header(std::uint8_t type, const std::uint8_t* p) {
    data_follows_ = false;
    timeouts_ = 0;
    if (mode_ == Mode::Sending) last_answer_ = now();
    const std::uint32_t value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    if (type == ZABORT || type == ZFERR || type == ZCAN) return end_early("The host stopped the transfer.", false);
    if (mode_ == Mode::Receiving) {
        switch (type) {
            case ZRQINIT: send_hex(ZRINIT, 0x23u << 24); break;
            case ZSINIT:
                sender_flags_ = p[3];
                phase_ = 3;
                data_follows_ = true;
                break;
            case ZFILE:
                send_file_.reset();
                if (received_) {
                    discard_received_file(std::move(*received_));
                    received_.reset();
                }
                phase_ = 1;
                data_follows_ = true;
                break;
            case ZNAK:
                if (!last_header_.empty()) pending_.send(last_header_);
                break;
            case ZFIN:
                send_hex(ZFIN, 0);
                phase_ = 5;
                state_ = 7;
                o_count_ = 0;
                timeouts_ = 0;
                deadline_ = now() + 1500ms;
                break;
            case ZDATA:
                // Data for no file or at the wrong offset counts as an error.
                if (!received_) {
                    if (!count_error()) send_hex(ZRINIT, 0x23u << 24);
                } else if (value != static_cast<std::uint32_t>(position_)) {
                    if (!count_error()) send_hex(ZRPOS, static_cast<std::uint32_t>(position_));
                } else {
                    phase_ = 2;
                    data_follows_ = true;
                }
                break;
            case ZEOF:
                if (received_ && value == static_cast<std::uint32_t>(position_)) {
                    finished_.push_back(finish_received_file(std::move(*received_)));
                    received_.reset();
                    errors_ = 0;
                    repeated_offers_ = 0;
                    last_offer_.clear();
                    phase_ = 0;
                    send_hex(ZRINIT, 0x23u << 24);
                }
                break;
            case ZFREECNT: send_hex(ZACK, 0); break;
            case ZCOMMAND: abort("The host asked to run a command on this computer; refused."); break;
            default: break;
        }
        return;
    }
    switch (type) {
        case ZRINIT:
            peer_crc32_ = (p[3] & 0x20) != 0;
            if (phase_ == 0) {
                unanswered_ = 0;
                if (escape_controls_) send_escape_request();
                else send_next_file();
            } else if (phase_ == 3) {
                // It did not take the request (or never got it): go on
                // without it.
                unanswered_ = 0;
                send_next_file();
            } else if (phase_ == 4) {
                unanswered_ = 0;
                acknowledged_ = position_;
                streamed_read_ = streamed_;
                send_file_.reset();
                finished_.push_back(name_);
                send_next_file();
            } else if (phase_ == 1 || phase_ == 5) {
                // The receiver still waits: it did not take the file offer
                // (or the end of the batch). Offer it again, a few times.
                try_again();
            }
            break;
        case ZACK: {
            unanswered_ = 0;
            if (phase_ == 3) {
                line_kills_ = true;
                kills_taken_ = false;
                send_next_file();
                break;
            }
            const std::uint64_t at = std::min(position_, std::max(acknowledged_, extend_position(value, position_)));
            if (at >= paced_from_ + 1024) {
                // The pace at which the receiver takes data, the slowest yet.
                const double seconds = std::chrono::duration<double>(now() - paced_since_).count();
                if (seconds > 0) {
                    const double pace = static_cast<double>(at - paced_from_) / seconds;
                    slowest_pace_ = slowest_pace_ ? std::min(*slowest_pace_, pace) : pace;
                }
                paced_from_ = at;
                paced_since_ = now();
            }
            if (line_kills_ && at >= kills_from_ + 2048) kills_taken_ = true;
            acknowledged_ = at;
            confirmed(at);
            // What it read of the line: up to the subpacket it acknowledges.
            const std::uint64_t read_to = extend_position(value, position_);
            for (auto point = ack_points_.rbegin(); point != ack_points_.rend(); ++point) {
                if (point->first != read_to) continue;
                streamed_read_ = std::max(streamed_read_, point->second);
                ack_points_.erase(ack_points_.begin(), point.base());
                break;
            }
            if (phase_ == 2 && resyncing_) seek(acknowledged_, false);  // in step again: stream on
            else if (phase_ == 2) continue_sending_ = true;
            break;
        }
        case ZSKIP:
            unanswered_ = 0;
            send_file_.reset();
            send_next_file();
            break;
        case ZNAK:
            if (phase_ == 2 && line_kills_ && !kills_taken_) {
                line_kills_ = false;
                seek(acknowledged_, true);
            } else if (phase_ != 2) {
                try_again();
            } else if (repeats_until_ && now() < *repeats_until_) {
                repeated_ = repeated_.value_or(ZNAK);
            } else if (++refusals_ > kSendRetries) {
                return abort("The host's receiver refused the data " + std::to_string(kSendRetries) +
                             " times without taking more; the upload was given up.");
            } else {
                seek(acknowledged_, true);
            }
            break;
        case ZRPOS: {
            unanswered_ = 0;
            if (phase_ == 1 && !round_trip_) round_trip_ = now() - offered_at_;
            // A restart never goes past the end of the file.
            const std::uint64_t at = std::min(size_, extend_position(value, position_));
            confirmed(at);
            if ((phase_ == 2 || phase_ == 4) && line_kills_ && !kills_taken_) {
                // It took the kills as data.
                line_kills_ = false;
                seek(at, true);
                break;
            }
            if ((phase_ == 2 || phase_ == 4) && at == restart_from_ && repeats_until_ && now() < *repeats_until_) {
                repeated_ = ZRPOS;
                break;
            }
            restart(at);
            break;
        }
        case ZFIN: {
            static constexpr std::uint8_t over[] = {'O', 'O'};
            put(over);
            finish(true, {});
            break;
        }
        default: break;
    }
}

void ZmodemTransfer::handle_subpacket(std::span<const std::uint8_t> data, std::uint8_t end, bool good) {
    if (mode_ != Mode::Receiving) return;
    // ZCRCE and ZCRCW end the subpackets of a header; a headerless run ends too.
    if (end != ZCRCG && end != ZCRCQ) data_follows_ = false;
    if (phase_ == 1) {
        phase_ = 0;
        if (!good) {
            if (!count_error()) send_hex(ZNAK, 0);
            return;
        }
        // The same offer again, with no file completed since, is a retry.
        if (std::ranges::equal(data, last_offer_)) {
            if (++repeated_offers_ > kReceiveRetries) return abort("Too many errors.");
        } else {
            last_offer_.assign(data.begin(), data.end());
            repeated_offers_ = 0;
        }
        errors_ = 0;
        std::string text(data.begin(), data.end());
        std::size_t nul = text.find('\0');
        std::string name = text.substr(0, nul);
        size_ = 0;
        if (nul != std::string::npos) {
            std::string_view rest = std::string_view(text).substr(nul + 1);
            rest = rest.substr(0, rest.find_first_of(std::string_view(" \0", 2)));
            if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
            if (ec == std::errc() && ptr == rest.data() + rest.size() && !rest.empty()) size_ = value;
        }
        ReceivedFileOpen placed = open_received_file(folder_, utf8_lossy(name), policy_);
        if (auto* failed = std::get_if<ReceivedFailed>(&placed)) return abort(failed->message);
        if (auto* skipped = std::get_if<ReceivedSkipped>(&placed)) {
            name_ = skipped->name;
            return send_hex(ZSKIP, 0);
        }
        received_ = std::move(std::get<ReceivedFile>(placed));
        name_ = received_->name;
        position_ = 0;
        pending_.progress(name_, 0, size_);
        send_hex(ZRPOS, 0);
        return;
    }
    if (phase_ == 2) {
        if (!received_) return;
        if (!good) {
            data_follows_ = false;
            if (!count_error()) send_hex(ZRPOS, static_cast<std::uint32_t>(position_));
            return;
        }
        auto written = write_received_file(*received_, data);
        if (!written) return abort(written.error());
        position_ += data.size();
        errors_ = 0;
        pending_.progress(name_, position_, size_);
        switch (end) {
            case ZCRCG: data_follows_ = true; break;
            case ZCRCQ:
                data_follows_ = true;
                send_hex(ZACK, static_cast<std::uint32_t>(position_));
                break;
            case ZCRCW:
                send_hex(ZACK, static_cast<std::uint32_t>(position_));
                data_follows_ = false;
                break;
            default: data_follows_ = false; break;
        }
        return;
    }
    if (phase_ == 3) {
        phase_ = 0;
        if (good) {
            drop_controls_ = (sender_flags_ & 0x40) != 0;
            send_hex(ZACK, 0);
        } else if (!count_error()) {
            send_hex(ZNAK, 0);
        }
    }
}

void ZmodemTransfer::try_again() {
    if (last_header_.empty()) return;
    if (++unanswered_ > kSendRetries)
        return abort("The host's receiver did not take the offer after " + std::to_string(kSendRetries) +
                     " tries; the upload was given up.");
    pending_.send(last_header_);
}

void ZmodemTransfer::reset_file_progress() {
    position_ = acknowledged_ = 0;
    restart_at_ = 0;
    restarts_ = 0;
    confirmed_ = data_sent_ = 0;
    refusals_ = 0;
    streamed_ = streamed_read_ = 0;
    ack_points_.clear();
    repeats_until_.reset();
    repeated_.reset();
}

void ZmodemTransfer::send_escape_request() {
    constexpr std::uint32_t kTescctl = 0x40;
    static constexpr std::uint8_t kNoAttention[] = {0};
    Bytes request = binary_header(ZSINIT, kTescctl << 24, peer_crc32_, escape_controls_);
    const Bytes attention = data_subpacket(kNoAttention, ZCRCW, peer_crc32_, escape_controls_);
    request.insert(request.end(), attention.begin(), attention.end());
    put(request);
    last_header_ = std::move(request);
    phase_ = 3;
}

void ZmodemTransfer::send_next_file() {
    if (auto opened = open_next_send_file(queue_)) {
        send_file_ = std::move(*opened);
        name_ = send_file_->name;
        size_ = send_file_->size;
        reset_file_progress();
        std::string info = name_;
        info.push_back('\0');
        info += size_and_octal_time(*send_file_) + " 100644 0 1 " + std::to_string(size_);
        info.push_back('\0');
        Bytes header = binary_header(ZFILE, 1u << 24, peer_crc32_, escape_controls_);
        Bytes sub = data_subpacket(std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), ZCRCW,
                                   peer_crc32_, escape_controls_);
        header.insert(header.end(), sub.begin(), sub.end());
        put(header);
        last_header_ = std::move(header);
        offered_at_ = now();
        phase_ = 1;
        pending_.progress(name_, 0, size_);
        return;
    }
    // A binary header: a hex one ends with a CR, which the host's shell
    // would take as Enter were the receiver gone by then.
    send_binary(ZFIN, 0);
    phase_ = 5;
}

void ZmodemTransfer::restart(std::uint64_t position) {
    if (phase_ == 2 || phase_ == 4) {
        // A line that spoils every subpacket gets nowhere: give up while
        // the receiver still reads our cancel, before it gives up itself (rz
        // does after twenty, without a word, and its shell takes what is
        // still on its way).
        if (position > restart_at_ || restarts_ == 0) restart_at_ = position, restarts_ = 0;
        if (++restarts_ > kSendRetries)
            return abort("The host's receiver asked for the same data " + std::to_string(kSendRetries) +
                         " times; the upload was given up.");
    }
    seek(position, phase_ == 2 || phase_ == 4);
}

void ZmodemTransfer::seek(std::uint64_t position, bool in_flight) {
    if (!send_file_) return;
    if (!seek_send_file(*send_file_, position)) return;
    repeated_.reset();
    repeats_until_.reset();
    if (!kills_taken_) kills_from_ = position;
    if (in_flight) {
        // The receiver reads what is on its way ahead of the restart first,
        // at its pace, then the restart; its answer comes a round trip later.
        using Seconds = std::chrono::duration<double>;
        Seconds ahead = slowest_pace_ ? Seconds(static_cast<double>(unread()) / *slowest_pace_) : Seconds(0.5);
        ahead = 2 * ahead + 2 * round_trip_.value_or(Seconds(0)) + Seconds(0.02);
        repeats_until_ = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::min(ahead, Seconds(std::chrono::minutes(1))));
        restart_from_ = position;
    }
    // Until the receiver has read past what is still on its way (it skips
    // it, looking for our header), one subpacket that asks for its answer:
    // a window streamed at each of its requests would only pile up behind
    // it, each making it ask again.
    resyncing_ = in_flight;
    position_ = acknowledged_ = position;
    paced_from_ = position;
    paced_since_ = now();
    send_binary(ZDATA, static_cast<std::uint32_t>(position));
    phase_ = 2;
    send_data();
}

void ZmodemTransfer::send_data() {
    continue_sending_ = false;
    if (mode_ != Mode::Sending || phase_ != 2 || !send_file_) return;
    read_buffer_.resize(1024);
    Bytes out;
    out.reserve(32 * 1400);
    for (int k = 0; k < 32; ++k) {
        if (position_ - acknowledged_ >= kWindow) break;
        const std::uint64_t start = position_;
        auto got = read_send_file(*send_file_, read_buffer_);
        if (!got) {
            put(out);
            return abort("Could not read " + name_ + ": " + got.error());
        }
        // Data sent again and again that the receiver does not take (it
        // creeps forward, refuses it, asks for places back and forth) ends
        // the upload: what it costs stays in proportion to the file.
        data_sent_ += *got;
        if (data_sent_ > kResendFactor * confirmed_ + kResendAllowance) {
            put(out);
            return abort("The host's receiver kept asking for data again without taking it; the upload was given up.");
        }
        position_ += *got;
        streamed_ += *got;
        std::span<const std::uint8_t> data(read_buffer_.data(), *got);
        if (*got < 1024 || position_ >= size_) {
            Bytes sub = data_subpacket(data, ZCRCE, peer_crc32_, escape_controls_);
            out.insert(out.end(), sub.begin(), sub.end());
            put(out);
            send_binary(ZEOF, static_cast<std::uint32_t>(position_));
            phase_ = 4;
            resyncing_ = false;
            pending_.progress(name_, position_, size_);
            return;
        }
        const std::uint8_t end = resyncing_ ? ZCRCW : start % kAckEvery >= kAckEvery - 1024 ? ZCRCQ : ZCRCG;
        if (end != ZCRCG) {
            ack_points_.emplace_back(position_, streamed_);
            if (ack_points_.size() > 64) ack_points_.pop_front();
        }
        Bytes sub = data_subpacket(data, end, peer_crc32_, escape_controls_);
        out.insert(out.end(), sub.begin(), sub.end());
        static const Bytes kill_line = shell_line_kill();
        if (line_kills_) out.insert(out.end(), kill_line.begin(), kill_line.end());
        if (resyncing_) {  // the rest once it is acknowledged
            put(out);
            pending_.progress(name_, position_, size_);
            return;
        }
        if (k == 31) {
            put(out);
            pending_.progress(name_, position_, size_);
            continue_sending_ = true;
            return;
        }
    }
    put(out);
    pending_.progress(name_, position_, size_);
}

TransferActions ZmodemTransfer::tick() {
    if (mode_ == Mode::Idle) return pending_.take();
    if (continue_sending_) send_data();
    if (mode_ == Mode::Sending && repeated_ && repeats_until_ && now() >= *repeats_until_) {
        // The receiver still asks for the place of the last restart, with
        // nothing acknowledged since: that restart did not reach it whole.
        const std::uint8_t asked = *repeated_;
        repeated_.reset();
        repeats_until_.reset();
        if (asked == ZRPOS) {
            restart(restart_from_);
        } else if (++refusals_ > kSendRetries) {
            abort("The host's receiver refused the data " + std::to_string(kSendRetries) +
                  " times without taking more; the upload was given up.");
        } else {
            seek(restart_from_, true);
        }
    }
    if (mode_ == Mode::Sending) {
        if (closing_until_ && now() >= *closing_until_) finish(true, {});
        else check_silence();
    } else if (mode_ == Mode::Receiving && deadline_ && now() >= *deadline_) {
        if (phase_ == 5) {
            finish(true, {});
        } else if (++timeouts_ >= 4 || last_header_.empty()) {
            abort("The transfer timed out.");
        } else {
            pending_.send(last_header_);
            deadline_ = now() + 30s;
        }
    }
    return pending_.take();
}

}  // namespace kv
