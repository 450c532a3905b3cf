#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersOneReceiverGetsEverythingInPerProducerOrder) {
    auto [tx, rx] = channel<std::pair<int, int>>();
    constexpr int kProducers = 8, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([tx = tx, p] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
        });
    tx = Sender<std::pair<int, int>>();  // only the producers hold senders now
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = rx.recv()) {
        EXPECT_EQ(v->second, next[v->first]++);
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
    EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, ReceiverDroppedMidwayDropsValuesAndNeverBlocksSenders) {
    auto live = std::make_shared<int>(0);
    std::weak_ptr<int> watch = live;
    auto [tx, rx_holder] = bounded_channel<std::shared_ptr<int>>(4);
    auto rx = std::make_unique<Receiver<std::shared_ptr<int>>>(std::move(rx_holder));
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([tx = tx, live, &refused] {
            for (int i = 0; i < 2000; ++i)
                if (!tx.send(live)) ++refused;
        });
    live.reset();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rx->recv());
    rx.reset();  // the receiver goes away while producers are blocked on a full queue
    for (auto& t : producers) t.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_FALSE(tx.send(std::make_shared<int>(1)));
    tx = Sender<std::shared_ptr<int>>();
    EXPECT_TRUE(watch.expired());  // nothing queued was leaked
}

