/*
 * Sends and receives files by the Kermit protocol as a state machine that does no terminal I/O
 * itself: start, feed, tick and cancel collect output, progress and results in `pending_` and hand
 * them back with `take()`. Input goes through `run`, which cuts out packets, and
 * `packet_complete`, which checks them, to `receive_packet` or `send_side_packet`. Both directions
 * share the sequence number, the last packet kept for repeats, the retry count and the negotiated
 * parameters. A start call must come first, since it resets this state, and `tick` has to be
 * called regularly because deadlines are tested only there.
 */
#include "transfer/kermit.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "transfer/checks.hpp"
#include "transfer/wire.hpp"

namespace kv {

using namespace std::chrono_literals;
using namespace kermit;

namespace kermit {

Bytes block_check(std::span<const std::uint8_t> bytes, int type) {
    if (type == 3) {
        std::uint16_t crc = crc16_kermit(bytes);
        // The 16 bits are split 4, 6 and 6, so each part fits one printable character.
        return {tochar((crc >> 12) & 0x0F), tochar((crc >> 6) & 0x3F), tochar(crc & 0x3F)};
    }
    unsigned s = 0;
    for (std::uint8_t b : bytes) s += b;
    s &= 0xFFFF;
    if (type == 2) return {tochar((s >> 6) & 0x3F), tochar(s & 0x3F)};
    // Type 1, also used for an unknown type, folds bits 6 and 7 of the sum into the low six. A sum
    // of 197 has 3 in those bits: 197 + 3 = 200, and its low six bits are 8.
    return {tochar((s + ((s >> 6) & 3)) & 0x3F)};
}

}  // namespace kermit

namespace {

// The gap from 63 to 95 holds the characters that stand for control codes after a control prefix.
// It also holds 'N' and 'Y', so those two answers cannot be mistaken for a prefix.
bool prefix_char(std::uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

// A blank field counts as left out, so `negotiate` keeps its default.
bool present(std::span<const std::uint8_t> d, std::size_t i) { return i < d.size() && d[i] != ' '; }

}  // namespace

KermitTransfer::KermitTransfer(std::string download_folder, std::string policy, TransferClock clock)
    : folder_(std::move(download_folder)), policy_(std::move(policy)), clock_(std::move(clock)) {}

// The fields stand in the order `negotiate` reads them. The last two characters are the extended
// length in base 95: 42 * 95 + 10 = 4000.
Bytes KermitTransfer::our_send_init() { return {0x7E, 0x2A, 0x20, 0x40, 0x2D, 0x23, 0x59, 0x33, 0x7E, 0x2A, 0x21, 0x4A, 0x2A}; }

// Builds an answer to the peer's parameters that `negotiate` can then take as `ours`. It repeats
// the peer's choices where they are usable and otherwise falls back to the plain ones: no 8-bit
// prefix, check type 1, no repeat prefix.
Bytes KermitTransfer::send_init_reply(std::span<const std::uint8_t> peer) {
    Bytes out = {0x7E, 0x2A, 0x20, 0x40, 0x2D, 0x23};
    std::uint8_t qbin = 'N';
    if (peer.size() >= 7 && (prefix_char(peer[6]) || peer[6] == 'Y')) qbin = 'Y';
    out.push_back(qbin);
    std::uint8_t chkt = peer.size() >= 8 && peer[7] >= '1' && peer[7] <= '3' ? peer[7] : '1';
    out.push_back(chkt);
    std::uint8_t rept = ' ';
    // A repeat prefix equal to '#', our control prefix, or to the peer's 8-bit prefix would be
    // ambiguous in the data, so it is turned down.
    if (peer.size() >= 9 && prefix_char(peer[8]) && peer[8] != '#' && !(peer.size() >= 7 && peer[8] == peer[6]))
        rept = peer[8];
    out.push_back(rept);
    // 10 is 8 + 2, the attribute and extended-length bits. Bit 1 stays clear, which tells the peer
    // that no further capability character follows.
    out.push_back(peer.size() >= 10 ? tochar(unchar(peer[9]) & 10) : ' ');
    out.insert(out.end(), {0x21, 0x4A, 0x2A});
    return out;
}

// Combines what we sent with what the peer sent. Short or blank fields leave the defaults of
// `KermitParameters`, so a peer may send as few fields as it likes. Features that both sides must
// share, such as the check type and the repeat prefix, are switched on only when the two agree.
KermitParameters KermitTransfer::negotiate(std::span<const std::uint8_t> ours, std::span<const std::uint8_t> peer) {
    KermitParameters p;
    if (present(peer, 0) && unchar(peer[0]) > 9) p.maxl = std::min(unchar(peer[0]), 94u);
    if (present(peer, 1)) p.time = unchar(peer[1]);
    if (present(peer, 2)) p.npad = unchar(peer[2]);
    if (peer.size() > 3) p.padc = ctl(peer[3]);
    if (present(peer, 4)) p.eol = static_cast<std::uint8_t>(unchar(peer[4]));
    if (present(peer, 5) && peer[5] >= '!' && peer[5] <= '~') p.qctl = peer[5];
    if (peer.size() > 6 && ours.size() > 6) {
        std::uint8_t o = ours[6], q = peer[6];
        // 'Y' means we can do 8-bit quoting if asked, so the peer has to name the prefix. 'Y'
        // against 'Y' leaves it off.
        if (o == 'Y') {
            p.qbin_on = prefix_char(q);
            p.qbin = q;
        } else if (prefix_char(o) && (q == 'Y' || q == o)) {
            p.qbin_on = true;
            p.qbin = o;
        }
    }
    std::uint8_t oc = present(ours, 7) ? ours[7] : '1', pc = present(peer, 7) ? peer[7] : '1';
    // Any disagreement falls back to the one-character check.
    p.check = (oc == pc && oc >= '1' && oc <= '3') ? oc - '0' : 1;
    if (ours.size() > 8 && peer.size() > 8 && ours[8] == peer[8] && prefix_char(peer[8]) &&
        !(p.qbin_on && peer[8] == p.qbin) && peer[8] != '#' && peer[8] != p.qctl) {
        p.rept_on = true;
        p.rept = peer[8];
    }
    if (ours.size() > 9 && peer.size() > 9) {
        unsigned common = unchar(ours[9]) & unchar(peer[9]);
        p.extended = (common & 2) != 0;
        p.attributes = (common & 8) != 0;
        if (p.extended) {
            // Bit 1 of a capability character says that another follows, so the loop stops on the
            // last one. With "*!J*" from index 9, '*' is 10 with bit 1 clear, '!' is the window
            // field and "J*" gives 42 * 95 + 10 = 4000.
            std::size_t i = 9;
            while (i < peer.size() && (unchar(peer[i]) & 1)) ++i;
            ++i;  // the window field follows the capabilities
            if (i + 2 < peer.size()) {
                unsigned value = unchar(peer[i + 1]) * 95 + unchar(peer[i + 2]);
                if (value != 0) p.longest_extended = std::min(value, 4000u);
                // Up to 94 the ordinary packet form is enough.
                if (p.longest_extended <= 94) p.extended = false;
            }
        }
    }
    return p;
}

// Appends one byte in its quoted form: the 8-bit prefix first, then the control prefix, then the
// character, the order `decode_data` undoes. With '&' as 8-bit prefix, 0x8D becomes "&#M". Without
// an 8-bit prefix the high bit stays in the byte. The control prefix is our own '#', not `p.qctl`,
// which is the peer's and is for decoding.
void KermitTransfer::encode_byte(Bytes& out, std::uint8_t b, const KermitParameters& p) {
    if ((b & 0x80) && p.qbin_on) {
        out.push_back(p.qbin);
        b &= 0x7F;
    }
    std::uint8_t low = b & 0x7F;
    if (low < 0x20 || low == 0x7F) {
        out.push_back('#');
        out.push_back(ctl(b));
    } else if (low == '#' || (p.qbin_on && low == p.qbin) || (p.rept_on && low == p.rept)) {
        out.push_back('#');
        out.push_back(b);
    } else {
        out.push_back(b);
    }
}

// Undoes the quoting in the order repeat, 8-bit, control. With '~' as repeat prefix, "~%A" gives
// five 'A', as '%' is 37 - 32 = 5. A prefix cut off at the end of the data ends the decoding, and
// what came before is kept.
Bytes KermitTransfer::decode_data(std::span<const std::uint8_t> data, const KermitParameters& p) {
    Bytes out;
    out.reserve(data.size());
    const std::size_t n = data.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned count = 1;
        std::uint8_t b = data[i];
        if (p.rept_on && b == p.rept) {
            if (i + 2 >= n) break;
            count = unchar(data[i + 1]);
            i += 2;
            b = data[i];
        }
        bool high = false;
        if (p.qbin_on && b == p.qbin) {
            if (++i >= n) break;
            b = data[i];
            high = true;
        }
        if (b == p.qctl) {
            if (++i >= n) break;
            b = data[i];
            std::uint8_t low = b & 0x7F;
            // Only 63 to 95 stand for control codes. Other characters after the prefix, such as a
            // quoted '#', are meant literally.
            if (low >= 63 && low <= 95) b = ctl(b);
        }
        if (high) b |= 0x80;
        out.insert(out.end(), count, b);
    }
    return out;
}

// Clears what an earlier transfer left, including its untaken actions. The deadline is not touched
// here, so each start call sets its own.
void KermitTransfer::reset(Mode mode) {
    mode_ = mode;
    in_packet_ = false;
    negotiated_ = false;
    packet_.clear();
    last_packet_.clear();
    retries_ = 0;
    pending_.take();
    completed_.clear();
    skip_ = stop_batch_ = false;
    params_ = {};
    sequence_ = 0;
    watch_ = {};
    cancel_.clear();
    line_end_ = LineEnd::Unknown;
    line_end_due_.reset();
    line_ends_late_ = 0;
    started_ = now();
}

// Until both sides know the agreed type, packets carry the one-character check. An 'S' keeps it
// even later, so that a repeated one still passes and gets our answer again.
int KermitTransfer::check_type(std::uint8_t type) const { return (!negotiated_ || type == 'S') ? 1 : params_.check; }

// Room for data in one packet after the header and check. A limit of 94 with check type 3 leaves
// 94 - 3 - 3 = 88. The comparisons keep the unsigned subtraction from wrapping, and the lower
// bound of 10 lets `send_data` fit at least one quoted byte into every packet.
std::size_t KermitTransfer::largest_data() const {
    std::size_t check = negotiated_ ? static_cast<std::size_t>(params_.check) : 1;
    if (params_.extended) return std::max<std::size_t>(params_.longest_extended > check + 9 ? params_.longest_extended - check - 9 : 0, 20);
    return std::max<std::size_t>(params_.maxl > check + 3 ? params_.maxl - check - 3 : 0, 10);
}

// Lays out padding, mark, header, data, check and line end. The form follows from the size alone:
// up to 92 characters of data and check, the length fits one character, as 2 + 92 = 94. Beyond
// that, the length character is 0 and two base-95 digits follow, so 3991 is sent as 42 and 1.
Bytes KermitTransfer::build_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data,
                                   int check) const {
    const std::size_t check_length = check == 2 ? 2 : check == 3 ? 3 : 1;
    const bool upload = mode_ == Mode::Sending;
    Bytes out(params_.npad, params_.padc);
    // Receivers skip what comes before the mark. A packet of an upload that
    // reaches the host's shell (its receiver gone) is a comment there: "#"
    // starts the line, and Ctrl-V has a line editor take the mark as a
    // character instead of the key that moves to the line's start.
    if (upload) out.insert(out.end(), {'#', 0x16});
    out.push_back(0x01);
    // The checks start at the length character. Padding, the upload's prefix and the mark are
    // outside them.
    const std::size_t start = out.size();
    const std::size_t m = data.size() + check_length;
    if (m > 92) {
        out.push_back(tochar(0));
        out.push_back(tochar(sequence % 64));
        out.push_back(type);
        out.push_back(tochar(static_cast<unsigned>(m / 95)));
        out.push_back(tochar(static_cast<unsigned>(m % 95)));
        // The long header has its own one-character check whatever type was agreed, so the
        // receiver can verify the length before it relies on it.
        Bytes h = block_check(std::span(out).subspan(start, 5), 1);
        out.push_back(h[0]);
    } else {
        out.push_back(tochar(static_cast<unsigned>(2 + m)));
        out.push_back(tochar(sequence % 64));
        out.push_back(type);
    }
    out.insert(out.end(), data.begin(), data.end());
    Bytes c = block_check(std::span(out).subspan(start), check);
    out.insert(out.end(), c.begin(), c.end());
    // An upload leaves the line end out until the receiver has proved to need it; `tick` sends it
    // late in the meantime.
    if (!upload || line_end_ == LineEnd::Sent) out.push_back(params_.eol ? params_.eol : 0x0D);
    return out;
}

