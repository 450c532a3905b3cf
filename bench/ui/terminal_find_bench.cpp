// Find in a 1,000,000-line scrollback: a word that occurs only on the oldest
// line, searched backwards from the bottom (every line is visited), against
// the floor of `grep -c` over the same text as a file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "emulator/screen.hpp"
#include "ui/terminal_view/find.hpp"

int main() {
    using namespace kv;
    constexpr int kLines = 1'000'000;
    EmulatorScreen screen = new_screen(24, 80, 1'000'000);
    std::string text = "the needle is here\r\n";
    std::string file_text = "the needle is here\n";
    for (int i = 0; i < kLines; ++i) {
        std::string line = "line " + std::to_string(i) + " of the haystack, with some words in it";
        text += line + "\r\n";
        file_text += line + "\n";
        if (text.size() > (1 << 20)) {
            feed_bytes(screen, text);
            text.clear();
        }
    }
    feed_bytes(screen, text);
    std::fprintf(stderr, "lines: %zu\n", line_count(screen));

    auto start = std::chrono::steady_clock::now();
    auto found = find_previous_in_screen(screen, "needle", std::nullopt);
    const double find_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!found) {
        std::fprintf(stderr, "not found\n");
        return 1;
    }

    char pattern[] = "/tmp/kv-find-bench-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return 1;
    close(fd);
    std::ofstream(pattern) << file_text;
    const std::string command = std::string("grep -c needle ") + pattern + " > /dev/null";
    (void)std::system(command.c_str());  // warm the page cache
    start = std::chrono::steady_clock::now();
    (void)std::system(command.c_str());
    const double grep_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(pattern);

    std::printf("find_1m_lines_ms=%.1f\n", find_ms);
    std::printf("grep_1m_lines_ms=%.1f\n", grep_ms);
    return 0;
}
