// Speed of Xmodem-1K and Ymodem uploads from a terminal tab to lrzsz's rx
// and rb, against lrzsz's own sx and sb sending to them, in the same run:
//
// - in a local-shell tab (a pty pair), polled the way the background thread
//   polls it (woken by each received chunk, at most 100 ms apart), against
//   sx | rx and sb | rb through a socat pty pair;
// - in an SSH2 tab on the built-in engine, logged in to a throwaway sshd on
//   127.0.0.1, against sx in a socat pty talking to rx through the OpenSSH
//   client (ssh -tt) to the same server.
//
// lrzsz's receivers throw away their input right after each acknowledgement,
// and a block that arrives before that is lost: the receiver then waits
// about 6 s before it asks again. Such a stall can strike either side in any
// round and only ever adds time, so each figure is the fastest of several
// rounds (the rounds of the two sides alternate); the median and the slowest
// round are printed too.
//
// Prints xmodem_upload_mbps, lrzsz_sx_mbps, ymodem_upload_mbps,
// lrzsz_sb_mbps, xmodem_ssh_upload_mbps and lrzsz_sx_ssh_mbps (megabytes of
// the file per second, from the start of the transfer to the receiver's
// end), NAME_median and NAME_slowest, and the ratio of each pair.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/shell_words.hpp"
#include "core/wake.hpp"
#include "ssh/install.hpp"
#include "ssh/sshd_bench.hpp"
#include "terminal/tab.hpp"
#include "terminal/tab_transfer.hpp"

using namespace kv;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 2u << 20;
constexpr int kRounds = 5;

bool same_prefix(const fs::path& sent, const fs::path& got) {
    std::ifstream x(sent, std::ios::binary), y(got, std::ios::binary);
    const std::string a(std::istreambuf_iterator<char>(x), {});
    const std::string b(std::istreambuf_iterator<char>(y), {});
    // Xmodem pads the last block; the receiver may keep the padding.
    return b.size() >= a.size() && b.compare(0, a.size(), a) == 0;
}

struct Round {
    double seconds = 0;
    bool ok = false;
};

// Runs a tab until the upload has ended and the session with it (the
// receiver is the session's command); the time runs from the start of the
// upload to the end of the transfer. When the receiver's last answer is
// lost as it exits, the session's end ends the transfer.
Round tab_upload(Receiver<WakeMessage>& wake, const SessionProfile& profile, const TabEnvironment& env,
                 TransferKind kind, const fs::path& file, const fs::path& received) {
    auto opened = open_session_tab(profile, {}, 80, 24, env);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return {};
    }
    TerminalTab& tab = *opened;
    auto poll_while = [&](const std::function<bool()>& condition) {
        while (condition())
            if (!poll_tab(tab)) wake.recv_timeout(std::chrono::milliseconds(100));
    };
    poll_while([&] { return tab.state == TabState::Connecting; });
    const auto start = std::chrono::steady_clock::now();
    drive_transfer(tab, kind, {file});
    poll_while([&] { return tab.transfer && tab.state == TabState::Connected; });
    Round round{bench::seconds_since(start), false};
    // The receiver may still be writing its file when its last answer comes.
    poll_while([&] { return tab.state == TabState::Connected; });
    round.ok = same_prefix(file, received);
    return round;
}

Round socat_upload(const std::string& sender, const std::string& receiver, const fs::path& file,
                   const fs::path& received) {
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "socat " + shell_quote(sender + ",pty,raw,echo=0") + " " + shell_quote(receiver);
    const int status = std::system(command.c_str());
    Round round{bench::seconds_since(start), false};
    round.ok = status == 0 && same_prefix(file, received);
    return round;
}

// Alternates the two sides' rounds; gives each side's seconds, sorted.
std::pair<std::vector<double>, std::vector<double>> rounds_of(const std::function<Round()>& ours,
                                                              const std::function<Round()>& theirs, bool& ok) {
    std::vector<double> a, b;
    auto take = [&ok](const Round& r, std::vector<double>& into) {
        ok = ok && r.ok;
        into.push_back(r.seconds);
    };
    for (int i = 0; i < kRounds; ++i) {
        take(ours(), a);
        take(theirs(), b);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a, b};
}

// The seconds come sorted: the fastest round first.
void report(const char* ours, const std::vector<double>& a, const char* theirs, const std::vector<double>& b) {
    const double mb = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
    auto print = [&](const char* name, const std::vector<double>& s) {
        std::printf("%s=%.3f\n", name, mb / s.front());
        std::printf("%s_median=%.3f\n", name, mb / s[s.size() / 2]);
        std::printf("%s_slowest=%.3f\n", name, mb / s.back());
    };
    print(ours, a);
    print(theirs, b);
    std::printf("%s_to_%s_ratio=%.2f\n", ours, theirs, b.front() / a.front());
}

void empty_folder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