void KermitTransfer::set_deadline() {
    // The peer's time is held between 2 and 60 seconds, so a field of 0 does not make the deadline
    // expire at once.
    const std::chrono::seconds time = negotiated_ ? std::chrono::seconds(std::clamp(params_.time, 2u, 60u)) : 5s;
    // An upload's packet goes once: a receiver that did not get it asks
    // again before this.
    deadline_ = now() + (mode_ == Mode::Sending ? std::max<std::chrono::seconds>(kReceiverSilence, time) : time);
}

// Sends with the current number and keeps the packet for repeats. The number is not advanced here:
// a receiver does it in `ack`, a sender when the answer arrives.
void KermitTransfer::send_packet(std::uint8_t type, std::span<const std::uint8_t> data) {
    last_packet_ = build_packet(type, sequence_, data, check_type(type));
    pending_.send(last_packet_);
    if (mode_ == Mode::Sending) {
        watch_.sent(last_packet_);
        if (line_end_ == LineEnd::Unknown) line_end_due_ = now() + kLineEndWait;
    }
    set_deadline();
}

// Answers the expected packet and moves on to the next number, so `last_packet_` then holds the
// answer to the previous one. `receive_packet` relies on that when the sender repeats itself.
void KermitTransfer::ack(std::span<const std::uint8_t> data) {
    send_packet('Y', data);
    sequence_ = (sequence_ + 1) % 64;
    retries_ = 0;
}

