// A 1 GiB file moved over SFTP from and to a throwaway sshd on loopback by
// the browser worker, and the same file moved by OpenSSH's sftp in the same
// run against the same sshd, in three rounds (KV_SFTP_BENCH_ROUNDS) whose
// medians are printed. Run it on two cores (taskset -c 2,3 ...): the
// sshd it starts, OpenSSH's sftp and ssh inherit the same two. Each copy is
// removed once it is timed, so the run needs the source and one copy in the
// temporary folder (TMPDIR=/dev/shm keeps the disk out of it).
//
// The same rounds list a folder of 100,000 names (KV_SFTP_BENCH_NAMES): the
// connected worker until its listing, and sftp with "ls -l" of the folder,
// login and all, beside sftp's "ls -l" of an empty folder (its login and
// start alone). KV_SFTP_BENCH_ONLY=transfer or list runs one of the two.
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

// Runs one command on the worker and waits for its end: Done for a
// transfer, the Listing for a List (whose entry count goes to `listed`);
// false on a failure.
bool run_command(kv::BrowserWorker& worker, kv::BrowserCommand command, std::size_t* listed = nullptr) {
    const bool listing = std::holds_alternative<kv::BrowserCommand::List>(command.value);
    worker.commands.send(std::move(command));
    while (true) {
        auto event = worker.events.recv_timeout(600s);
        if (!event) return false;
        if (auto* failed = std::get_if<kv::BrowserEvent::Failed>(&event->value)) {
            std::fprintf(stderr, "%s\n", failed->status.c_str());
            return false;
        }
        auto* entries = std::get_if<kv::BrowserEvent::Listing>(&event->value);
        if (listing && entries) {
            if (listed) *listed = entries->entries.size();
            return true;
        }
        if (!listing && std::holds_alternative<kv::BrowserEvent::Done>(event->value)) return true;
    }
}

}  // namespace

int main() {
    // KV_SFTP_BENCH_MIB: a smaller file for a quick look.
    const char* mib = std::getenv("KV_SFTP_BENCH_MIB");
    const char* only_text = std::getenv("KV_SFTP_BENCH_ONLY");
    const std::string only = only_text ? only_text : "";
    const bool do_transfer = only.empty() || only == "transfer";
    const bool do_list = only.empty() || only == "list";
    const std::size_t size =
        do_transfer ? static_cast<std::size_t>(mib ? std::atol(mib) : 1024) * 1024 * 1024 : 0;
    const char* names_text = std::getenv("KV_SFTP_BENCH_NAMES");
    const std::size_t names = names_text ? static_cast<std::size_t>(std::atol(names_text)) : 100'000;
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
    const std::size_t bytes = do_transfer ? std::filesystem::file_size(source) : 0;
    // Names of the lengths a real folder has, some files holding bytes.
    const auto many = server.folder() / "many";
    const auto empty = server.folder() / "empty";
    std::filesystem::create_directories(many);
    std::filesystem::create_directories(empty);
    for (std::size_t i = 0; do_list && i < names; ++i) {
        std::ofstream file(many / ("log-" + std::to_string(1000000 + i) + (i % 3 == 0 ? ".tar.gz" : ".txt")));
        if (i % 7 == 0) file << 'x';
    }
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
    auto worker_run = [&](kv::BrowserCommand command, std::size_t* listed = nullptr) -> std::optional<Clock::duration> {
        auto start = Clock::now();
        if (!run_command(worker, std::move(command), listed)) return std::nullopt;
        return Clock::now() - start;
    };
    const auto openssh_copy = server.folder() / "openssh.bin";
    // One round: each of the four moves once, the two programs taking turns
    // at going first, so that a change in the machine's load meets both.
    struct Round {
        double download = 0, openssh_download = 0, upload = 0, openssh_upload = 0;
        double list_ms = 0, openssh_list_ms = 0, openssh_login_ms = 0;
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
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        auto ours_list = [&] {
            std::size_t listed = 0;
            auto t = worker_run({kv::BrowserCommand::List{many.string()}}, &listed);
            if (t) round.list_ms = ms(*t);
            if (t && listed != names) std::fprintf(stderr, "the worker listed %zu names\n", listed);
            return t && listed == names;
        };
        auto theirs_list = [&] {
            auto login = openssh("ls -l " + empty.string());
            auto t = openssh("ls -l " + many.string());
            if (login) round.openssh_login_ms = ms(*login);
            if (t) round.openssh_list_ms = ms(*t);
            return login && t;
        };
        bool ok = true;
        if (do_transfer)
            ok = n % 2 == 0 ? ours_down() && theirs_down() && ours_up() && theirs_up()
                            : theirs_down() && ours_down() && theirs_up() && ours_up();
        if (ok && do_list) ok = n % 2 == 0 ? ours_list() && theirs_list() : theirs_list() && ours_list();
        if (!ok) return 1;
        if (do_list)
            std::fprintf(stderr, "round %d: list %.1f ms (sftp %.1f ms, of which login %.1f ms)\n", n, round.list_ms,
                         round.openssh_list_ms, round.openssh_login_ms);
        rounds.push_back(round);
    }
    auto median = [&](auto field) {
        std::vector<double> values;
        for (const Round& r : rounds) values.push_back(field(r));
        std::ranges::sort(values);
        return values[values.size() / 2];
    };
    auto least = [&](auto field) {
        double value = field(rounds.front());
        for (const Round& r : rounds) value = std::min(value, field(r));
        return value;
    };
    auto most = [&](auto field) {
        double value = field(rounds.front());
        for (const Round& r : rounds) value = std::max(value, field(r));
        return value;
    };
    if (do_transfer) {
        std::printf("sftp_download_1g_mbps=%.1f\n", median([](const Round& r) { return r.download; }));
        std::printf("openssh_sftp_1g_mbps=%.1f\n", median([](const Round& r) { return r.openssh_download; }));
        std::printf("sftp_upload_1g_mbps=%.1f\n", median([](const Round& r) { return r.upload; }));
        std::printf("openssh_sftp_upload_1g_mbps=%.1f\n", median([](const Round& r) { return r.openssh_upload; }));
        // The median of the rounds' own ratios, which a change of load between rounds moves least.
        std::printf("sftp_download_ratio=%.2f\n", median([](const Round& r) { return r.download / r.openssh_download; }));
        std::printf("sftp_upload_ratio=%.2f\n", median([](const Round& r) { return r.upload / r.openssh_upload; }));
    }
    if (do_list) {
        auto ratio = [](const Round& r) { return r.list_ms / r.openssh_list_ms; };
        auto listing_ratio = [](const Round& r) { return r.list_ms / (r.openssh_list_ms - r.openssh_login_ms); };
        std::printf("sftp_list_100k_ms=%.1f\n", median([](const Round& r) { return r.list_ms; }));
        std::printf("openssh_sftp_list_100k_ms=%.1f\n", median([](const Round& r) { return r.openssh_list_ms; }));
        std::printf("openssh_sftp_login_ms=%.1f\n", median([](const Round& r) { return r.openssh_login_ms; }));
        std::printf("sftp_list_ratio=%.2f\n", median(ratio));
        std::printf("sftp_list_ratio_min=%.2f\n", least(ratio));
        std::printf("sftp_list_ratio_max=%.2f\n", most(ratio));
        std::printf("sftp_list_to_openssh_listing_ratio=%.2f\n", median(listing_ratio));
    }
    return 0;
}
