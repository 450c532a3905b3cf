// Telnet's negotiation tables and byte rules, on a state whose replies land
// in a channel the test reads.
#include "transport/telnet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_io.hpp"

namespace kv {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

using test::hex;
using test::span_of;

struct Peer {
    std::shared_ptr<TelnetState> state = std::make_shared<TelnetState>();
    WriterReceiver replies;

    explicit Peer(bool naws = true, bool sga = true, std::string terminal_type = "xterm-256color") {
        auto [tx, rx] = make_writer_channel();
        state->writer = tx;
        replies = std::move(rx);
        state->naws = naws;
        state->sga = sga;
        state->terminal_type_answer = telnet_terminal_type_answer(terminal_type);
    }
    // Everything queued so far, as one string: the replies of parsing, then
    // what reached the writer.
    std::string sent() {
        std::string out;
        {
            std::lock_guard guard(state->lock);
            out = str(take_telnet_replies(*state));
        }
        while (auto b = replies.try_recv()) out += str(*b);
        return out;
    }
    // Feeds the bytes whole, or one byte per read, at a time of the test's.
    std::string receive(const std::string& in, bool byte_by_byte = false) {
        std::lock_guard guard(state->lock);
        if (!byte_by_byte) return str(telnet_receive(*state, bytes(in), now));
        std::string out;
        for (char c : in) out += str(telnet_receive(*state, bytes(std::string(1, c)), now));
        return out;
    }
    void ask(bool remote, std::uint8_t option, bool enable) {
        std::lock_guard guard(state->lock);
        telnet_ask(*state, remote, option, enable);
    }
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe", SB = "\xfa", SE = "\xf0";
const std::string BINARY = "\x00"s, ECHO_ = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f";

TEST(TelnetNegotiation, OpeningOffersFollowTheSessionFlags) {
    struct Case {
        bool naws, sga;
        std::string expected;
    };
    for (const Case& c : {Case{true, true, "\xff\xfb\x1f\xff\xfb\x18\xff\xfd\x03"}, Case{false, false, "\xff\xfb\x18"},
                          Case{true, false, "\xff\xfb\x1f\xff\xfb\x18"}}) {
        Peer peer(c.naws, c.sga);
        telnet_send_offers(*peer.state);
        EXPECT_EQ(hex(peer.sent()), hex(c.expected)) << c.naws << c.sga;
    }
}

// Each step: what the server sends and what we must answer. Every sequence
// runs twice: whole, and split into one-byte reads.
TEST(TelnetNegotiation, RequestsAnswersAndNoLoops) {
    struct Step {
        std::string in;
        std::string reply;
        std::string data = "";
    };
    struct Case {
        const char* what;
        bool naws;
        bool sga;
        std::vector<Step> steps;
    };
    const std::string ttype_is = IAC + SB + TTYPE + "\x00"s + "XTERM-256COLOR" + IAC + SE;
    const Case cases[] = {
        {"DO TTYPE answers our WILL; SEND gets the terminal type", true, true,
         {{IAC + DO + TTYPE, ""}, {IAC + SB + TTYPE + "\x01" + IAC + SE, ttype_is}}},
        {"DO NAWS refused each time when off", false, true,
         {{IAC + DO + NAWS, IAC + WONT + NAWS}, {IAC + DO + NAWS, IAC + WONT + NAWS},
          {IAC + DO + NAWS + IAC + DO + NAWS, IAC + WONT + NAWS + IAC + WONT + NAWS}}},
        {"DO NAWS answers our WILL with the size; a DO in force gets nothing", true, true,
         {{IAC + DO + NAWS, IAC + SB + NAWS + "\x00\x50\x00\x18"s + IAC + SE}, {IAC + DO + NAWS, ""}}},
        {"WILL ECHO accepted once", true, true, {{IAC + WILL + ECHO_, IAC + DO + ECHO_}, {IAC + WILL + ECHO_, ""}}},
        {"WILL SGA answers our DO", true, true, {{IAC + WILL + SGA, ""}}},
        {"WILL SGA refused each time when off", true, false,
         {{IAC + WILL + SGA, IAC + DONT + SGA}, {IAC + WILL + SGA, IAC + DONT + SGA}}},
        {"DO SGA when on, refused when off", true, true, {{IAC + DO + SGA, IAC + WILL + SGA}, {IAC + DO + SGA, ""}}},
        {"DO SGA refused when off", true, false, {{IAC + DO + SGA, IAC + WONT + SGA}}},
        {"unknown options refused each time, each way", true, true,
         {{IAC + WILL + "\x05", IAC + DONT + "\x05"},
          {IAC + WILL + "\x05", IAC + DONT + "\x05"},
          {IAC + DO + "\xc8", IAC + WONT + "\xc8"},
          {IAC + DO + "\xc8", IAC + WONT + "\xc8"},
          {IAC + DO + "\x22", IAC + WONT + "\x22"}}},
        // A timing mark asked for again and again (RFC 860) is answered each time.
        {"DO TIMING-MARK answered each time", true, true,
         {{IAC + DO + "\x06", IAC + WONT + "\x06"}, {IAC + DO + "\x06", IAC + WONT + "\x06"}}},
        {"WONT after WILL turns it off once", true, true,
         {{IAC + WILL + ECHO_, IAC + DO + ECHO_}, {IAC + WONT + ECHO_, IAC + DONT + ECHO_}, {IAC + WONT + ECHO_, ""}}},
        {"WONT SGA refuses our DO: no answer", true, true, {{IAC + WONT + SGA, ""}, {IAC + WONT + SGA, ""}}},
        {"DONT TTYPE refuses our offer: no answer", true, true, {{IAC + DONT + TTYPE, ""}, {IAC + DONT + TTYPE, ""}}},
        {"WONT of an option never asked: nothing", true, true, {{IAC + WONT + "\x07" + IAC + DONT + "\x07", ""}}},
        {"DO BINARY and WILL BINARY", true, true,
         {{IAC + DO + BINARY, IAC + WILL + BINARY}, {IAC + WILL + BINARY, IAC + DO + BINARY}}},
        {"data around commands; IAC IAC is one 255; NOP and GA vanish", true, true,
         {{"a" + IAC + IAC + "b" + IAC + "\xf1" + "c" + IAC + "\xf9" + "d", "", "a\xff" "bcd"}}},
        {"CR NUL is CR, CR LF and a NUL alone stay", true, true,
         {{"x\r\0y\r\n\0z"s, "", "x\ry\r\n\0z"s}}},
        {"a command between CR and NUL keeps the NUL", true, true,
         {{"\r" + IAC + "\xf1" + "\0"s, "", "\r\0"s}}},
        {"CR NUL kept while the server sends binary", true, true,
         {{IAC + WILL + BINARY, IAC + DO + BINARY}, {"x\r\0y"s, "", "x\r\0y"s}}},
        {"IAC doubled inside a sub-negotiation", true, true,
         {{IAC + SB + "\x63" + IAC + IAC + "\x01" + IAC + SE + "ok", "", "ok"}}},
        {"unknown sub-negotiations are ignored", true, true, {{IAC + SB + NAWS + "\x01" + IAC + SE, ""}}},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            Peer peer(c.naws, c.sga);
            telnet_send_offers(*peer.state);
            peer.sent();
            for (const Step& step : c.steps) {
                std::string data = peer.receive(step.in, split);
                EXPECT_EQ(hex(peer.sent()), hex(step.reply)) << c.what << (split ? " (split)" : "");
                EXPECT_EQ(hex(data), hex(step.data)) << c.what << (split ? " (split)" : "");
            }
        }
    }
}

// RFC 1143's Q method on one side of an option at a time. Each step is one
// of ours (we come to want the option on or off) or bytes from the server,
// and what we send for it; the last column is the state the side ends in.
TEST(TelnetNegotiation, TheQMethodOnEachSideOfAnOption) {
    struct Step {
        enum { Ask, Drop, Server } kind;
        std::string in;  // the server's bytes
        std::string reply;
    };
    struct Case {
        const char* what;
        bool remote;  // the server's side of ECHO, else our side of BINARY
        std::vector<Step> steps;
        TelnetQ end;
    };
    const std::string echo_on = IAC + WILL + ECHO_, echo_off = IAC + WONT + ECHO_;
    const std::string do_echo = IAC + DO + ECHO_, dont_echo = IAC + DONT + ECHO_;
    const std::string do_binary = IAC + DO + BINARY, dont_binary = IAC + DONT + BINARY;
    const std::string will_binary = IAC + WILL + BINARY, wont_binary = IAC + WONT + BINARY;
    const Case cases[] = {
        {"our request, and the server's agreement is not answered", true,
         {{Step::Ask, "", do_echo}, {Step::Server, echo_on, ""}}, TelnetQ::Yes},
        {"our request refused: not answered", true, {{Step::Ask, "", do_echo}, {Step::Server, echo_off, ""}}, TelnetQ::No},
        {"the same on our side", false,
         {{Step::Ask, "", will_binary}, {Step::Server, dont_binary, ""}, {Step::Ask, "", will_binary},
          {Step::Server, do_binary, ""}},
         TelnetQ::Yes},
        {"the server's request agreed to once; the state in force is not answered", true,
         {{Step::Server, echo_on, do_echo}, {Step::Server, echo_on, ""}, {Step::Ask, "", ""},
          {Step::Server, echo_off, dont_echo}, {Step::Server, echo_off, ""}, {Step::Drop, "", ""}},
         TelnetQ::No},
        {"asked for off while our request for on waits: asked once it is agreed to", true,
         {{Step::Ask, "", do_echo}, {Step::Drop, "", ""}, {Step::Server, echo_on, dont_echo},
          {Step::Server, echo_off, ""}},
         TelnetQ::No},
        {"and while it waits, on again: the queue is emptied", true,
         {{Step::Ask, "", do_echo}, {Step::Drop, "", ""}, {Step::Ask, "", ""}, {Step::Server, echo_on, ""}},
         TelnetQ::Yes},
        {"asked for off while our request for on waits, which is refused: nothing more", true,
         {{Step::Ask, "", do_echo}, {Step::Drop, "", ""}, {Step::Server, echo_off, ""}}, TelnetQ::No},
        {"asked for on while our request for off waits", false,
         {{Step::Server, do_binary, will_binary}, {Step::Drop, "", wont_binary}, {Step::Ask, "", ""},
          {Step::Server, dont_binary, will_binary}, {Step::Server, do_binary, ""}},
         TelnetQ::Yes},
        {"our request for off answered with DO: taken as off", false,
         {{Step::Server, do_binary, will_binary}, {Step::Drop, "", wont_binary}, {Step::Server, do_binary, ""}},
         TelnetQ::No},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            Peer peer;
            const std::uint8_t option = c.remote ? telnet::OPT_ECHO : telnet::OPT_BINARY;
            for (const Step& step : c.steps) {
                if (step.kind == Step::Server) peer.receive(step.in, split);
                else peer.ask(c.remote, option, step.kind == Step::Ask);
                EXPECT_EQ(hex(peer.sent()), hex(step.reply)) << c.what << (split ? " (split)" : "");
            }
            const TelnetOption& side = (c.remote ? peer.state->remote : peer.state->local)[option];
            EXPECT_EQ(side.q, c.end) << c.what;
            EXPECT_FALSE(side.opposite) << c.what;
        }
    }
}

