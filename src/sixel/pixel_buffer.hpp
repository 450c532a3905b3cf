// A block of RGBA pixels (four bytes each, red first) that grows and shrinks in
// place: the sixel canvas becomes the finished image without a second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

// Readers see it as a byte container (data, size, iteration) like a vector of
// bytes; the decoder works on whole pixels through words().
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
    [[nodiscard]] bool resize_pixels(std::size_t pixels);
    std::size_t pixel_count() const { return pixels_; }

    // Each word holds one pixel whose bytes in memory are red, green, blue, alpha.
    std::uint32_t* words() { return words_; }
    const std::uint32_t* words() const { return words_; }

    // The bytes: four per pixel.
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words_); }
    std::size_t size() const { return pixels_ * sizeof(std::uint32_t); }
    bool empty() const { return pixels_ == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

    // The bytes the allocator really holds for this buffer.
    std::size_t allocated_bytes() const;

private:
    std::uint32_t* words_ = nullptr;
    std::size_t pixels_ = 0;
};

// The word whose bytes in memory are r, g, b, a.
std::uint32_t rgba_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

}  // namespace kv
