// Large "stream" answers through the real request server and operations:
// written as their clients read them, byte for byte what an answer built
// whole would be, whatever the tab receives meanwhile; and charged for
// before they are built, so that scripts that do not read theirs cannot make
// the program build and hold ever more of them.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback_client.hpp"
#include "support/env_guard.hpp"
#include "support/script_app.hpp"
#include "support/script_load.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::request_line;

std::string stream_line(const std::string& token, std::uint64_t position) {
    return request_line(token, R"("op":"stream","tab":"1","position":)" + std::to_string(position));
}

// The start of a reply, for a failure's message.
std::string start_of(std::string reply) {
    if (reply.size() > 200) reply = reply.substr(0, 200) + "... (" + std::to_string(reply.size()) + " bytes)";
    return reply;
}

// A client with a small receive buffer, so that what it does not read
// stays with the server.
UniqueFd small_window_client(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

// Reads until the server closes, a little at a time with pauses; `midway`
// runs once the first 64 KiB have come.
std::string read_slowly(int fd, const std::function<void()>& midway) {
    std::string out;
    char buffer[4096];
    bool called = false;
    for (int reads = 1;; ++reads) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        if (!called && out.size() >= 64 * 1024) {
            called = true;
            midway();
        }
        if (reads % 16 == 0) std::this_thread::sleep_for(1ms);
    }
}

// Characters of every length, the ones JSON escapes among them, cut at no
// particular place.
std::string mixed_text(std::size_t bytes) {
    const std::string unit = "Gr\xc3\xbc\xc3\x9f" "e \"quoted\" back\\slash \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 "
                             "\x01\x1b[1m\x7f\tend\r\n";
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

TEST(LargeAnswers, AreTheBytesOfOneBuiltWholeHoweverSlowlyTheyAreRead) {
    struct Case {
        const char* name;
        std::string received;
        std::uint64_t position;
    };
    const Case cases[] = {
        {"a host's output", test::host_output(700'000), 0},
        {"characters of every length", mixed_text(500'000), 0},
        {"from inside the text", mixed_text(500'000), 123'457},
        {"from a position already dropped", test::host_output(4'100'000), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir base;
        test::EnvGuard env;
        env.set("XDG_RUNTIME_DIR", base.path().string());
        test::ScriptApp app(c.received);
        ASSERT_NE(app.endpoint(), nullptr) << app.error();
        const std::string token = app.endpoint()->token;
        const std::string expected = app.whole_stream_answer(c.position) + "\n";
        ASSERT_GT(expected.size(), 300'000u);

        UniqueFd fd = small_window_client(app.endpoint()->port);
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(test::send_all(fd.get(), stream_line(token, c.position)));
        // Meanwhile the tab receives so much that the text the answer is
        // made of is dropped from it.
        const std::string got = read_slowly(fd.get(), [&] { app.receive(test::host_output(4'100'000)); });
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the first difference at byte "
                                     << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                                            got.begin();
    }
}

// What a request for a large answer is told while others' unread answers
// take the room for them: at once, before anything is built; a quick
// request is still answered; and the unread answer that made no progress
// for the idle limit makes room, so that the next request is answered.
TEST(LargeAnswers, AreChargedForBeforeTheyAreBuilt) {
    test::TempDir base;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", base.path().string());
    test::ScriptApp app(test::host_output(2'000'000), {.reply_budget = 3u << 20});
    ASSERT_NE(app.endpoint(), nullptr) << app.error();
    ApiEndpoint& endpoint = *app.endpoint();
    const std::string token = endpoint.token;
    const std::string answer = app.whole_stream_answer(0) + "\n";

    // One that never reads its answer: it has begun to come.
    UniqueFd unread = small_window_client(endpoint.port);
    ASSERT_TRUE(test::send_all(unread.get(), stream_line(token, 0)));
    char first = 0;
    ASSERT_EQ(::recv(unread.get(), &first, 1, MSG_PEEK), 1);

    const std::string no_room =
        R"({"error":"Other scripts have not yet read the large answers they asked for; try this request again in a moment.","ok":false})"
        "\n";
    UniqueFd refused = test::connect_to(endpoint.port);
    ASSERT_TRUE(test::send_all(refused.get(), stream_line(token, 0)));
    EXPECT_EQ(start_of(test::read_to_end(refused.get())), no_room);
    EXPECT_EQ(endpoint.refused_connections(), 1u);
    EXPECT_EQ(endpoint.stalled_connections(), 0u);

    UniqueFd quick = test::connect_to(endpoint.port);
    ASSERT_TRUE(test::send_all(quick.get(), request_line(token, R"("op":"tabs")")));
    EXPECT_EQ(test::read_to_end(quick.get()), R"({"ok":true,"result":{"tabs":[{"caption":"shell","id":"1"}]}})" "\n");

    // Past the idle limit the next one that finds no room makes it.
    std::this_thread::sleep_for(kScriptIdleLimit + 200ms);
    UniqueFd again = test::connect_to(endpoint.port);
    ASSERT_TRUE(test::send_all(again.get(), stream_line(token, 0)));
    EXPECT_EQ(start_of(test::read_to_end(again.get())), no_room);
    const auto end = Clock::now() + 10s;
    while (endpoint.stalled_connections() == 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(endpoint.stalled_connections(), 1u);
    UniqueFd answered = test::connect_to(endpoint.port);
    ASSERT_TRUE(test::send_all(answered.get(), stream_line(token, 0)));
    const std::string last = test::read_to_end(answered.get());
    EXPECT_TRUE(last == answer) << start_of(last);
    EXPECT_LT(test::read_to_end(unread.get()).size(), answer.size());
}

}  // namespace
}  // namespace kv
