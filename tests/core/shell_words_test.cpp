#include "core/shell_words.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, QuotingRules) {
    const std::pair<std::string, Words> cases[] = {
        {"", {}},
        {"  \t\n ", {}},
        {"-l  -c\tls", {"-l", "-c", "ls"}},
        {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
        {"'it''s' \"\"", {"its", ""}},
        {"'$HOME \\n' \"\\$x \\\" \\\\ \\n\"", {"$HOME \\n", "$x \" \\ \\n"}},
        {"a\\\nb \"c\\\nd\"", {"ab", "cd"}},
        {"pre'mid'\"post\"", {"premidpost"}},
        {"$(rm -rf /) ; `x` | y", {"$(rm", "-rf", "/)", ";", "`x`", "|", "y"}},
    };
    for (const auto& [text, words] : cases) {
        auto got = split_shell_words(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, words) << text;
    }
}

TEST(ShellWords, Failures) {
    EXPECT_EQ(split_shell_words("'open").error(), ShellSplitError::UnmatchedQuote);
    EXPECT_EQ(split_shell_words("a \"open \\\"").error(), ShellSplitError::UnmatchedQuote);
    EXPECT_EQ(split_shell_words("end\\").error(), ShellSplitError::TrailingBackslash);
}

}  // namespace
}  // namespace kv
