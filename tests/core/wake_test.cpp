#include "core/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kv {
namespace {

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

    rx.close();  // the background thread is gone
    wake_ui();   // still fine
    EXPECT_EQ(repaints.load(), 3);
    EXPECT_FALSE(rx2.try_recv());  // the second sender was never used
}

}  // namespace
}  // namespace kv
