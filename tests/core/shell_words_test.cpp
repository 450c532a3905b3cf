#include "core/shell_words.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, FollowsShellQuoting) {
    struct Case {
        const char* text;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {"  -l \t -i\n", {"-l", "-i"}},
        {"'a b' \"c d\"", {"a b", "c d"}},
        {"it\\'s a\\ b", {"it's", "a b"}},
        {"'$HOME' \"$HOME\" ~", {"$HOME", "$HOME", "~"}},        // nothing is expanded
        {R"("a\"b" "c\d" "e\\f")", {"a\"b", "c\\d", "e\\f"}},     // \ escapes only some characters in ""
        {"'' \"\" x", {"", "", "x"}},                             // empty quotes are empty words
        {"pre'mid dle'post", {"premid dlepost"}},                 // quotes join with their word
        {"a\\\nb", {"ab"}},                                       // backslash-newline joins lines
        {"# not-a-comment", {"#", "not-a-comment"}},
        {"end\\", {"end\\"}},
    };
    for (const auto& c : cases) {
        auto words = split_shell_words(c.text);
        ASSERT_TRUE(words) << c.text;
        EXPECT_EQ(*words, c.words) << c.text;
    }
}

TEST(SplitShellWords, UnmatchedQuoteFails) {
    for (const char* text : {"\"", "a 'b", "\"a\\\"", "x \"y"}) EXPECT_FALSE(split_shell_words(text)) << text;
}

TEST(ShellQuote, RoundTripsThroughTheSplitter) {
    for (std::string value : {"", "plain-host.example:22", "a b", "x;rm -rf ~", "$(id)`id`", "it's", "'", "%h\n\t\"\\"}) {
        auto words = split_shell_words(shell_quote(value));
        ASSERT_TRUE(words) << value;
        EXPECT_EQ(*words, Words{value}) << value;
    }
    EXPECT_EQ(shell_quote("host-1.example"), "host-1.example");
    EXPECT_EQ(shell_quote("a;b"), "'a;b'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace kv
