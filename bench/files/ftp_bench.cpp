// FTP against curl on loopback: pyftpdlib serves a 1 GiB file and a folder of
// 100,000 names from a tmpfs, and the browser worker (connected and logged
// in, as an open browser is) downloads the file and lists the folder, while
// curl does each in a process of its own against the same server. The two
// take turns at going first, five rounds (KV_FTP_BENCH_ROUNDS); medians are
// printed, and the ratios are the medians of each round's own ratio (our
// time over curl's: below 1 is faster than curl). CPU figures are the
// worker's process time over the command and curl's own (user and system).
//
// The same listing is also read with LIST, which vsftpd speaks alone: from
// pyftpdlib with its MLSD taken away (ftp_list_pyftpdlib_list_*) and from
// vsftpd, plain (ftp_list_vsftpd_*) and over TLS (ftp_list_vsftpd_tls_*),
// anonymous, its files on the same tmpfs (it needs root, and is left out
// otherwise), each beside curl in the
// same rounds. Every ratio also gets its least and greatest round (_min,
// _max).
//
// The listing's time is mostly the server's own: beside the two, a bare
// client on a session of its own (logged in, in the folder) sends the
// command and drops the bytes as they come, with MLSD as the worker lists
// and with LIST as curl does (ftp_bare_mlsd_100k_ms, ftp_bare_list_100k_ms):
// bare_mlsd_to_curl_ratio is the least any client of this server can reach
// with MLSD, measured in the same rounds.
//
// Files go to /dev/shm when it is a tmpfs, else to TMPDIR (the run says
// which with ftp_bench_tmpfs); the source and one copy must fit. Pin it:
// taskset -c 13,14 build/release/bench/files/ftp_bench (pyftpdlib and curl
// inherit the cores). KV_FTP_BENCH_MIB=N moves N MiB, KV_FTP_BENCH_NAMES=N
// lists N names, and KV_FTP_BENCH_ONLY=download or list runs one of them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "files/browser.hpp"
#include "first_listing.hpp"
#include "files/ftp_client.hpp"
#include "files/peers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
    double seconds = 0;
    double cpu_seconds = 0;
};

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