// Goes around `send_packet` so that `last_packet_` stays the last real answer and the deadline is
// not moved.
void KermitTransfer::nak(unsigned sequence) { pending_.send(build_packet('N', sequence, {}, check_type('N'))); }

// Ends the transfer in either direction. A file still open for receiving is incomplete and is
// discarded. With `ok` the result is the summary of `completed_` and `message` is not used.
void KermitTransfer::finish(bool ok, const std::string& message) {
    deadline_.reset();
    if (received_) {
        discard_received_file(std::move(*received_));
        received_.reset();
    }
    send_file_.reset();
    queue_.clear();
    mode_ = Mode::Idle;
    pending_.finish(ok ? transfer_summary("Kermit", completed_, started_, now()) : "Kermit: " + message, ok);
}

Bytes KermitTransfer::error_data(const std::string& message) const {
    Bytes data;
    const std::size_t limit = largest_data();
    for (unsigned char c : message) {
        Bytes one;
        encode_byte(one, c, params_);
        // Stops before a byte whose quoted form does not fit, so a prefix is not parted from its
        // character.
        if (data.size() + one.size() > limit) break;
        data.insert(data.end(), one.begin(), one.end());
    }
    return data;
}

void KermitTransfer::send_error(const std::string& message) {
    // Once the transfer has ended there is nobody to tell, and a second result must not be
    // reported.
    if (mode_ == Mode::Idle) return;
    send_packet('E', error_data(message));
    finish(false, message);
}

