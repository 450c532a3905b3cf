// Speed of a terminal tab's received-data road: `cat` of a 100 MB text file
// in a local-shell tab, polled the way the GUI and the background thread
// poll it (without painting), against the same bytes fed straight to the
// emulator.
//
// Prints tab_pipeline_mbps=N, emulator_only_mbps=N and their ratio, and
// pty_road_mbps=N: the same `cat` through the pseudo terminal, the reader and
// the connect thread into a tab that drops what it receives, the ceiling the
// kernel's terminal layer sets for any tab. tab_pipeline_nopty_mbps=N is the
// tab's own part: the delivered bytes handed to a tab from memory as Data
// events of 16 KiB, the way a connection delivers them, and polled.
// bare_pty_mbps=N is a plain reader of the same `cat` through a pseudo
// terminal, reading 16 KiB at a time: the ceiling for local shells. The
// figures through a pseudo terminal are medians over nine rounds, and
// tab_to_bare_pty_ratio_q1 and _q3 bound the middle half of the rounds'
// ratios of the tab to the bare reader.
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/wake.hpp"
#include "tab_bench.hpp"
#include "terminal/tab.hpp"

using namespace kv;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;
constexpr std::size_t kChunk = 16 * 1024;
constexpr int kPtyRounds = 9;
constexpr int kMemoryRounds = 7;

// The value below which the given share of the values lies (by the nearest
// rank; the values need not be sorted).
double quantile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[rank];
}

double median(const std::vector<double>& values) { return quantile(values, 0.5); }

// Seconds a plain reader takes to read all of `cat file` through a pseudo
// terminal of the given size; the bytes read in `total`.
double bare_pty_seconds(const std::string& file, unsigned short rows, unsigned short cols, std::size_t& total) {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    int master = -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return 0;
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buffer(kChunk);
    total = 0;
    while (true) {
        ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n > 0) {
            total += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child's side is closed
        }
    }
    const double seconds = kv::bench::seconds_since(start);
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds;
}

