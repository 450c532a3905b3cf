// Speed of an SSH2 tab: `cat` of a 100 MB text file on a throwaway sshd on
// 127.0.0.1, once on the built-in engine and once through the OpenSSH client
// in a pseudo terminal, each into a tab that drops what it receives.
//
// Prints ssh_builtin_tab_mbps=N and ssh_openssh_tab_mbps=N (megabytes of the
// file per second, from the first received byte to the end of the session).
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "ssh/install.hpp"
#include "bench_support.hpp"
#include "ssh/sshd_bench.hpp"
#include "transport/connect.hpp"

using namespace kv;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;

void write_text_file(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::size_t n = 0; written < kFileBytes; ++n) {
        line = std::to_string(n) + " kernel: eth0: link up, 1000 Mbps, full duplex, flow control rx/tx\n";
        out << line;
        written += line.size();
    }
}

// Runs one tab to its end; gives megabytes of the file per second.
double run_tab(const SessionProfile& profile) {
    auto [tx, rx] = make_event_channel();
    start_connect_thread(ConnectRequest{profile, {}, {}, 200, 50}, std::move(tx), ssh_transport_table());
    std::optional<ConnectionHandle> handle;
    std::optional<std::chrono::steady_clock::time_point> first;
    std::size_t received = 0;
    while (auto event = rx.recv()) {
        if (auto* c = std::get_if<ConnectionEvent::Connected>(&event->value)) handle.emplace(std::move(c->handle));
        if (auto* d = std::get_if<ConnectionEvent::Data>(&event->value)) {
            if (!first) first = std::chrono::steady_clock::now();
            received += d->bytes.size();
        }
        if (auto* f = std::get_if<ConnectionEvent::Failed>(&event->value)) {
            std::fprintf(stderr, "failed: %s\n", f->text.c_str());
            return 0;
        }
        if (std::holds_alternative<ConnectionEvent::Closed>(event->value)) break;
    }
    return bench::received_megabytes_per_second(first, received, kFileBytes);
}

}  // namespace

int main() {
    install_ssh_support();
    auto sshd = bench::start_bench_sshd();
    if (!sshd) return 1;
    auto& server = sshd->server;
    const std::string& known_hosts = sshd->known_hosts;
    auto file = server->folder() / "big.txt";
    write_text_file(file);

    ::chmod(server->folder().c_str(), 0711);
    ::chmod(file.c_str(), 0644);
    SessionProfile p = sshd->profile();
    p.ssh_options = "UserKnownHostsFile " + known_hosts + "\nStrictHostKeyChecking yes";
    p.keepalive_seconds = 0;
    p.remote_command = "cat " + file.string();

    p.ssh_engine = SshEngine::Builtin;
    double builtin = run_tab(p);
    p.ssh_engine = SshEngine::OpenSsh;
    double openssh = run_tab(p);
    std::printf("ssh_builtin_tab_mbps=%.1f\n", builtin);
    std::printf("ssh_openssh_tab_mbps=%.1f\n", openssh);
    return 0;
}
