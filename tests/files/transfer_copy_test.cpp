/*
 * Runs copy_with_progress over in-memory lambdas and checks the bytes copied, the progress events
 * and the error texts of a cancelled and a failed copy. The three copies share one channel, cancel
 * flag and reader, so the read offset is rewound before each later copy. A second test feeds fixed
 * strings to terminal_output_as_log.
 */
#include <gtest/gtest.h>

#include "files/transfer_copy.hpp"

namespace kv {
namespace {

TEST(TransferCopy, CopiesReportsAndStops) {
    auto [sender, events] = channel<BrowserEvent>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::string source(200'000, 'x');
    std::size_t at = 0;
    std::string sink;
    CopyReader reader = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
        // Gives 0 once all 200,000 bytes are read, until `at` is rewound.
        std::size_t n = std::min(buffer.size(), source.size() - at);
        std::copy_n(source.data() + at, n, buffer.data());
        at += n;
        return n;
    };
    CopyWriter writer = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        sink.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    // Progress counts from the starting offset: 10 first, then 10 + 200,000 = 200,010 at the end.
    ASSERT_TRUE(copy_with_progress(reader, writer, "f", 10, 200'010, sender, cancel));
    EXPECT_EQ(sink, source);
    auto first = events.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<BrowserEvent::Progress>(first->value).done, 10u);
    std::optional<BrowserEvent> last;
    while (auto e = events.try_recv()) last = std::move(e);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<BrowserEvent::Progress>(last->value).done, 200'010u);

    cancel->store(true);
    at = 0;
    auto stopped = copy_with_progress(reader, writer, "f", 0, 0, sender, cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Cancelled");

    cancel->store(false);
    CopyWriter broken = [](auto) -> std::expected<void, std::string> { return std::unexpected(std::string("disk full")); };
    at = 0;
    auto failed = copy_with_progress(reader, broken, "name.bin", 0, 0, sender, cancel);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "name.bin: disk full");
}

TEST(TransferCopy, TerminalOutputBecomesLogText) {
    EXPECT_EQ(terminal_output_as_log("Password: \r\nline\rover\r\n"), "Password: \nlineover\n");
    // A lone 0xE9 is not valid UTF-8, so U+FFFD (EF BF BD) replaces it.
    EXPECT_EQ(terminal_output_as_log("caf\xe9"), "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace kv