// Flurries of changes of one side of an option, each request of the
// server's in a read of its own, slow (a host toggling echo every 1.5 s) or
// fast (a box in the path injecting them). The side ends in the last state
// both ends agreed: the server's last word, except that a fast flurry's
// request to turn it on beyond its first kTelnetFlurryChanges changes is
// refused; a request to turn it off is always followed. Our own last word
// on it says the same; each request that differs from the side's state
// gets one answer and one for the state in force none, so a fast flurry
// gets no more answers than it has requests, and a server that waits for
// each answer gets it; the window size goes only with NAWS turning on, and
// the CR NUL rule follows the server's binary transmission.
TEST(TelnetNegotiation, AFlurryEndsInTheLastStateBothEndsAgreed) {
    struct Side {
        const char* name;
        bool remote;
        std::uint8_t option;
    };
    const Side sides[] = {
        {"the server's ECHO", true, telnet::OPT_ECHO},   {"the server's SGA", true, telnet::OPT_SGA},
        {"the server's BINARY", true, telnet::OPT_BINARY}, {"our BINARY", false, telnet::OPT_BINARY},
        {"our NAWS", false, telnet::OPT_NAWS},           {"our SGA", false, telnet::OPT_SGA},
    };
    const std::string size_report = IAC + SB + NAWS + "\x00\x50\x00\x18"s + IAC + SE;
    for (const Side& side : sides) {
        const std::string option(1, static_cast<char>(side.option));
        const std::string on = IAC + (side.remote ? WILL : DO) + option;
        const std::string off = IAC + (side.remote ? WONT : DONT) + option;
        const char positive = side.remote ? DO[0] : WILL[0], negative = side.remote ? DONT[0] : WONT[0];
        for (bool start_on : {true, false}) {
            for (int length : {6, 7, 9, 13}) {
                for (auto gap : {1500ms, 1ms}) {
                    const bool slow = gap > kTelnetFlurryQuiet / 2;
                    const std::string what = std::string(side.name) + (start_on ? " from on, " : " from off, ") +
                                             std::to_string(length) + (slow ? " slow" : " fast");
                    Peer peer;
                    telnet_send_offers(*peer.state);  // WILL NAWS, WILL TTYPE, DO SGA
                    peer.receive(start_on ? on : off);
                    peer.sent();
                    peer.now += 10s;
                    const TelnetOption& state = (side.remote ? peer.state->remote : peer.state->local)[side.option];
                    bool last_word_on = start_on;
                    std::string replies;
                    for (int i = 0; i < length; ++i) {
                        peer.now += gap;
                        last_word_on = !last_word_on;
                        const bool differs = last_word_on != (state.q == TelnetQ::Yes);
                        peer.receive(last_word_on ? on : off);
                        const std::string reply = peer.sent();
                        std::string answer = reply;
                        if (const std::size_t at = answer.find(size_report); at != std::string::npos)
                            answer.erase(at, size_report.size());
                        EXPECT_EQ(answer.size(), differs ? 3u : 0u) << what << ", request " << i << ": " << hex(reply);
                        replies += reply;
                    }
                    const bool agreed_on = last_word_on && (slow || length <= kTelnetFlurryChanges);
                    EXPECT_EQ(state.q, agreed_on ? TelnetQ::Yes : TelnetQ::No) << what;
                    // Our answers, the size reports apart: the last one says the same.
                    std::size_t answers = 0, turned_on = 0, reports = 0;
                    char last_answer = 0;
                    for (std::size_t at = 0; (at = replies.find(IAC, at)) != std::string::npos;) {
                        if (replies.compare(at, size_report.size(), size_report) == 0) {
                            ++reports;
                            at += size_report.size();
                            continue;
                        }
                        ASSERT_EQ(replies[at + 2], option[0]) << what << ": " << hex(replies);
                        last_answer = replies[at + 1];
                        ++answers;
                        if (last_answer == positive) ++turned_on;
                        at += 3;
                    }
                    if (answers > 0) EXPECT_EQ(last_answer, agreed_on ? positive : negative) << what;
                    if (slow) EXPECT_EQ(answers, static_cast<std::size_t>(length)) << what;
                    else EXPECT_LE(answers, static_cast<std::size_t>(length)) << what;
                    EXPECT_EQ(reports, side.option == telnet::OPT_NAWS && !side.remote ? turned_on : 0u) << what;
                    if (side.remote && side.option == telnet::OPT_BINARY)
                        EXPECT_EQ(hex(peer.receive("A\r\0B"s)), hex(agreed_on ? "A\r\0B"s : "A\rB")) << what;
                }
            }
        }
    }
}