void KermitTransfer::clear_shell_line() {
    // What reached the host's shell of a packet on its way when the
    // receiver stopped, and the error packet itself, are taken away; a
    // shell that read them as a line of its own (a terminal going back to
    // lines from the receiver's raw mode passes on what it holds) has a
    // comment there, which a line end closes.
    pending_.send(shell_line_kill());
    static constexpr std::uint8_t line_end[] = {'\n'};
    pending_.send(line_end);
}

// Ends an upload whose receiver may be gone. Unlike `send_error` it also clears the shell's line,
// and `ok` lets it end with the summary when the files have arrived.
void KermitTransfer::give_up(const std::string& message, bool ok) {
    send_packet('E', error_data(message));
    clear_shell_line();
    finish(ok, message);
}

// The stray bytes held by the watch are host output, so they are passed on after the result. `run`
// then finds the transfer idle and passes on the rest of its input behind them.
void KermitTransfer::stop(std::string_view reason) {
    const Bytes output = watch_.strays();
    give_up(std::string(reason), false);
    pending_.trail(output);
}

TransferActions KermitTransfer::start_send(std::vector<std::filesystem::path> paths, std::span<const std::uint8_t> bytes) {
    reset(Mode::Sending);
    queue_ = std::move(paths);
    send_state_ = 0;
    send_packet('S', our_send_init());
    // Input that came with the start is read only now, with the first packet out and its number
    // set, so that it can be taken as an answer.
    run(bytes);
    return pending_.take();
}

TransferActions KermitTransfer::start_receive(std::span<const std::uint8_t> bytes) {
    reset(Mode::Receiving);
    // Nothing is sent yet. If the sender stays silent for 5 seconds, `tick` prompts it with a NAK
    // for packet 0.
    deadline_ = now() + 5s;
    run(bytes);
    return pending_.take();
}

TransferActions KermitTransfer::feed(std::span<const std::uint8_t> bytes) {
    run(bytes);
    return pending_.take();
}

