// A 1 GiB file moved over SFTP from and to a throwaway sshd on loopback by
// the browser worker, and the same file moved by OpenSSH's sftp in the same
// run against the same sshd, in three rounds (KV_SFTP_BENCH_ROUNDS) whose
// medians are printed. Run it on two cores (taskset -c 2,3 ...): the
// sshd it starts, OpenSSH's sftp and ssh inherit the same two. Each copy is
// removed once it is timed, so the run needs the source and one copy in the
// temporary folder (TMPDIR=/dev/shm keeps the disk out of it).
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "files/browser.hpp"
#include "first_listing.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double mbps(std::size_t bytes, Clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// Runs one command on the worker and waits for its end; false on a failure.
bool run_command(kv::BrowserWorker& worker, kv::BrowserCommand command) {
    worker.commands.send(std::move(command));
    while (true) {
        auto event = worker.events.recv_timeout(600s);
        if (!event) return false;
        if (auto* failed = std::get_if<kv::BrowserEvent::Failed>(&event->value)) {
            std::fprintf(stderr, "%s\n", failed->status.c_str());
            return false;
        }
        if (std::holds_alternative<kv::BrowserEvent::Done>(event->value)) return true;
    }
}

}  // namespace

int main() {
    // KV_SFTP_BENCH_MIB: a smaller file for a quick look.
    const char* mib = std::getenv("KV_SFTP_BENCH_MIB");
    const std::size_t size = static_cast<std::size_t>(mib ? std::atol(mib) : 1024) * 1024 * 1024;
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
        for (std::size_t written = 0; written < size; written += block.size() * 8) {
            for (auto& v : block) v = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const std::size_t bytes = std::filesystem::file_size(source);
    auto worker_in = server.folder() / "worker-in";
    auto worker_out = server.folder() / "worker-out";
    std::filesystem::create_directories(worker_in);
    std::filesystem::create_directories(worker_out);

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
    if (!kv::bench::wait_for_first_listing(worker)) return 1;

    auto openssh = [&](const std::string& batch_line) -> std::optional<Clock::duration> {
        auto batch = server.folder() / "batch";
        std::ofstream(batch) << batch_line << "\n";
        auto start = Clock::now();
        auto ran = kv::run_program({"sftp", "-q", "-b", batch.string(), "-i", key->private_key.string(), "-P",
                                    std::to_string(server.port()), "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                    "-o", "BatchMode=yes", "-F", "/dev/null", profile.username + "@127.0.0.1"},
                                   kv::RunOptions{std::chrono::milliseconds(600'000)});
        auto elapsed = Clock::now() - start;
        if (!ran || ran->exit_code != 0) {
            std::fprintf(stderr, "sftp failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
            return std::nullopt;
        }
        return elapsed;
    };
    auto worker_run = [&](kv::BrowserCommand command) -> std::optional<Clock::duration> {
        auto start = Clock::now();
        if (!run_command(worker, std::move(command))) return std::nullopt;
        return Clock::now() - start;
    };
    const auto openssh_copy = server.folder() / "openssh.bin";
    // One round: each of the four moves once, the two programs taking turns
    // at going first, so that a change in the machine's load meets both.
    struct Round {
        double download = 0, openssh_download = 0, upload = 0, openssh_upload = 0;
    };
    std::vector<Round> rounds;
    const char* rounds_text = std::getenv("KV_SFTP_BENCH_ROUNDS");
    const int round_count = rounds_text ? std::max(1, std::atoi(rounds_text)) : 3;
    for (int n = 0; n < round_count; ++n) {
        Round round;
        auto ours_down = [&] {
            auto t = worker_run({kv::BrowserCommand::Download{{{source.string(), false}}, worker_in}});
            std::filesystem::remove(worker_in / "big.bin");
            if (t) round.download = mbps(bytes, *t);
            return t.has_value();
        };
        auto theirs_down = [&] {
            auto t = openssh("get " + source.string() + " " + openssh_copy.string());
            std::filesystem::remove(openssh_copy);
            if (t) round.openssh_download = mbps(bytes, *t);
            return t.has_value();
        };
        auto ours_up = [&] {
            auto t = worker_run({kv::BrowserCommand::Upload{{source}, worker_out.string()}});
            std::filesystem::remove(worker_out / "big.bin");
            if (t) round.upload = mbps(bytes, *t);
            return t.has_value();
        };
        auto theirs_up = [&] {
            auto t = openssh("put " + source.string() + " " + openssh_copy.string());
            std::filesystem::remove(openssh_copy);
            if (t) round.openssh_upload = mbps(bytes, *t);
            return t.has_value();
        };
        const bool ok = n % 2 == 0 ? ours_down() && theirs_down() && ours_up() && theirs_up()
                                   : theirs_down() && ours_down() && theirs_up() && ours_up();
        if (!ok) return 1;
        rounds.push_back(round);
    }
    auto median = [&](auto field) {
        std::vector<double> values;
        for (const Round& r : rounds) values.push_back(field(r));
        std::ranges::sort(values);
        return values[values.size() / 2];
    };
    std::printf("sftp_download_1g_mbps=%.1f\n", median([](const Round& r) { return r.download; }));
    std::printf("openssh_sftp_1g_mbps=%.1f\n", median([](const Round& r) { return r.openssh_download; }));
    std::printf("sftp_upload_1g_mbps=%.1f\n", median([](const Round& r) { return r.upload; }));
    std::printf("openssh_sftp_upload_1g_mbps=%.1f\n", median([](const Round& r) { return r.openssh_upload; }));
    // The median of the rounds' own ratios, which a change of load between rounds moves least.
    std::printf("sftp_download_ratio=%.2f\n", median([](const Round& r) { return r.download / r.openssh_download; }));
    std::printf("sftp_upload_ratio=%.2f\n", median([](const Round& r) { return r.upload / r.openssh_upload; }));
    return 0;
}