// A server side that flips an option without end (a box in the path that
// injects WONT/WILL pairs) is followed for its first few changes; then its
// requests to turn the option on are refused, each with an answer of its
// own (the server may be waiting for it), and its WONTs, for the state in
// force, get none, so our answers never outnumber its requests. After a
// quiet spell the server is followed again.
TEST(TelnetNegotiation, AServerThatKeepsFlippingAnOptionIsRefusedEachTime) {
    constexpr int kPairs = 2000;
    std::string burst;
    for (int i = 0; i < kPairs; ++i) burst += IAC + WONT + BINARY + IAC + WILL + BINARY;
    struct Case {
        const char* what;
        bool before;  // the server's binary transmission agreed before the flurry
        std::string replies;
    };
    std::string from_yes, from_no, refusals;
    for (int i = 0; i < kTelnetFlurryChanges / 2; ++i) {
        from_yes += IAC + DONT + BINARY + IAC + DO + BINARY;
        from_no += IAC + DO + BINARY + IAC + DONT + BINARY;
    }
    from_yes += IAC + DONT + BINARY;  // the seventh change turns it off
    // Every WILL after those: one refusal each.
    for (int i = kTelnetFlurryChanges / 2; i < kPairs; ++i) refusals += IAC + DONT + BINARY;
    std::string every_will_refused;
    for (int i = 0; i < kPairs; ++i) every_will_refused += IAC + DONT + BINARY;
    for (const Case& c : {Case{"from on", true, from_yes + refusals}, Case{"from off", false, from_no + refusals}}) {
        for (bool split : {false, true}) {
            Peer peer;
            if (c.before) {
                peer.receive(IAC + WILL + BINARY);
                peer.sent();
                peer.now += 10s;
            }
            peer.receive(burst, split);
            EXPECT_EQ(hex(peer.sent()), hex(c.replies)) << c.what;
            // More of them 200 ms apart: still the flurry.
            for (int i = 0; i < 5; ++i) {
                peer.now += 200ms;
                peer.receive(burst, split);
                EXPECT_EQ(hex(peer.sent()), hex(every_will_refused)) << c.what;
            }
            EXPECT_EQ(peer.state->remote[telnet::OPT_BINARY].q, TelnetQ::No) << c.what;
            // Quiet for a while, then a change is followed again.
            peer.now += kTelnetFlurryQuiet;
            peer.receive(IAC + WILL + BINARY);
            EXPECT_EQ(hex(peer.sent()), hex(IAC + DO + BINARY)) << c.what;
        }
    }
}

