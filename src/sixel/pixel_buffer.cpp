/*
 * Owns one malloc block of pixels, resized through realloc and handed over by moves that leave the
 * source empty. The block must come from the malloc family, since free, realloc and
 * malloc_usable_size all act on it.
 */
#include "sixel/pixel_buffer.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kv {

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)), pixels_(std::exchange(other.pixels_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
        std::free(words_);
        words_ = std::exchange(other.words_, nullptr);
        pixels_ = std::exchange(other.pixels_, 0);
    }
    return *this;
}

PixelBuffer::~PixelBuffer() { std::free(words_); }

bool PixelBuffer::resize_pixels(std::size_t pixels) {
    if (pixels == pixels_) return true;
    // Handled apart because realloc with size zero may return null, which would read as a failure
    // below.
    if (pixels == 0) {
        std::free(words_);
        words_ = nullptr;
        pixels_ = 0;
        return true;
    }
    if (pixels > SIZE_MAX / sizeof(std::uint32_t)) return false;
    // realloc keeps large blocks in place or moves their pages (mremap), so
    // growing and trimming never holds two canvases at once.
    void* grown = std::realloc(words_, pixels * sizeof(std::uint32_t));
    // A failed realloc leaves the old block valid, so a shrink can simply keep it.
    if (!grown) {
        if (pixels > pixels_) return false;
        pixels_ = pixels;  // the block stays larger than needed
        return true;
    }
    words_ = static_cast<std::uint32_t*>(grown);
    pixels_ = pixels;
    return true;
}

std::size_t PixelBuffer::allocated_bytes() const { return words_ ? malloc_usable_size(words_) : 0; }

// Copying bytes keeps the memory order on either endianness; on a little-endian machine 1, 2, 3,
// 255 gives 0xFF030201.
std::uint32_t rgba_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    const std::uint8_t bytes[4] = {r, g, b, a};
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace kv
