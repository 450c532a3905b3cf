// A block of RGBA pixels (four bytes each, red first) that grows and shrinks in
// place: the sixel canvas becomes the finished image without a second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    // Changes the number of pixels, keeping the first min(old, new) of them;
    // pixels added at the end are left unset. Growing returns false (and
    // leaves the buffer unchanged) when the memory cannot be had; shrinking
    // always succeeds.
    [[nodiscard]] bool resize(std::size_t pixels);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Each word holds one pixel whose bytes in memory are red, green, blue, alpha.
    std::uint32_t* words() { return data_; }
    const std::uint32_t* words() const { return data_; }
    std::span<const std::uint8_t> bytes() const;
    // The bytes the allocator really holds for this buffer.
    std::size_t allocated_bytes() const;

private:
    std::uint32_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The word whose bytes in memory are r, g, b, a.
std::uint32_t rgba_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

}  // namespace kv
