// Speed of a Zmodem download in a terminal tab: sz sends a 50 MB random file
// in a local-shell tab that is polled the way the background thread polls it
// (woken by each received chunk, at most 100 ms apart), against lrzsz's own
// sz | rz through a socat pty pair in the same run.
//
// Prints zmodem_tab_receive_mbps=N, lrzsz_receive_mbps=N (megabytes per
// second) and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/shell_words.hpp"
#include "core/wake.hpp"
#include "terminal/tab.hpp"
#include "terminal/tab_transfer.hpp"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// 50 × 1,048,576 = 52,428,800 bytes. The fill loop in main writes whole 8-byte words, so a size
// that is not a multiple of 8 would end in up to 7 zero bytes.
constexpr std::size_t kFileBytes = 50u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads both files whole into memory. A file that cannot be opened reads as empty, so a missing
// download differs from the full source, but two missing files would compare equal.
bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(x), {}) == std::string(std::istreambuf_iterator<char>(y), {});
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "kv-zbench-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "host");
    fs::create_directories(dir / "tab");
    fs::create_directories(dir / "lrzsz");
    {
        // The fixed seed gives the same bytes on every run, which keeps results comparable.
        std::mt19937_64 gen(42);
        std::string data(kFileBytes, '\0');
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            std::uint64_t v = gen();
            std::memcpy(data.data() + i, &v, 8);
        }
        // The temporary stream is flushed and closed at the end of this statement, before sz opens
        // the file.
        std::ofstream(dir / "host" / "big.bin", std::ios::binary) << data;
    }
    auto [wake_sender, wake] = wake_channel();
    register_wake_sender(wake_sender);

    SessionProfile p = default_session_profile();
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/bash";
    p.shell_args = "--norc --noprofile";
    p.download_dir = (dir / "tab").string();
    auto opened = open_session_tab(p, {}, 80, 24);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    TerminalTab& tab = *opened;
    while (tab.state != TabState::Connected)
        if (!poll_tab(tab)) wake.recv_timeout(std::chrono::milliseconds(100));
    send_text(tab, "cd " + shell_quote((dir / "host").string()) + " && exec sz -q big.bin\r");
    // Started after the tab has connected, so the shell's startup is not counted, while sz's own
    // is.
    auto start = std::chrono::steady_clock::now();
    // Waits for both a notice and the end of the transfer; either one alone keeps the loop
    // polling.
    while (tab.notices.empty() || tab.transfer)
        if (!poll_tab(tab)) wake.recv_timeout(std::chrono::milliseconds(100));
    const double tab_seconds = seconds_since(start);
    const bool tab_ok = same_file(dir / "host" / "big.bin", dir / "tab" / "big.bin");

    start = std::chrono::steady_clock::now();
    // Raw ptys without echo keep the terminal layer from altering the binary stream. This time
    // includes starting socat and both shells.
    std::string command = "socat " +
                          shell_quote("SYSTEM:cd " + (dir / "host").string() + " && exec sz -q big.bin,pty,raw,echo=0") +
                          " " + shell_quote("SYSTEM:cd " + (dir / "lrzsz").string() + " && exec rz -q,pty,raw,echo=0");
    const int status = std::system(command.c_str());
    const double lrzsz_seconds = seconds_since(start);
    const bool lrzsz_ok = status == 0 && same_file(dir / "host" / "big.bin", dir / "lrzsz" / "big.bin");

    const double mb = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
    std::printf("zmodem_tab_receive_mbps=%.1f\n", mb / tab_seconds);
    std::printf("lrzsz_receive_mbps=%.1f\n", mb / lrzsz_seconds);
    // The file size cancels out: 2 s in the tab against 1 s for lrzsz gives 0.50, and above 1 the
    // tab is faster.
    std::printf("tab_to_lrzsz_ratio=%.2f\n", lrzsz_seconds / tab_seconds);
    if (!tab_ok) std::printf("tab_file_differs=1 (%s)\n", tab.notices.empty() ? "" : tab.notices.back().c_str());
    if (!lrzsz_ok) std::printf("lrzsz_file_differs=1\n");
    // With an error code remove_all reports failure without throwing, so a failed cleanup leaves
    // the exit status alone.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return tab_ok && lrzsz_ok ? 0 : 1;
}
