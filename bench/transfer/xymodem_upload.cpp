// Speed of Xmodem-1K and Ymodem uploads from a terminal tab to lrzsz's rx
// and rb, against lrzsz's own sx and sb sending to them, in the same run:
//
// - in a local-shell tab (a pty pair), polled the way the background thread
//   polls it (woken by each received chunk, at most 100 ms apart), against
//   sx | rx and sb | rb through a socat pty pair;
// - in an SSH2 tab on the built-in engine, logged in to a throwaway sshd on
//   127.0.0.1, against sx in a socat pty talking to rx through the OpenSSH
//   client (ssh -tt) to the same server;
// - the start of a Ymodem upload chosen after rb has asked for it, as a user
//   starts one: from the request reaching the tab to the first data block
//   leaving it (rb has then taken the header block).
//
// lrzsz's receivers throw away their input right after each acknowledgement,
// and a block that arrives before that is lost: the receiver then waits
// about 6 s before it asks again. Such a stall only ever adds time, so each
// pair of figures is compared by its median round (the rounds of the two
// sides alternate); the fastest and the slowest round are printed too.
//
// Every round is held to kRoundLimit and the whole run to kRunLimit: a round
// that does not end in time is stopped and counted in NAME_stuck, rounds
// left when the run's time is up are skipped and counted in rounds_skipped.
//
// Prints xmodem_upload_mbps, lrzsz_sx_mbps, ymodem_upload_mbps,
// lrzsz_sb_mbps, xmodem_ssh_upload_mbps and lrzsz_sx_ssh_mbps (megabytes of
// the file per second, from the start of the transfer to the receiver's
// end; the fastest round), NAME_median and NAME_slowest, the ratio of each
// pair's medians, and ymodem_upload_start_ms (median) with its slowest.
// Arguments pick parts: xmodem, ymodem, ssh, start (all when none).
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
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/shell_words.hpp"
#include "transfer/transfer_bench.hpp"
#include "core/wake.hpp"
#include "ssh/install.hpp"
#include "ssh/sshd_bench.hpp"
#include "terminal/tab.hpp"
#include "terminal/tab_transfer.hpp"
#include "transport/connection.hpp"

using namespace kv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileBytes = 2u << 20;
constexpr std::size_t kStartFileBytes = 80u << 10;
constexpr int kRounds = 5;
constexpr auto kRoundLimit = std::chrono::seconds(30);
constexpr auto kRunLimit = std::chrono::seconds(270);

const Clock::time_point run_start = Clock::now();
int rounds_skipped = 0;

bool time_is_up() { return Clock::now() - run_start > kRunLimit; }

bool same_prefix(const fs::path& sent, const fs::path& got) {
    std::ifstream x(sent, std::ios::binary), y(got, std::ios::binary);
    const std::string a(std::istreambuf_iterator<char>(x), {});
    const std::string b(std::istreambuf_iterator<char>(y), {});
    // Xmodem pads the last block; the receiver may keep the padding.
    return b.size() >= a.size() && b.compare(0, a.size(), a) == 0;
}

using bench::Round;

// The tab's transport, noting when the first data block (number 1) of an
// upload leaves.
class BlockClock final : public Transport {
public:
    explicit BlockClock(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
    void send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) override {
        if (!first_data_block && bytes.size() > 3 && (bytes[0] == 0x01 || bytes[0] == 0x02) && bytes[1] == 1 &&
            bytes[2] == 0xFE)
            first_data_block = Clock::now();
        inner_->send(writer, bytes, what);
    }
    void resize(std::uint16_t columns, std::uint16_t rows) override { inner_->resize(columns, rows); }
    void close() override { inner_->close(); }
    std::optional<int> exit_code() override { return inner_->exit_code(); }
    bool reports_input_flushes() const override { return inner_->reports_input_flushes(); }
    void transfer_running(bool running) override { inner_->transfer_running(running); }
    ReaderRead read_for_reader(std::size_t most) override { return inner_->read_for_reader(most); }
    bool wait_for_reader_input(Clock::time_point deadline, const EventReceiver& events) override {
        return inner_->wait_for_reader_input(deadline, events);
    }

    std::optional<Clock::time_point> first_data_block;

private:
    std::unique_ptr<Transport> inner_;
};

// A tab polled within the round's limit whose transport notes when the
// first data block leaves.
class BenchTab : public bench::PolledTab {
public:
    BenchTab(WakeReceiver& wake, const SessionProfile& profile, const TabEnvironment& env)
        : PolledTab(wake, profile, env, kRoundLimit) {
        if (!opened()) return;
        TerminalTab& t = tab();
        poll_while([&] { return t.state == TabState::Connecting; });
        if (t.state != TabState::Connected || !t.connection) return;
        auto clock = std::make_unique<BlockClock>(std::move(t.connection->transport));
        blocks_ = clock.get();
        t.connection->transport = std::move(clock);
    }
    bool connected() { return opened() && tab().state == TabState::Connected && blocks_; }
    BlockClock& blocks() { return *blocks_; }

private:
    BlockClock* blocks_ = nullptr;
};

