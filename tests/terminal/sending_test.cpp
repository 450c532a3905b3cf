#include <gtest/gtest.h>

#include "transport/connection.hpp"
#include "transport/support.hpp"
#include "support.hpp"

namespace kv {
namespace {

using namespace test;

TEST(Sending, NothingLeavesUnlessConnectedAndNoTransferRuns) {
    struct Stuck : TabTransfer {
        void feed(TerminalTab&, std::span<const std::uint8_t>) override {}
        bool tick(TerminalTab&) override { return false; }
        void cancel(TerminalTab&, std::string_view) override {}
        void connection_closed() override {}
        bool finished() const override { return false; }
    };
    TabFixture f;
    send_text(f.t(), "early");  // still connecting
    f.connect();
    send_text(f.t(), "now");
    EXPECT_EQ(f.link.take(), "now");
    f.t().transfer = std::make_unique<Stuck>();
    send_typed_bytes(f.t(), bytes_of("k"));
    paste_text(f.t(), "p");
    f.receive("login:");  // data goes to the transfer, not the screen
    EXPECT_EQ(f.link.take(), "");
    EXPECT_EQ(f.screen_text(), "");
    f.close();
    EXPECT_FALSE(f.t().transfer);
}

TEST(Sending, AnswersTheHostDoesNotReadHoldBackItsDataAndTypedBytesStillGo) {
    std::string answer;
    {
        TabFixture probe;
        probe.connect();
        probe.receive("\x1b[c");
        answer = probe.link.take();
        ASSERT_FALSE(answer.empty());
    }
    // A host that asks for the terminal's attributes all the time and reads nothing.
    std::string chunk;
    while (chunk.size() + 3 <= kReadChunk) chunk += "\x1b[c";
    const std::size_t answers_per_chunk = chunk.size() / 3 * answer.size();

    TabFixture f;
    f.connect();
    std::size_t delivered = 0;
    auto deliver = [&] {
        ASSERT_TRUE(f.sender().try_send(ConnectionEvent::Data{Bytes(chunk.begin(), chunk.end())}));
        ++delivered;
        poll_tab(f.t());
    };
    for (int round = 0; round < 400 && f.t().events.queued() == 0; ++round) deliver();
    // The tab has stopped taking what the host sends: its reader now fills
    // the event channel's budget and waits, and TCP slows the host.
    for (int more = 0; more < 3; ++more) deliver();
    EXPECT_GE(f.t().events.queued(), 3u);
    send_text(f.t(), "typed");  // never dropped, never waits

    std::string waiting = f.link.take();
    EXPECT_LE(waiting.size(), kConnectionDataBudget + answers_per_chunk + 5);
    EXPECT_TRUE(waiting.ends_with("typed"));

    // Once the host reads again everything it asked for is answered.
    std::size_t answered = waiting.size() - 5;
    for (int round = 0; round < 2000 && answered < delivered * answers_per_chunk; ++round) {
        poll_tab(f.t());
        answered += f.link.take().size();
    }
    EXPECT_EQ(answered, delivered * answers_per_chunk);
    EXPECT_EQ(f.t().events.queued(), 0u);
}

TEST(Sending, LocalEchoShowsTypedTextAsReceived) {
    SessionProfile p = raw_profile();
    p.local_echo = true;
    TabFixture f(p);
    f.connect();
    send_typed_bytes(f.t(), bytes_of("ls"));
    send_typed_bytes(f.t(), bytes_of("\r"));
    send_text(f.t(), "pwd");
    EXPECT_EQ(f.link.take(), "ls\rpwd");
    EXPECT_EQ(f.screen_text(), "ls\npwd");
    EXPECT_EQ(transcript_text(f.t().transcript), "ls\r\npwd");
}

TEST(Sending, TextIsSentInTheSessionCharacterSet) {
    SessionProfile p = raw_profile();
    p.encoding = "CP437";
    TabFixture f(p);
    f.connect();
    send_text(f.t(), "\xc3\xa9");  // é
    paste_text(f.t(), "\xc3\xa9\n");
    EXPECT_EQ(f.link.take(), "\x82\x82\r");
}

TEST(Paste, PlainAndBracketed) {
    TabFixture f;
    f.connect();
    paste_text(f.t(), "a\r\nb\n");
    EXPECT_EQ(f.link.buffers(), std::vector<std::string>{"a\rb\r"});
    f.receive("\x1b[?2004h");
    paste_text(f.t(), "x\x1b[201~y\r\nz");
    EXPECT_EQ(f.link.buffers(), std::vector<std::string>{"\x1b[200~x[201~y\rz\x1b[201~"});

    f.t().profile.ignore_bracketed = true;
    paste_text(f.t(), "q\n");
    EXPECT_EQ(f.link.take(), "q\r");
}

TEST(Paste, LineDelaySpacesTheLines) {
    SessionProfile p = raw_profile();
    p.line_delay_ms = 100;
    TabFixture f(p);
    f.connect();
    paste_text(f.t(), "one\ntwo\n");
    EXPECT_EQ(f.sent_after(0ms), "one\r");
    EXPECT_EQ(f.sent_after(99ms), "");
    EXPECT_EQ(f.sent_after(1ms), "two\r");
    EXPECT_EQ(f.sent_after(1s), "");
    EXPECT_TRUE(f.t().paste_lines.empty());
}

TEST(Paste, PromptWaitsForTheHost) {
    SessionProfile p = raw_profile();
    p.paste_prompt = "$ ";
    p.paste_wait_ms = 0;
    TabFixture f(p);
    f.connect();
    paste_text(f.t(), "one\ntwo");
    EXPECT_EQ(f.sent_after(0ms), "one\r");
    f.advance(1h);
    f.receive("one\r\nout");
    EXPECT_EQ(f.link.take(), "");
    f.receive("put\r\nuser@host:~$ ");
    EXPECT_EQ(f.link.take(), "two");  // the last line had no LF: no CR

    // With a wait limit the next line goes after it at the latest.
    p.paste_wait_ms = 2000;
    TabFixture g(p);
    g.connect();
    paste_text(g.t(), "a\nb\n");
    EXPECT_EQ(g.sent_after(0ms), "a\r");
    EXPECT_EQ(g.sent_after(1999ms), "");
    EXPECT_EQ(g.sent_after(1ms), "b\r");
}

TEST(Paste, CharacterDelaySendsOneBytePerPoll) {
    SessionProfile p = raw_profile();
    p.char_delay_ms = 10;
    TabFixture f(p);
    f.connect();
    paste_text(f.t(), "ab\nc");
    poll_tab(f.t());
    poll_tab(f.t());  // a second poll at the same moment sends nothing
    EXPECT_EQ(f.link.take(), "a");
    EXPECT_EQ(f.sent_after(9ms), "");
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
        f.advance(i == 0 ? 1ms : 10ms);
        poll_tab(f.t());
        sent.push_back(f.link.take());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"b", "\r", "c", "", "", ""}));
}

