#include "transport/read_batcher.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = ReadBatcher::Clock;

// A batcher on a clock of its own: each pause moves the clock on by its
// length, and what a source writes meanwhile is up to the test.
struct Reader {
    Clock::time_point now = Clock::time_point() + 1h;
    int pauses = 0;
    ReadBatcher batcher{[this] { return now; },
                        [this](Clock::duration d) {
                            ++pauses;
                            now += d;
                        },
                        true};

    // `bytes` of lines of text.
    static std::vector<std::uint8_t> lines(std::size_t bytes) {
        std::vector<std::uint8_t> text(bytes, 'x');
        for (std::size_t i = 7; i < bytes; i += 8) text[i] = '\n';
        return text;
    }
    bool read(std::size_t bytes) { return batcher.read_on(lines(bytes)); }
    // A round that follows the last send closely.
    void next_round(Clock::duration waited = 10us, bool transfer = false) {
        now += waited;
        batcher.begin(waited, transfer);
    }
    void send() { batcher.sent(); }
};

TEST(ReadBatcher, ALineAtATimeSourceIsGatheredAndAnEchoGoesAtOnce) {
    Reader r;
    // The first chunk after a quiet moment goes on at once: nothing was sent lately.
    r.next_round(1s);
    EXPECT_FALSE(r.read(40));
    r.send();
    // A short answer without a line end, after a quiet moment: the echo of a key.
    r.next_round(ReadBatcher::kQuietGap);
    EXPECT_FALSE(r.read(1));
    r.send();
    // Lines right behind what was sent gather, read by read with pauses.
    r.next_round();
    const Clock::time_point begun = r.now;
    EXPECT_TRUE(r.read(100));
    EXPECT_TRUE(r.read(300));
    EXPECT_EQ(r.pauses, 2);
    // Long reads go on without pausing.
    EXPECT_TRUE(r.read(4095));
    EXPECT_EQ(r.pauses, 2);
    // A batch takes no longer than kBatchTime.
    while (r.read(200)) ASSERT_LT(r.pauses, 100);
    EXPECT_GE(r.now - begun, ReadBatcher::kBatchTime);
    EXPECT_LT(r.now - begun, ReadBatcher::kBatchTime + ReadBatcher::kBatchWait);
    EXPECT_FALSE(r.batcher.fast());
    r.send();
}

TEST(ReadBatcher, TransfersAndSwitchedOffBatchesReadWithoutPausing) {
    Reader r;
    r.next_round();
    r.send();
    // A transfer's answer gets one more look, without a pause.
    r.next_round(10us, true);
    EXPECT_TRUE(r.read(3));
    EXPECT_FALSE(r.read(3));
    r.send();
    EXPECT_EQ(r.pauses, 0);

    Clock::time_point now = Clock::time_point() + 1h;
    int pauses = 0;
    ReadBatcher off([&] { return now; }, [&](Clock::duration) { ++pauses; }, false);
    off.begin(10us, false);
    off.sent();
    off.begin(10us, false);
    EXPECT_FALSE(off.read_on(Reader::lines(100)));
    EXPECT_EQ(pauses, 0);
}

// A source that fills the terminal during a pause is read without pauses
// while it keeps filling it; once its reads find only a trickle it is
// batched again. It used to stay unbatched for as long as it kept writing,
// and seq, taken for such a source after one pause a busy machine had
// stretched, was then read a line or two at a time.
TEST(ReadBatcher, ASourceThatFillsTheTerminalIsReadAtOnceUntilItTrickles) {
    Reader r;
    r.next_round();
    r.send();
    r.next_round();
    EXPECT_TRUE(r.read(100));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.read(4095));  // 16 KiB came during the pause
    EXPECT_TRUE(r.batcher.fast());
    EXPECT_FALSE(r.read(300));  // caught up: goes on at once, no pause
    EXPECT_EQ(r.pauses, 1);
    r.send();

    // Long reads with a few short ones among them keep it so.
    for (int round = 0; round < 50; ++round) {
        r.next_round();
        EXPECT_TRUE(r.read(4095));
        EXPECT_FALSE(r.read(200));
        r.send();
    }
    EXPECT_TRUE(r.batcher.fast());
    EXPECT_EQ(r.pauses, 1);

    // Then only trickles (the last read above was one): the kShortRun-th in
    // a row is batched again, with a pause.
    int trickles = 1;
    for (bool paused = false; !paused;) {
        ASSERT_LT(trickles, 100);
        r.next_round();
        ++trickles;
        paused = r.read(150);
        if (!paused) r.send();
    }
    EXPECT_EQ(trickles, ReadBatcher::kShortRun);
    EXPECT_FALSE(r.batcher.fast());
    EXPECT_EQ(r.pauses, 2);
    r.send();

    // A few KiB in a pause, what a line at a time brings, is no such source.
    r.next_round();
    EXPECT_TRUE(r.read(100));
    EXPECT_TRUE(r.read(4095));
    EXPECT_TRUE(r.read(2000));
    EXPECT_TRUE(r.read(100));
    EXPECT_FALSE(r.batcher.fast());
    r.send();

    // Nor does a wait of kStreamGap for the source leave it so.
    r.next_round();
    EXPECT_TRUE(r.read(100));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.read(4095));
    EXPECT_TRUE(r.batcher.fast());
    r.send();
    r.next_round(ReadBatcher::kStreamGap);
    EXPECT_FALSE(r.batcher.fast());
}

}  // namespace
}  // namespace kv
