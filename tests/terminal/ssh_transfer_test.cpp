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
#include "ssh/install.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "terminal/tab_transfer.hpp"
#include "terminal/transcript.hpp"

namespace kv {
namespace {

using namespace test;
namespace fs = std::filesystem;

enum class Protocol5 : std::uint8_t { Zmodem, Xmodem, Xmodem1K, Ymodem, Kermit };

struct Direction {
    Protocol5 protocol;
    bool upload;
};

std::string direction_name(const Direction& d) {
    static const char* const names[] = {"Zmodem", "Xmodem", "Xmodem-1K", "Ymodem", "Kermit"};
    return std::string(names[static_cast<int>(d.protocol)]) + (d.upload ? " up" : " down");
}

std::vector<Direction> all_directions() {
    std::vector<Direction> out;
    for (Protocol5 p : {Protocol5::Zmodem, Protocol5::Xmodem, Protocol5::Xmodem1K, Protocol5::Ymodem, Protocol5::Kermit})
        for (bool up : {false, true}) out.push_back({p, up});
    return out;
}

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
struct SshTransferTab {
    std::unique_ptr<SshdServer> server;
    EnvGuard env;
    TempFolder local_folder;
    fs::path host;
    fs::path local;
    std::optional<TerminalTab> tab;
    std::size_t marks = 0;

