// Many transfers over one SSH session of the built-in engine, against lrzsz
// and gkermit in the shell of a throwaway sshd on 127.0.0.1: every protocol
// both ways, each after each of the others. After every transfer the tab
// shows the transfer's summary, the session is still connected and the
// host's shell answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/shell_words.hpp"
#include "shell_transfers.hpp"
#include "ssh_login.hpp"

namespace kv {
namespace {

using namespace test;
namespace fs = std::filesystem;

// A closed walk that takes every ordered pair of distinct directions once
// (an Euler circuit of the complete directed graph on the directions).
std::vector<std::size_t> walk_over_every_pair(std::size_t n) {
    std::vector<std::vector<std::size_t>> next(n);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = n; b-- > 0;)
            if (b != a) next[a].push_back(b);
    std::vector<std::size_t> stack{0}, walk;
    while (!stack.empty()) {
        std::size_t at = stack.back();
        if (next[at].empty()) {
            walk.push_back(at);
            stack.pop_back();
        } else {
            stack.push_back(next[at].back());
            next[at].pop_back();
        }
    }
    std::reverse(walk.begin(), walk.end());
    return walk;
}

// Data that does not end in Xmodem's padding byte and differs from step to step.
std::string step_data(std::size_t step) {
    std::string data(2000 + 97 * step, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + step * 7 + i / 251) & 0xFF);
    data.back() = 'z';
    return data;
}

// An SSH2 tab on the built-in engine, logged in to its own sshd, with the
// shell in a folder of the login user's.
struct SshTransferTab : ShellTransferTab {
    SshLogin login;

    SshTransferTab() {
        if (!login.ready()) return;
        host = login.server->folder() / "host";
        fs::create_directories(host);
        fs::create_directories(local);
        give_to_login_user(host);

        SessionProfile p = login.profile("transfers");
        p.download_dir = local.string();
        TabEnvironment tab_env;
        tab_env.transports = ssh_transport_table();
        auto opened = open_session_tab(p, {}, 120, 30, tab_env);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        tab.emplace(std::move(*opened));
        if (!poll_until([&] { return tab->state == TabState::Connected && tab->logged_in; }))
            ADD_FAILURE() << "no login: " << tab->status_text;
        else if (!shell_answers("cd " + shell_quote(host.string())))
            ADD_FAILURE() << "no shell: " << text();
    }
    ~SshTransferTab() {
        if (tab) disconnect_tab(*tab);
    }
};

// One part of the walk over every ordered pair, on one connection.
void run_walk_part(std::size_t part, std::size_t parts) {
    const std::vector<Direction> directions = all_directions();
    const std::vector<std::size_t> walk = walk_over_every_pair(directions.size());
    ASSERT_EQ(walk.size(), directions.size() * (directions.size() - 1) + 1);
    const std::size_t pairs = walk.size() - 1;
    const std::size_t first = pairs * part / parts, last = pairs * (part + 1) / parts;

    SshTransferTab f;
    ASSERT_TRUE(f.ready());
    for (std::size_t i = first; i <= last; ++i) {
        const Direction& d = directions[walk[i]];
        const std::string where = direction_name(d) + (i > first ? " after " + direction_name(directions[walk[i - 1]]) : "");
        StepOutcome out = run_step(f, d, i, step_data(i));
        EXPECT_TRUE(out.notice.starts_with(summary_prefix(d))) << where << ": " << out.notice;
        EXPECT_TRUE(out.connected) << where << ": " << f.tab->status_text;
        EXPECT_TRUE(out.prompt) << where << ": " << f.text().substr(f.text().size() > 400 ? f.text().size() - 400 : 0);
        EXPECT_EQ(out.host_status, "0") << where;
        EXPECT_TRUE(out.data_ok) << where;
        if (!out.connected) return;
    }
}

TEST(SshTabTransfers, EveryProtocolAfterEveryOtherPartOne) { run_walk_part(0, 3); }
TEST(SshTabTransfers, EveryProtocolAfterEveryOtherPartTwo) { run_walk_part(1, 3); }
TEST(SshTabTransfers, EveryProtocolAfterEveryOtherPartThree) { run_walk_part(2, 3); }

}  // namespace
}  // namespace kv
