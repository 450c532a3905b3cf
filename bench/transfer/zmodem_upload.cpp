// Speed of a Zmodem upload from a terminal tab to lrzsz's rz, against
// lrzsz's own sz sending to rz the same way, in the same run:
//
// - over Telnet, to busybox's telnetd on 127.0.0.1 (as on routers and
//   boards): the tab to `rz -q` typed into the server's shell, against
//   `sz -e` (every control character escaped, as such a line needs) sending
//   through a plain Telnet client of the bench's own (0xFF doubled, CR NUL
//   outside binary transmission) to `rz -q` typed into the same server;
// - over SSH, to a throwaway sshd on 127.0.0.1: an SSH2 tab on the built-in
//   engine to rz run as the session's command, against sz in a socat pty
//   talking to rz through the OpenSSH client (ssh -tt) to the same server;
// - in a local-shell tab (a pty pair) to rz run as the shell's command,
//   against sz | rz through a socat pty pair.
//
// Each tab is polled the way the background thread polls it (woken by each
// received chunk, at most 100 ms apart). A round runs from the command that
// starts rz (typed, or the session's start) to the end of the transfer:
// the tab's notice, sz's exit. The two sides' rounds alternate; each side is
// told by its median round (NAME_mbps, megabytes of the file per second),
// with the fastest and the slowest (NAME_max_mbps, NAME_min_mbps), and each
// pair by the ratio of its medians (NAME_to_PEER_ratio). Every round is held
// to kRoundLimit: a round that does not end in time counts in NAME_stuck; a
// round whose file differs in NAME_files_differ; either of the tab's fails
// the run.
// Arguments pick parts: telnet, ssh, local (all when none);
// KV_ZMODEM_BENCH_MIB, KV_ZMODEM_BENCH_ROUNDS and KV_ZMODEM_BENCH_TRACE set
// the file's size, the rounds a side and a line per round on stderr.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "transfer/transfer_bench.hpp"
#include "core/shell_words.hpp"
#include "core/wake.hpp"
#include "ssh/install.hpp"
#include "ssh/sshd_bench.hpp"
#include "support/loopback_port.hpp"
#include "support/peer_process.hpp"
#include "terminal/tab.hpp"
#include "terminal/tab_transfer.hpp"
#include "terminal/transcript.hpp"
#include "transport/tcp.hpp"

using namespace kv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// KV_ZMODEM_BENCH_MIB=N: a file of N MiB.
const std::size_t kFileBytes = [] {
    const char* mib = std::getenv("KV_ZMODEM_BENCH_MIB");
    return static_cast<std::size_t>(mib ? std::max(1, std::atoi(mib)) : 8) << 20;
}();
// KV_ZMODEM_BENCH_ROUNDS=N: N rounds a side.
const int kRounds = [] {
    const char* n = std::getenv("KV_ZMODEM_BENCH_ROUNDS");
    return n ? std::max(1, std::atoi(n)) : 5;
}();
constexpr auto kRoundLimit = std::chrono::seconds(40);

bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(x), {}) == std::string(std::istreambuf_iterator<char>(y), {});
}

using bench::Round;

struct Side {
    std::vector<double> seconds;  // sorted, the fastest first
    int stuck = 0;
    int differ = 0;
};

bool program_failed = false;

double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

// Alternates the two sides' rounds, kRounds each.
void compare(const char* ours, const std::function<Round()>& tab, const char* theirs, const std::function<Round()>& peer) {
    Side a, b;
    auto take = [](const Round& r, Side& into) {
        if (std::getenv("KV_ZMODEM_BENCH_TRACE"))
            std::fprintf(stderr, "round %.3f s%s%s\n", r.seconds, r.ok ? "" : " failed", r.stuck ? " stuck" : "");
        if (r.stuck) ++into.stuck;
        else if (!r.ok) ++into.differ;
        else into.seconds.push_back(r.seconds);
    };
    for (int i = 0; i < kRounds; ++i) {
        take(tab(), a);
        take(peer(), b);
    }
    if (a.stuck || a.differ) program_failed = true;
    const double mb = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
    auto print = [&](const char* name, Side& s) {
        std::sort(s.seconds.begin(), s.seconds.end());
        if (!s.seconds.empty()) {
            std::printf("%s_mbps=%.2f\n", name, mb / median(s.seconds));
            std::printf("%s_max_mbps=%.2f\n", name, mb / s.seconds.front());
            std::printf("%s_min_mbps=%.2f\n", name, mb / s.seconds.back());
        }
        if (s.stuck) std::printf("%s_stuck=%d\n", name, s.stuck);
        if (s.differ) std::printf("%s_files_differ=%d\n", name, s.differ);
    };
    print(ours, a);
    print(theirs, b);
    if (!a.seconds.empty() && !b.seconds.empty())
        std::printf("%s_to_%s_ratio=%.2f\n", ours, theirs, median(b.seconds) / median(a.seconds));
    std::fflush(stdout);
}