// Takes input byte by byte. The partial packet is kept in members, so a packet may be split over
// several calls. A mark restarts collection at any point, which recovers from a packet cut short.
// `packet_` begins with the length character, without the mark.
void KermitTransfer::run(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Tested for each byte, because a packet or a stray byte can end the transfer in the
        // middle of the input.
        if (mode_ == Mode::Idle) {
            pending_.trail(bytes.subspan(i));
            return;
        }
        const std::uint8_t b = bytes[i];
        if (b == 0x01) {
            in_packet_ = true;
            packet_.clear();
            expected_length_ = 0;
            continue;
        }
        if (!in_packet_) {
            // Outside the receiver's packets: its own talk, or the host's
            // output once it has gone.
            if (mode_ != Mode::Sending || b == 0x11 || b == 0x13) continue;
            switch (watch_.stray(b)) {
                case ReceiverWatch::Verdict::Echo: stop(kReceiverEchoed); break;
                case ReceiverWatch::Verdict::HostOutput: stop(kReceiverStopped); break;
                case ReceiverWatch::Verdict::Receiver: break;
            }
            continue;
        }
        packet_.push_back(b);
        if (packet_.size() == 1) {
            // The length counts what follows it, hence the + 1 for the character itself: '#' is 3,
            // which makes 4 characters. 0 announces a long header of 6 characters, to be read
            // first. 1 and 2 leave no room for number, type and check.
            unsigned v = static_cast<std::uint8_t>(b - 32);
            if (v == 0) expected_length_ = 6;
            else if (v <= 2) in_packet_ = false;
            else expected_length_ = v + 1;
            continue;
        }
        // A short packet can be 6 characters long too, so the length character has to be 0 as
        // well.
        if (packet_.size() == 6 && packet_[0] == tochar(0) && expected_length_ == 6) {
            Bytes h = block_check(std::span(packet_).first(5), 1);
            if (h[0] != packet_[5]) {
                in_packet_ = false;
                bad_packet();
                continue;
            }
            unsigned m = unchar(packet_[3]) * 95 + unchar(packet_[4]);
            // Two printable digits reach at most 94 * 95 + 94 = 9024, so a larger value than 9100
            // comes from characters outside that range.
            if (m == 0 || m > 9100) {
                in_packet_ = false;
                continue;
            }
            expected_length_ = m + 6;
            continue;
        }
        if (packet_.size() == expected_length_) {
            in_packet_ = false;
            packet_complete();
        }
    }
}

// Counts a damaged packet. A receiver asks for the number it expects, a sender repeats its last
// packet. The count is shared with `resend` and `tick` and goes back to 0 on progress, so the
// eleventh failure in a row ends the transfer.
void KermitTransfer::bad_packet() {
    if (++retries_ > 10) return send_error("Too many errors.");
    if (mode_ == Mode::Receiving) nak(sequence_);
    else pending_.send(last_packet_);
}

void KermitTransfer::resend() {
    if (++retries_ > 10) return send_error("Too many errors.");
    pending_.send(last_packet_);
    set_deadline();
}