// A transfer asks for the server's binary transmission in the middle of such
// a flurry: a WONT of it reads as the refusal of our request, and the
// server's agreement that follows (in the flurry) is refused in so many
// words, as is each WILL after it, so that both ends take it as off and
// the CR NUL rule is right.
TEST(TelnetNegotiation, ATransfersRequestInAFlurryEndsAgreedOnBothEnds) {
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += IAC + WONT + BINARY + IAC + WILL + BINARY;
    for (bool split : {false, true}) {
        Peer peer;
        peer.receive(burst, split);  // the flurry's changes are spent
        peer.sent();
        {
            std::lock_guard guard(peer.state->lock);
            telnet_transfer_running(*peer.state, true, peer.now);
        }
        EXPECT_EQ(hex(peer.sent()), hex(IAC + DO + BINARY + IAC + WILL + BINARY));
        peer.now += 100ms;
        peer.receive(IAC + WONT + BINARY + IAC + DO + BINARY + IAC + WILL + BINARY + burst, split);
        // The server's agreement refused, and each WILL of the flurry after it.
        std::string refusals;
        for (int i = 0; i <= 2000; ++i) refusals += IAC + DONT + BINARY;
        EXPECT_EQ(hex(peer.sent()), hex(refusals));
        EXPECT_EQ(peer.state->remote[telnet::OPT_BINARY].q, TelnetQ::No);
        EXPECT_EQ(peer.state->local[telnet::OPT_BINARY].q, TelnetQ::Yes);
        EXPECT_EQ(hex(peer.receive("x\r\0y"s, split)), hex("x\ry"s));
    }
}

