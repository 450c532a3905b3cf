// What a file transfer hands back to the tab that drives it. A transfer never
// writes to the connection or the screen itself: each of its operations
// returns an ordered list of actions (bytes to send, progress, the end) and
// the tab carries them out. Transfers have no thread; their time-outs are
// deadlines on a steady clock checked by the tab's timer step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text.hpp"

namespace kv {

using SteadyInstant = std::chrono::steady_clock::time_point;
// The steady clock a transfer reads; empty means the system's.
using TransferClock = std::function<SteadyInstant()>;

struct TransferAction {
    // Bytes for the connection, in list order.
    struct Send {
        Bytes bytes;
        bool operator==(const Send&) const = default;
    };
    // The current file's display name, bytes done, size (0: unknown).
    struct Progress {
        std::string name;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        bool operator==(const Progress&) const = default;
    };
    // The end: the status-line text (already prefixed with the protocol
    // name), received bytes after the end that belong to the terminal, and
    // whether the transfer completed.
    struct Finished {
        std::string message;
        Bytes trailing;
        bool ok = false;
        bool operator==(const Finished&) const = default;
    };
    std::variant<Send, Progress, Finished> value;
    bool operator==(const TransferAction&) const = default;
};

using TransferActions = std::vector<TransferAction>;

// A transfer object driven by a tab (Xmodem, Ymodem, Kermit).
class TransferProtocol {
public:
    virtual ~TransferProtocol() = default;
    // Consumes every given byte.
    virtual TransferActions feed(std::span<const std::uint8_t> bytes) = 0;
    // Timer step: once per poll, after the poll's data.
    virtual TransferActions tick() = 0;
    // Ends the transfer at once, telling the peer as the protocol requires.
    virtual TransferActions cancel(std::string_view message) = 0;
    // The host's program threw away the input it had not read yet (the
    // connection reports it); by default nothing.
    virtual TransferActions input_flushed() { return {}; }
};

// The pending action list and trailing bytes every transfer keeps while an
// operation works.
class PendingActions {
public:
    // Adjacent sends are joined into one buffer.
    void send(std::span<const std::uint8_t> bytes);
    void progress(std::string name, std::uint64_t done, std::uint64_t total);
    void finish(std::string message, bool ok);
    // Received bytes that follow the end of the transfer.
    void trail(std::span<const std::uint8_t> bytes);
    bool finished() const { return finished_; }
    // Moves the trailing bytes into the first Finished item and hands the
    // list out, leaving both empty.
    TransferActions take();

private:
    TransferActions list_;
    Bytes trailing_;
    bool finished_ = false;
};

// Time since `start` with one decimal, at least 0.001 ("0.0" is never shown
// for a transfer that took time).
std::string elapsed_seconds_text(SteadyInstant start, SteadyInstant now);
// "{prefix}: {n} file(s) in {s} s: {list}" or "{prefix}: nothing transferred."
std::string transfer_summary(std::string_view prefix, const std::vector<std::string>& done, SteadyInstant start,
                             SteadyInstant now);

inline SteadyInstant clock_now(const TransferClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace kv