// A tab polled within the round's limit, with its transcript.
class BenchTab : public bench::PolledTab {
public:
    BenchTab(WakeReceiver& wake, const SessionProfile& profile, const TabEnvironment& env)
        : PolledTab(wake, profile, env, kRoundLimit) {}
    std::string text() { return transcript_text(tab().transcript); }
};

// Uploads `file` once the tab is at a prompt, typing `command` (which
// starts rz); the round runs from the command to the transfer's notice.
Round typed_tab_upload(WakeReceiver& wake, const SessionProfile& profile, const TabEnvironment& env,
                       const std::string& command, const fs::path& file, const fs::path& received) {
    BenchTab bench(wake, profile, env);
    if (!bench.opened()) return {};
    TerminalTab& tab = bench.tab();
    if (!bench.poll_while([&] {
            const std::string t = bench.text();
            return tab.state != TabState::Closed && t.find("$ ") == std::string::npos && t.find("# ") == std::string::npos;
        }))
        return {0, false, true};
    const std::size_t notices = tab.notices.size();
    const auto start = Clock::now();
    start_zmodem_upload(tab, {file});
    send_text(tab, command + "\r");
    bench.poll_while([&] { return tab.notices.size() == notices && tab.state != TabState::Closed; });
    Round round{bench::seconds_since(start), false, bench.stuck()};
    round.ok = !round.stuck && tab.notices.size() > notices && tab.notices[notices].find(" 1 file(s) in ") != std::string::npos;
    // rz may still be closing its file when its last answer comes.
    if (round.ok) bench.poll_while([&] { return !same_file(file, received); });
    round.ok = round.ok && !bench.stuck();
    return round;
}

// Uploads `file` to a receiver that the session starts by itself (its
// command); the round runs from the tab's opening to the transfer's notice.
Round started_tab_upload(WakeReceiver& wake, const SessionProfile& profile, const TabEnvironment& env,
                         const fs::path& file, const fs::path& received) {
    const auto start = Clock::now();
    BenchTab bench(wake, profile, env);
    if (!bench.opened()) return {};
    TerminalTab& tab = bench.tab();
    bench.poll_while([&] { return tab.state == TabState::Connecting; });
    start_zmodem_upload(tab, {file});
    bench.poll_while([&] { return tab.notices.empty() && tab.state != TabState::Closed; });
    Round round{bench::seconds_since(start), false, bench.stuck()};
    round.ok = !round.stuck && !tab.notices.empty() && tab.notices.front().find(" 1 file(s) in ") != std::string::npos;
    if (round.ok) bench.poll_while([&] { return !same_file(file, received); });
    round.ok = round.ok && !bench.stuck();
    return round;
}

Round socat_upload(const std::string& sender, const std::string& receiver, const fs::path& file,
                   const fs::path& received) {
    return bench::socat_round(sender, receiver, kRoundLimit, [&] { return same_file(file, received); });
}

bool send_all(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool write_all(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, bytes, n);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (written <= 0) return false;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// The Telnet client sz talks through: it answers no option, doubles 0xFF
// and sends CR as CR NUL (no binary transmission), and hands the server's
// data on without its commands.
class TelnetClient {
public:
    explicit TelnetClient(int socket) : socket_(socket) {}

    bool send(const char* bytes, std::size_t n) {
        std::string out;
        out.reserve(n + n / 64 + 8);
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(bytes[i]);
            if (bytes[i] == '\xff') out.push_back('\xff');
            else if (bytes[i] == '\r') out.push_back('\0');
        }
        return send_all(socket_, out.data(), out.size());
    }
    // The data of what the server sent.
    std::string receive(const char* bytes, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            switch (state_) {
                case 0:
                    if (b == 0xFF) state_ = 1;
                    else out.push_back(static_cast<char>(b));
                    break;
                case 1:
                    if (b == 0xFF) out.push_back('\xff'), state_ = 0;
                    else if (b >= 0xFB && b <= 0xFE) state_ = 2;
                    else if (b == 0xFA) state_ = 3;
                    else state_ = 0;
                    break;
                case 2: state_ = 0; break;
                case 3: state_ = b == 0xFF ? 4 : 3; break;
                default: state_ = b == 0xF0 ? 0 : 3; break;
            }
        }
        return out;
    }

private:
    int socket_;
    int state_ = 0;
};