// The loop of the flurry: a server that takes each of our answers for a
// request of its own and answers it (as inetutils' telnetd does), after a
// box in the path sent us WONT/WILL pairs the server never sent. Our
// answers and its own cross until the flurry's few changes are spent; then
// it ends, both in the same state, whether the server or we (for a
// transfer) asked for binary transmission, and we never answered more than
// we were asked.
TEST(TelnetNegotiation, AnswersThatCrossTheServersEnd) {
    for (auto [pairs, ours] : {std::pair{1, false}, {2, false}, {3, false}, {50, false}, {1, true}, {50, true}}) {
        Peer peer;
        if (ours) {
            std::lock_guard guard(peer.state->lock);
            telnet_transfer_running(*peer.state, true, peer.now);
        }
        peer.receive(IAC + WILL + BINARY);  // agreed: the server sends binary
        peer.sent();
        bool server_on = true;
        std::string injected;
        for (int i = 0; i < pairs; ++i) injected += IAC + WONT + BINARY + IAC + WILL + BINARY;
        std::string to_us = injected;
        std::size_t answers = 0, server_answers = 0;
        int rounds = 0;
        while (!to_us.empty() && rounds++ < 1000) {
            const std::string ours = (peer.receive(to_us), peer.sent());
            answers += ours.size() / 3;
            to_us.clear();
            for (std::size_t i = 0; i + 2 < ours.size(); i += 3) {
                const bool on = ours[i + 1] == DO[0];
                if (on == server_on) continue;  // in force: not answered
                server_on = on;
                to_us += IAC + (on ? WILL : WONT) + BINARY;
                ++server_answers;
            }
            peer.now += 1ms;
        }
        EXPECT_TRUE(to_us.empty()) << pairs << " pairs: still negotiating";
        EXPECT_LE(server_answers, static_cast<std::size_t>(kTelnetFlurryChanges + 1)) << pairs;
        EXPECT_LE(answers, 2 * static_cast<std::size_t>(pairs) + server_answers) << pairs;
        EXPECT_EQ(peer.state->remote[telnet::OPT_BINARY].q == TelnetQ::Yes, server_on) << pairs;
    }
}