TEST(Paste, DisconnectEmptiesTheQueueAndAReconnectKeepsIt) {
    SessionProfile p = raw_profile();
    p.line_delay_ms = 50;
    TabFixture f(p);
    f.connect();
    paste_text(f.t(), "1\n2\n3\n");
    poll_tab(f.t());
    reconnect_tab(f.t());
    EXPECT_EQ(f.t().paste_lines.size(), 2U);
    disconnect_tab(f.t());
    EXPECT_TRUE(f.t().paste_lines.empty());
    EXPECT_EQ(f.t().paste_line_left(), 0U);
}

// What the host prints and what the user types, in turn; typed keys go one
// key at a time (a text of several characters is one key each, an escape
// sequence one key), each echoed by the host when `echo` is set.
struct Turn {
    enum Kind : std::uint8_t { Host, Type, TypeSilently, TypeChunk } kind;
    std::string text;
};

void play(TabFixture& f, const std::vector<Turn>& turns) {
    for (const Turn& turn : turns) {
        if (turn.kind == Turn::Host) {
            f.receive(turn.text);
        } else if (turn.kind == Turn::TypeChunk || turn.text.starts_with('\x1b')) {
            send_typed_bytes(f.t(), bytes_of(turn.text));
        } else {
            for (char c : turn.text) {
                send_typed_bytes(f.t(), bytes_of(std::string_view(&c, 1)));
                if (turn.kind == Turn::Type && c != '\r') f.receive(std::string_view(&c, 1));
            }
        }
    }
}

