#include "core/thread.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(Threads, NamesAreCutToFifteenBytes) {
    EXPECT_EQ(thread_name_for("connection-reader"), "connection-read");
    EXPECT_EQ(thread_name_for("connection-writer"), "connection-writ");
    EXPECT_EQ(thread_name_for("background"), "background");
    EXPECT_EQ(thread_name_for("update-install"), "update-install");
    std::string seen;
    auto t = spawn_thread("connection-reader", [&] { seen = current_thread_name(); });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen, "connection-read");
}

TEST(Threads, AnEscapedExceptionIsReportedAndHandedOn) {
    std::mutex m;
    std::vector<std::string> reports;
    set_thread_failure_reporter([&](const std::string& name, const std::string& what) {
        std::lock_guard lock(m);
        reports.push_back(name + ": " + what);
    });
    std::string handed;
    auto t = spawn_thread(
        "telnet-reader", [] { throw std::runtime_error("boom"); }, [&](const std::string& w) { handed = w; });
    ASSERT_TRUE(t);
    t->join();
    set_thread_failure_reporter({});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "telnet-reader: boom");
    EXPECT_EQ(handed, "boom");
    EXPECT_EQ(run_guarded("x", [] {}), "");
}

}  // namespace
}  // namespace kv