// Verifies a whole packet and passes its data on. `check_ok` returns the data without header and
// check, or nothing if the packet is too short or the check differs.
void KermitTransfer::packet_complete() {
    const bool extended = packet_[0] == tochar(0);
    const std::size_t header = extended ? 6 : 3;
    const std::uint8_t type = packet_[2];
    const unsigned sequence = unchar(packet_[1]) % 64;
    auto check_ok = [&](int check) -> std::optional<std::span<const std::uint8_t>> {
        std::size_t length = check == 2 ? 2 : check == 3 ? 3 : 1;
        if (packet_.size() < header + length) return std::nullopt;
        std::span<const std::uint8_t> body(packet_.data(), packet_.size() - length);
        Bytes c = block_check(body, check);
        if (!std::equal(c.begin(), c.end(), packet_.end() - static_cast<std::ptrdiff_t>(length))) return std::nullopt;
        return body.subspan(header);
    };
    auto data = check_ok(check_type(type));
    // A peer may report an error before it has switched to the agreed check, so the one-character
    // check is tried as well.
    if (!data && type == 'E' && check_type(type) != 1) data = check_ok(1);
    if (cancel_.waiting()) {
        // The answer to our packet. With the end of the file (or of the
        // batch) on its way, the exchange finishes as usual: the file
        // arrived. Otherwise the error goes with the number the receiver
        // now waits for (the next one, but after a NAK of ours).
        const bool file_acknowledged = data && (type == 'Y' || type == 'N') && send_state_ >= 4;
        if (!file_acknowledged) {
            if (!(data && type == 'N' && sequence == sequence_)) sequence_ = (sequence_ + 1) % 64;
            return send_error(cancel_.message_or({}));
        }
    }
    if (!data) return bad_packet();
    if (mode_ == Mode::Sending) watch_.answered();
    // Handled ahead of the number, as an error ends the transfer whichever packet it refers to.
    if (type == 'E') {
        Bytes text = decode_data(*data, params_);
        return finish(false, "The other Kermit reported an error: " + utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
    }
    Bytes copy(data->begin(), data->end());
    if (mode_ == Mode::Receiving) return receive_packet(type, sequence, copy);
    send_side_packet(type, sequence, copy);
    // The packet just sent has set the usual deadline; a cancelled transfer replaces it with its
    // own wait.
    if (cancel_.waiting() && mode_ == Mode::Sending) deadline_ = now() + CancelAfterAnswer::kWait;
}

// Handles one verified packet as the receiver. Only the expected number is acted on; the one
// before it gets the last answer again, and others are ignored.
void KermitTransfer::receive_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data) {
    if (sequence != sequence_) {
        // The sender missed our answer: send it again, as a retry.
        if (sequence == (sequence_ + 63) % 64 && !last_packet_.empty()) resend();
        return;
    }
    // A host command or a generic server command would run something here.
    if (type == 'C' || type == 'G') return send_error("Commands from the other Kermit are not accepted.");
    if (!negotiated_) {
        if (type == 'I') {
            // Sent without `ack`, so the number stays and the 'S' that follows can use the same
            // one.
            send_packet('Y', send_init_reply(data));
            retries_ = 0;
        } else if (type == 'S') {
            Bytes reply = send_init_reply(data);
            KermitParameters agreed = negotiate(reply, data);
            // The answer has to leave before the parameters take effect, since the peer still
            // expects the one-character check. The deadline is set again afterwards with the
            // agreed time.
            ack(reply);
            params_ = agreed;
            negotiated_ = true;
            set_deadline();
        }
        return;
    }
    switch (type) {
        case 'F': {
            // A new name without an end for the last file means that file is incomplete.
            if (received_) {
                discard_received_file(std::move(*received_));
                received_.reset();
            }
            Bytes raw = decode_data(data, params_);
            std::string name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
            // A name with no lowercase ASCII letter is taken as folded to capitals: "README.TXT"
            // becomes "readme.txt", while "Readme.TXT" is left alone.
            if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) name = unicode_lower(name);
            skip_ = false;
            expected_size_ = done_ = 0;
            ReceivedFileOpen placed = open_received_file(folder_, name, policy_);
            if (auto* failed = std::get_if<ReceivedFailed>(&placed)) return send_error(failed->message);
            if (auto* skipped = std::get_if<ReceivedSkipped>(&placed)) {
                name_ = skipped->name;
                skip_ = true;
            } else {
                received_ = std::move(std::get<ReceivedFile>(placed));
                name_ = received_->name;
            }
            pending_.progress(name_, 0, 0);
            Bytes encoded;
            // The answer carries the name the file has here.
            for (unsigned char c : name_) encode_byte(encoded, c, params_);
            return ack(encoded);
        }
        case 'A': {
            Bytes attrs = decode_data(data, params_);
            std::size_t i = 0;
            // Each attribute is a tag, a length character and a value: "1$1234" is tag '1', length
            // 4. A length past the end is cut to the data, and `end` lies at least 2 beyond `i`,
            // so the loop moves on.
            while (i + 2 <= attrs.size()) {
                std::uint8_t tag = attrs[i];
                std::size_t length = unchar(attrs[i + 1]);
                std::size_t end = std::min(attrs.size(), i + 2 + length);
                std::string value(attrs.begin() + static_cast<std::ptrdiff_t>(i + 2), attrs.begin() + static_cast<std::ptrdiff_t>(end));
                if (tag == '1') {
                    if (auto v = parse_decimal(value)) expected_size_ = *v;
                } else if (tag == '!' && expected_size_ == 0) {
                    expected_size_ = parse_decimal(value).value_or(0) * 1024;
                }
                i = end;
            }
            pending_.progress(name_, 0, expected_size_);
            static constexpr std::uint8_t refuse[] = {'N'};
            return skip_ ? ack(refuse) : ack();
        }
        case 'D': {
            if (skip_) {
                // 'X' asks the sender to drop this file and go on with the next.
                static constexpr std::uint8_t stop[] = {'X'};
                return ack(stop);
            }
            Bytes raw = decode_data(data, params_);
            done_ += raw.size();
            if (received_) {
                auto written = write_received_file(*received_, raw);
                if (!written) return send_error(written.error());
            }
            pending_.progress(name_, done_, expected_size_);
            return ack();
        }
        case 'Z': {
            Bytes raw = decode_data(data, params_);
            if (received_) {
                // 'D' says that the sender broke the file off, so it is not kept.
                if (!raw.empty() && raw[0] == 'D') {
                    discard_received_file(std::move(*received_));
                } else {
                    // Read before the file is handed over.
                    std::uint64_t written = received_->written;
                    completed_.push_back(finish_received_file(std::move(*received_)));
                    pending_.progress(name_, written, written);
                }
                received_.reset();
            }
            skip_ = false;
            return ack();
        }
        case 'B':
            if (received_) {
                discard_received_file(std::move(*received_));
                received_.reset();
            }
            // The answer goes out first, because `finish` makes the transfer idle and clears the
            // deadline that `ack` sets.
            ack();
            return finish(true, {});
        default: return ack();
    }
}