TEST(TelnetNegotiation, LongSubnegotiationIsCutAndItsEndStillFound) {
    for (bool split : {false, true}) {
        Peer peer;
        std::string body(5'000, 'q');
        body[100] = '\xff';  // a doubled IAC inside counts as one byte
        body.insert(101, 1, '\xff');
        std::string data = peer.receive(IAC + SB + TTYPE + "\x01" + body + IAC + SE + "after", split);
        EXPECT_EQ(data, "after");
        EXPECT_EQ(peer.state->subnegotiation.size(), kTelnetSubnegotiationLimit);
        EXPECT_EQ(peer.state->subnegotiation[102], 0xFF);
        EXPECT_EQ(peer.state->parse_state, 0);
        // It began TTYPE SEND, so it is answered even though it was cut.
        EXPECT_EQ(hex(peer.sent()), hex(IAC + SB + TTYPE + "\x00"s + "XTERM-256COLOR" + IAC + SE));
    }
}

TEST(TelnetNegotiation, TerminalTypeAnswerAndWindowSizeMessage) {
    EXPECT_EQ(telnet_terminal_type_answer("xterm-256color"), "XTERM-256COLOR");
    EXPECT_EQ(telnet_terminal_type_answer("ansi-bbs"), "ANSI");
    EXPECT_EQ(telnet_terminal_type_answer("Ansi-BBS"), "ANSI-BBS");
    EXPECT_EQ(telnet_terminal_type_answer("vt100\xc3\xa9"), "VT100\xc3\xa9");

    struct Case {
        std::uint16_t columns, rows;
        std::string expected;
    };
    for (const Case& c : {Case{80, 24, IAC + SB + NAWS + "\x00\x50\x00\x18"s + IAC + SE},
                          Case{255, 24, IAC + SB + NAWS + "\x00\xff\xff\x00\x18"s + IAC + SE},
                          Case{0xFFFF, 0x1FF, IAC + SB + NAWS + "\xff\xff\xff\xff\x01\xff\xff"s + IAC + SE}}) {
        EXPECT_EQ(hex(str(naws_message(c.columns, c.rows))), hex(c.expected)) << c.columns;
    }
}

TEST(TelnetSending, TypedBytesAndRepliesAreEscaped) {
    struct Case {
        std::string in;
        bool pad_cr;
        std::string out;
    };
    for (const Case& c : {Case{"ls\r", true, "ls\r\0"s}, Case{"a\rb", true, "a\r\0b"s}, Case{"a\r\nb", true, "a\r\nb"},
                          Case{"\xff", true, "\xff\xff"}, Case{"\r\xff\r", true, "\r\0\xff\xff\r\0"s},
                          Case{"ls\r", false, "ls\r"}, Case{"\xff\r", false, "\xff\xff\r"}}) {
        EXPECT_EQ(hex(str(telnet_escape(bytes(c.in), c.pad_cr))), hex(c.out)) << c.in;
    }
}

// The CR rule of typed data follows the session's raw-CR flag and whether
// our side transmits in binary; replies only double 0xFF.
TEST(TelnetSending, CarriageReturnsFollowRawCrAndOurBinaryState) {
    struct Case {
        bool raw_cr;
        bool local_binary;
        Outgoing what;
        std::string expected;
    };
    const std::string typed = "a\rb\r\n\xff\r";
    const Case cases[] = {
        {false, false, Outgoing::Typed, "a\r\0b\r\n\xff\xff\r\0"s},
        {true, false, Outgoing::Typed, "a\rb\r\n\xff\xff\r"},
        {false, true, Outgoing::Typed, "a\rb\r\n\xff\xff\r"},
        {false, false, Outgoing::Reply, "a\rb\r\n\xff\xff\r"},
    };
    for (const Case& c : cases) {
        Peer peer;
        auto [writer, written] = make_writer_channel();
        TelnetTransport transport(UniqueFd(), peer.state, c.raw_cr);
        if (c.local_binary) {
            peer.receive(IAC + DO + BINARY);  // the server asks us to send binary
            EXPECT_EQ(hex(peer.sent()), hex(IAC + WILL + BINARY));
        }
        transport.send(writer, bytes(typed), c.what);
        auto got = written.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(hex(str(*got)), hex(c.expected)) << c.raw_cr << c.local_binary;
    }
}

// While a transfer runs a NUL after a CR is data, unless the server has
// shown that it escapes its CRs; text keeps the CR NUL rule.
TEST(TelnetTransfers, ANulAfterACrIsKeptUnlessTheServerEscapesItsCrs) {
    struct Case {
        const char* what;
        bool transfer;
        std::string server;  // what the server sent before (its answers, some text)
        bool ended;          // the transfer has ended again
        std::string in, data;
    };
    const std::string refusal = IAC + WONT + BINARY + IAC + DONT + BINARY;
    const Case cases[] = {
        {"text keeps the rule", false, "", false, "x\r\0y"s, "x\ry"},
        {"a server that answers no option sends the bytes as they are", true, "", false, "x\r\0y\r\n\r"s,
         "x\r\0y\r\n\r"s},
        {"a server that refused binary escapes its CRs", true, refusal, false, "x\r\0y"s, "x\ry"},
        {"and one that ended it", true, IAC + WILL + BINARY + IAC + WONT + BINARY, false, "x\r\0y"s, "x\ry"},
        {"unless it sent a CR followed by something else", true, refusal + "a\rb", false, "x\r\0y"s, "x\r\0y"s},
        {"but not before its last WONT (a box's WONT, then the server's own)", true,
         refusal + "a\rb" + IAC + WONT + BINARY, false, "x\r\0y"s, "x\ry"},
        {"the server's binary transmission", true, IAC + WILL + BINARY, false, "x\r\0y"s, "x\r\0y"s},
        {"after the transfer, text as before", true, "", true, "x\r\0y"s, "x\ry"},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            Peer peer;
            if (c.transfer) {
                std::lock_guard guard(peer.state->lock);
                telnet_transfer_running(*peer.state, true, std::chrono::steady_clock::now());
            }
            peer.receive(c.server, split);
            if (c.ended) {
                std::lock_guard guard(peer.state->lock);
                telnet_transfer_running(*peer.state, false, std::chrono::steady_clock::now());
            }
            EXPECT_EQ(hex(peer.receive(c.in, split)), hex(c.data)) << c.what << (split ? " (split)" : "");
        }
    }
}

