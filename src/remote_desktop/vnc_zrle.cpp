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

class ZrleInput {
public:
    ZrleInput(VncSession& s, std::uint32_t compressed, std::uint64_t limit)
        : reader_(s.reader()), z_(s.inflater()), window_(s.zrle_window()), left_(compressed), limit_(limit) {}

    // Makes n bytes readable at data(); false when the block holds no more.
    std::expected<bool, VncError> ensure(std::size_t n) {
        while (wpos_ - rpos_ < n) {
            if (wpos_ == window_.size() || rpos_ > window_.size() / 2) {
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
            rpos_ = wpos_ = 0;
            auto more = inflate_more();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
        }
    }

private:
    std::expected<bool, VncError> inflate_more() {
        if (z_.avail_in == 0 && left_ > 0) {
            auto piece = reader_.some(left_);
            if (!piece) return std::unexpected(VncError{VncError::Kind::Failed,
                                                        "The VNC connection was lost: " + piece.error().text});
            z_.next_in = const_cast<Bytef*>(piece->data());
            z_.avail_in = static_cast<uInt>(piece->size());
            left_ -= static_cast<std::uint32_t>(piece->size());
        }
        if (z_.avail_in == 0 && left_ == 0 && !output_pending_) return false;
        const uInt room = static_cast<uInt>(window_.size() - wpos_);
        z_.next_out = window_.data() + wpos_;
        z_.avail_out = room;
        const uInt in_before = z_.avail_in;
        const int rc = inflate(&z_, Z_SYNC_FLUSH);
        const std::size_t produced = room - z_.avail_out;
        const std::size_t consumed = in_before - z_.avail_in;
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return std::unexpected(unpack_error());
        output_pending_ = z_.avail_out == 0;
        if (produced == 0 && consumed == 0) {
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
    std::vector<std::uint8_t>& window_;
    std::uint32_t left_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::size_t rpos_ = 0, wpos_ = 0;
    bool output_pending_ = false;
};

std::uint32_t cpixel(const std::uint8_t* p) { return opaque_pixel_rgb(p[0], p[1], p[2]); }

// One tile into `tile` (tw x th pixels, rows of tw).
std::expected<void, VncError> decode_tile(ZrleInput& in, std::uint32_t tw, std::uint32_t th,
                                          std::array<std::uint32_t, 64 * 64>& tile) {
    auto need = [&](std::size_t n) -> std::expected<void, VncError> {
        auto got = in.ensure(n);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(unpack_error());
        return {};
    };
    // A run length: 1 plus the following bytes while they are 255, at most `left`.
    auto run_length = [&](std::uint32_t left) -> std::expected<std::uint32_t, VncError> {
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

    const std::uint32_t n = tw * th;
    if (auto got = need(1); !got) return got;
    const std::uint8_t sub = *in.data();
    in.take(1);
    std::array<std::uint32_t, 128> palette{};

    if (sub == 0) {
        if (auto got = need(std::size_t(n) * 3); !got) return got;
        const std::uint8_t* p = in.data();
        for (std::uint32_t i = 0; i < n; ++i) tile[i] = cpixel(p + i * 3);
        in.take(std::size_t(n) * 3);
    } else if (sub == 1) {
        if (auto got = need(3); !got) return got;
        std::fill_n(tile.begin(), n, cpixel(in.data()));
        in.take(3);
    } else if (sub <= 16) {
        if (auto got = need(std::size_t(sub) * 3); !got) return got;
        for (std::uint32_t i = 0; i < sub; ++i) palette[i] = cpixel(in.data() + i * 3);
        in.take(std::size_t(sub) * 3);
        const std::uint32_t bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
        const std::uint32_t row_bytes = (tw * bits + 7) / 8;
        if (auto got = need(std::size_t(row_bytes) * th); !got) return got;
        const std::uint8_t* p = in.data();
        const std::uint32_t mask = (1U << bits) - 1;
        for (std::uint32_t y = 0; y < th; ++y) {
            const std::uint8_t* row = p + y * row_bytes;
            for (std::uint32_t x = 0; x < tw; ++x) {
                const std::uint32_t bit = x * bits;
                const std::uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
                if (index >= sub) return std::unexpected(unpack_error());
                tile[y * tw + x] = palette[index];
            }
        }
        in.take(std::size_t(row_bytes) * th);
    } else if (sub == 128) {
        for (std::uint32_t i = 0; i < n;) {
            if (auto got = need(3); !got) return got;
            const std::uint32_t pixel = cpixel(in.data());
            in.take(3);
            auto length = run_length(n - i);
            if (!length) return std::unexpected(length.error());
            std::fill_n(tile.begin() + i, *length, pixel);
            i += *length;
        }
    } else if (sub >= 130) {
        const std::uint32_t size = sub - 128u;
        if (auto got = need(std::size_t(size) * 3); !got) return got;
        for (std::uint32_t i = 0; i < size; ++i) palette[i] = cpixel(in.data() + i * 3);
        in.take(std::size_t(size) * 3);
        for (std::uint32_t i = 0; i < n;) {
            if (auto got = need(1); !got) return got;
            const std::uint8_t b = *in.data();
            in.take(1);
            const std::uint32_t index = b & 127U;
            if (index >= size) return std::unexpected(unpack_error());
            std::uint32_t length = 1;
            if (b & 128) {
                auto run = run_length(n - i);
                if (!run) return std::unexpected(run.error());
                length = *run;
            }
            std::fill_n(tile.begin() + i, length, palette[index]);
            i += length;
        }
    } else {
        return std::unexpected(unpack_error());
    }
    return {};
}

}  // namespace

std::expected<void, VncError> vnc_decode_zrle(VncSession& s, const RectHeader& rect) {
    VncReader& r = s.reader();
    auto length = r.u32();
    if (!length) return std::unexpected(VncError{VncError::Kind::Failed, "The VNC connection was lost: " + length.error().text});
    if (*length > kVncMaxZrleBlock)
        return std::unexpected(VncError{VncError::Kind::Failed, "The VNC server sent a ZRLE block that is too long."});

    const std::uint64_t tiles = (std::uint64_t(rect.w) + 63) / 64 * ((std::uint64_t(rect.h) + 63) / 64);
    const std::uint64_t expected = std::uint64_t(rect.w) * rect.h * 3 + tiles * 382;
    ZrleInput in(s, *length, expected + 65600);

    std::array<std::uint32_t, 64 * 64> tile;
    const std::size_t stride = std::size_t(s.width) * 4;
    for (std::uint32_t ty = 0; ty < rect.h; ty += 64) {
        const std::uint32_t th = std::min<std::uint32_t>(64, rect.h - ty);
        for (std::uint32_t tx = 0; tx < rect.w; tx += 64) {
            const std::uint32_t tw = std::min<std::uint32_t>(64, rect.w - tx);
            if (auto decoded = decode_tile(in, tw, th, tile); !decoded) return decoded;
            std::uint8_t* dst = s.framebuffer.data() + (std::size_t(rect.y) + ty) * stride + (std::size_t(rect.x) + tx) * 4;
            for (std::uint32_t row = 0; row < th; ++row, dst += stride)
                std::memcpy(dst, tile.data() + std::size_t(row) * tw, std::size_t(tw) * 4);
        }
    }
    return in.drain();
}

}  // namespace kv