// Takes the receiver's answer and sends what comes next. `send_state_` names the packet being
// answered: 0 for 'S', 1 for 'F', 2 for 'A', 3 for 'D', 4 for 'Z' and 5 for 'B'.
void KermitTransfer::send_side_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data) {
    // A NAK for the next number means the current packet arrived, so it counts as an
    // acknowledgement without data. The first packet is excepted, since its answer has to bring
    // the parameters.
    if (type == 'N' && sequence == (sequence_ + 1) % 64 && send_state_ != 0) {
        retries_ = 0;
        sequence_ = sequence;
        data = {};
    } else if (type == 'N' && sequence == sequence_) {
        return resend();
    } else if (type == 'Y' && sequence == sequence_) {
        retries_ = 0;
        sequence_ = (sequence_ + 1) % 64;
    } else {
        return;
    }
    // Answered without the line end: this receiver does not need it.
    if (line_end_ == LineEnd::Unknown && line_end_due_) line_end_ = LineEnd::Omitted;
    line_end_due_.reset();
    switch (send_state_) {
        case 0:
            params_ = negotiate(our_send_init(), data);
            negotiated_ = true;
            return send_next_file();
        case 1:
            if (params_.attributes) {
                std::string size = std::to_string(send_file_ ? send_file_->size : 0);
                // Rounded up: 1025 bytes give (1025 + 1023) / 1024 = 2.
                std::string kb = std::to_string(((send_file_ ? send_file_->size : 0) + 1023) / 1024);
                Bytes attrs = {'"', tochar(2), 'B', '8', '1', tochar(static_cast<unsigned>(size.size()))};
                attrs.insert(attrs.end(), size.begin(), size.end());
                attrs.push_back('!');
                attrs.push_back(tochar(static_cast<unsigned>(kb.size())));
                attrs.insert(attrs.end(), kb.begin(), kb.end());
                Bytes encoded;
                for (std::uint8_t c : attrs) encode_byte(encoded, c, params_);
                send_state_ = 2;
                return send_packet('A', encoded);
            }
            return send_data();
        case 2:
            if (!data.empty() && data[0] == 'N') {
                discard_ = true;
                return send_eof();
            }
            return send_data();
        case 3: {
            Bytes raw = decode_data(data, params_);
            if (!raw.empty() && raw[0] == 'X') {
                discard_ = true;
                return send_eof();
            }
            if (!raw.empty() && raw[0] == 'Z') {
                discard_ = true;
                // Takes effect once the end of this file is acknowledged.
                stop_batch_ = true;
                return send_eof();
            }
            return send_data();
        }
        case 4:
            // The file counts only now that its end is acknowledged. This must come before
            // `send_next_file`, which overwrites `name_`.
            if (!discard_) completed_.push_back(name_);
            // Cancelled with the file's end on its way: the batch ends here.
            if (stop_batch_ || cancel_.waiting()) queue_.clear();
            return send_next_file();
        case 5: return finish(true, {});
        default: return;
    }
}

void KermitTransfer::send_next_file() {
    if (auto opened = open_next_send_file(queue_)) {
        send_file_ = std::move(*opened);
        name_ = send_file_->name;
        expected_size_ = send_file_->size;
        done_ = 0;
        read_ahead_.clear();
        consumed_ = 0;
        discard_ = end_of_file_ = false;
        send_state_ = 1;
        Bytes data;
        const std::size_t limit = largest_data();
        std::u32string chars = to_u32(name_);
        for (char32_t ch : chars) {
            Bytes one;
            // A character's bytes are quoted together, so a name that is too long is cut between
            // characters, not inside a UTF-8 sequence.
            for (unsigned char c : to_utf8(ch)) encode_byte(one, c, params_);
            if (data.size() + one.size() > limit) break;
            data.insert(data.end(), one.begin(), one.end());
        }
        send_packet('F', data);
        pending_.progress(name_, 0, expected_size_);
        return;
    }
    send_file_.reset();
    send_state_ = 5;
    send_packet('B', {});
}

