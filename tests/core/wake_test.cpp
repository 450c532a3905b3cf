#include "core/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kv {
namespace {

TEST(PendingWake, AnAskWhileOneIsPendingSendsNothingUntilItIsTaken) {
    PendingWake wake;
    EXPECT_FALSE(wake.pending());
    EXPECT_TRUE(wake.ask());
    EXPECT_FALSE(wake.ask());
    EXPECT_FALSE(wake.ask());
    EXPECT_TRUE(wake.pending());
    EXPECT_TRUE(wake.take());
    EXPECT_FALSE(wake.take());
    EXPECT_TRUE(wake.ask());

    // Many threads asking at once: exactly one of them sends.
    wake.take();
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j)
                if (wake.ask()) ++sent;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent.load(), 1);
}

// The registrations are process-wide and final, so one test covers them.
TEST(WakeUi, CoalescesAndKeepsTheFirstRegistration) {
    wake_ui();  // nothing registered yet: does nothing

    std::atomic<int> repaints{0};
    auto [tx, rx] = wake_channel();
    ASSERT_TRUE(register_repaint_hook([&] { ++repaints; }));
    ASSERT_TRUE(register_wake_sender(tx));
    EXPECT_FALSE(register_repaint_hook([] {}));
    auto [tx2, rx2] = wake_channel();
    EXPECT_FALSE(register_wake_sender(tx2));

    std::thread a([] { wake_ui(); });
    std::thread b([] { wake_ui(); });
    a.join();
    b.join();
    EXPECT_EQ(repaints.load(), 2);
    EXPECT_TRUE(rx.try_recv());   // two wake-ups before the tick wake it once
    EXPECT_FALSE(rx.try_recv());
    // Taken: the next ask sends again, and asks before that wait is over
    // send nothing more.
    wake_ui();
    wake_ui();
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());
    // A timed wait takes it too, and one that timed out leaves the next ask free to send.
    wake_ui();
    EXPECT_TRUE(rx.recv_timeout(std::chrono::milliseconds(0)));
    EXPECT_FALSE(rx.recv_timeout(std::chrono::milliseconds(0)));
    wake_ui();
    EXPECT_TRUE(rx.try_recv());

    rx.close();  // the background thread is gone
    wake_ui();   // still fine
    EXPECT_EQ(repaints.load(), 7);
    EXPECT_FALSE(rx2.try_recv());  // the second sender was never used
}

}  // namespace
}  // namespace kv
