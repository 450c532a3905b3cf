#include <gtest/gtest.h>

#include "platform/bell.hpp"
#include "support.hpp"

namespace kv {
namespace {

using namespace test;

TEST(Pipeline, CharacterSplitAcrossReadsArrivesOnceWhole) {
    TabFixture f;
    f.connect();
    f.receive("a\xe2\x82");
    EXPECT_EQ(transcript_text(f.t().transcript), "a");
    f.receive("\xac b \xf0\x9f\x98");
    f.receive("\x80");
    EXPECT_EQ(transcript_text(f.t().transcript), "a\xe2\x82\xac b \xf0\x9f\x98\x80");
    EXPECT_EQ(f.t().transcript.units, 7U);  // the emoji counts two units
    EXPECT_EQ(f.screen_text(), "a\xe2\x82\xac b \xf0\x9f\x98\x80");
}

// A recorded full-screen session, cut into reads of every size from 1 to 64
// bytes, ends with the same screen and the same text as when read whole.
TEST(Pipeline, RecordedSessionGivesTheSameResultHoweverItIsCut) {
    std::string recording =
        read_file(std::filesystem::path(KELVARAN_TEST_DATA).parent_path().parent_path() / "emulator/data/vim.bin");
    ASSERT_GT(recording.size(), 1000U);
    recording.resize(recording.size() * 2 / 3);  // while vim is still on the screen
    TabFixture whole;
    whole.connect();
    process_received_data(whole.t(), bytes_of(recording));
    const std::string expected_screen = whole.screen_text();
    const std::string expected_answers = whole.link.take();
    EXPECT_FALSE(expected_screen.empty());
    EXPECT_FALSE(expected_answers.empty());
    for (std::size_t step : {1, 2, 3, 7, 64}) {
        TabFixture cut;
        cut.connect();
        for (std::size_t i = 0; i < recording.size(); i += step)
            process_received_data(cut.t(), bytes_of(std::string_view(recording).substr(i, step)));
        EXPECT_EQ(cut.screen_text(), expected_screen) << step;
        EXPECT_EQ(transcript_text(cut.t().transcript), transcript_text(whole.t().transcript)) << step;
        EXPECT_EQ(cut.link.take(), expected_answers) << step;
    }
}

TEST(Pipeline, NewLinesCountOnlyOnTheSameScreen) {
    TabFixture f(raw_profile(), 80, 4);
    f.connect();
    f.receive("1\r\n2\r\n3\r\n4\r\n5\r\n");
    EXPECT_EQ(f.t().new_lines, 2U);  // two rows went to the scrollback
    f.receive("\x1b[?1049h1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
    EXPECT_EQ(f.t().new_lines, 2U);  // entering the alternate screen
    f.receive("x\r\n");
    EXPECT_EQ(f.t().new_lines, 3U);  // scrolling on the alternate screen counts too
    f.receive("\x1b[?1049l\r\n\r\n\r\n\r\n");
    EXPECT_EQ(f.t().new_lines, 3U);  // leaving it
    f.receive("\r\n");
    EXPECT_EQ(f.t().new_lines, 4U);
}

TEST(Pipeline, AnswersGoOutAtOnceEvenWhileAPasteWaits) {
    SessionProfile p = raw_profile();
    p.line_delay_ms = 1000;
    TabFixture f(p);
    f.connect();
    paste_text(f.t(), "one\ntwo\nthree");
    EXPECT_EQ(f.sent_after(0ms), "one\r");
    f.receive("\x1b[3;5H\x1b[6n");
    EXPECT_EQ(f.link.take(), "\x1b[3;5R");
    EXPECT_EQ(f.t().paste_lines.size(), 2U);
}

TEST(Pipeline, ClipboardWritesAndOffers) {
    SessionProfile p = raw_profile();
    TabFixture offered(p);
    offered.connect();
    offered.receive("\x1b]52;c;aGk=\x07");
    EXPECT_EQ(offered.t().status_message,
              "box offers 2 copied characters: Ctrl+Shift+C or right-click, Copy takes them");
    ASSERT_TRUE(offered.t().offered_clipboard);
    EXPECT_EQ(offered.t().offered_clipboard->text, "hi");
    EXPECT_EQ(offered.t().offered_clipboard->offered_at, offered.t().now());
    offered.receive("\x1b]52;c;eA==\x07");
    EXPECT_EQ(offered.t().status_message, "box offers 1 copied character: Ctrl+Shift+C or right-click, Copy takes it");
    EXPECT_TRUE(offered.t().clipboard_writes.empty());

    p.allow_osc52 = true;
    TabFixture allowed(p);
    allowed.connect();
    allowed.receive("\x1b]52;c;aGk=\x07");
    EXPECT_EQ(allowed.t().clipboard_writes, std::vector<std::string>{"hi"});
    EXPECT_FALSE(allowed.t().status_message);
}

TEST(Pipeline, PollTakesAtMost256EventsAndABoundedAmountOfData) {
    TabFixture f;
    f.connect();
    for (int i = 0; i < 300; ++i) f.sender().send(ConnectionEvent::Data{Bytes{'.'}});
    EXPECT_TRUE(poll_tab(f.t()));
    EXPECT_EQ(f.t().transcript.units, 256U);
    EXPECT_TRUE(poll_tab(f.t()));
    EXPECT_EQ(f.t().transcript.units, 300U);
    EXPECT_FALSE(poll_tab(f.t()));

    const std::size_t chunk = 16'384;
    for (int i = 0; i < 100; ++i) f.sender().send(ConnectionEvent::Data{Bytes(chunk, 'x')});
    poll_tab(f.t());
    EXPECT_EQ(f.t().transcript.units, 300U + kBytesPerPoll);
    while (poll_tab(f.t())) {
    }
    EXPECT_EQ(f.t().transcript.units, 300U + 100 * chunk);
}

// Large reads are taken into the transcript as they are when they are valid
// UTF-8; reads cut inside a character, malformed reads, small reads and
// buffers that are mostly spare room are decoded. Either way the transcript
// holds what the whole stream read at once gives.
TEST(Pipeline, LargeReadsKeepTheSameTranscriptAsOneRead) {
    auto text_of = [](std::size_t n, std::string_view piece) {
        std::string out;
        while (out.size() < n) out += piece;
        return out;
    };
    struct Read {
        std::string bytes;
        std::size_t spare = 0;  // extra capacity of the buffer
    };
    const std::string cjk = text_of(9000, "\xe4\xb8\xad\xe6\x96\x87 ");
    const std::string emoji = text_of(9000, "ab\xf0\x9f\x98\x80");
    struct Case {
        const char* name;
        std::vector<Read> reads;
    };
    const std::vector<Case> cases = {
        {"plain", {{text_of(5000, "line\r\n")}, {text_of(7000, "more text ")}}},
        {"cut inside characters", {{cjk.substr(0, 4097)}, {cjk.substr(4097, 4099)}, {cjk.substr(8196)}}},
        {"cut inside a 4-byte character", {{emoji.substr(0, 4100)}, {emoji.substr(4100, 1)}, {emoji.substr(4101)}}},
        {"malformed", {{text_of(4096, "ok ") + "\xff\xc3(" + text_of(4096, "z")}, {"\x80" + text_of(5000, "q")}}},
        {"small and large", {{"a\xe4"}, {"\xb8"}, {"\xad" + text_of(6000, "b")}, {"c"}}},
        {"spare room", {{text_of(5000, "s"), 20000}, {text_of(5000, "t"), 100}}},
        {"replacement character sent", {{text_of(5000, "\xef\xbf\xbd")}}},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const Read& r : c.reads) all += r.bytes;
        TabFixture whole;
        whole.connect();
        process_received_data(whole.t(), bytes_of(all));

        TabFixture f;
        f.connect();
        for (const Read& r : c.reads) {
            Bytes b;
            b.reserve(r.bytes.size() + r.spare);
            b.assign(r.bytes.begin(), r.bytes.end());
            f.sender().send(ConnectionEvent::Data{std::move(b)});
        }
        while (poll_tab(f.t())) {
        }
        EXPECT_EQ(transcript_text(f.t().transcript), transcript_text(whole.t().transcript)) << c.name;
        EXPECT_EQ(f.t().transcript.units, whole.t().transcript.units) << c.name;
        EXPECT_EQ(f.screen_text(), whole.screen_text()) << c.name;
        StreamedText since = transcript_since(f.t().transcript, 4095);
        EXPECT_EQ(since.text, transcript_since(whole.t().transcript, 4095).text) << c.name;
    }
}

// Output that leaves the screen as it was (a status line written again in
// place) asks for no frame and does not restart a blinking cursor's phase;
// every output that changes what the tab shows asks for one, and a poll
// that takes both kinds asks for one too.
TEST(Pipeline, OutputThatLeavesTheScreenAsItWasAsksForNoFrame) {
    TabFixture f;
    f.connect();
    const std::string status = "\x1b" "7\x1b[1;60H\x1b[7m 12:00 \x1b[0m\x1b" "8";
    auto poll_after = [&](std::string_view text) {
        f.sender().send(ConnectionEvent::Data{Bytes(text.begin(), text.end())});
        f.t().repaint = false;
        const bool asked = poll_tab(f.t());
        EXPECT_EQ(f.t().repaint, asked) << text;
        return asked;
    };
    EXPECT_TRUE(poll_after("$ " + status));
    f.advance(300ms);
    const Instant changed = f.t().last_change;
    const std::uint64_t units = f.t().transcript.units;
    EXPECT_FALSE(poll_after(status));
    EXPECT_FALSE(poll_after(status + status));
    EXPECT_EQ(f.t().last_change, changed);
    // The text is taken in all the same (the transcript, the logs).
    EXPECT_EQ(f.t().transcript.units, units + 3 * status.size());
    const struct Case {
        const char* what;
        std::string bytes;
    } shown[] = {
        {"the clock", "\x1b" "7\x1b[1;60H\x1b[7m 12:01 \x1b[0m\x1b" "8"},
        {"the cursor moved", "\x1b[C"},
        {"a bell", "\a"},
        {"a title", "\x1b]2;build\x07"},
        {"the cursor hidden", "\x1b[?25l"},
        {"a scroll", "\x1b[24;1H\r\n"},
    };
    for (const Case& c : shown) {
        f.advance(100ms);
        EXPECT_TRUE(poll_after(c.bytes)) << c.what;
        EXPECT_EQ(f.t().last_change, f.t().now()) << c.what;
    }
    // An unchanged read and a changed one in one poll.
    f.sender().send(ConnectionEvent::Data{Bytes(status.begin(), status.end())});
    EXPECT_TRUE(poll_after("x"));
}

TEST(Pipeline, BellBeepsAtMostEveryQuarterSecondAndFlashes) {
    int beeps = 0;
    set_bell_hook([&] { ++beeps; });
    SessionProfile p = raw_profile();
    p.audio_bell = true;
    p.visual_bell = false;
    TabFixture f(p);
    f.connect();
    f.receive("\a");
    f.advance(100ms);
    f.receive("\a");
    EXPECT_EQ(beeps, 1);
    EXPECT_FALSE(f.t().flash_until);
    f.advance(200ms);
    f.receive("\a");
    EXPECT_EQ(beeps, 2);

    // The visual-bell request (ESC g) flashes whatever the settings say.
    f.receive("\x1bg");
    ASSERT_TRUE(f.t().flash_until);
    EXPECT_EQ(*f.t().flash_until, f.t().now() + 150ms);
    EXPECT_EQ(beeps, 2);
    set_bell_hook({});

    p.audio_bell = false;
    p.visual_bell = true;
    TabFixture v(p);
    v.connect();
    v.receive("\a");
    ASSERT_TRUE(v.t().flash_until);
    EXPECT_EQ(*v.t().flash_until, v.t().now() + 150ms);
}

TEST(Timers, IdleStringAfterTheIdleTimeWithoutSends) {
    SessionProfile p = raw_profile();
    p.idle_string = "\\r";
    p.idle_seconds = 60;
    TabFixture f(p);
    f.connect();
    EXPECT_EQ(f.sent_after(59s), "");
    EXPECT_EQ(f.sent_after(1s), "\r");
    f.advance(30s);
    send_text(f.t(), "x");  // a send restarts the wait
    EXPECT_EQ(f.sent_after(59s), "x");
    EXPECT_EQ(f.sent_after(1s), "\r");
}

TEST(Timers, AnIdleStringDroppedDuringATransferIsNoSend) {
    struct Stuck : TabTransfer {
        void feed(TerminalTab&, std::span<const std::uint8_t>) override {}
        bool tick(TerminalTab&) override { return false; }
        void cancel(TerminalTab&, std::string_view) override {}
        void connection_closed() override {}
        bool finished() const override { return false; }
    };
    SessionProfile p = raw_profile();
    p.idle_string = "\r";
    p.idle_seconds = 60;
    TabFixture f(p);
    f.connect();
    const Instant connected = f.t().last_send;
    f.t().transfer = std::make_unique<Stuck>();
    EXPECT_EQ(f.sent_after(90s), "");  // nothing leaves while the transfer runs
    EXPECT_EQ(f.t().last_send, connected);
    f.t().transfer.reset();
    EXPECT_EQ(f.sent_after(1s), "\r");  // the host has heard nothing for 91 seconds
    EXPECT_EQ(f.t().last_send, f.t().now());
}

}  // namespace
}  // namespace kv
