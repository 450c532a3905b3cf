// The password store's own thread: calls answered in the order they were
// queued, and a reader that says when it waits.
#include "store/password_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/gated_keeper.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Kind = PasswordCall::Kind;

PasswordAnswers answers_of(Receiver<PasswordAnswers>& receiver) {
    std::optional<PasswordAnswers> got = receiver.recv_timeout(20s);
    EXPECT_TRUE(got) << "no answer";
    return got.value_or(PasswordAnswers{});
}

TEST(PasswordWorker, CallsRunInTheOrderQueuedWhileTheCallerGoesOn) {
    auto keeper = std::make_shared<test::GatedSecretKeeper>();
    PasswordWorker worker(keeper);
    // The store holds the first job; the second waits behind it.
    Receiver<PasswordAnswers> first = worker.submit({{Kind::Store, "Work", "s3cret"}, {Kind::Load, "Work", {}}});
    Receiver<PasswordAnswers> second = worker.submit({{Kind::Delete, "Work", {}}, {Kind::Load, "Work", {}}});
    ASSERT_TRUE(keeper->call_waits());
    EXPECT_FALSE(first.wait_for_value(100ms));
    EXPECT_FALSE(second.wait_for_value(0ms));
    keeper->open();

    PasswordAnswers a = answers_of(first);
    ASSERT_EQ(a.size(), 2U);
    EXPECT_EQ(a[0].value(), std::optional<std::string>{});
    EXPECT_EQ(a[1].value(), std::optional<std::string>{"s3cret"});
    PasswordAnswers b = answers_of(second);
    ASSERT_EQ(b.size(), 2U);
    EXPECT_EQ(b[0].value(), std::optional<std::string>{});
    EXPECT_EQ(b[1].value(), std::optional<std::string>{});  // deleted before it was read

    // A refusal is the store's sentence, for every call of the job.
    keeper->memory.fail_with = "The desktop password store refused the password: locked";
    Receiver<PasswordAnswers> refused = worker.submit({{Kind::Store, "Work", "x"}, {Kind::Load, "Work", {}}});
    for (const PasswordAnswer& answer : answers_of(refused)) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "The desktop password store refused the password: locked");
    }
}

TEST(PasswordWorker, AReaderSaysOnceThatItWaitsOnlyWhenTheStoreIsSlow) {
    auto keeper = std::make_shared<test::GatedSecretKeeper>();
    keeper->memory.entries["Kelvaran/Board"] = "hoot";
    PasswordWorker worker(keeper);
    std::atomic<int> told{0};
    std::optional<PasswordAnswer> read;
    std::thread reader([&] { read = worker.read("Board", 50ms, [&] { ++told; }); });
    ASSERT_TRUE(keeper->call_waits());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(told.load(), 1);
    keeper->open();
    reader.join();
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(read->value(), std::optional<std::string>{"hoot"});

    // An open store answers within the patience: nothing to tell.
    EXPECT_EQ(worker.read("Nothing", 20s, [&] { ++told; }).value(), std::optional<std::string>{});
    EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace kv