    SshTransferTab() {
        auto started = SshdServer::start();
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        server = std::move(*started);
        auto key = make_key_pair(server->home() / ".ssh", "id_ed25519", "ed25519");
        if (!key) {
            ADD_FAILURE() << key.error();
            return;
        }
        server->authorize(key->public_line);
        env.set("HOME", server->home().string());
        env.set("SSH_AUTH_SOCK", std::nullopt);
        const std::string known_hosts = (server->home() / ".ssh" / "known_hosts").string();
        write_text_file(known_hosts, server->known_hosts_line("ed25519") + "\n");
        install_ssh_support();

        host = server->folder() / "host";
        local = local_folder.path() / "downloads";
        fs::create_directories(host);
        fs::create_directories(local);
        give_to_login_user(host);

        SessionProfile p = default_session_profile();
        p.name = "transfers";
        p.protocol = Protocol::Ssh2;
        p.ssh_engine = SshEngine::Builtin;
        p.hostname = "127.0.0.1";
        p.port = server->port();
        p.username = login_user();
        p.known_hosts_file = known_hosts;
        p.ssh_ignore_config = true;
        p.identity_file = key->private_key.string();
        p.keepalive_seconds = 0;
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

    bool ready() const { return tab && tab->state == TabState::Connected; }
    std::string text() const { return transcript_text(tab->transcript); }

    bool poll_until(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!poll_tab(*tab)) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Polls for a while whatever happens.
    void poll_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        poll_until([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // The next mark the shell prints: "mark-N", built by the shell so that
    // the echo of the command line does not hold it.
    std::string next_mark(std::string& printed) {
        ++marks;
        printed = "mark-" + std::to_string(marks) + " ";
        return "echo mark-$((" + std::to_string(marks) + "+0)) $?";
    }
    // Runs a command and waits for the shell to report its exit status.
    bool shell_answers(const std::string& command, std::string* status = nullptr) {
        std::string mark;
        const std::string echo = next_mark(mark);
        const std::size_t from = text().size();
        send_text(*tab, command + "; " + echo + "\r");
        return wait_for_mark(mark, from, status);
    }
    bool wait_for_mark(const std::string& mark, std::size_t from, std::string* status = nullptr) {
        std::size_t at = std::string::npos;
        bool seen = poll_until([&] {
            at = text().find(mark, from);
            return at != std::string::npos && text().find('\n', at) != std::string::npos;
        });
        if (seen && status) {
            const std::string t = text();
            std::size_t end = t.find_first_of("\r\n", at);
            *status = t.substr(at + mark.size(), end - at - mark.size());
        }
        return seen;
    }
};

struct StepOutcome {
    std::string notice;       // the transfer's end, as the tab shows it
    std::string host_status;  // the exit status of the host's program
    bool connected = false;   // the session and its shell outlived the transfer
    bool prompt = false;      // the shell answered afterwards
    bool data_ok = false;     // the file arrived whole
};

StepOutcome run_step(SshTransferTab& f, const Direction& d, std::size_t step) {
    TerminalTab& tab = *f.tab;
    StepOutcome out;
    const std::string name = "f" + std::to_string(step) + ".bin";
    const std::string data = step_data(step);
    const std::size_t notices = tab.notices.size();
    std::string mark;
    const std::string echo = f.next_mark(mark);
    std::size_t from = f.text().size();
    auto type = [&](const std::string& command) { send_text(tab, command + "; " + echo + "\r"); };
    // Waits for the command's own echo, so a transfer started now meets the
    // host's program and not the shell.
    auto echoed = [&] {
        return f.poll_until([&] { return f.text().find(echo, from) != std::string::npos; }, 10s);
    };
    // Waits for an Xmodem or Ymodem receiver's "C" after the command's echo.
    auto asked = [&] {
        return f.poll_until([&] {
            const std::string t = f.text();
            const std::size_t at = t.find(echo, from);
            return at != std::string::npos && t.size() > at + echo.size() && t.back() == 'C';
        }, 10s);
    };

    if (d.upload) {
        write_text_file(f.local_folder.path() / name, data);
        const fs::path file = f.local_folder.path() / name;
        switch (d.protocol) {
            case Protocol5::Zmodem:
                start_zmodem_upload(tab, {file});
                type("rz -q");
                break;
            case Protocol5::Xmodem:
            case Protocol5::Xmodem1K:
                // As a user does it: the receiver's request to start shows in
                // the terminal, then the upload is chosen and answers it.
                tab.profile.modem_packet = d.protocol == Protocol5::Xmodem1K ? 1024 : 128;
                type("rx -q -c " + name);
                if (!asked()) return out;
                drive_transfer(tab, TransferKind::XmodemUpload, {file});
                break;
            case Protocol5::Ymodem:
                type("rb -q");
                if (!asked()) return out;
                drive_transfer(tab, TransferKind::YmodemUpload, {file});
                break;
            case Protocol5::Kermit:
                type("gkermit -q -i -r");
                if (!echoed()) return out;
                f.poll_for(200ms);
                drive_transfer(tab, TransferKind::KermitUpload, {file});
                break;
        }
    } else {
        write_text_file(f.host / name, data, 0644);
        switch (d.protocol) {
            case Protocol5::Zmodem: type("sz -q " + name); break;
            case Protocol5::Xmodem:
            case Protocol5::Xmodem1K:
                type(std::string("sx -q ") + (d.protocol == Protocol5::Xmodem1K ? "-k " : "") + name);
                if (!f.poll_until([&] { return f.text().find("receive command now", from) != std::string::npos; }, 10s))
                    return out;
                drive_transfer(tab, TransferKind::XmodemDownload, {f.local / name});
                break;
            case Protocol5::Ymodem:
                type("sb -q " + name);
                if (!echoed()) return out;
                f.poll_for(200ms);
                drive_transfer(tab, TransferKind::YmodemDownload, {});
                break;
            case Protocol5::Kermit: type("gkermit -q -i -s " + name); break;
        }
    }
    if (!f.poll_until([&] { return tab.notices.size() > notices || tab.state != TabState::Connected; }))
        return out;
    if (tab.notices.size() > notices) out.notice = tab.notices[notices];
    // The shell's answer comes after the transfer; the shell must still be
    // there to give it.
    out.prompt = f.wait_for_mark(mark, from, &out.host_status);
    out.connected = tab.state == TabState::Connected;
    if (d.upload) {
        std::string got = read_file(f.host / name);
        // Xmodem pads the last block, and rx keeps the padding.
        if (got.size() > data.size() && got.find_first_not_of('\x1a', data.size()) == std::string::npos)
            got.resize(data.size());
        out.data_ok = got == data;
    } else {
        out.data_ok = read_file(f.local / name) == data;
    }
    return out;
}

std::string summary_prefix(const Direction& d) {
    switch (d.protocol) {
        case Protocol5::Zmodem: return "Zmodem: 1 file(s) in ";
        case Protocol5::Xmodem: return "Xmodem: 1 file(s) in ";
        // A download does not know the sender's block size.
        case Protocol5::Xmodem1K: return d.upload ? "Xmodem-1K: 1 file(s) in " : "Xmodem: 1 file(s) in ";
        case Protocol5::Ymodem: return "Ymodem: 1 file(s) in ";
        case Protocol5::Kermit: return "Kermit: 1 file(s) in ";
    }
    return {};
}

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
        StepOutcome out = run_step(f, d, i);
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
