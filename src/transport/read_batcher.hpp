// How the connection reader gathers what a source writes a little at a time
// (seq, a build log: a write for every line) into batches. A chunk that
// begins within kStreamGap of the last one sent is let gather, read by read,
// with a pause of kBatchWait after each read that gets fewer than kTrickle
// bytes, until the buffer is full, a read after a pause finds nothing or the
// batch has taken kBatchTime. Without batches such a source cost a read and
// an event for every line or two, and the reader and the writer took turns
// on the cores a line at a time.
//
// A source that fills the terminal while a batch pauses (cat of a file: a
// pseudo terminal holds some KiB, which it fills within a pause) is read
// without pauses: its reads are long anyway, and a writer that finds the
// reader waiting gets its bytes through the terminal faster than one whose
// reader sleeps. Such a source is batched again once kShortRun reads in a
// row have found only a trickle (a pause stretched by a busy machine can
// make a trickle fill the terminal too), or once the reader has waited
// kStreamGap for it.
//
// Reads go on at once
// - while a file transfer runs: each answer waits for the one before it (one
//   more look without a pause sends an answer with what follows it at once);
// - when one is short, holds no line end and the reader had waited at least
//   kQuietGap for it: an answer (the echo of a key), not a stream of lines;
// - with KELVARAN_NO_READ_BATCHES=1 in the environment (for comparing).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kv {

class ReadBatcher {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kStreamGap{2'000};
    static constexpr std::chrono::microseconds kBatchWait{250};
    static constexpr std::chrono::microseconds kBatchTime{2'000};
    static constexpr std::chrono::microseconds kQuietGap{250};
    static constexpr std::size_t kTrickle = 512;
    // What a pause must let gather for the source to count as one that fills
    // the terminal (a line at a time at full speed brings a few KiB).
    static constexpr std::size_t kFills = 8 * 1024;
    // Reads without a pause never find a trickle this many times in a row
    // while cat of a file runs; seq does nothing else.
    static constexpr int kShortRun = 32;

    // The steady clock, a sleep for each pause, and batches as the
    // environment says.
    ReadBatcher();
    // For tests: their own clock and pause.
    ReadBatcher(std::function<Clock::time_point()> now, std::function<void(Clock::duration)> pause, bool enabled);

    // A round of reads begins; `waited`: how long the reader waited for it.
    void begin(Clock::duration waited, bool transfer_running);
    // Whether to read again after a read of these bytes; pauses first where
    // a batch gathers.
    bool read_on(std::span<const std::uint8_t> got);
    // What the round read has been sent on.
    void sent() { last_sent_ = now_(); }
    // Whether the source is read without pauses.
    bool fast() const { return fast_; }

private:
    std::function<Clock::time_point()> now_;
    std::function<void(Clock::duration)> sleep_;
    bool enabled_ = true;
    Clock::time_point last_sent_{};
    Clock::time_point begun_{};
    std::size_t gathered_ = 0;  // read since the last pause
    int short_run_ = 0;         // trickles in a row read without a pause
    bool transfer_ = false;
    bool looked_again_ = false;
    bool streaming_ = false;
    bool quiet_ = false;
    bool fast_ = false;
    bool first_ = true;
    bool gathering_ = false;    // the reads since a pause count
};

}  // namespace kv