TEST(Channel, BoundedSendWaitsForRoom) {
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    std::atomic<bool> sent{false};
    std::thread t([&, tx = tx] {
        tx.send(3);
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(rx.recv(), 1);
    t.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ByteBudgetCountsWeightAndAdmitsAnOversizeItemAlone) {
    auto [tx, rx] = budget_channel<std::string>(10, [](const std::string& s) { return s.size(); });
    EXPECT_TRUE(tx.try_send(std::string(6, 'a')));
    EXPECT_FALSE(tx.try_send(std::string(5, 'b')));  // 11 would pass the budget
    EXPECT_TRUE(tx.try_send(std::string(4, 'c')));
    EXPECT_EQ(rx.recv()->size(), 6u);
    EXPECT_EQ(rx.recv()->size(), 4u);
    EXPECT_TRUE(tx.try_send(std::string(100, 'd')));  // empty queue: passes alone
    EXPECT_FALSE(tx.try_send("e"));
    EXPECT_EQ(rx.recv()->size(), 100u);
}

TEST(Channel, SendPastBudgetNeverWaitsNorDropsAndFullTellsTheOwnerToHoldBack) {
    auto [tx, rx] = budget_channel<std::string>(10, [](const std::string& s) { return s.size(); });
    EXPECT_FALSE(tx.full());
    EXPECT_TRUE(tx.send_past_budget(std::string(8, 'a')));
    EXPECT_FALSE(tx.full());
    EXPECT_TRUE(tx.send_past_budget(std::string(8, 'b')));  // 16: past the budget, still queued
    EXPECT_TRUE(tx.full());
    EXPECT_EQ(tx.queued_weight(), 16u);
    EXPECT_FALSE(tx.try_send("c"));  // ordinary senders still wait for room
    EXPECT_EQ(rx.recv()->size(), 8u);
    EXPECT_FALSE(tx.full());
    EXPECT_EQ(tx.queued_weight(), 8u);
    rx.close();
    EXPECT_FALSE(tx.full());  // nobody drains a closed channel: nothing to wait for
    EXPECT_FALSE(tx.send_past_budget("d"));
}

TEST(Channel, TimeoutsAndEnd) {
    auto [tx, rx] = channel<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.recv_timeout(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    EXPECT_FALSE(rx.try_recv());
    EXPECT_FALSE(rx.disconnected());
    EXPECT_FALSE(rx.wait_for_value(10ms));
    tx.send(7);
    EXPECT_TRUE(rx.wait_for_value(1s));  // and the value stays
    tx = Sender<int>();
    EXPECT_FALSE(rx.disconnected());  // a value is still waiting
    EXPECT_EQ(rx.recv_timeout(1s), 7);
    EXPECT_TRUE(rx.disconnected());
    EXPECT_FALSE(rx.recv());  // returns at once: no sender left
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.wait_for_value(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A send by the receiving side's own thread takes its place among the
// others, before and after the channel is handed on, without the step that
// wakes the receiving side.
TEST(Channel, ASendFromTheReceiversThreadKeepsItsPlaceAndSkipsTheHandedOnStep) {
    auto [inner, relay] = channel<int>();
    auto [tab, events] = channel<int>();
    ASSERT_TRUE(inner.send(1));
    ASSERT_TRUE(inner.send_past_budget_from_receiver(2));
    int hooks = 0;
    relay.forward_to(tab, [&] { ++hooks; });
    EXPECT_EQ(hooks, 2);  // the two values moved
    ASSERT_TRUE(inner.send(3));
    ASSERT_TRUE(inner.send_past_budget_from_receiver(4));
    ASSERT_TRUE(inner.send(5));
    EXPECT_EQ(hooks, 4);
    for (int v = 1; v <= 5; ++v) EXPECT_EQ(events.try_recv(), v);
}

// A channel handed on to another: what waited moves there first, then every
// send goes straight there in order, each followed by the hook, on the
// sending thread; a sender waiting for room waits for the other channel's;
// the other channel sees the end only once the handed-on senders are gone,
// and the first receiver sees it then too; a send fails once the other
// channel's receiver is gone.
TEST(Channel, AChannelHandedOnDeliversStraightIntoTheOther) {
    auto [inner, relay] = bounded_channel<int>(2);
    auto [tab, events] = bounded_channel<int>(3);
    ASSERT_TRUE(inner.send(1));
    ASSERT_TRUE(inner.send(2));
    // Waits for room in the first channel until it is handed on.
    std::thread blocked([tx = inner] { EXPECT_TRUE(tx.send(3)); });
    std::this_thread::sleep_for(20ms);
    std::atomic<int> hooks{0};
    const std::thread::id test_thread = std::this_thread::get_id();
    std::atomic<int> off_thread{0};
    relay.forward_to(tab, [&] {
        ++hooks;
        if (std::this_thread::get_id() != test_thread) ++off_thread;
    });
    blocked.join();
    EXPECT_EQ(events.recv_timeout(1s), 1);
    EXPECT_EQ(events.recv_timeout(1s), 2);
    EXPECT_EQ(events.recv_timeout(1s), 3);
    EXPECT_EQ(hooks.load(), 3);  // each value moved, and the one sent
    EXPECT_EQ(off_thread.load(), 1);

    // Room is the other channel's now: a fourth value waits for it.
    tab = Sender<int>();  // only the handed-on senders keep `events` open
    for (int v = 4; v <= 6; ++v) ASSERT_TRUE(inner.send(v));
    EXPECT_TRUE(inner.full());
    EXPECT_FALSE(inner.try_send(99));
    std::atomic<bool> sent{false};
    std::thread waiting([&, tx = inner] {
        EXPECT_TRUE(tx.send(7));
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load());
    for (int v = 4; v <= 7; ++v) EXPECT_EQ(events.recv_timeout(1s), v);
    waiting.join();
    EXPECT_FALSE(events.disconnected());
    EXPECT_FALSE(relay.try_recv());  // nothing comes the old way

    // The end reaches both once the last handed-on sender is gone.
    std::thread relay_end([&] { EXPECT_FALSE(relay.recv()); });
    inner = Sender<int>();
    relay_end.join();
    EXPECT_FALSE(events.recv());
    EXPECT_TRUE(events.disconnected());

    // Handed on to a channel whose receiver then goes: sends fail.
    auto [inner2, relay2] = channel<int>();
    auto [tab2, events2] = channel<int>();
    relay2.forward_to(tab2, {});
    EXPECT_TRUE(inner2.send(1));
    events2.close();
    EXPECT_FALSE(inner2.send(2));
    EXPECT_FALSE(inner2.receiver_alive());
}

TEST(Oneshot, DeliversOnceAndReportsAGoneReceiver) {
    {
        auto [tx, rx] = oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable { tx.send("reply"); });
        EXPECT_EQ(rx.recv(), "reply");
        t.join();
        EXPECT_FALSE(rx.recv());
    }
    {
        auto [tx, rx] = oneshot<int>();
        rx.close();
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_FALSE(rx.recv());  // the sender went away without sending
    }
}

}  // namespace
}  // namespace kv
