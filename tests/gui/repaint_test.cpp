#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gui/repaint.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(RepaintScheduler, DelaysTheEarliestRequestWinsAndFramesConsumeOnlyDueOnes) {
    const GuiClock::time_point t0 = GuiClock::now();
    RepaintScheduler s;
    EXPECT_FALSE(s.deadline());
    EXPECT_FALSE(s.due(t0 + 1h));

    s.request_after(100ms, t0);
    EXPECT_FALSE(s.due(t0 + 50ms));
    EXPECT_TRUE(s.due(t0 + 100ms));
    s.request_after(500ms, t0);
    EXPECT_EQ(*s.deadline(), t0 + 100ms);
    s.request_after(20ms, t0);
    EXPECT_EQ(*s.deadline(), t0 + 20ms);

    s.frame_started(t0 + 10ms);  // a frame for other reasons leaves the timer alone
    EXPECT_TRUE(s.deadline());
    s.frame_started(t0 + 25ms);
    EXPECT_FALSE(s.deadline());

    s.request_after(1s, t0);
    s.request_now();
    EXPECT_TRUE(s.due(t0));
    s.frame_started(t0);
    EXPECT_FALSE(s.deadline());
}

TEST(FramePacer, FramesNoInputAsksForKeepToTheDisplaysRate) {
    const GuiClock::time_point t0 = GuiClock::now();
    FramePacer pacer;
    pacer.set_refresh_rate(50);  // 20 ms a refresh
    EXPECT_EQ(pacer.earliest(t0, false), t0);  // no frame yet
    pacer.frame_started(t0, false);
    // Output right after a frame waits for the next refresh; input never does.
    EXPECT_EQ(pacer.earliest(t0 + 5ms, false), t0 + 20ms);
    EXPECT_EQ(pacer.earliest(t0 + 5ms, true), t0 + 5ms);
    EXPECT_EQ(pacer.earliest(t0 + 25ms, false), t0 + 25ms);
    // Soon after a frame that took input (a key's echo), frames come at once.
    pacer.frame_started(t0 + 30ms, true);
    EXPECT_EQ(pacer.earliest(t0 + 31ms, false), t0 + 31ms);
    pacer.frame_started(t0 + 31ms, false);
    EXPECT_EQ(pacer.earliest(t0 + 32ms, false), t0 + 32ms);
    EXPECT_EQ(pacer.earliest(t0 + 30ms + FramePacer::kAfterInput + 1ms, false),
              t0 + 30ms + FramePacer::kAfterInput + 1ms);
    pacer.frame_started(t0 + 200ms, false);
    EXPECT_EQ(pacer.earliest(t0 + 201ms, false), t0 + 220ms);

    // A postponed request waits; an earlier one is moved, a later one kept.
    RepaintScheduler s;
    s.request_now();
    s.postpone(t0 + 220ms);
    EXPECT_FALSE(s.due(t0 + 210ms));
    EXPECT_TRUE(s.due(t0 + 220ms));
    s.postpone(t0 + 500ms);
    s.postpone(t0 + 300ms);
    EXPECT_EQ(*s.deadline(), t0 + 500ms);
    s.frame_started(t0 + 500ms);
    s.postpone(t0 + 600ms);  // nothing asked: nothing to wait for
    EXPECT_FALSE(s.deadline());
}

TEST(RepaintSignal, RequestsFromManyThreadsWakeTheLoopOnce) {
    std::atomic<int> wakes{0};
    RepaintSignal signal([&] { ++wakes; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j) signal.request();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(signal.take());
    EXPECT_FALSE(signal.take());
    // Taken, but its frame has not started: later requests are recorded
    // for the loop without waking it again.
    signal.request();
    signal.request();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(signal.take());
    signal.frame_started();
    EXPECT_FALSE(signal.take());
    signal.request();
    EXPECT_EQ(wakes.load(), 2);
    // A request between a frame's start and the loop's next look wakes it once.
    signal.frame_started();
    signal.request();
    signal.request();
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_TRUE(signal.take());
    signal.frame_started();
    signal.disconnect();
    signal.request();
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_TRUE(signal.take());  // still recorded
}

}  // namespace
}  // namespace kv
