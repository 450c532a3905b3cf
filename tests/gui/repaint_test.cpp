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
    signal.request();
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_TRUE(signal.take());
    signal.disconnect();
    signal.request();
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_TRUE(signal.take());  // still recorded
}

}  // namespace
}  // namespace kv
