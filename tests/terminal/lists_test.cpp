#include <gtest/gtest.h>

#include "support.hpp"

namespace kv {
namespace {

using namespace test;

TEST(LogonSteps, LineFormat) {
    const std::vector<ExpectStep> steps = parse_expect_steps(
        "no tab on this line\r\n"
        "\tstarts with a tab\n"
        "login:\tadmin\r\n"
        "Password:\t\\c\n"
        " spaced \t a\\tb\\x41\\e \n"
        "\n"
        "last:\tquit");
    const std::vector<ExpectStep> expected = {
        {"login:", Bytes{'a', 'd', 'm', 'i', 'n', '\r'}},
        {"Password:", Bytes{}},
        {" spaced ", Bytes{' ', 'a', '\t', 'b', 'A', 0x1b, ' ', '\r'}},
        {"last:", Bytes{'q', 'u', 'i', 't', '\r'}},
    };
    EXPECT_EQ(steps, expected);
}

TEST(LogonSteps, AnsweredInOrderAsThePromptsArrive) {
    SessionProfile p = raw_profile();
    p.expect_send = "login:\tadmin\nPassword:\t\\c\n$ \texit\n";
    TabFixture f(p);
    f.connect();
    f.receive("Password: login");  // the second step's text before the first: not answered
    EXPECT_EQ(f.link.take(), "");
    f.receive(":");  // the first prompt, split across two reads
    EXPECT_EQ(f.link.take(), "admin\r");
    EXPECT_EQ(f.t().next_step, 1U);
    f.receive("Passw");
    f.receive("ord: \r\nmotd\r\n$ ");  // both remaining prompts in one read
    EXPECT_EQ(f.link.take(), "exit\r");  // \c: the password step sends nothing
    EXPECT_EQ(f.t().next_step, 3U);
    f.receive("login:");
    EXPECT_EQ(f.link.take(), "");
    EXPECT_TRUE(f.t().expect_buffer.empty());  // no longer collected once done
}

TEST(LogonSteps, BufferKeepsItsLastPartAtACharacterBoundary) {
    std::vector<ExpectStep> steps = {{"never", {}}};
    std::string buffer;
    std::size_t next = 0;
    advance_expect(steps, buffer, next, "\xc3\xa9");
    advance_expect(steps, buffer, next, std::string(kExpectBufferLimit - 1, 'x'));
    // The cut fell inside the é: it goes whole.
    EXPECT_EQ(buffer, std::string(kExpectBufferLimit - 1, 'x'));
}

}  // namespace
}  // namespace kv
