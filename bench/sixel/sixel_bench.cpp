// Decoding speed of the sixel decoder on two synthetic streams: the largest
// image drawn in long runs, and a busy picture that changes colour every few
// pixels. Prints name=value lines.
#include <chrono>
#include <cstdio>
#include <string>

#include "sixel/sixel_decoder.hpp"

namespace {

std::string largest_runs() {
    std::string s = "\"1;1;4096;4096#1;2;100;0;0";
    // A band is six rows, so 682 bands fill 4092 rows; a 683rd would pass the declared 4096. '~'
    // sets all six pixels of a column.
    for (int band = 0; band < 682; ++band) s += "#1!4096~-";
    return s;
}

std::string busy_picture() {
    std::string s = "\"1;1;1024;768";
    for (int reg = 0; reg < 16; ++reg) {
        s += '#';
        s += std::to_string(reg);
        s += ";2;";
        // Red and blue are percentages: register 15 gives 90 and 10, so both stay within 0 to 100.
        s += std::to_string(reg * 6);
        s += ";50;";
        s += std::to_string(100 - reg * 6);
    }
    for (int band = 0; band < 128; ++band) {
        for (int reg = 0; reg < 16; ++reg) {
            s += '#';
            s += std::to_string(reg);
            // The mask keeps the character within the sixel data range 0x3F to 0x7E: band 0,
            // register 15, x 1016 sums to 142, masked to 14, giving 'M'.
            for (int x = 0; x < 1024; x += 8) s += static_cast<char>(0x3F + ((x / 8 + band + reg) & 0x3F));
            // Returns to the start of the same band, so the 16 registers overprint one another.
            s += "$";
        }
        s += "-";
    }
    return s;
}

void run(const char* name, const std::string& stream, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t pixels = 0;
    for (int i = 0; i < rounds; ++i) {
        // A new decoder per round carries no state over; its construction is timed too.
        kv::SixelDecoder decoder(0);
        decoder.decode_sixel(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
        auto image = decoder.finish_sixel();
        // A round without an image adds no pixels, yet its time still counts.
        if (image) pixels += image->pixels.pixel_count();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sixel_%s_stream_mb_per_s=%.1f\n", name, stream.size() * double(rounds) / seconds / 1e6);
    std::printf("sixel_%s_megapixels_per_s=%.0f\n", name, pixels / seconds / 1e6);
    std::printf("sixel_%s_ms_per_image=%.2f\n", name, seconds * 1e3 / rounds);
    std::printf("sixel_%s_megapixels=%.2f\n", name, pixels / 1e6 / rounds);
}

}  // namespace

int main() {
    run("largest", largest_runs(), 20);
    run("busy", busy_picture(), 20);
}
