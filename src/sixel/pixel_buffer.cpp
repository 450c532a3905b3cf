#include "sixel/pixel_buffer.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kv {

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PixelBuffer::~PixelBuffer() { std::free(data_); }

bool PixelBuffer::resize(std::size_t pixels) {
    if (pixels == size_) return true;
    if (pixels == 0) {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
        return true;
    }
    if (pixels > SIZE_MAX / sizeof(std::uint32_t)) return false;
    // realloc keeps large blocks in place or moves their pages (mremap), so
    // growing and trimming never holds two canvases at once.
    void* grown = std::realloc(data_, pixels * sizeof(std::uint32_t));
    if (!grown) {
        if (pixels > size_) return false;
        size_ = pixels;  // the block stays larger than needed
        return true;
    }
    data_ = static_cast<std::uint32_t*>(grown);
    size_ = pixels;
    return true;
}

std::span<const std::uint8_t> PixelBuffer::bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_ * sizeof(std::uint32_t)};
}

std::size_t PixelBuffer::allocated_bytes() const { return data_ ? malloc_usable_size(data_) : 0; }

std::uint32_t rgba_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    const std::uint8_t bytes[4] = {r, g, b, a};
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace kv
