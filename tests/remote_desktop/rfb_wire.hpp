// Server bytes for VNC client tests: a builder for big-endian fields, the
// usual handshakes, and one zlib stream for ZRLE blocks.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

struct Wire {
    std::vector<std::uint8_t> b;

    Wire& u8(std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Wire& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
    Wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
    Wire& s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Wire& text(std::string_view t) {
        b.insert(b.end(), t.begin(), t.end());
        return *this;
    }
    Wire& bytes(const std::vector<std::uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Wire& bytes(std::initializer_list<std::uint8_t> v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // A wire pixel R, G, B, X.
    Wire& pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b_) { return u8(r).u8(g).u8(b_).u8(0); }
    // The header of a rectangle.
    Wire& rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
        return u16(x).u16(y).u16(w).u16(h).s32(encoding);
    }
    // A FramebufferUpdate header with its rectangle count.
    Wire& update(std::uint16_t rects) { return u8(0).u8(0).u16(rects); }
    Wire& server_init(std::uint16_t w, std::uint16_t h, std::string_view name) {
        u16(w).u16(h);
        for (int i = 0; i < 16; ++i) u8(0);
        return u32(static_cast<std::uint32_t>(name.size())).text(name);
    }
};

// A 3.8 server without a login, up to the ServerInit.
inline Wire hello_none(std::uint16_t w, std::uint16_t h, std::string_view name = "desk") {
    Wire wire;
    wire.text("RFB 003.008\n").u8(1).u8(1).u32(0).server_init(w, h, name);
    return wire;
}

// One deflate stream, flushed after each block as ZRLE servers do.
class ZrleDeflater {
public:
    ZrleDeflater() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
    ~ZrleDeflater() { deflateEnd(&z_); }
    ZrleDeflater(const ZrleDeflater&) = delete;
    ZrleDeflater& operator=(const ZrleDeflater&) = delete;

    std::vector<std::uint8_t> block(const std::vector<std::uint8_t>& plain) {
        std::vector<std::uint8_t> out(plain.size() + 1024);
        z_.next_in = const_cast<Bytef*>(plain.data());
        z_.avail_in = static_cast<uInt>(plain.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    z_stream z_{};
};

// A ZRLE rectangle's body: the length and the compressed block.
inline Wire& zrle_body(Wire& wire, const std::vector<std::uint8_t>& compressed) {
    return wire.u32(static_cast<std::uint32_t>(compressed.size())).bytes(compressed);
}

}  // namespace kv::test