// Binary transmission is asked for in the directions not yet binary, at the
// first transfer only: a refused option is not asked again.
TEST(TelnetTransfers, BinaryIsAskedForOnceAtTheFirstTransfer) {
    struct Case {
        const char* what;
        std::string before;  // what the server sent before the first transfer
        std::string asked;
        std::string answer, reply;
    };
    const Case cases[] = {
        {"both ways", "", IAC + DO + BINARY + IAC + WILL + BINARY, IAC + WILL + BINARY + IAC + DO + BINARY, ""},
        {"the server asked us to send binary already", IAC + DO + BINARY, IAC + DO + BINARY, IAC + WILL + BINARY, ""},
        {"both binary already", IAC + DO + BINARY + IAC + WILL + BINARY, "", "", ""},
        {"refused", "", IAC + DO + BINARY + IAC + WILL + BINARY, IAC + WONT + BINARY + IAC + DONT + BINARY, ""},
    };
    for (const Case& c : cases) {
        Peer peer;
        TelnetTransport transport(UniqueFd(), peer.state, false);
        peer.receive(c.before);
        peer.sent();
        transport.transfer_running(true);
        EXPECT_EQ(hex(peer.sent()), hex(c.asked)) << c.what;
        peer.receive(c.answer);
        EXPECT_EQ(hex(peer.sent()), hex(c.reply)) << c.what;
        transport.transfer_running(false);
        transport.transfer_running(true);
        EXPECT_EQ(peer.sent(), "") << c.what;
    }
}

