// Tabs on a real local shell in a pseudo terminal.
#include <gtest/gtest.h>

#include <regex>

#include "core/shell_words.hpp"
#include "support.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using namespace test;

SessionProfile bash_profile(const std::string& args = "--norc --noprofile") {
    SessionProfile p = default_session_profile();
    p.name = "shell";
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/bash";
    p.shell_args = args;
    return p;
}

// Polls the tab until the condition holds (or the patience runs out).
bool poll_until(TerminalTab& tab, const std::function<bool()>& condition) {
    return wait_until([&] {
        poll_tab(tab);
        return condition();
    });
}

bool screen_has_row(const TerminalTab& tab, const std::function<bool(const std::string&)>& match) {
    for (std::string row : rows_text(tab.screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (match(row)) return true;
    }
    return false;
}

TEST(ShellTab, OutputAnswersAndNothingLeftBehind) {
    ResourceBaseline baseline;
    {
        auto opened = open_session_tab(bash_profile(), {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Connected; })) << tab.status_text;
        EXPECT_EQ(tab.status_text, "Connected");

        send_text(tab, "echo h''i\r");
        EXPECT_TRUE(poll_until(tab, [&] { return screen_has_row(tab, [](auto& r) { return r == "hi"; }); }))
            << visible_text(tab.screen);

        // The shell asks the terminal where its cursor is; the answer comes back as input.
        send_text(tab, "printf '\\033[6n'; read -rs -d R ans; echo \"pos=${ans#*[}.\"\r");
        std::regex answer(R"(pos=\d+;1\.)");
        EXPECT_TRUE(poll_until(tab, [&] {
            return screen_has_row(tab, [&](auto& r) { return std::regex_match(r, answer); });
        })) << visible_text(tab.screen);
        EXPECT_NE(tab.transcript.text.find("hi\r\n"), std::string::npos);
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(ShellTab, ExitStatusInTheClosingText) {
    ResourceBaseline baseline;
    {
        auto opened = open_session_tab(bash_profile("--norc --noprofile -c 'exit 3'"), {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Closed; })) << tab.status_text;
        EXPECT_EQ(tab.status_text, "Disconnected (exit status 3)");
        EXPECT_EQ(tab.notices, std::vector<std::string>{"Disconnected (exit status 3)"});
        EXPECT_FALSE(tab.connection);
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(ShellTab, LogonStepsAnswerReadPrompts) {
    SessionProfile p = bash_profile(
        "--norc --noprofile -c " +
        shell_quote("read -p 'Name: ' n; read -rsp 'Code: ' c; echo; echo \"hello $n/$c\"; read -p 'done? ' x"));
    p.expect_send = "Name: \tkelvaran\nCode: \t4\\x32\n";
    auto opened = open_session_tab(p, {}, 80, 24);
    ASSERT_TRUE(opened) << opened.error();
    TerminalTab& tab = *opened;
    EXPECT_TRUE(poll_until(tab, [&] {
        return screen_has_row(tab, [](auto& r) { return r == "hello kelvaran/42"; });
    })) << visible_text(tab.screen);
    EXPECT_EQ(tab.next_step, 2U);
    EXPECT_TRUE(screen_has_row(tab, [](auto& r) { return r == "Name: kelvaran"; }));
    disconnect_tab(tab);
    EXPECT_EQ(tab.status_text, "Disconnected");
}

}  // namespace
}  // namespace kv
