// ZRLE: a zlib block per rectangle, all blocks of a connection one stream,
// holding 64 x 64 tiles of 3-byte pixels. The block is inflated as the tiles
// are decoded, through one window of fixed size, so memory does not grow with
// the rectangle; what the block inflates to is bounded by the largest tiles
// the rectangle can hold, and a block that inflates further ends the session.
#include <algorithm>
#include <array>
#include <cstring>

#include "remote_desktop/vnc_decode.hpp"

namespace kv {

namespace {

VncError unpack_error() { return {VncError::Kind::Failed, "The VNC server sent ZRLE data that could not be unpacked."}; }

// Feeds compressed bytes from the reader through the connection's inflater into the window, where
// the decoder sees those between rpos_ and wpos_. The z_stream is borrowed and outlives this
// object, so a block must be run to its end with drain() before the next one starts. ensure() may
// move the window's bytes, so data() has to be asked again after it.
class ZrleInput {
public:
    ZrleInput(VncSession& s, std::uint32_t compressed, std::uint64_t limit)
        : reader_(s.reader()), z_(s.inflater()), window_(s.zrle_window()), size_(kZrleWindow), left_(compressed),
          limit_(limit) {}

    // Makes n bytes readable at data(); false when the block holds no more.
    std::expected<bool, VncError> ensure(std::size_t n) {
        while (wpos_ - rpos_ < n) {
            // Unread bytes move to the front when the window is full, as inflate would have no
            // room, or when more than half of it is used up. n must fit in size_; the largest
            // request is a raw 64 x 64 tile, 64 * 64 * 3 = 12288 bytes.
            if (wpos_ == size_ || rpos_ > size_ / 2) {
                std::memmove(window_.data(), window_.data() + rpos_, wpos_ - rpos_);
                wpos_ -= rpos_;
                rpos_ = 0;
            }
            auto more = inflate_more();
            if (!more || !*more) return more;
        }
        return true;
    }
    const std::uint8_t* data() const { return window_.data() + rpos_; }
    void take(std::size_t n) { rpos_ += n; }

    // Runs the rest of the block through the inflater so the stream stays in
    // step; what it gives is dropped.
    std::expected<void, VncError> drain() {
        while (true) {
            // Dropping everything gives inflate the whole window each round. The dropped bytes
            // still count towards limit_.
            rpos_ = wpos_ = 0;
            auto more = inflate_more();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
        }
    }

private:
    // One step of inflating: true when it got on, false when the block is used up. Getting on may
    // mean input taken with no output yet, so callers loop until they have their bytes.
    std::expected<bool, VncError> inflate_more() {
        if (z_.avail_in == 0 && left_ > 0) {
            auto piece = reader_.some(left_);
            if (!piece) return std::unexpected(VncError{VncError::Kind::Failed,
                                                        "The VNC connection was lost: " + piece.error().text});
            // next_in points into the reader's buffer, so a new piece is asked for only once
            // avail_in is 0; an earlier refill could overwrite input not yet inflated. inflate
            // only reads through this pointer, hence the cast.
            z_.next_in = const_cast<Bytef*>(piece->data());
            z_.avail_in = static_cast<uInt>(piece->size());
            left_ -= static_cast<std::uint32_t>(piece->size());
        }
        // Input may be used up before output is: if the last call filled all its room, the
        // inflater can hold more, and output_pending_ earns it another call.
        if (z_.avail_in == 0 && left_ == 0 && !output_pending_) return false;
        const uInt room = static_cast<uInt>(size_ - wpos_);
        z_.next_out = window_.data() + wpos_;
        z_.avail_out = room;
        const uInt in_before = z_.avail_in;
        const int rc = inflate(&z_, Z_SYNC_FLUSH);
        const std::size_t produced = room - z_.avail_out;
        const std::size_t consumed = in_before - z_.avail_in;
        // Z_BUF_ERROR only says that this call could not move on, which the test for no progress
        // below sorts out.
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return std::unexpected(unpack_error());
        output_pending_ = z_.avail_out == 0;
        if (produced == 0 && consumed == 0) {
            // No progress is the normal end once all input is gone. With input left it would
            // repeat on every call, so it is an error rather than an endless loop.
            if (z_.avail_in == 0 && left_ == 0) {
                output_pending_ = false;
                return false;
            }
            return std::unexpected(unpack_error());
        }
        total_ += produced;
        if (total_ > limit_) return std::unexpected(unpack_error());
        wpos_ += produced;
        return true;
    }

