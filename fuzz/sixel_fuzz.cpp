// Feeds arbitrary bytes to the sixel decoder: the first byte picks the
// background parameter, the rest is the string's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sixel/sixel_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    kv::SixelDecoder decoder(data[0] % 3);
    decoder.decode_sixel(std::span(data + 1, size - 1));
    if (decoder.canvas_width() > kv::kSixelMaxSize || decoder.canvas_height() > kv::kSixelMaxSize) std::abort();
    auto image = decoder.finish_sixel();
    if (image) {
        if (image->width < 1 || image->width > kv::kSixelMaxSize) std::abort();
        if (image->height < 1 || image->height > kv::kSixelMaxSize) std::abort();
        if (image->rgba().size() != std::size_t{image->width} * image->height * 4) std::abort();
        if (image->pixels.allocated_bytes() < image->rgba().size()) std::abort();
    }
    return 0;
}
