/*
 * Checks the parsers for port forward lines and comma-separated algorithm lists, comparing either
 * the exact parsed value or the full error text.
 */
#include "config/field_parsers.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ForwardLines, Accepted) {
    const std::tuple<std::string, ForwardKind, std::string> cases[] = {
        {"L|8080:localhost:80", ForwardKind::Local, "8080:localhost:80"},
        {"L|127.0.0.1:8080:localhost:80", ForwardKind::Local, "127.0.0.1:8080:localhost:80"},
        {" R | 9000:db:5432 ", ForwardKind::Remote, "9000:db:5432"},
        {"D|1080", ForwardKind::Dynamic, "1080"},
        {"D|127.0.0.1:1080", ForwardKind::Dynamic, "127.0.0.1:1080"},
        {"L|a:b|c:d", ForwardKind::Local, "a:b|c:d"},  // only the first bar separates
    };
    // Kind and address are each trimmed, so " R | 9000:db:5432 " gives the same address as a line
    // without spaces.
    for (const auto& [line, kind, address] : cases) {
        auto got = parse_forwards(line);
        ASSERT_TRUE(got) << line;
        EXPECT_EQ(*got, (ForwardSpec{kind, address})) << line;
    }
}

TEST(ForwardLines, Refused) {
    // These cover a missing bar, a wrong kind, too few or too many parts, a leading minus, inner
    // spaces and a bracketed IPv6 address. The error quotes the line untrimmed.
    for (std::string line : {"L8080:localhost:80", "l|8080:localhost:80", "D|1:2:3", "R|9000", "L|-8080:h:80",
                             "L| -1:h:80", "L|80 80:h:80", "L|", "LL|1:h:2", "L|[::1]:80:h:80", "L|1:h:\u00a02"}) {
        auto got = parse_forwards(line);
        ASSERT_FALSE(got) << line;
        EXPECT_EQ(got.error(), "Forwards must look like L|bind:port:host:port, R|\u2026 or D|bind:port: " + line);
    }
}

TEST(FieldParsers, AlgorithmLists) {
    // Items are trimmed and lower-cased, but empty ones stay, so a trailing comma adds an empty
    // entry.
    EXPECT_EQ(split_algorithm_list("  AES256-GCM@openssh.com , ,chacha20"),
              (std::vector<std::string>{"aes256-gcm@openssh.com", "", "chacha20"}));
    EXPECT_EQ(split_algorithm_list("a,"), (std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace kv