    VncReader& reader_;
    z_stream& z_;
    std::vector<std::uint8_t>& window_;  // a few bytes longer than size_
    std::size_t size_;
    // Compressed bytes of the block still to be taken from the reader; those already handed to z_
    // are not counted.
    std::uint32_t left_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::size_t rpos_ = 0, wpos_ = 0;
    bool output_pending_ = false;
};

std::uint32_t cpixel(const std::uint8_t* p) { return opaque_pixel_rgb(p[0], p[1], p[2]); }

// Where a tile's pixels go: its first pixel in the picture and the picture's
// width, so rows are `stride` words apart.
struct TileOut {
    std::uint32_t* first;
    std::size_t stride;
    std::uint32_t* row(std::uint32_t y) const { return first + y * stride; }
};

// Packed palette indices, `Bits` to an index, each row starting on a byte.
template <std::uint32_t Bits>
bool unpack_indices(const std::uint8_t* p, std::uint32_t tw, std::uint32_t th, const std::uint32_t* palette,
                    std::uint32_t size, const TileOut& out) {
    constexpr std::uint32_t per_byte = 8 / Bits;
    constexpr std::uint32_t mask = (1U << Bits) - 1;
    // Ten pixels of 1 bit take (10 + 7) / 8 = 2 bytes, and the test x < tw leaves the 6 padding
    // bits unused.
    const std::uint32_t row_bytes = (tw * Bits + 7) / 8;
    std::uint32_t bad = 0;
    for (std::uint32_t y = 0; y < th; ++y, p += row_bytes) {
        std::uint32_t* dst = out.row(y);
        std::uint32_t x = 0;
        for (std::uint32_t b = 0; b < row_bytes; ++b) {
            const std::uint32_t byte = p[b];
            for (std::uint32_t k = 0; k < per_byte && x < tw; ++k, ++x) {
                // The leftmost pixel sits in the highest bits: 0xB4 at 2 bits an index gives 2, 3,
                // 1, 0.
                const std::uint32_t index = (byte >> (8 - Bits * (k + 1))) & mask;
                // A wrong index is only noted here, so the palette must have 1 << Bits entries
                // whatever `size` says. The tile's pixels are already in the picture when false is
                // returned.
                bad |= static_cast<std::uint32_t>(index >= size);
                dst[x] = palette[index];
            }
        }
    }
    return bad == 0;
}

// One tile into the picture; runs go through `scratch` first.
std::expected<void, VncError> decode_tile(ZrleInput& in, std::uint32_t tw, std::uint32_t th, const TileOut& out,
                                          std::array<std::uint32_t, 64 * 64>& scratch) {
    auto need = [&](std::size_t n) -> std::expected<void, VncError> {
        auto got = in.ensure(n);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(unpack_error());
        return {};
    };
    // A run length: 1 plus the following bytes while they are 255, at most `left`.
    auto run_length = [&](std::uint32_t left) -> std::expected<std::uint32_t, VncError> {
        // Bytes 255, 255, 10 give 1 + 255 + 255 + 10 = 521, and a single 0 gives 1. The test
        // against `left` follows every byte, so a run cannot go past the tile's end in `scratch`.
        std::uint32_t length = 1;
        while (true) {
            if (auto n = need(1); !n) return std::unexpected(n.error());
            const std::uint8_t b = *in.data();
            in.take(1);
            length += b;
            if (length > left) return std::unexpected(unpack_error());
            if (b != 255) return length;
        }
    };
    // Runs may cross from one row into the next, so they are laid out tw pixels to a row in
    // `scratch` and then copied to the picture's rows, which lie further apart.
    auto copy_scratch = [&] {
        for (std::uint32_t y = 0; y < th; ++y)
            std::memcpy(out.row(y), scratch.data() + std::size_t(y) * tw, std::size_t(tw) * 4);
    };

    const std::uint32_t n = tw * th;
    if (auto got = need(1); !got) return got;
    const std::uint8_t sub = *in.data();
    in.take(1);
    // With 128 entries, an index of up to 7 bits stays inside the array.
    std::array<std::uint32_t, 128> palette{};

    if (sub == 0) {
        // One more byte than the pixels may be read: the window has room past its end.
        if (auto got = need(std::size_t(n) * 3); !got) return got;
        const std::uint8_t* p = in.data();
        for (std::uint32_t y = 0; y < th; ++y) {
            std::uint32_t* dst = out.row(y);
            for (std::uint32_t x = 0; x < tw; ++x, p += 3) {
                std::uint32_t v;
                // On a little-endian machine the bytes 10 20 30 40 (hex) load as 0x40302010, and
                // the OR below makes that 0xFF302010, so the fourth byte, which belongs to the
                // next pixel, has no effect.
                std::memcpy(&v, p, 4);
                dst[x] = v | 0xFF000000U;
            }
        }
        in.take(std::size_t(n) * 3);
    } else if (sub == 1) {
        if (auto got = need(3); !got) return got;
        const std::uint32_t pixel = cpixel(in.data());
        in.take(3);
        for (std::uint32_t y = 0; y < th; ++y) std::fill_n(out.row(y), tw, pixel);
    } else if (sub <= 16) {
        if (auto got = need(std::size_t(sub) * 3); !got) return got;
        for (std::uint32_t i = 0; i < sub; ++i) palette[i] = cpixel(in.data() + i * 3);
        in.take(std::size_t(sub) * 3);
        // Two colours take 1 bit, 3 or 4 take 2 bits, and 5 to 16 take 4. Ten pixels with 5
        // colours make rows of (40 + 7) / 8 = 5 bytes.
        const std::uint32_t bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
        const std::uint32_t row_bytes = (tw * bits + 7) / 8;
        // The whole packed tile has to be in the window first, because unpack_indices reads it
        // without asking for more.
        if (auto got = need(std::size_t(row_bytes) * th); !got) return got;
        const bool ok = bits == 1   ? unpack_indices<1>(in.data(), tw, th, palette.data(), sub, out)
                        : bits == 2 ? unpack_indices<2>(in.data(), tw, th, palette.data(), sub, out)
                                    : unpack_indices<4>(in.data(), tw, th, palette.data(), sub, out);
        if (!ok) return std::unexpected(unpack_error());
        in.take(std::size_t(row_bytes) * th);
    } else if (sub == 128) {
        // Each run is held to the n - i pixels still open, so the loop ends exactly at n.
        for (std::uint32_t i = 0; i < n;) {
            if (auto got = need(3); !got) return got;
            const std::uint32_t pixel = cpixel(in.data());
            in.take(3);
            auto length = run_length(n - i);
            if (!length) return std::unexpected(length.error());
            std::fill_n(scratch.begin() + i, *length, pixel);
            i += *length;
        }
        copy_scratch();
    } else if (sub >= 130) {
        // Values 130 to 255 stand for palettes of 2 to 127 colours.
        const std::uint32_t size = sub - 128u;
        if (auto got = need(std::size_t(size) * 3); !got) return got;
        for (std::uint32_t i = 0; i < size; ++i) palette[i] = cpixel(in.data() + i * 3);
        in.take(std::size_t(size) * 3);
        for (std::uint32_t i = 0; i < n;) {
            if (auto got = need(1); !got) return got;
            const std::uint8_t b = *in.data();
            in.take(1);
            // The low 7 bits are the index and the top bit announces a run: 0x05 is one pixel of
            // colour 5, while 0x85 is colour 5 with length bytes after it.
            const std::uint32_t index = b & 127U;
            if (index >= size) return std::unexpected(unpack_error());
            std::uint32_t length = 1;
            if (b & 128) {
                auto run = run_length(n - i);
                if (!run) return std::unexpected(run.error());
                length = *run;
            }
            std::fill_n(scratch.begin() + i, length, palette[index]);
            i += length;
        }
        copy_scratch();
    } else {
        // 17 to 127 and 129 end here: no tile layout is decoded for them.
        return std::unexpected(unpack_error());
    }
    return {};
}

}  // namespace

// Decodes the tiles from left to right and top to bottom. The rectangle has to lie inside the
// picture already, as the offsets are taken from it as they stand. A failure partway leaves
// earlier tiles in the picture and the block undrained, so the inflater cannot go on to another
// block.
std::expected<void, VncError> vnc_decode_zrle(VncSession& s, const RectHeader& rect) {
    VncReader& r = s.reader();
    auto length = r.u32();
    if (!length) return std::unexpected(VncError{VncError::Kind::Failed, "The VNC connection was lost: " + length.error().text});
    if (*length > kVncMaxZrleBlock)
        return std::unexpected(VncError{VncError::Kind::Failed, "The VNC server sent a ZRLE block that is too long."});

    // A rectangle of 100 x 70 covers 2 * 2 = 4 tiles, so `expected` is 100 * 70 * 3 + 4 * 382 =
    // 22528, and with the 65600 added below the block may inflate to 88128 bytes. The sums are
    // made in 64 bits because 40000 * 40000 * 3 does not fit in 32.
    const std::uint64_t tiles = (std::uint64_t(rect.w) + 63) / 64 * ((std::uint64_t(rect.h) + 63) / 64);
    const std::uint64_t expected = std::uint64_t(rect.w) * rect.h * 3 + tiles * 382;
    // Made at the first ZRLE rectangle of the connection, then kept.
    if (s.zrle_window().empty()) s.zrle_window().resize(kZrleWindow + kZrleWindowSlack);
    ZrleInput in(s, *length, expected + 65600);

    // Not initialised, and shared by all tiles: a tile made of runs writes its first tw * th
    // entries before it copies them out.
    std::array<std::uint32_t, 64 * 64> scratch;
    auto* picture = reinterpret_cast<std::uint32_t*>(s.framebuffer.data());
    for (std::uint32_t ty = 0; ty < rect.h; ty += 64) {
        const std::uint32_t th = std::min<std::uint32_t>(64, rect.h - ty);
        for (std::uint32_t tx = 0; tx < rect.w; tx += 64) {
            const std::uint32_t tw = std::min<std::uint32_t>(64, rect.w - tx);
            // In a picture 1000 wide, the tile at tx 64, ty 64 of a rectangle at x 10, y 20 starts
            // at word (20 + 64) * 1000 + 10 + 64 = 84074.
            const TileOut out{picture + (std::size_t(rect.y) + ty) * s.width + rect.x + tx, s.width};
            if (auto decoded = decode_tile(in, tw, th, out, scratch); !decoded) return decoded;
        }
    }
    // An empty rectangle skips the loops but still gets here, so its block is taken off the
    // connection too.
    return in.drain();
}

}  // namespace kv
