// How a stop-and-wait upload (Xmodem, Ymodem, Kermit) ends before its file
// is done. Its receiver on the host may stop answering (killed, or gone for
// any reason): what we send then reaches the host's shell as typed input,
// so nothing is sent again unasked, a silence longer than a receiver waits
// before it asks again ends the upload, and so does the host's own output
// (an echo of our data, or more than any receiver says). The user's cancel
// waits for the receiver's answer to what is on its way, since receivers
// throw away their unread input as they answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "transfer/action.hpp"

namespace kv {

// How long an upload waits for the answer to what it sent last before it
// takes the receiver as gone. A living receiver that lost our packet asks
// for it again first: Xmodem's and Kermit's receivers after 10 s of silence
// (ours asks its Kermit peer for that), lrzsz's rx and rb after 6 s,
// gkermit after 9 s waiting for the first packet.
inline constexpr std::chrono::seconds kReceiverSilence{20};

inline constexpr std::string_view kReceiverStopped = "The host's receiver stopped answering; the upload was stopped.";
inline constexpr std::string_view kReceiverEchoed =
    "The host's receiver stopped and the host echoed the upload's data; the upload was stopped.";

// The end of the host shell's line and a kill of all of it (Ctrl-E Ctrl-U):
// sent after an upload that ended early, so that what reached the shell of
// its last packet, and the cancel itself, are taken away again.
Bytes shell_line_kill();

// What comes back while an upload waits for the answer to its packet.
// Receivers send their answers and a little of their own talk (lrzsz's
// receivers, told to be verbose, print a line per block on the same
// terminal); the host's shell, once the receiver is gone, echoes what we
// send as typed text or prints its own output.
class ReceiverWatch {
public:
    // Bytes in a row of the packet that make an echo.
    static constexpr std::size_t kEchoRun = 16;
    // More than this without an answer is the host's output.
    static constexpr std::size_t kOutputLimit = 2048;

    enum class Verdict : std::uint8_t { Receiver, Echo, HostOutput };

    // The packet just sent: what comes back is held against it (an empty
    // span for a packet whose text a receiver may well print, as a file
    // name). What came before counts no more.
    void sent(std::span<const std::uint8_t> packet);
    // A byte that is no answer.
    Verdict stray(std::uint8_t b);
    // Whether an answer byte continues an echo of the packet: the bytes
    // just before it and it are a run of the packet.
    bool echoes(std::uint8_t b) const;
    // A true answer: what came before it counts no more.
    void answered() { strays_.clear(); }
    // What came since the last answer (the host's output, for the screen).
    const Bytes& strays() const { return strays_; }

private:
    bool in_packet(std::span<const std::uint8_t> run) const;

    Bytes packet_;
    Bytes strays_;
};

// A cancel of an upload that waits for the receiver's answer to the packet
// on its way, or kWait, whichever comes first: a cancel that reaches the
// receiver together with that packet goes with it when the receiver throws
// its input away as it answers, and the receiver then waits on, holding the
// shell. A second cancel goes at once.
class CancelAfterAnswer {
public:
    static constexpr std::chrono::milliseconds kWait{2'000};

    // Starts the wait; false when one was already running.
    bool start(std::string_view message);
    bool waiting() const { return message_.has_value(); }
    // The waiting cancel's message, or `fallback` when none waits.
    std::string message_or(std::string_view fallback) const { return message_ ? *message_ : std::string(fallback); }
    void clear() { message_.reset(); }

private:
    std::optional<std::string> message_;
};

}  // namespace kv
