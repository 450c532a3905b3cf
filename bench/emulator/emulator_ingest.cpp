// Ingest speed of the emulator against libvterm on four generated streams,
// fed in 16 KiB chunks at 80 x 24, and the memory a full 1,000,000-line
// scrollback of coloured text takes.
//
// Prints: stream=NAME kelvaran_mbps=X libvterm_mbps=Y ratio=Z (per stream),
// then scrollback_1m_rss_mb=N and scrollback_1m_store_mb=N. The redraw stream
// is what full-screen programs send.
//
// libvterm runs with its screen layer and a scrollback callback that drops
// the lines, so it does less work than Kelvaran, which keeps them.
#include <vterm.h>

#include <algorithm>
#include <time.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "emulator/screen.hpp"

namespace {

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kStreamBytes = 56u << 20;

std::string text_stream() {
    std::mt19937 rng(11);
    std::string out;
    out.reserve(kStreamBytes + 256);
    static const char words[][12] = {"the", "kernel:", "eth0", "link", "up", "1000Mbps", "[ok]", "session",
                                     "opened", "for", "user", "root", "by", "(uid=0)", "2024-05-01", "12:00:01"};
    while (out.size() < kStreamBytes) {
        std::size_t len = 10 + rng() % 70;
        std::size_t start = out.size();
        while (out.size() - start < len) {
            out += words[rng() % 16];
            out += ' ';
        }
        out.resize(std::min(out.size(), start + 79));
        out += "\r\n";
    }
    return out;
}

std::string sgr_stream() {
    std::mt19937 rng(12);
    std::string out = "\x1b[?1049h";
    out.reserve(kStreamBytes + 256);
    while (out.size() < kStreamBytes) {
        out += "\x1b[" + std::to_string(1 + rng() % 24) + ";" + std::to_string(1 + rng() % 80) + "H";
        switch (rng() % 3) {
            case 0: out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m"; break;
            case 1: out += "\x1b[48;5;" + std::to_string(rng() % 256) + "m"; break;
            default: out += "\x1b[0;1;38;5;" + std::to_string(rng() % 256) + ";48;5;" + std::to_string(rng() % 256) + "m"; break;
        }
        std::size_t n = 1 + rng() % 8;
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
    }
    out += "\x1b[?1049l";
    return out;
}

std::string unicode_stream() {
    std::mt19937 rng(13);
    std::string out;
    out.reserve(kStreamBytes + 256);
    static const char* pieces[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97", "\xe6\xbc\xa2",  // CJK
                                   "\xc3\xa9", "\xc3\xbc", "\xc3\xb1", "\xc3\xa5",                  // accented
                                   "e\xcc\x81", "a\xcc\x88", "o\xcc\x83",                           // combining
                                   "\xe2\x94\x80", "\xe2\x94\x82", "\xe2\x94\x8c", "\xe2\x94\x90", "\xe2\x95\x90",  // box
                                   " ", "x", "y", "z"};
    while (out.size() < kStreamBytes) {
        std::size_t cols = 0;
        std::size_t want = 10 + rng() % 68;
        while (cols < want) {
            const char* p = pieces[rng() % 20];
            out += p;
            cols += static_cast<unsigned char>(p[0]) == 0xE4 || static_cast<unsigned char>(p[0]) == 0xE6 ||
                            static_cast<unsigned char>(p[0]) == 0xE5
                        ? 2
                        : 1;
        }
        out += "\r\n";
    }
    return out;
}

// What full-screen programs such as vim and htop send: cursor moves, colour
// changes (palette and RGB), line and screen erases, scroll regions scrolled
// both ways, inserted and deleted lines, and short runs of text.
std::string redraw_stream() {
    std::mt19937 rng(15);
    std::string out = "\x1b[?1049h\x1b[H\x1b[2J";
    out.reserve(kStreamBytes + 256);
    auto num = [&](unsigned n) { return std::to_string(n); };
    auto text = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
    };
    while (out.size() < kStreamBytes) {
        switch (rng() % 8) {
            case 0: {  // a status line: move, colours, text, erase the rest
                out += "\x1b[" + num(1 + rng() % 24) + ";1H\x1b[0;30;47m";
                text(10 + rng() % 40);
                out += "\x1b[K\x1b[m";
                break;
            }
            case 1: {  // scroll a region by a few lines, then fill the new lines
                unsigned top = 1 + rng() % 10, bottom = top + 5 + rng() % 9;
                out += "\x1b[" + num(top) + ";" + num(bottom) + "r\x1b[" + num(bottom) + ";1H";
                for (unsigned k = 0, n = 1 + rng() % 4; k < n; ++k) {
                    out += "\n\x1b[38;5;" + num(rng() % 256) + "m";
                    text(20 + rng() % 50);
                    out += "\x1b[K";
                }
                out += "\x1b[r";
                break;
            }
            case 2: {  // reverse scroll at the top of a region
                unsigned top = 2 + rng() % 8, bottom = top + 6 + rng() % 8;
                out += "\x1b[" + num(top) + ";" + num(bottom) + "r\x1b[" + num(top) + ";1H\x1bM\x1bM";
                text(30);
                out += "\x1b[r";
                break;
            }
            case 3: {  // inserted and deleted lines
                out += "\x1b[" + num(1 + rng() % 24) + ";1H" + (rng() % 2 ? "\x1b[2L" : "\x1b[3M");
                break;
            }
            case 4: {  // a meter: RGB colours, erase characters
                out += "\x1b[" + num(1 + rng() % 24) + ";" + num(1 + rng() % 40) + "H";
                out += "\x1b[38;2;" + num(rng() % 256) + ";" + num(rng() % 256) + ";" + num(rng() % 256) + "m[";
                out += std::string(1 + rng() % 30, '|');
                out += "\x1b[" + num(1 + rng() % 20) + "X\x1b[39m]";
                break;
            }
            case 5: {  // a highlighted list entry
                out += "\x1b[" + num(1 + rng() % 24) + ";1H\x1b[1;37;44m";
                text(5 + rng() % 60);
                out += "\x1b[0K\x1b[0m";
                break;
            }
            case 6: {  // erase below, left of the cursor, or the whole screen now and then
                out += "\x1b[" + num(1 + rng() % 24) + ";" + num(1 + rng() % 80) + "H";
                unsigned k = rng() % 16;
                out += k == 0 ? "\x1b[2J" : k < 8 ? "\x1b[J" : "\x1b[1K";
                break;
            }
            default: {  // syntax-coloured words
                out += "\x1b[" + num(1 + rng() % 24) + ";" + num(1 + rng() % 60) + "H";
                for (unsigned k = 0, n = 2 + rng() % 5; k < n; ++k) {
                    out += "\x1b[" + num(31 + rng() % 7) + "m";
                    text(2 + rng() % 8);
                    out += "\x1b[m ";
                }
                break;
            }
        }
    }
    out += "\x1b[?1049l";
    return out;
}

