#include <gtest/gtest.h>

#include "transport/connection.hpp"

namespace kv {
namespace {

TEST(EventChannel, OnlyDataBytesCountAgainstTheBudget) {
    auto [tx, rx] = make_event_channel(10);
    auto data = [](std::size_t n) { return ConnectionEvent::Data{Bytes(n, 'x')}; };
    EXPECT_TRUE(tx.try_send(data(8)));
    EXPECT_FALSE(tx.try_send(data(8)));  // would pass the budget: a reader would wait here
    EXPECT_TRUE(tx.try_send(ConnectionEvent::Closed{"Disconnected"}));
    EXPECT_TRUE(tx.try_send(data(2)));
    ASSERT_TRUE(rx.try_recv());
    EXPECT_TRUE(tx.try_send(data(8)));
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(tx.try_send(data(100)));  // a read larger than the budget still passes alone
}

// The engine kind shows what reaches the connection, so it serves to check
// the handle's own rules.
struct EngineHandle {
    std::pair<Sender<SessionControl>, Receiver<SessionControl>> control = channel<SessionControl>();
    std::pair<WriterChannel, WriterReceiver> writer = make_writer_channel();
    ConnectionHandle make() {
        return ConnectionHandle(writer.first, ConnectionHandle::EngineControl{control.first});
    }
    int closes() {
        int n = 0;
        while (auto m = control.second.try_recv()) n += std::holds_alternative<SessionControl::Close>(m->value);
        return n;
    }
};

TEST(ConnectionHandle, ClosedOnceWhetherClosedMovedOrDropped) {
    EngineHandle engine;
    {
        ConnectionHandle handle = engine.make();
        resize_connection(handle, 132, 43);
        auto message = engine.control.second.try_recv();
        ASSERT_TRUE(message);
        auto* resize = std::get_if<SessionControl::Resize>(&message->value);
        ASSERT_TRUE(resize);
        EXPECT_EQ(resize->columns, 132);
        EXPECT_EQ(resize->rows, 43);

        ConnectionHandle moved = std::move(handle);  // the moved-from handle closes nothing
        EXPECT_EQ(engine.closes(), 0);
        close_connection(moved);
        close_connection(moved);
        EXPECT_EQ(engine.closes(), 1);
        resize_connection(moved, 80, 24);  // nothing reaches a closed connection
        EXPECT_FALSE(engine.control.second.try_recv());
        EXPECT_FALSE(moved.writer.send(Bytes{'x'}));
    }
    EXPECT_EQ(engine.closes(), 0);  // dropping a closed handle does not close again

    {
        ConnectionHandle dropped = engine.make();
    }
    EXPECT_EQ(engine.closes(), 1);

    // Replacing a handle closes the one it held.
    ConnectionHandle first = engine.make();
    first = engine.make();
    EXPECT_EQ(engine.closes(), 1);
}

TEST(ConnectionHandle, RloginSizeIsPackedColumnsHigh) {
    EngineHandle engine;
    ConnectionHandle handle(engine.writer.first, ConnectionHandle::Socket{});
    handle.rlogin = std::make_shared<RloginState>();
    resize_connection(handle, 100, 30);
    EXPECT_EQ(handle.rlogin->packed_size.load(), (100u << 16) | 30u);
}

}  // namespace
}  // namespace kv