// Runs a tab until the upload has ended and the session with it (the
// receiver is the session's command); the time runs from the start of the
// upload to the end of the transfer. When the receiver's last answer is
// lost as it exits, the session's end ends the transfer.
Round tab_upload(WakeReceiver& wake, const SessionProfile& profile, const TabEnvironment& env,
                 TransferKind kind, const fs::path& file, const fs::path& received) {
    BenchTab bench(wake, profile, env);
    if (!bench.connected()) return {};
    TerminalTab& tab = bench.tab();
    const auto start = Clock::now();
    drive_transfer(tab, kind, {file});
    bench.poll_while([&] { return tab.transfer && tab.state == TabState::Connected; });
    Round round{bench::seconds_since(start), false};
    // The receiver may still be writing its file when its last answer comes.
    bench.poll_while([&] { return tab.state == TabState::Connected; });
    round.stuck = bench.stuck();
    round.ok = !round.stuck && same_prefix(file, received);
    return round;
}

// KV_XYMODEM_STUCK_LRZSZ=N: lrzsz's pair gets stuck in its first N rounds
// (its receiver never answers), to show how a stuck reference round is told.
int lrzsz_rounds_to_stick = [] {
    const char* n = std::getenv("KV_XYMODEM_STUCK_LRZSZ");
    return n ? std::max(0, std::atoi(n)) : 0;
}();

Round socat_upload(const std::string& sender, std::string receiver, const fs::path& file, const fs::path& received) {
    if (lrzsz_rounds_to_stick > 0) {
        --lrzsz_rounds_to_stick;
        receiver = "SYSTEM:exec sleep " + std::to_string(kRoundLimit.count() + 3) + ",pty,raw,echo=0";
    }
    return bench::socat_round(sender, receiver, kRoundLimit, [&] { return same_prefix(file, received); });
}

struct Side {
    std::vector<double> seconds;  // sorted, the fastest first
    int stuck = 0;   // rounds over their limit
    int differ = 0;  // rounds that ended with a file other than the one sent
};

// Rounds of the program's side that got stuck or left a wrong file: these
// fail the bench. lrzsz's own pair is only reported when it does.
struct Failures {
    int program_stuck = 0;
    int program_differ = 0;
    int lrzsz_stuck = 0;
    int lrzsz_differ = 0;
};
Failures failures;

// Alternates the two sides' rounds until kRounds each or the run's time is up.
std::pair<Side, Side> rounds_of(const std::function<Round()>& ours, const std::function<Round()>& theirs) {
    Side a, b;
    auto take = [](const Round& r, Side& into) {
        into.seconds.push_back(r.seconds);
        if (r.stuck)
            ++into.stuck;
        else if (!r.ok)
            ++into.differ;
    };
    for (int i = 0; i < kRounds; ++i) {
        if (time_is_up()) {
            rounds_skipped += 2 * (kRounds - i);
            break;
        }
        take(ours(), a);
        take(theirs(), b);
    }
    std::sort(a.seconds.begin(), a.seconds.end());
    std::sort(b.seconds.begin(), b.seconds.end());
    failures.program_stuck += a.stuck;
    failures.program_differ += a.differ;
    failures.lrzsz_stuck += b.stuck;
    failures.lrzsz_differ += b.differ;
    return {a, b};
}

double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