// Fills one packet from the read-ahead buffer, or ends the file when nothing is left.
void KermitTransfer::send_data() {
    // Used bytes are dropped in large steps, to avoid moving the buffer for every packet.
    if (consumed_ > 8191) {
        read_ahead_.erase(read_ahead_.begin(), read_ahead_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    const std::size_t limit = largest_data();
    Bytes data;
    Bytes step;
    while (true) {
        // At least 200 bytes stay buffered until the file ends, so a run of up to 94 equal bytes
        // is seen whole even across two reads.
        while (!end_of_file_ && send_file_ && read_ahead_.size() - consumed_ <= 199) {
            std::size_t old = read_ahead_.size();
            read_ahead_.resize(old + 16384);
            auto got = read_send_file(*send_file_, std::span(read_ahead_).subspan(old));
            if (!got) {
                read_ahead_.resize(old);
                return send_error("Could not read " + name_ + ": " + got.error());
            }
            read_ahead_.resize(old + *got);
            if (*got == 0) end_of_file_ = true;
        }
        if (consumed_ >= read_ahead_.size()) break;
        const std::uint8_t b = read_ahead_[consumed_];
        std::size_t count = 1;
        step.clear();
        if (params_.rept_on) {
            while (count < 94 && consumed_ + count < read_ahead_.size() && read_ahead_[consumed_ + count] == b) ++count;
            // A repeat takes a prefix and a count, so two equal bytes are shorter written out.
            // Five 'A' become "~%A" with '~' as prefix.
            if (count >= 3) {
                step.push_back(params_.rept);
                step.push_back(tochar(static_cast<unsigned>(count)));
            } else {
                count = 1;
            }
        }
        encode_byte(step, b, params_);
        // `consumed_` has not moved yet, so what does not fit is encoded again for the next
        // packet.
        if (data.size() + step.size() > limit) break;
        data.insert(data.end(), step.begin(), step.end());
        consumed_ += count;
        done_ += count;
    }
    // A step has at most 5 characters and the limit is at least 10, so an empty packet means the
    // file is used up.
    if (!data.empty()) {
        send_state_ = 3;
        send_packet('D', data);
        pending_.progress(name_, done_, expected_size_);
        return;
    }
    send_eof();
}

// 'D' in the packet tells the receiver to throw the file away, as our own receiver does.
void KermitTransfer::send_eof() {
    send_file_.reset();
    send_state_ = 4;
    static constexpr std::uint8_t discard[] = {'D'};
    if (discard_) send_packet('Z', discard);
    else send_packet('Z', {});
}

// Does the timed work: the late line end of an upload, then the deadline.
TransferActions KermitTransfer::tick() {
    if (mode_ == Mode::Sending && line_end_due_ && now() >= *line_end_due_) {
        // No answer without it: the packet's line end goes after all.
        line_end_due_.reset();
        const std::uint8_t eol = params_.eol ? params_.eol : 0x0D;
        pending_.send(std::span(&eol, 1));
        // Added to the kept packet too, so that a repeat includes it. After the second late one,
        // `build_packet` appends it itself.
        last_packet_.push_back(eol);
        if (++line_ends_late_ >= 2) line_end_ = LineEnd::Sent;
    }
    if (mode_ == Mode::Idle || !deadline_ || now() < *deadline_) return pending_.take();
    if (cancel_.waiting()) {
        cancel_now(true);
        return pending_.take();
    }
    if (mode_ == Mode::Sending) {
        // Nothing is sent again unasked: it would reach the host's shell
        // if the receiver has gone.
        stop(negotiated_ ? kReceiverStopped : "The receiver did not start.");
        return pending_.take();
    }
    // Only a receiver gets this far. A half-read packet is dropped, and the expected packet is
    // asked for again. With the 5-second wait before negotiation, the eleventh silent deadline,
    // after about 55 seconds, gives up.
    in_packet_ = false;
    if (++retries_ > 10) {
        send_error("The transfer timed out.");
        return pending_.take();
    }
    if (mode_ == Mode::Receiving) nak(sequence_);
    else pending_.send(last_packet_);
    deadline_ = now() + (negotiated_ ? std::chrono::seconds(std::clamp(params_.time, 2u, 60u)) : 5s);
    return pending_.take();
}

TransferActions KermitTransfer::cancel(std::string_view message) {
    // A receiver may throw away its unread input as it answers our packet
    // (gkermit does). Once the receiver has answered at all (it is there
    // and reading), the error goes in reply to its answer to the packet on
    // its way.
    if (mode_ == Mode::Sending && negotiated_ && cancel_.start(message)) {
        deadline_ = now() + CancelAfterAnswer::kWait;
        return pending_.take();
    }
    if (cancel_.waiting()) cancel_now(false);
    else send_error(std::string(message));
    return pending_.take();
}

void KermitTransfer::cancel_now(bool unanswered) {
    // No answer: the receiver most likely took the packet and waits for the next.
    if (unanswered) sequence_ = (sequence_ + 1) % 64;
    const std::string message = cancel_.message_or("Transfer cancelled.");
    // Every file arrived, the end of the batch on its way: a receiver that
    // still waits for it is told to stop, and the summary says which
    // arrived.
    const bool arrived = mode_ == Mode::Sending && send_state_ == 5 && !completed_.empty();
    // Without an answer the receiver may be gone, and the host's shell may
    // have what was on its way.
    if (unanswered) return give_up(message, arrived);
    send_packet('E', error_data(message));
    finish(arrived, message);
}

}  // namespace kv
