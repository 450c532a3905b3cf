// Speed of a terminal tab's received-data road: `cat` of a 100 MB text file
// in a local-shell tab, polled the way the GUI and the background thread
// poll it (without painting), against the same bytes fed straight to the
// emulator.
//
// Prints tab_pipeline_mbps=N, emulator_only_mbps=N and their ratio, and
// pty_road_mbps=N: the same `cat` through the pseudo terminal, the reader and
// the connect thread into a tab that drops what it receives, the ceiling the
// kernel's terminal layer sets for any tab.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/wake.hpp"
#include "tab_bench.hpp"
#include "terminal/tab.hpp"

using namespace kv;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

int main() {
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
    const double tab_seconds = run_tab(counting);

    // The road alone: what arrives is dropped.
    std::size_t dropped = 0;
    TabEnvironment dropping;
    dropping.detect_transfer_start = [&](TerminalTab&, std::span<const std::uint8_t> bytes) { dropped += bytes.size(); };
    const double road_seconds = run_tab(dropping);

    // The same bytes as the terminal delivers them (LF became CR LF), fed to
    // the emulator alone in reads of 16 KiB.
    std::string delivered;
    delivered.reserve(contents.size() + contents.size() / 20);
    for (char c : contents) {
        if (c == '\n') delivered += '\r';
        delivered += c;
    }
    EmulatorScreen screen = new_screen(profile.rows, profile.columns, profile.scrollback);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < delivered.size(); i += kChunk)
        feed_bytes(screen, std::string_view(delivered).substr(i, kChunk));
    const double emulator_seconds = bench::seconds_since(start);

    std::filesystem::remove_all(folder);
    const double mb = static_cast<double>(delivered.size()) / 1e6;
    if (received != delivered.size() || dropped != delivered.size())
        std::fprintf(stderr, "received %zu and %zu of %zu bytes\n", received, dropped, delivered.size());
    const double tab_mbps = mb / tab_seconds, emulator_mbps = mb / emulator_seconds;
    std::printf("tab_pipeline_mbps=%.1f\n", tab_mbps);
    std::printf("emulator_only_mbps=%.1f\n", emulator_mbps);
    std::printf("tab_to_emulator_ratio=%.2f\n", tab_mbps / emulator_mbps);
    std::printf("pty_road_mbps=%.1f\n", mb / road_seconds);
    return 0;
}