// Both emulators run on this thread alone, so its CPU time is their time; it
// stays true on a machine busy with other work, where the wall clock does not.
double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double kelvaran_mbps(const std::string& data) {
    kv::EmulatorScreen s = kv::new_screen(24, 80, 10000);
    const double t0 = thread_seconds();
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
        kv::feed_bytes(s, std::string_view(data).substr(i, kChunk));
    }
    return data.size() / (thread_seconds() - t0) / 1e6;
}

int drop_line(int, const VTermScreenCell*, void*) { return 1; }

double libvterm_mbps(const std::string& data) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    static VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = drop_line;
    vterm_screen_set_callbacks(screen, &callbacks, nullptr);
    vterm_screen_reset(screen, 1);
    const double t0 = thread_seconds();
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
        vterm_input_write(vt, data.data() + i, std::min(kChunk, data.size() - i));
    }
    const double mbps = data.size() / (thread_seconds() - t0) / 1e6;
    vterm_free(vt);
    return mbps;
}

long peak_rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// 1,000,000 lines of 80 columns with a handful of 256-colour changes each,
// generated chunk by chunk so the input itself takes no memory.
std::string scrollback_memory() {
    kv::EmulatorScreen s = kv::new_screen(24, 80, 1000000);
    std::mt19937 rng(14);
    std::string chunk;
    for (int line = 0; line < 1000000; ++line) {
        int col = 0;
        while (col < 80) {
            chunk += "\x1b[38;5;" + std::to_string(rng() % 256) + "m";
            if (rng() % 3 == 0) chunk += "\x1b[48;5;" + std::to_string(rng() % 256) + "m";
            int n = std::min(80 - col, 4 + static_cast<int>(rng() % 16));
            for (int i = 0; i < n; ++i) chunk += static_cast<char>('!' + rng() % 94);
            col += n;
        }
        chunk += "\x1b[m\r\n";
        if (chunk.size() >= kChunk) {
            kv::feed_bytes(s, chunk);
            chunk.clear();
        }
    }
    kv::feed_bytes(s, chunk);
    return "scrollback_1m_rss_mb=" + std::to_string(peak_rss_kb() / 1024) +
           "\nscrollback_1m_store_mb=" + std::to_string(s.primary_grid.scrollback.memory_bytes() >> 20) +
           "\nscrollback_1m_lines=" + std::to_string(s.primary_grid.scrollback.size()) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // An optional stream name limits the run to that stream and Kelvaran
    // alone, in 12 rounds (for comparing builds: the machine's speed drifts).
    // After the name, "compare" runs it against libvterm as well and "once"
    // runs a single round (for a profiler). "memory" runs only the
    // scrollback measurement.
    const std::string only = argc > 1 ? argv[1] : "";
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool against = only.empty() || mode == "compare";
    const int rounds = only.empty() ? 4 : mode == "once" ? 1 : 12;
    // Measured first, so the peak is the scrollback's own; printed last.
    const std::string memory = only.empty() || only == "memory" ? scrollback_memory() : std::string();
    struct Stream {
        const char* name;
        std::string (*make)();
    };
    const Stream streams[] = {{"text", text_stream}, {"sgr", sgr_stream}, {"unicode", unicode_stream},
                              {"redraw", redraw_stream}};
    for (const Stream& st : streams) {
        if (!only.empty() && only != st.name) continue;
        std::string data = st.make();
        // The two run in turns and the best round of each counts, so a spell
        // of a slower machine weighs on both alike.
        double k = 0;
        double v = 0;
        for (int round = 0; round < rounds; ++round) {
            k = std::max(k, kelvaran_mbps(data));
            if (against) v = std::max(v, libvterm_mbps(data));
        }
        if (!against) {
            std::printf("stream=%s kelvaran_mbps=%.1f\n", st.name, k);
            continue;
        }
        std::printf("stream=%s kelvaran_mbps=%.1f libvterm_mbps=%.1f ratio=%.2f\n", st.name, k, v, k / v);
        std::fflush(stdout);
    }
    std::fputs(memory.c_str(), stdout);
    return 0;
}
