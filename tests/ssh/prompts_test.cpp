/*
 * Tests the prompts shown in the terminal during login, using in-memory channels in place of a
 * window and a server. PromptRig holds the far ends: tests queue keystrokes and control messages
 * first, then call read_prompt_line, which finds its input waiting, and look at the result and the
 * screen. Bytes after the end of a line stay in held_back for the next prompt. The last test
 * covers the loopback socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/loopback.hpp"
#include "ssh/prompts.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct PromptRig {
    EventReceiver shown;
    WriterChannel typed;
    Sender<SshControl> control;
    SshSessionIo io;

    // Each channel is split: the session's ends go into io, and the rig keeps the others to act as
    // the user and the terminal.
    PromptRig() {
        auto [ev_tx, ev_rx] = make_event_channel();
        auto [in_tx, in_rx] = make_writer_channel();
        auto [ctl_tx, ctl_rx] = channel<SshControl>();
        shown = std::move(ev_rx);
        typed = std::move(in_tx);
        control = std::move(ctl_tx);
        io.events = std::move(ev_tx);
        io.input = std::move(in_rx);
        io.control = std::move(ctl_rx);
    }
    // Each call sends one separate buffer, which matters where a line is split across two.
    void type(std::string_view text) { typed.send(Bytes(text.begin(), text.end())); }
    // Everything written to the terminal so far.
    std::string screen() {
        // Reading empties the queue, so a second call returns only newer text. Events other than
        // data are dropped.
        std::string out;
        while (auto e = shown.try_recv())
            if (auto* d = std::get_if<ConnectionEvent::Data>(&e->value)) out.append(d->bytes.begin(), d->bytes.end());
        return out;
    }
};

TEST(Prompts, LineEditing) {
    struct Case {
        std::vector<std::string> typed;
        bool echo;
        std::expected<std::string, std::string> line;
        std::string screen;
        std::string left;
    };
    // Some literals are split because a hex escape takes in all hex digits that follow: "\x7fab"
    // would be one oversized character. Erasing writes "\b \b" per character, and nothing when the
    // line is empty. Arrow keys and tabs are ignored. A line feed right after "\r" in the same
    // buffer is swallowed, and the rest is held back. The invalid byte \xff becomes U+FFFD.
    const Case cases[] = {
        {{"secret\r"}, false, "secret", "P: \r\n", ""},
        {{"abc\r"}, true, "abc", "P: abc\r\n", ""},
        {{"\x7f" "ab\x08" "c\n"}, true, "ac", "P: ab\b \bc\r\n", ""},
        {{"ab\x15" "xy\r"}, true, "xy", "P: ab\b \b\b \bxy\r\n", ""},
        {{"ab\x15" "xy\r"}, false, "xy", "P: \r\n", ""},
        {{"a\x1b[Ab\r"}, true, "ab", "P: ab\r\n", ""},
        {{"a\tb\r"}, true, "ab", "P: ab\r\n", ""},
        {{"x\r\ny\r"}, false, "x", "P: \r\n", "y\r"},
        {{"x\r", "\ny"}, false, "x", "P: \r\n", ""},
        {{"pa", "ss\x03"}, false, std::unexpected("Login cancelled"), "P: ^C\r\n", ""},
        {{"\x04"}, true, std::unexpected("Login cancelled"), "P: ^C\r\n", ""},
        {{"\xc3\xa9\xff\r"}, false, "\xc3\xa9\xef\xbf\xbd", "P: \r\n", ""},
    };
    for (const auto& c : cases) {
        PromptRig rig;
        for (const auto& t : c.typed) rig.type(t);
        auto line = read_prompt_line(rig.io, "P: ", c.echo);
        EXPECT_EQ(line, c.line) << c.typed.front();
        EXPECT_EQ(rig.screen(), c.screen) << c.typed.front();
        EXPECT_EQ(std::string(rig.io.held_back.begin(), rig.io.held_back.end()), c.left) << c.typed.front();
    }
}

TEST(Prompts, LineFeedInALaterBufferEndsTheNextPrompt) {
    PromptRig rig;
    rig.type("x\r");
    // Here the line feed starts a new buffer, so it is not joined to the "\r" before it and
    // answers the second prompt with an empty line. The third prompt then gets y.
    rig.type("\ny\r");
    EXPECT_EQ(read_prompt_line(rig.io, "", false), std::string("x"));
    EXPECT_EQ(read_prompt_line(rig.io, "", false), std::string(""));
    EXPECT_EQ(read_prompt_line(rig.io, "", false), std::string("y"));
}

TEST(Prompts, LongLinesKeepTheFirst4096Bytes) {
    PromptRig rig;
    rig.type(std::string(5000, 'z') + "\r");
    auto line = read_prompt_line(rig.io, "", false);
    ASSERT_TRUE(line);
    // The excess is dropped without an error, and Enter still ends the line.
    EXPECT_EQ(line->size(), kPromptLineMax);
}

TEST(Prompts, ResizeIsKeptAndCloseDisconnects) {
    PromptRig rig;
    rig.control.send(SessionControl::Resize{100, 30});
    rig.control.send(SessionControl::Resize{120, 40});
    rig.type("ok\r");
    ASSERT_TRUE(read_prompt_line(rig.io, "", true));
    // A resize does not interrupt the prompt. Only the latest size is kept, for the session to
    // apply later.
    ASSERT_TRUE(rig.io.pending_resize);
    EXPECT_EQ(rig.io.pending_resize->columns, 120);
    EXPECT_EQ(rig.io.pending_resize->rows, 40);

    rig.control.send(SessionControl::Close{});
    EXPECT_EQ(read_prompt_line(rig.io, "", true), std::unexpected(std::string("Disconnected")));

    PromptRig gone;
    // Assigning an empty channel drops the sender, and a closed input ends the prompt just as
    // Close does.
    gone.typed = WriterChannel();
    EXPECT_EQ(read_prompt_line(gone.io, "", true), std::unexpected(std::string("Disconnected")));
}

TEST(Prompts, TerminalTextTurnsLineFeedsIntoCrLf) {
    PromptRig rig;
    send_terminal_text(rig.io.events, "a\nb\n");
    EXPECT_EQ(rig.screen(), "a\r\nb\r\n");
}

TEST(Loopback, PairIsConnected) {
    auto pair = loopback_socket_pair();
    ASSERT_TRUE(pair) << pair.error();
    // MSG_NOSIGNAL turns a broken connection into a failed check, where SIGPIPE would end the
    // whole test program. Data is sent both ways, since one direction alone would not prove the
    // pair.
    ASSERT_EQ(::send(pair->connecting.get(), "ping", 4, MSG_NOSIGNAL), 4);
    char buffer[8] = {};
    ASSERT_EQ(::recv(pair->accepted.get(), buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(::send(pair->accepted.get(), "pong", 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(::recv(pair->connecting.get(), buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

}  // namespace
}  // namespace kv