int main() {
    install_ssh_support();
    auto sshd = bench::start_bench_sshd();
    if (!sshd) return 1;
    const fs::path dir = sshd->server->folder() / "bench";
    const fs::path up = dir / "up.bin", tab_folder = dir / "tab", lrzsz_folder = dir / "lrzsz";
    fs::create_directories(tab_folder);
    fs::create_directories(lrzsz_folder);
    ::chmod(sshd->server->folder().c_str(), 0711);
    ::chmod(dir.c_str(), 0755);
    test::give_to_login_user(tab_folder);
    test::give_to_login_user(lrzsz_folder);
    {
        std::mt19937_64 gen(7);
        std::string data(kFileBytes, '\0');
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            std::uint64_t v = gen();
            std::memcpy(data.data() + i, &v, 8);
        }
        data.back() = 'x';
        std::ofstream(up, std::ios::binary) << data;
    }
    ::chmod(up.c_str(), 0644);
    auto [wake_sender, wake] = wake_channel();
    register_wake_sender(wake_sender);
    bool ok = true;

    // The receiver starts a moment after the tab connected, so that its
    // first request reaches the transfer and not the screen (lrzsz's
    // receiver waits as long).
    auto shell_profile = [&](const std::string& receiver) {
        SessionProfile p = default_session_profile();
        p.protocol = Protocol::LocalShell;
        p.shell = "/bin/sh";
        p.shell_args =
            "-c " + shell_quote("sleep 0.2; cd " + shell_quote(tab_folder.string()) + " && exec " + receiver);
        p.modem_packet = 1024;
        return p;
    };
    const std::string sender_dir = "SYSTEM:cd " + shell_quote(dir.string()) + " && exec ";
    const std::string lrzsz_dir = "SYSTEM:cd " + shell_quote(lrzsz_folder.string()) + " && sleep 0.2 && exec ";
    auto fresh = [&](const std::function<Round()>& run) {
        return [&, run] {
            empty_folder(tab_folder);
            empty_folder(lrzsz_folder);
            return run();
        };
    };

    auto [x_tab, x_lrzsz] = rounds_of(
        fresh([&] {
            return tab_upload(wake, shell_profile("rx -q -c got.bin"), {}, TransferKind::XmodemUpload, up,
                              tab_folder / "got.bin");
        }),
        fresh([&] {
            return socat_upload(sender_dir + "sx -q -k up.bin", lrzsz_dir + "rx -q -c got.bin,pty,raw,echo=0", up,
                                lrzsz_folder / "got.bin");
        }),
        ok);
    report("xmodem_upload_mbps", x_tab, "lrzsz_sx_mbps", x_lrzsz);

    auto [y_tab, y_lrzsz] = rounds_of(
        fresh([&] {
            return tab_upload(wake, shell_profile("rb -q"), {}, TransferKind::YmodemUpload, up, tab_folder / "up.bin");
        }),
        fresh([&] {
            return socat_upload(sender_dir + "sb -q up.bin", lrzsz_dir + "rb -q,pty,raw,echo=0", up,
                                lrzsz_folder / "up.bin");
        }),
        ok);
    report("ymodem_upload_mbps", y_tab, "lrzsz_sb_mbps", y_lrzsz);

    SessionProfile ssh = sshd->profile();
    ssh.protocol = Protocol::Ssh2;
    ssh.ssh_engine = SshEngine::Builtin;
    ssh.known_hosts_file = sshd->known_hosts;
    ssh.keepalive_seconds = 0;
    ssh.modem_packet = 1024;
    // The login comes after the upload has started, and the receiver after it.
    ssh.remote_command = "cd " + shell_quote(tab_folder.string()) + " && exec rx -q -c got.bin";
    TabEnvironment ssh_env;
    ssh_env.transports = ssh_transport_table();
    const std::string openssh = "EXEC:ssh -tt -q -e none -p " + std::to_string(sshd->server->port()) + " -i " +
                                shell_quote(sshd->key.private_key.string()) + " -o UserKnownHostsFile=" +
                                shell_quote(sshd->known_hosts) + " -o StrictHostKeyChecking=yes -F /dev/null " +
                                test::login_user() + "@127.0.0.1 " +
                                shell_quote("cd " + shell_quote(lrzsz_folder.string()) + " && exec rx -q -c got.bin") +
                                ",pty,raw,echo=0";
    auto [s_tab, s_lrzsz] = rounds_of(
        fresh([&] {
            return tab_upload(wake, ssh, ssh_env, TransferKind::XmodemUpload, up, tab_folder / "got.bin");
        }),
        fresh([&] { return socat_upload(sender_dir + "sx -q -k up.bin", openssh, up, lrzsz_folder / "got.bin"); }),
        ok);
    report("xmodem_ssh_upload_mbps", s_tab, "lrzsz_sx_ssh_mbps", s_lrzsz);
    if (!ok) std::printf("files_differ=1\n");
    return ok ? 0 : 1;
}