bool on_tmpfs(const fs::path& folder) {
    struct statfs st {};
    return ::statfs(folder.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

std::uint64_t free_bytes(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// curl with the arguments, its wall time and its own CPU time.
std::optional<Timed> run_curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"curl", "--silent", "--show-error", "--fail"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "curl could not be started\n");
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        return std::nullopt;
    }
    return Timed{elapsed, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

// Runs one command on the worker until its event: Done for a transfer, the
// Listing for a List (whose entry count goes to `listed`).
std::optional<Timed> run_worker(kv::BrowserWorker& worker, kv::BrowserCommand command,
                                std::size_t* listed = nullptr) {
    const bool listing = std::holds_alternative<kv::BrowserCommand::List>(command.value);
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    worker.commands.send(std::move(command));
    while (true) {
        auto event = worker.events.recv_timeout(600s);
        if (!event) return std::nullopt;
        if (auto* failed = std::get_if<kv::BrowserEvent::Failed>(&event->value)) {
            std::fprintf(stderr, "%s\n", failed->status.c_str());
            return std::nullopt;
        }
        auto* entries = std::get_if<kv::BrowserEvent::Listing>(&event->value);
        if ((listing && entries) || (!listing && std::holds_alternative<kv::BrowserEvent::Done>(event->value))) {
            Timed timed{std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu};
            if (entries && listed) *listed = entries->entries.size();
            return timed;
        }
    }
}

// The bare client: `command` on a fresh data connection, its bytes read and
// dropped, until the server's final reply.
std::optional<Timed> run_bare(kv::FtpSession& session, std::string_view command) {
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    auto data = kv::open_data_connection(session, command, "Cannot list the folder");
    if (!data || !data->plain) {
        std::fprintf(stderr, "%s\n", data ? "the data connection is protected" : data.error().c_str());
        return std::nullopt;
    }
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(data->plain.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
    }
    data->plain.reset();
    if (auto done = kv::expect_completion(session, "Cannot list the folder"); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return std::nullopt;
    }
    return Timed{std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu};
}

// A session of the bare client's, logged in and in `folder`.
std::optional<kv::FtpSession> bare_session(std::uint16_t port, const std::string& folder,
                                          const std::string& user = "bench", const std::string& password = "secret") {
    auto session = kv::ftp_connect("127.0.0.1", port, false, [](std::vector<std::uint8_t>) { return false; });
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return std::nullopt;
    }
    auto need_password = kv::ftp_user(*session, user);
    if (!need_password || (*need_password && !kv::ftp_pass(*session, password).value_or(false))) return std::nullopt;
    if (!kv::ftp_negotiate(*session)) return std::nullopt;
    if (!kv::ftp_command_ok(*session, "CWD " + folder, "Cannot open the folder")) return std::nullopt;
    return std::move(*session);
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// One server whose folder of names the worker and curl both list.
struct ListTarget {
    std::string label;  // the figures' infix: "" for pyftpdlib with MLSD
    kv::BrowserWorker worker;
    std::string folder;
    std::vector<std::string> curl_args;
    // A bare client's session on a plain server: the least a LIST costs there.
    std::optional<kv::FtpSession> bare;
    std::vector<Timed> ours, curl, bare_times;
};

std::string figure_name(std::string_view start, const ListTarget& target, std::string_view end) {
    std::string name(start);
    if (!target.label.empty()) name += "_" + target.label;
    return name + std::string(end);
}

}  // namespace

int main() {
    const char* mib_text = std::getenv("KV_FTP_BENCH_MIB");
    const std::size_t size = static_cast<std::size_t>(mib_text ? std::atol(mib_text) : 1024) << 20;
    const char* names_text = std::getenv("KV_FTP_BENCH_NAMES");
    const std::size_t names = names_text ? static_cast<std::size_t>(std::atol(names_text)) : 100'000;
    const char* rounds_text = std::getenv("KV_FTP_BENCH_ROUNDS");
    const int round_count = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
    const std::string only = std::getenv("KV_FTP_BENCH_ONLY") ? std::getenv("KV_FTP_BENCH_ONLY") : "";
    const bool do_download = only.empty() || only == "download";
    const bool do_list = only.empty() || only == "list";

    fs::path base = on_tmpfs("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kv-ftp-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    if (do_download && free_bytes(dir) < 2 * size + (64u << 20)) {
        std::fprintf(stderr, "%s has room for less than the source and one copy\n", dir.c_str());
        return 1;
    }
    const fs::path root = dir / "root";
    fs::create_directories(root / "many");
    const fs::path source = root / "big.bin";
    if (do_download) {
        std::FILE* out = std::fopen(source.c_str(), "wb");
        if (!out) return 1;
        std::mt19937_64 gen(7);
        std::vector<std::uint64_t> block(1 << 16);
        for (std::size_t written = 0; written < size; written += block.size() * 8) {
            for (auto& v : block) v = gen();
            std::fwrite(block.data(), 8, block.size(), out);
        }
        std::fclose(out);
    }
    if (do_list) {
        for (std::size_t i = 0; i < names; ++i) {
            // Names of the lengths a real folder has, some files holding bytes.
            const std::string name = "log-" + std::to_string(1000000 + i) + (i % 3 == 0 ? ".tar.gz" : ".txt");
            int fd = ::open((root / "many" / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return 1;
            if (i % 7 == 0) (void)::write(fd, "x", 1);
            ::close(fd);
        }
    }

    kv::test::PyFtpServer server(root, "bench", "secret");
    if (!server.ok()) {
        std::fprintf(stderr, "pyftpdlib did not start: %s\n", server.log().c_str());
        return 1;
    }
    auto ftp_worker = [&](std::uint16_t port, std::string user, std::optional<std::string> password, bool tls) {
        kv::SessionProfile profile;
        profile.protocol = kv::Protocol::Ftp;
        profile.hostname = "127.0.0.1";
        profile.port = port;
        profile.username = std::move(user);
        profile.ftp_tls = tls;
        auto started = kv::open_browser_worker(profile, kv::FtpStart{std::move(password), dir / "known_ftp_certificates"});
        const bool listed = kv::bench::wait_for_first_listing(started, tls);
        return std::pair{std::move(started), listed};
    };
    auto [worker, worker_listed] = ftp_worker(server.port(), "bench", "secret", false);
    if (!worker_listed) return 1;

    const std::string url = "ftp://bench:secret@127.0.0.1:" + std::to_string(server.port());
    // The LIST servers: pyftpdlib without MLSD, and vsftpd where it can run.
    std::vector<ListTarget> list_targets;
    std::optional<kv::test::PyFtpServer> list_server;
    std::list<kv::test::Vsftpd> vsftpd;
    if (do_list) {
        list_server.emplace(root, "bench", "secret", "list");
        if (!list_server->ok()) {
            std::fprintf(stderr, "pyftpdlib without MLSD did not start: %s\n", list_server->log().c_str());
            return 1;
        }
        auto [list_worker, listed] = ftp_worker(list_server->port(), "bench", "secret", false);
        if (!listed) return 1;
        list_targets.push_back(ListTarget{"pyftpdlib_list", std::move(list_worker), "/many",
                                          {"ftp://bench:secret@127.0.0.1:" + std::to_string(list_server->port()) +
                                           "/many/"},
                                          bare_session(list_server->port(), "/many")});
        // Its files on the same tmpfs as pyftpdlib's; plain FTP, and FTP over TLS.
        ::setenv("TMPDIR", dir.c_str(), 1);
        for (bool tls : {false, true}) {
            kv::test::Vsftpd& server = vsftpd.emplace_back(true, tls);
            if (!server.ok()) {
                std::fprintf(stderr, "vsftpd did not start (it needs root), so its figures are left out\n");
                break;
            }
            fs::create_directories(server.pub() / "many");
            for (const auto& entry : fs::directory_iterator(root / "many"))
                fs::copy_file(entry.path(), server.pub() / "many" / entry.path().filename());
            auto [vsftpd_worker, vsftpd_listed] = ftp_worker(server.port(), "", std::nullopt, tls);
            if (!vsftpd_listed) return 1;
            std::vector<std::string> args;
            if (tls) args = {"--ssl-reqd", "--insecure"};
            args.push_back("ftp://anonymous:bench@127.0.0.1:" + std::to_string(server.port()) + "/pub/many/");
            std::optional<kv::FtpSession> bare;
            if (!tls) bare = bare_session(server.port(), "/pub/many", "anonymous", "bench@");
            list_targets.push_back(ListTarget{tls ? "vsftpd_tls" : "vsftpd", std::move(vsftpd_worker), "/pub/many",
                                              std::move(args), std::move(bare)});
        }
    }
    const fs::path ours = dir / "ours";
    fs::create_directories(ours);
    const fs::path curl_copy = dir / "curl.bin";
    struct Round {
        Timed download, curl_download, list, curl_list, bare_mlsd, bare_list;
    };
    std::optional<kv::FtpSession> bare;
    if (do_list) {
        bare = bare_session(server.port(), "/many");
        if (!bare) return 1;
    }
    std::vector<Round> rounds;
    std::size_t listed_entries = 0;
    for (int n = 0; n < round_count; ++n) {
        Round round;
        auto ours_down = [&] {
            auto t = run_worker(worker, {kv::BrowserCommand::Download{{{"/big.bin", false}}, ours}});
            const bool whole = fs::file_size(ours / "big.bin") == size;
            fs::remove(ours / "big.bin");
            if (t) round.download = *t;
            return t && whole;
        };
        auto curl_down = [&] {
            auto t = run_curl({"-o", curl_copy.string(), url + "/big.bin"});
            const bool whole = fs::file_size(curl_copy) == size;
            fs::remove(curl_copy);
            if (t) round.curl_download = *t;
            return t && whole;
        };
        auto ours_list = [&] {
            auto t = run_worker(worker, {kv::BrowserCommand::List{"/many"}}, &listed_entries);
            if (t) round.list = *t;
            return t && listed_entries == names;
        };
        auto curl_list = [&] {
            auto t = run_curl({"-o", "/dev/null", url + "/many/"});
            if (t) round.curl_list = *t;
            return t.has_value();
        };
        auto bare_lists = [&] {
            auto mlsd = run_bare(*bare, "MLSD");
            auto list = run_bare(*bare, "LIST");
            if (mlsd) round.bare_mlsd = *mlsd;
            if (list) round.bare_list = *list;
            return mlsd && list;
        };
        bool ok = true;
        if (do_download) ok = n % 2 == 0 ? ours_down() && curl_down() : curl_down() && ours_down();
        if (ok && do_list) ok = n % 2 == 0 ? ours_list() && curl_list() && bare_lists()
                                           : bare_lists() && curl_list() && ours_list();
        for (ListTarget& target : list_targets) {
            auto ours_target = [&] {
                std::size_t listed = 0;
                auto t = run_worker(target.worker, {kv::BrowserCommand::List{target.folder}}, &listed);
                if (t) target.ours.push_back(*t);
                return t && listed == names;
            };
            auto curl_target = [&] {
                std::vector<std::string> args{"-o", "/dev/null"};
                args.insert(args.end(), target.curl_args.begin(), target.curl_args.end());
                auto t = run_curl(args);
                if (t) target.curl.push_back(*t);
                return t.has_value();
            };
            auto bare_target = [&] {
                if (!target.bare) return true;
                auto t = run_bare(*target.bare, "LIST");
                if (t) target.bare_times.push_back(*t);
                return t.has_value();
            };
            if (ok)
                ok = n % 2 == 0 ? ours_target() && curl_target() && bare_target()
                                : bare_target() && curl_target() && ours_target();
            if (ok)
                std::fprintf(stderr, "round %d: %s list %.3f s (curl %.3f s)\n", n, target.label.c_str(),
                             target.ours.back().seconds, target.curl.back().seconds);
        }
        if (!ok) {
            std::fprintf(stderr, "round %d failed (listed %zu entries)\n", n, listed_entries);
            return 1;
        }
        std::fprintf(stderr, "round %d: download %.3f s (curl %.3f s), list %.3f s (curl %.3f s, bare MLSD %.3f s, LIST %.3f s)\n", n,
                     round.download.seconds, round.curl_download.seconds, round.list.seconds,
                     round.curl_list.seconds, round.bare_mlsd.seconds, round.bare_list.seconds);
        rounds.push_back(round);
    }
    auto figure = [&](auto field) {
        std::vector<double> values;
        for (const Round& r : rounds) values.push_back(field(r));
        return median(values);
    };
    const double gib = static_cast<double>(size) / (1u << 30);
    std::printf("ftp_bench_tmpfs=%d\n", on_tmpfs(dir) ? 1 : 0);
    if (do_download) {
        std::printf("ftp_download_1g_s=%.3f\n", figure([](const Round& r) { return r.download.seconds; }));
        std::printf("curl_ftp_download_1g_s=%.3f\n", figure([](const Round& r) { return r.curl_download.seconds; }));
        std::printf("ftp_download_to_curl_ratio=%.2f\n",
                    figure([](const Round& r) { return r.download.seconds / r.curl_download.seconds; }));
        std::printf("ftp_download_cpu_s_per_gib=%.2f\n",
                    figure([&](const Round& r) { return r.download.cpu_seconds / gib; }));
        std::printf("curl_ftp_download_cpu_s_per_gib=%.2f\n",
                    figure([&](const Round& r) { return r.curl_download.cpu_seconds / gib; }));
    }
    if (do_list) {
        std::printf("ftp_list_100k_ms=%.1f\n", figure([](const Round& r) { return r.list.seconds * 1e3; }));
        std::printf("curl_ftp_list_100k_ms=%.1f\n", figure([](const Round& r) { return r.curl_list.seconds * 1e3; }));
        std::vector<double> mlsd_ratios;
        for (const Round& r : rounds) mlsd_ratios.push_back(r.list.seconds / r.curl_list.seconds);
        std::printf("ftp_list_to_curl_ratio=%.2f\n", median(mlsd_ratios));
        std::printf("ftp_list_to_curl_ratio_min=%.2f\n", std::ranges::min(mlsd_ratios));
        std::printf("ftp_list_to_curl_ratio_max=%.2f\n", std::ranges::max(mlsd_ratios));
        std::printf("ftp_list_cpu_ms=%.1f\n", figure([](const Round& r) { return r.list.cpu_seconds * 1e3; }));
        std::printf("curl_ftp_list_cpu_ms=%.1f\n", figure([](const Round& r) { return r.curl_list.cpu_seconds * 1e3; }));
        std::printf("ftp_bare_mlsd_100k_ms=%.1f\n", figure([](const Round& r) { return r.bare_mlsd.seconds * 1e3; }));
        std::printf("ftp_bare_list_100k_ms=%.1f\n", figure([](const Round& r) { return r.bare_list.seconds * 1e3; }));
        std::printf("bare_mlsd_to_curl_ratio=%.2f\n",
                    figure([](const Round& r) { return r.bare_mlsd.seconds / r.curl_list.seconds; }));
        std::printf("ftp_list_to_bare_mlsd_ratio=%.2f\n",
                    figure([](const Round& r) { return r.list.seconds / r.bare_mlsd.seconds; }));
    }
    for (const ListTarget& target : list_targets) {
        std::vector<double> ours, curl, ratios, ours_cpu, curl_cpu;
        for (std::size_t i = 0; i < target.ours.size(); ++i) {
            ours.push_back(target.ours[i].seconds * 1e3);
            curl.push_back(target.curl[i].seconds * 1e3);
            ratios.push_back(target.ours[i].seconds / target.curl[i].seconds);
            ours_cpu.push_back(target.ours[i].cpu_seconds * 1e3);
            curl_cpu.push_back(target.curl[i].cpu_seconds * 1e3);
        }
        std::printf("%s=%.1f\n", figure_name("ftp_list", target, "_100k_ms").c_str(), median(ours));
        std::printf("%s=%.1f\n", figure_name("curl_ftp_list", target, "_100k_ms").c_str(), median(curl));
        std::printf("%s=%.2f\n", figure_name("ftp_list", target, "_to_curl_ratio").c_str(), median(ratios));
        std::printf("%s=%.2f\n", figure_name("ftp_list", target, "_to_curl_ratio_min").c_str(), std::ranges::min(ratios));
        std::printf("%s=%.2f\n", figure_name("ftp_list", target, "_to_curl_ratio_max").c_str(), std::ranges::max(ratios));
        std::printf("%s=%.1f\n", figure_name("ftp_list", target, "_cpu_ms").c_str(), median(ours_cpu));
        std::printf("%s=%.1f\n", figure_name("curl_ftp_list", target, "_cpu_ms").c_str(), median(curl_cpu));
        if (target.bare_times.empty()) continue;
        std::vector<double> bare, bare_ratios;
        for (std::size_t i = 0; i < target.bare_times.size(); ++i) {
            bare.push_back(target.bare_times[i].seconds * 1e3);
            bare_ratios.push_back(target.bare_times[i].seconds / target.curl[i].seconds);
        }
        std::printf("%s=%.1f\n", figure_name("ftp_bare_list", target, "_100k_ms").c_str(), median(bare));
        std::printf("%s=%.2f\n", figure_name("bare_list", target, "_to_curl_ratio").c_str(), median(bare_ratios));
    }
    return 0;
}
