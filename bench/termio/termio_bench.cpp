// Throughput of the received-data road: the incoming-byte filter with the
// emulator behind it, against the emulator alone, for plain text, coloured
// text, a named character set and a WYSE stream.
#include <chrono>
#include <cstdio>
#include <string>

#include "termio/incoming_filter.hpp"

using namespace kv;

namespace {

// The span borrows the string's storage, so the string must outlive it. Reading as unsigned keeps
// a byte such as 0xE9 at 233 where char is signed.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Repeats whole lines only, so the result may run past `total` by less than one line: the 67-byte
// text line gives 67108875 bytes for 67108864 asked. An empty line would loop forever.
std::string make_stream(const std::string& line, std::size_t total) {
    std::string s;
    while (s.size() < total) s += line;
    return s;
}

// Wall-clock rate in units of 1048576 bytes: 64 MiB in 0.5 s gives 128.
template <class F>
double megabytes_per_second(std::size_t bytes, F&& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// Feeds the stream in reads of 16 KiB, as the connection readers deliver it.
double through_filter(const std::string& stream, FilterOptions options, bool wyse = false) {
    // Set up outside the timed call, and kept across chunks because a 16 KiB cut can fall inside
    // an escape sequence.
    EmulatorScreen screen = new_screen(50, 160, 10000);
    IncomingFilter filter = new_incoming_filter(std::move(options));
    auto translator = emulation_for_terminal_type(wyse ? "wy60" : "xterm");
    return megabytes_per_second(stream.size(), [&] {
        for (std::size_t i = 0; i < stream.size(); i += 16384) {
            auto chunk = as_bytes(stream).subspan(i, std::min<std::size_t>(16384, stream.size() - i));
            FilterOutput out;
            filter_received_chunk(translator, filter, chunk, screen, out);
        }
    });
}

// Same screen size and read size as through_filter, so the two figures differ by the filter's
// share.
double emulator_alone(const std::string& stream) {
    EmulatorScreen screen = new_screen(50, 160, 10000);
    return megabytes_per_second(stream.size(), [&] {
        for (std::size_t i = 0; i < stream.size(); i += 16384)
            feed_bytes(screen, as_bytes(stream).subspan(i, std::min<std::size_t>(16384, stream.size() - i)));
    });
}

}  // namespace

int main() {
    const std::size_t total = 64 * 1024 * 1024;
    const std::string text = make_stream("The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\r\n", total);
    const std::string colour =
        make_stream("\x1b[1;32mok\x1b[0m \x1b[38;5;208mwarn\x1b[m plain words here \x1b[7mrev\x1b[27m\r\n", total);
    // A hex escape takes in every hex digit after it, so each one here is followed by another kind
    // of character.
    const std::string latin = make_stream("caf\xe9 na\xefve \xc0 la carte \xa9 2024 \x80 text text\r\n", total);
    // ESC = with two spaces addresses the top left corner, so each line overwrites the last
    // instead of scrolling.
    const std::string wyse = make_stream("\x1b=  \x1bG4status\x1bG0 plain text on the line\x1bT\r\n", total);

    FilterOptions utf8;
    FilterOptions cp1252;
    cp1252.charset = charset_from_name("windows-1252");

    // Options go by value, so each run filters with its own copy.
    std::printf("emulator_text_mb_per_s=%.1f\n", emulator_alone(text));
    std::printf("filter_text_mb_per_s=%.1f\n", through_filter(text, utf8));
    std::printf("emulator_colour_mb_per_s=%.1f\n", emulator_alone(colour));
    std::printf("filter_colour_mb_per_s=%.1f\n", through_filter(colour, utf8));
    std::printf("filter_windows1252_mb_per_s=%.1f\n", through_filter(latin, cp1252));
    std::printf("filter_wyse_mb_per_s=%.1f\n", through_filter(wyse, utf8, true));
    return 0;
}
