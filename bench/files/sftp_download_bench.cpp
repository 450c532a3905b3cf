// A 200 MB file downloaded over SFTP from a throwaway sshd on loopback by the
// browser worker, and the same file fetched by OpenSSH's sftp in the same run.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "files/browser.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 200u * 1024 * 1024;

double mbps(std::size_t bytes, Clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main() {
    auto started = kv::test::SshdServer::start();
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    auto& server = **started;
    auto key = kv::test::make_key_pair(server.home() / ".ssh", "id_ed25519", "ed25519");
    if (!key) return 1;
    server.authorize(key->public_line);
    kv::test::EnvGuard env;
    env.set("HOME", server.home().string());
    env.set("SSH_AUTH_SOCK", std::nullopt);
    auto known_hosts = server.home() / ".ssh" / "known_hosts";
    kv::test::write_text_file(known_hosts, server.known_hosts_line("ed25519") + "\n");

    auto source = server.folder() / "big.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 gen(7);
        std::vector<std::uint64_t> block(1 << 16);
        for (std::size_t written = 0; written < kSize; written += block.size() * 8) {
            for (auto& v : block) v = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    auto into = server.folder() / "worker";
    std::filesystem::create_directories(into);

    passwd* pw = ::getpwuid(::geteuid());
    kv::SessionProfile profile;
    profile.protocol = kv::Protocol::Sftp;
    profile.hostname = "127.0.0.1";
    profile.port = server.port();
    profile.username = pw ? pw->pw_name : "root";
    profile.known_hosts_file = known_hosts.string();
    profile.ssh_ignore_config = true;
    profile.identity_file = key->private_key.string();
    profile.keepalive_seconds = 0;

    auto worker = kv::open_browser_worker(profile, std::nullopt);
    bool listed = false;
    while (!listed) {
        auto event = worker.events.recv_timeout(60s);
        if (!event) return 1;
        if (auto* gone = std::get_if<kv::BrowserEvent::Disconnected>(&event->value)) {
            std::fprintf(stderr, "%s\n", gone->reason.c_str());
            return 1;
        }
        listed = std::holds_alternative<kv::BrowserEvent::Listing>(event->value);
    }
    auto begin = Clock::now();
    worker.commands.send({kv::BrowserCommand::Download{{{source.string(), false}}, into}});
    while (true) {
        auto event = worker.events.recv_timeout(600s);
        if (!event) return 1;
        if (auto* failed = std::get_if<kv::BrowserEvent::Failed>(&event->value)) {
            std::fprintf(stderr, "%s\n", failed->status.c_str());
            return 1;
        }
        if (std::holds_alternative<kv::BrowserEvent::Done>(event->value)) break;
    }
    auto worker_time = Clock::now() - begin;

    auto batch = server.folder() / "batch";
    std::ofstream(batch) << "get " << source.string() << " " << (server.folder() / "openssh.bin").string() << "\n";
    begin = Clock::now();
    auto fetched = kv::run_program({"sftp", "-q", "-b", batch.string(), "-i", key->private_key.string(), "-P",
                                    std::to_string(server.port()), "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                    "-o", "BatchMode=yes", "-F", "/dev/null", profile.username + "@127.0.0.1"},
                                   kv::RunOptions{std::chrono::milliseconds(600'000)});
    auto openssh_time = Clock::now() - begin;
    if (!fetched || fetched->exit_code != 0) {
        std::fprintf(stderr, "sftp failed: %s\n", fetched ? fetched->err.c_str() : fetched.error().c_str());
        return 1;
    }
    std::printf("sftp_download_mbps=%.1f\n", mbps(kSize, worker_time));
    std::printf("openssh_sftp_mbps=%.1f\n", mbps(kSize, openssh_time));
    return 0;
}