double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    // "nopty" runs only the in-memory pipeline and the emulator (for profiling).
    const bool nopty_only = argc > 1 && std::string(argv[1]) == "nopty";
    const std::string contents = bench::system_log_text(kFileBytes, "\n");
    char folder[] = "/tmp/kv-tab-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::filesystem::path file = std::filesystem::path(folder) / "text.txt";
    std::ofstream(file, std::ios::binary) << contents;

    auto [wake_sender, wake] = wake_channel();
    register_wake_sender(wake_sender);

    SessionProfile profile = default_session_profile();
    profile.name = "bench";
    profile.protocol = Protocol::LocalShell;
    profile.shell = "/bin/cat";
    profile.shell_args = file.string();

    // Runs the file through a tab until the program ends; the seconds taken.
    auto run_tab = [&](TabEnvironment environment) -> double {
        auto start = std::chrono::steady_clock::now();
        auto opened = bench::open_tab_or_exit(profile, std::move(environment));
        bench::poll_until_closed(opened, wake);
        return bench::seconds_since(start);
    };

    // The whole road: pseudo terminal, reader thread, connect thread, poll,
    // received-data pipeline.
    std::size_t received = 0;
    TabEnvironment counting;
    counting.detect_transfer_start = [&](TerminalTab& tab, std::span<const std::uint8_t> bytes) {
        received += bytes.size();
        process_received_data(tab, bytes);
    };

    // The road alone: what arrives is dropped.
    std::size_t dropped = 0;
    TabEnvironment dropping;
    dropping.detect_transfer_start = [&](TerminalTab&, std::span<const std::uint8_t> bytes) { dropped += bytes.size(); };

    // The same bytes as the terminal delivers them (LF became CR LF), fed to
    // the emulator alone in reads of 16 KiB.
    std::string delivered;
    delivered.reserve(contents.size() + contents.size() / 20);
    for (char c : contents) {
        if (c == '\n') delivered += '\r';
        delivered += c;
    }
    // The three reads through a pseudo terminal run in turn, round after
    // round. The kernel's terminal layer on this kind of machine swings from
    // 45 to 130 MB/s between one second and the next. Within a round the tab
    // and the bare reader run back to back (which goes first alternates), so
    // a slow or fast spell mostly hits both alike. Each figure is the median
    // over the rounds, and the ratio of the tab to the bare reader is the
    // median of the rounds' own ratios: the best of a few rounds, taken for
    // each figure on its own, swung from 0.56 to 1.19 between runs.
    std::vector<double> tab_rounds, road_rounds, bare_rounds, ratio_rounds;
    std::size_t short_reads = 0;
    if (!nopty_only) {
        for (int round = 0; round < kPtyRounds; ++round) {
            std::size_t bare_bytes = 0;
            auto run_bare = [&] {
                bare_rounds.push_back(bare_pty_seconds(file.string(), profile.rows, profile.columns, bare_bytes));
            };
            if (round % 2 == 1) run_bare();
            received = 0;
            tab_rounds.push_back(run_tab(counting));
            if (round % 2 == 0) run_bare();
            dropped = 0;
            road_rounds.push_back(run_tab(dropping));
            ratio_rounds.push_back(bare_rounds.back() / tab_rounds.back());
            const std::size_t expected = delivered.size();
            if (received != expected || dropped != expected || bare_bytes != expected) ++short_reads;
        }
    }

    // The emulator alone and the in-memory pipeline run on this thread only:
    // they are timed by its CPU clock, in turn, seven rounds. Each figure is
    // its best round, and their ratio is the median of the rounds' own
    // ratios: on a shared machine even the CPU clock runs slow for seconds
    // at a time, and once all three rounds of the emulator fell in such a
    // spell while the pipeline's did not (a ratio of 1.35).
    auto emulator_once = [&]() -> double {
        EmulatorScreen screen = new_screen(profile.rows, profile.columns, profile.scrollback);
        const double t0 = thread_seconds();
        for (std::size_t i = 0; i < delivered.size(); i += kChunk)
            feed_bytes(screen, std::string_view(delivered).substr(i, kChunk));
        return thread_seconds() - t0;
    };

    // The same delivered bytes through a tab's pipeline without a pseudo
    // terminal: Data events of 16 KiB on the tab's channel, polled.
    auto nopty_once = [&]() -> double {
        std::optional<EventSender> sender;
        TabEnvironment memory;
        memory.start_connect = [&](ConnectRequest, EventSender events) { sender.emplace(std::move(events)); };
        auto tab = bench::open_tab_or_exit(profile, std::move(memory));
        if (!sender) {
            std::fprintf(stderr, "the tab started no connection\n");
            std::exit(1);
        }
        std::vector<Bytes> chunks;
        for (std::size_t i = 0; i < delivered.size(); i += kChunk) {
            std::string_view piece = std::string_view(delivered).substr(i, kChunk);
            chunks.emplace_back(piece.begin(), piece.end());
        }
        const double t0 = thread_seconds();
        // A connection fills the channel while the tab is busy; a few chunks
        // wait at a time, as they would behind a reader.
        constexpr std::size_t kQueued = 8;
        for (std::size_t i = 0; i < chunks.size(); i += kQueued) {
            for (std::size_t k = i; k < std::min(chunks.size(), i + kQueued); ++k)
                sender->send(ConnectionEvent::Data{std::move(chunks[k])});
            while (poll_tab(tab)) {
            }
        }
        return thread_seconds() - t0;
    };
    double emulator_seconds = 1e9, nopty_seconds = 1e9;
    std::vector<double> nopty_ratio_rounds;
    for (int round = 0; round < kMemoryRounds; ++round) {
        const double emulator_round = emulator_once();
        const double nopty_round = nopty_once();
        emulator_seconds = std::min(emulator_seconds, emulator_round);
        nopty_seconds = std::min(nopty_seconds, nopty_round);
        nopty_ratio_rounds.push_back(emulator_round / nopty_round);
    }

    std::filesystem::remove_all(folder);
    const double mb = static_cast<double>(delivered.size()) / 1e6;
    if (short_reads != 0)
        std::fprintf(stderr, "in %zu of %d rounds a read through the pseudo terminal missed bytes\n", short_reads,
                     kPtyRounds);
    const double tab_seconds = nopty_only ? 1 : median(tab_rounds);
    const double road_seconds = nopty_only ? 1 : median(road_rounds);
    const double bare_seconds = nopty_only ? 1 : median(bare_rounds);
    const double tab_mbps = mb / tab_seconds, emulator_mbps = mb / emulator_seconds;
    std::printf("tab_pipeline_mbps=%.1f\n", tab_mbps);
    std::printf("emulator_only_mbps=%.1f\n", emulator_mbps);
    std::printf("tab_to_emulator_ratio=%.2f\n", tab_mbps / emulator_mbps);
    std::printf("pty_road_mbps=%.1f\n", mb / road_seconds);
    std::printf("tab_pipeline_nopty_mbps=%.1f\n", mb / nopty_seconds);
    std::printf("nopty_to_emulator_ratio=%.2f\n", median(nopty_ratio_rounds));
    std::printf("bare_pty_mbps=%.1f\n", mb / bare_seconds);
    std::printf("tab_to_bare_pty_ratio=%.2f\n", nopty_only ? 0.0 : median(ratio_rounds));
    // How far the rounds' ratios spread: the middle half lies between these.
    std::printf("tab_to_bare_pty_ratio_q1=%.2f\n", nopty_only ? 0.0 : quantile(ratio_rounds, 0.25));
    std::printf("tab_to_bare_pty_ratio_q3=%.2f\n", nopty_only ? 0.0 : quantile(ratio_rounds, 0.75));
    return 0;
}