// Whether input is at a password prompt comes from what the host printed on
// the row before the user began typing the line, and holds until the line's
// Enter: a command line with the word is kept whole with its Enter, the next
// prompt sharing a row with a password prompt is not one, and the Enter that
// ends a password is kept.
TEST(Recorder, APasswordPromptIsWhatTheHostPrintedForTheLine) {
    using R = RecordedInput;
    const R password{R::PasswordStep{}};
    const auto text = [](std::string t) { return R{R::Text{std::move(t)}}; };
    struct Case {
        const char* name;
        std::vector<Turn> turns;
        std::vector<R> expected;
    };
    const Case cases[] = {
        {"read -s with its prompt on the command line",
         {{Turn::Host, "$ "}, {Turn::Type, "read -s -p \"Password: \" pw\r"}, {Turn::Host, "\r\nPassword: "},
          {Turn::TypeSilently, "hunter2\r"}, {Turn::Host, "\r\n$ "}, {Turn::Type, "echo $pw\r"}},
         {text("read -s -p \"Password: \" pw\r"), password, text("\recho $pw\r")}},
        {"mysql --password",
         {{Turn::Host, "$ "}, {Turn::Type, "mysql --password\r"}, {Turn::Host, "\r\nEnter password: "},
          {Turn::TypeSilently, "s3cret\r"}, {Turn::Host, "\r\nmysql> "}, {Turn::Type, "quit\r"}},
         {text("mysql --password\r"), password, text("\rquit\r")}},
        {"grep password log",
         {{Turn::Host, "\x1b[?2004h$ "}, {Turn::Type, "grep password log\r"},
          {Turn::Host, "\r\n\x1b[?2004l\rgrep: log: No such file or directory\r\n\x1b[?2004h$ "},
          {Turn::Type, "ls\r"}},
         {text("grep password log\rls\r")}},
        {"the next prompt shares the password prompt's row",
         {{Turn::Host, "$ "}, {Turn::Type, "read -s -p 'Password: ' pw\r"}, {Turn::Host, "\r\nPassword: "},
          {Turn::TypeSilently, "hunter2\r"}, {Turn::Host, "\x1b[?2004h$ "}, {Turn::Type, "echo next\r"}},
         {text("read -s -p 'Password: ' pw\r"), password, text("\recho next\r")}},
        {"a coloured prompt and a passphrase",
         {{Turn::Host, "Enter \x1b[1mpass\x1b[0mphrase for key '/root/.ssh/id_ed25519': "},
          {Turn::TypeSilently, "long phrase\r"}, {Turn::Host, "\r\n$ "}, {Turn::Type, "exit\r"}},
         {password, text("\rexit\r")}},
        {"a PIN typed in one piece",
         {{Turn::Host, "Enter PIN: "}, {Turn::TypeChunk, "1234\r"}, {Turn::Host, "\r\n$ "}},
         {password, text("\r")}},
        {"keys typed ahead of the prompt go with the password",
         {{Turn::Host, "$ "}, {Turn::Type, "sudo ls\r"}, {Turn::Type, "hun"},
          {Turn::Host, "\r\n[sudo] password for me: "}, {Turn::TypeSilently, "ter2\r"}},
         {text("sudo ls\r"), password, text("\r")}},
        {"Ctrl+C ends the password prompt's line",
         {{Turn::Host, "Password: "}, {Turn::TypeSilently, "hu\x03"}, {Turn::Host, "^C\r\n$ "},
          {Turn::Type, "ls\r"}},
         {password, text("\x03ls\r")}},
        {"editing a command line that has the word",
         {{Turn::Host, "$ "}, {Turn::Type, "grep password log"}, {Turn::Type, "\x1b[H"},
          {Turn::Host, "\r$ "}, {Turn::Type, "s"}, {Turn::Host, "grep password log\x1b[17D"},
          {Turn::Type, "\r"}},
         {text("grep password log"), R{R::Bytes{Bytes{0x1b, '[', 'H'}}}, text("s\r")}},
        {"a full-screen program shows the word on another row",
         {{Turn::Host, "\x1b[?1049h\x1b[H\x1b[2Jdb_password = 1\x1b[5;1H"}, {Turn::Type, "ihello"},
          {Turn::Type, "\x1b"}},
         {text("ihello"), R{R::Bytes{Bytes{0x1b}}}}},
        {"arrow keys and typed text",
         {{Turn::Host, "$ "}, {Turn::Type, "ls"}, {Turn::Type, "\r"}, {Turn::Type, "\x1b[A"},
          {Turn::Type, "\x1b[B"}, {Turn::Type, "exit"}},
         {text("ls\r"), R{R::Bytes{Bytes{0x1b, '[', 'A', 0x1b, '[', 'B'}}}, text("exit")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TabFixture f;
        f.connect();
        f.t().recorder.emplace();
        play(f, c.turns);
        EXPECT_EQ(*f.t().recorder, c.expected);
    }
}

TEST(Recorder, PastesAndInputWhileNotConnectedAreNotRecorded) {
    TabFixture f;
    f.connect();
    start_recording(f.t());
    send_text(f.t(), "ls\r");
    paste_text(f.t(), "pasted");
    f.close();
    send_text(f.t(), "later");
    using R = RecordedInput;
    EXPECT_EQ(*f.t().recorder, std::vector<R>{R{R::Text{"ls\r"}}});
}

}  // namespace
}  // namespace kv