// sz -e through the bench's Telnet client to rz typed into the server's
// shell; the round runs from the command to sz's exit.
Round telnet_sz_upload(std::uint16_t port, const fs::path& from, const fs::path& into, const fs::path& received) {
    auto connected = connect_tcp("127.0.0.1", port);
    if (!connected) return {};
    const int socket = connected->get();
    TelnetClient telnet(socket);
    const auto deadline = Clock::now() + kRoundLimit;
    std::string seen;
    char buffer[65536];
    while (seen.find("$ ") == std::string::npos && seen.find("# ") == std::string::npos) {
        pollfd p{socket, POLLIN, 0};
        if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0) return {0, false, true};
        if (!p.revents) continue;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return {};
        seen += telnet.receive(buffer, static_cast<std::size_t>(got));
    }
    const auto start = Clock::now();
    const std::string command = "cd " + shell_quote(into.string()) + " && rz -q\r";
    if (!telnet.send(command.data(), command.size())) return {};

    int master = -1;
    struct termios raw{};
    ::cfmakeraw(&raw);
    const pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        if (::chdir(from.c_str()) != 0) ::_exit(126);
        ::execlp("sz", "sz", "-e", "-q", "up.bin", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    bool exited = false;
    int status = -1;
    while (!exited && Clock::now() < deadline) {
        pollfd p[2] = {{master, POLLIN, 0}, {socket, POLLIN, 0}};
        ::poll(p, 2, 20);
        if (p[0].revents & POLLIN) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got > 0 && !telnet.send(buffer, static_cast<std::size_t>(got))) break;
        }
        if (p[1].revents & POLLIN) {
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            const std::string data = telnet.receive(buffer, static_cast<std::size_t>(got));
            if (!write_all(master, data.data(), data.size())) break;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    Round round{bench::seconds_since(start), false};
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        round.stuck = true;
    }
    ::close(master);
    round.ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // rz closes its file after its last answer.
    while (round.ok && !same_file(from / "up.bin", received) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    round.ok = round.ok && same_file(from / "up.bin", received);
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> parts(argv + 1, argv + argc);
    auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };
    ::signal(SIGPIPE, SIG_IGN);
    install_ssh_support();
    auto sshd = bench::start_bench_sshd();
    if (!sshd) return 1;
    const fs::path dir = sshd->server->folder() / "bench";
    const fs::path from = dir / "from", tab_folder = dir / "tab", lrzsz_folder = dir / "lrzsz";
    for (const fs::path& folder : {from, tab_folder, lrzsz_folder}) fs::create_directories(folder);
    ::chmod(sshd->server->folder().c_str(), 0711);
    ::chmod(dir.c_str(), 0755);
    ::chmod(from.c_str(), 0755);
    test::give_to_login_user(tab_folder);
    test::give_to_login_user(lrzsz_folder);
    const fs::path up = from / "up.bin";
    bench::write_random_file(up, kFileBytes, 11);
    auto [wake_sender, wake] = wake_channel();
    register_wake_sender(wake_sender);
    auto fresh = [&](std::function<Round()> run) { return bench::in_empty_folders(tab_folder, lrzsz_folder, std::move(run)); };

    if (wanted("telnet")) {
        const std::uint16_t port = test::free_loopback_port();
        test::PeerProcess telnetd({"busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l", "/bin/sh"},
                                  dir / "telnetd.log");
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!connect_tcp("127.0.0.1", port) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SessionProfile telnet = default_session_profile();
        telnet.protocol = Protocol::Telnet;
        telnet.hostname = "127.0.0.1";
        telnet.port = port;
        compare(
            "zmodem_telnet_upload",
            fresh([&] {
                return typed_tab_upload(wake, telnet, {}, "cd " + shell_quote(tab_folder.string()) + " && rz -q", up,
                                        tab_folder / "up.bin");
            }),
            "sz_e_telnet", fresh([&] { return telnet_sz_upload(port, from, lrzsz_folder, lrzsz_folder / "up.bin"); }));
    }

    if (wanted("ssh")) {
        const SessionProfile ssh =
            bench::builtin_ssh_profile(*sshd, "cd " + shell_quote(tab_folder.string()) + " && exec rz -q");
        TabEnvironment ssh_env;
        ssh_env.transports = ssh_transport_table();
        const std::string openssh = bench::openssh_address(*sshd, "cd " + shell_quote(lrzsz_folder.string()) + " && exec rz -q");
        compare("zmodem_ssh_upload", fresh([&] { return started_tab_upload(wake, ssh, ssh_env, up, tab_folder / "up.bin"); }),
                "sz_ssh", fresh([&] {
                    return socat_upload("SYSTEM:cd " + shell_quote(from.string()) + " && exec sz -q up.bin", openssh, up,
                                        lrzsz_folder / "up.bin");
                }));
    }

    if (wanted("local")) {
        SessionProfile shell = default_session_profile();
        shell.protocol = Protocol::LocalShell;
        shell.shell = "/bin/sh";
        shell.shell_args = "-c " + shell_quote("cd " + shell_quote(tab_folder.string()) + " && exec rz -q");
        compare("zmodem_local_upload", fresh([&] { return started_tab_upload(wake, shell, {}, up, tab_folder / "up.bin"); }),
                "sz_local", fresh([&] {
                    return socat_upload("SYSTEM:cd " + shell_quote(from.string()) + " && exec sz -q up.bin",
                                        "SYSTEM:cd " + shell_quote(lrzsz_folder.string()) + " && exec rz -q,pty,raw,echo=0",
                                        up, lrzsz_folder / "up.bin");
                }));
    }
    if (program_failed) std::printf("program_failed=1\n");
    return program_failed ? 1 : 0;
}