// A transfer's bytes: 0xFF doubled; outside our binary transmission every
// CR padded with a NUL (servers reading text take a NUL or LF after a CR
// away) and a NUL at the end followed by IAC NOP (busybox's telnetd drops a
// NUL that ends what it reads).
TEST(TelnetSending, TransferDataKeepsEveryByte) {
    struct Case {
        bool local_binary;
        std::string in, out;
    };
    const Case cases[] = {
        {false, "a\rb\r\n\r\0\xff"s, "a\r\0b\r\0\n\r\0\0\xff\xff"s},
        {false, "ab\0"s, "ab\0\xff\xf1"s},
        {false, "a\r", "a\r\0\xff\xf1"s},
        {true, "a\rb\r\n\r\0\xff"s, "a\rb\r\n\r\0\xff\xff"s},
        {true, "ab\0"s, "ab\0"s},
    };
    for (const Case& c : cases) {
        Peer peer;
        TelnetTransport transport(UniqueFd(), peer.state, false);
        transport.transfer_running(true);
        peer.receive(IAC + WILL + BINARY + IAC + (c.local_binary ? DO : DONT) + BINARY);  // the answers
        peer.sent();
        transport.send(peer.state->writer, span_of(c.in), Outgoing::Reply);
        EXPECT_EQ(hex(peer.sent()), hex(c.out)) << hex(c.in) << " " << c.local_binary;
        // Typed bytes and the filter's answers keep their rules.
        transport.send(peer.state->writer, span_of("a\rb"s), Outgoing::Typed);
        EXPECT_EQ(hex(peer.sent()), hex(c.local_binary ? "a\rb"s : "a\r\0b"s));
    }
}

// While our WILL BINARY waits for its answer, sends that hold a CR wait (the
// two forms differ there), and so does whatever follows them; the answer
// decides their form.
TEST(TelnetSending, TransferDataWithACrWaitsForTheAnswerToOurOffer) {
    for (bool agreed : {true, false}) {
        Peer peer;
        TelnetTransport transport(UniqueFd(), peer.state, false);
        transport.transfer_running(true);
        EXPECT_EQ(hex(peer.sent()), hex(IAC + DO + BINARY + IAC + WILL + BINARY));
        transport.send(peer.state->writer, span_of("C"s), Outgoing::Reply);
        EXPECT_EQ(peer.sent(), "C");
        transport.send(peer.state->writer, span_of("a\rb"s), Outgoing::Reply);
        transport.send(peer.state->writer, span_of("z"s), Outgoing::Reply);
        EXPECT_EQ(peer.sent(), "");
        peer.receive(IAC + WONT + BINARY + IAC + (agreed ? DO : DONT) + BINARY);
        // Our DO was refused, our WILL agreed to or refused: answers, not answered.
        const std::string expected = agreed ? "a\rbz"s : "a\r\0bz"s;
        EXPECT_EQ(hex(peer.sent()), hex(expected)) << agreed;
    }
}

// The window size goes when NAWS turns on and when the size changes: not
// with each DO NAWS of a server that keeps asking, nor with a resize to the
// same size.
TEST(TelnetSending, TheSizeIsReportedWhenNawsTurnsOnOrTheSizeChanges) {
    Peer peer;
    TelnetTransport transport(UniqueFd(), peer.state, false);
    transport.resize(100, 30);
    EXPECT_EQ(peer.sent(), "");  // the server has not asked yet
    EXPECT_EQ(peer.state->columns, 100);
    std::string requests;
    for (int i = 0; i < 4001; ++i) requests += IAC + DO + NAWS;
    peer.receive(requests);
    EXPECT_EQ(hex(peer.sent()), hex(IAC + WILL + NAWS + IAC + SB + NAWS + "\x00\x64\x00\x1e"s + IAC + SE));
    transport.resize(100, 30);
    EXPECT_EQ(peer.sent(), "");
    transport.resize(132, 43);
    EXPECT_EQ(hex(peer.sent()), hex(IAC + SB + NAWS + "\x00\x84\x00\x2b"s + IAC + SE));
}

}  // namespace
}  // namespace kv