void report(const char* ours, const Side& a, const char* theirs, const Side& b) {
    if (a.seconds.empty() || b.seconds.empty()) return;
    const double mb = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
    auto print = [&](const char* name, const Side& s) {
        std::printf("%s=%.3f\n", name, mb / s.seconds.front());
        std::printf("%s_median=%.3f\n", name, mb / median(s.seconds));
        std::printf("%s_slowest=%.3f\n", name, mb / s.seconds.back());
        if (s.stuck) std::printf("%s_stuck=%d\n", name, s.stuck);
        if (s.differ) std::printf("%s_files_differ=%d\n", name, s.differ);
    };
    print(ours, a);
    print(theirs, b);
    std::printf("%s_to_%s_ratio=%.2f\n", ours, theirs, median(b.seconds) / median(a.seconds));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> parts(argv + 1, argv + argc);
    auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };
    install_ssh_support();
    auto sshd = bench::start_bench_sshd();
    if (!sshd) return 1;
    const fs::path dir = sshd->server->folder() / "bench";
    const fs::path up = dir / "up.bin", small = dir / "small.bin", tab_folder = dir / "tab",
                   lrzsz_folder = dir / "lrzsz";
    fs::create_directories(tab_folder);
    fs::create_directories(lrzsz_folder);
    ::chmod(sshd->server->folder().c_str(), 0711);
    ::chmod(dir.c_str(), 0755);
    test::give_to_login_user(tab_folder);
    test::give_to_login_user(lrzsz_folder);
    bench::write_random_file(up, kFileBytes, 7);
    bench::write_random_file(small, kStartFileBytes, 7);
    auto [wake_sender, wake] = wake_channel();
    register_wake_sender(wake_sender);
    // The start's own rounds: the program's side alone.
    int start_failed = 0;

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
    auto fresh = [&](std::function<Round()> run) { return bench::in_empty_folders(tab_folder, lrzsz_folder, std::move(run)); };

    if (wanted("xmodem")) {
        auto [x_tab, x_lrzsz] = rounds_of(
            fresh([&] {
                return tab_upload(wake, shell_profile("rx -q -c got.bin"), {}, TransferKind::XmodemUpload, up,
                                  tab_folder / "got.bin");
            }),
            fresh([&] {
                return socat_upload(sender_dir + "sx -q -k up.bin", lrzsz_dir + "rx -q -c got.bin,pty,raw,echo=0",
                                    up, lrzsz_folder / "got.bin");
            }));
        report("xmodem_upload_mbps", x_tab, "lrzsz_sx_mbps", x_lrzsz);
    }

    if (wanted("ymodem")) {
        auto [y_tab, y_lrzsz] = rounds_of(
            fresh([&] {
                return tab_upload(wake, shell_profile("rb -q"), {}, TransferKind::YmodemUpload, up,
                                  tab_folder / "up.bin");
            }),
            fresh([&] {
                return socat_upload(sender_dir + "sb -q up.bin", lrzsz_dir + "rb -q,pty,raw,echo=0", up,
                                    lrzsz_folder / "up.bin");
            }));
        report("ymodem_upload_mbps", y_tab, "lrzsz_sb_mbps", y_lrzsz);
    }

    if (wanted("start")) {
        // As a user starts one: rb runs, greets ("rb waiting to receive.")
        // and asks, then the upload is chosen.
        std::vector<double> starts;
        int stuck = 0;
        for (int i = 0; i < kRounds; ++i) {
            if (time_is_up()) {
                rounds_skipped += kRounds - i;
                break;
            }
            bench::empty_folder(tab_folder);
            BenchTab bench(wake, shell_profile("rb"), {});
            if (!bench.connected()) {
                ++start_failed;
                continue;
            }
            TerminalTab& tab = bench.tab();
            bench.poll_while([&] { return tab.received_tail.empty() || tab.received_tail.back() != 'C'; });
            const auto asked = Clock::now();
            drive_transfer(tab, TransferKind::YmodemUpload, {small});
            bench.poll_while([&] { return !bench.blocks().first_data_block && tab.state == TabState::Connected; });
            const auto first_block = bench.blocks().first_data_block;
            bench.poll_while([&] { return tab.state == TabState::Connected; });
            if (bench.stuck()) ++stuck;
            if (!first_block || bench.stuck() || !same_prefix(small, tab_folder / "small.bin")) {
                ++start_failed;
                continue;
            }
            starts.push_back(std::chrono::duration<double, std::milli>(*first_block - asked).count());
        }
        std::sort(starts.begin(), starts.end());
        if (!starts.empty()) {
            std::printf("ymodem_upload_start_ms=%.1f\n", median(starts));
            std::printf("ymodem_upload_start_ms_slowest=%.1f\n", starts.back());
        }
        if (stuck) std::printf("ymodem_upload_start_stuck=%d\n", stuck);
        std::fflush(stdout);
    }

    if (wanted("ssh")) {
        // The login comes after the upload has started, and the receiver after it.
        SessionProfile ssh =
            bench::builtin_ssh_profile(*sshd, "cd " + shell_quote(tab_folder.string()) + " && exec rx -q -c got.bin");
        ssh.modem_packet = 1024;
        TabEnvironment ssh_env;
        ssh_env.transports = ssh_transport_table();
        const std::string openssh =
            bench::openssh_address(*sshd, "cd " + shell_quote(lrzsz_folder.string()) + " && exec rx -q -c got.bin");
        auto [s_tab, s_lrzsz] = rounds_of(
            fresh([&] {
                return tab_upload(wake, ssh, ssh_env, TransferKind::XmodemUpload, up, tab_folder / "got.bin");
            }),
            fresh([&] { return socat_upload(sender_dir + "sx -q -k up.bin", openssh, up, lrzsz_folder / "got.bin"); }));
        report("xmodem_ssh_upload_mbps", s_tab, "lrzsz_sx_ssh_mbps", s_lrzsz);
    }
    if (rounds_skipped) std::printf("rounds_skipped=%d\n", rounds_skipped);
    std::printf("bench_seconds=%.1f\n", bench::seconds_since(run_start));
    // Only the program's own rounds fail the run; lrzsz's pair getting
    // stuck (a block its receiver threw away, see above) or failing is told
    // as lrzsz's.
    if (failures.lrzsz_stuck || failures.lrzsz_differ) {
        std::printf("stuck_side=lrzsz\n");
        std::fprintf(stderr, "lrzsz's own pair got stuck in %d round(s) and failed in %d; the program is not blamed\n",
                     failures.lrzsz_stuck, failures.lrzsz_differ);
    }
    if (failures.program_stuck) std::printf("program_stuck=%d\n", failures.program_stuck);
    const bool ok = failures.program_stuck == 0 && failures.program_differ == 0 && start_failed == 0;
    if (failures.program_differ || start_failed) std::printf("files_differ=1\n");
    return ok ? 0 : 1;
}
