/*
 * Speaks the client side of the VNC protocol over a transport. The handshake agrees on a version,
 * logs in, sizes the picture and asks for a first full update; after that, one call reads one
 * server message and appends events for the caller. Rectangles are decoded straight into the
 * session's framebuffer, four bytes a pixel in rows of the desktop's width, and the bounds checks
 * depend on that size. The reader's buffer is used in pairs: fill makes bytes available at data(),
 * consume gives them up.
 */
#include "remote_desktop/vnc_client.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "remote_desktop/secret.hpp"
#include "remote_desktop/vnc_decode.hpp"
#include "termio/charset.hpp"

namespace kv {

namespace {

constexpr std::int32_t kRaw = 0;
constexpr std::int32_t kCopyRect = 1;
constexpr std::int32_t kRre = 2;
constexpr std::int32_t kHextile = 5;
constexpr std::int32_t kZrle = 16;
// Pseudo-encodings are negative, so the encoding is kept signed. A rectangle with one of these
// carries no pixels.
constexpr std::int32_t kExtendedDesktopSize = -308;
// Not in the list send_setup sends; a rectangle with it is passed over, with nothing read after
// its header.
constexpr std::int32_t kIgnoredPseudo = -258;
constexpr std::int32_t kDesktopSize = -223;

VncError failed(std::string text) { return {VncError::Kind::Failed, std::move(text)}; }
VncError lost(const StreamError& e) { return failed("The VNC connection was lost: " + e.text); }
// A failed read or write of the handshake after the greeting: the system's words.
VncError handshake_failed(const StreamError& e) {
    if (e.kind == StreamFailure::Closed) return failed("The VNC server closed the connection.");
    if (e.kind == StreamFailure::TooSlow) return failed("The VNC server sent too slowly.");
    return failed(e.text);
}

// The protocol is big-endian: 0x1234 goes out as 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A number of three digits, or "+" and two digits.
std::optional<int> version_number(std::string_view t) {
    if (t.size() != 3) return std::nullopt;
    // A plus sign counts in the first place only: "008" and "+08" both give 8, "0+8" gives
    // nothing.
    std::size_t start = t[0] == '+' ? 1 : 0;
    int n = 0;
    for (std::size_t i = start; i < 3; ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        n = n * 10 + (t[i] - '0');
    }
    return n;
}

// A length-prefixed reason: at most 4096 of its bytes, trimmed; empty when it
// cannot be read.
std::string read_reason(VncReader& reader) {
    auto length = reader.u32();
    if (!length) return {};
    // The rest of a longer reason stays unread. That does no harm because the callers give up the
    // connection after reading one.
    std::string bytes(std::min(*length, kVncMaxText), '\0');
    if (!reader.read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()))) return {};
    return std::string(trim(utf8_lossy(bytes)));
}

// Gives the session a new size and a black, opaque picture. The checks come before the first
// change, so a refused size leaves the old picture whole. Pointers into the old framebuffer are
// invalid afterwards. Callers pass values that came from 16 bits, so the casts lose nothing.
std::expected<void, VncError> apply_desktop_size(VncSession& s, std::uint32_t width, std::uint32_t height) {
    if (width < 1 || height < 1 || width > kVncMaxSide || height > kVncMaxSide)
        return std::unexpected(failed("The VNC server gave a desktop size this program cannot show (" +
                                      std::to_string(width) + " x " + std::to_string(height) + ")."));
    const std::uint32_t limit = s.limits().max_picture_side;
    if (limit != 0 && (width > limit || height > limit))
        return std::unexpected(failed("The VNC server's desktop (" + std::to_string(width) + " x " +
                                      std::to_string(height) + ") is larger than this computer's graphics can show (" +
                                      std::to_string(limit) + " x " + std::to_string(limit) + ")."));
    s.width = static_cast<std::uint16_t>(width);
    s.height = static_cast<std::uint16_t>(height);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity;
    // a large desktop thus does not need room for two pictures.
    std::vector<std::uint8_t>().swap(s.framebuffer);  // the old picture goes before the new one is made
    s.framebuffer.assign(std::size_t(width) * height * 4, 0);
    // The fourth byte of a pixel is its alpha: a desktop of 2 x 1 has 8 bytes, and those at 3 and
    // 7 become 255.
    for (std::size_t i = 3; i < s.framebuffer.size(); i += 4) s.framebuffer[i] = 255;
    return {};
}

// Sends the pixel format and the list of encodings in one write, then asks for the whole picture.
// The decoders rely on this format, so the two must change together. The encodings stand in order
// of preference, which a server may take as a hint.
std::expected<void, VncError> send_setup(VncSession& s) {
    static constexpr std::uint8_t pixel_format[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0};
    std::vector<std::uint8_t> out(std::begin(pixel_format), std::end(pixel_format));
    // The 7 is the number of encodings in the loop below and has to follow that list; otherwise
    // the server would misread the bytes after it.
    out.insert(out.end(), {2, 0, 0, 7});
    for (std::int32_t e : {kZrle, kHextile, kCopyRect, kRre, kRaw, kExtendedDesktopSize, kDesktopSize})
        put32(out, static_cast<std::uint32_t>(e));
    if (auto sent = vnc_send(s, out); !sent) return sent;
    return vnc_request_update(s, false);
}

// The security types and the login, after the version exchange.
std::expected<void, VncError> security(VncSession& s, const VncPasswordSource& password_source) {
    // In version 3 the server names one type in 32 bits. In 7 and 8 it offers a list of bytes and
    // waits for one byte back. Type 1 is no login, type 2 the password challenge; both paths then
    // share the login and result steps below.
    VncReader& r = s.reader();
    auto io = handshake_failed;
    std::uint32_t type = 0;
    if (s.minor_version == 3) {
        auto t = r.u32();
        if (!t) return std::unexpected(io(t.error()));
        type = *t;
        // Type 0 is a refusal, and a reason text follows it.
        if (type == 0) return std::unexpected(failed("The VNC server refused the connection: " + quoted_part(read_reason(r))));
        if (type != 1 && type != 2)
            return std::unexpected(failed("The VNC server asked for a kind of login this program does not have (type " +
                                          std::to_string(type) + ")."));
    } else {
        auto count = r.u8();
        if (!count) return std::unexpected(io(count.error()));
        // An empty list is how the later versions refuse; here too a reason follows.
        if (*count == 0) return std::unexpected(failed("The VNC server refused the connection: " + quoted_part(read_reason(r))));
        std::vector<std::uint8_t> types(*count);
        if (auto read = r.read(types); !read) return std::unexpected(io(read.error()));
        // No login wins when both are offered, so a list of 2 and 1 gives type 1 and the user is
        // not asked for a password.
        if (std::find(types.begin(), types.end(), 1) != types.end()) {
            type = 1;
        } else if (std::find(types.begin(), types.end(), 2) != types.end()) {
            type = 2;
        } else {
            std::string list;
            for (std::uint8_t t : types) list += (list.empty() ? "" : ", ") + std::to_string(t);
            return std::unexpected(failed("The VNC server only offers kinds of login this program does not have "
                                          "(types [" + list + "]). It has no login and the standard VNC password."));
        }
        const std::uint8_t chosen = static_cast<std::uint8_t>(type);
        // This answer belongs to the list exchange alone; a version 3 server has already decided
        // and expects no such byte.
        if (auto sent = s.transport().write_all(std::span(&chosen, 1), r.timeouts().read); !sent)
            return std::unexpected(failed(sent.error()));
    }

    if (type == 2) {
        std::array<std::uint8_t, 16> challenge{};
        if (auto read = r.read(challenge); !read) return std::unexpected(io(read.error()));
        // A missing source counts like a cancelled login. The source is called once the challenge
        // has arrived, so it is not bothered when the server offers no password login.
        std::optional<std::string> password = password_source ? password_source() : std::nullopt;
        if (!password) return std::unexpected(VncError{VncError::Kind::LoginCancelled, "Login cancelled"});
        auto response = vnc_auth_response(*password, challenge);
        // Wiped as soon as the answer is made, ahead of the error check, so that both ways out are
        // covered.
        wipe_secret(*password);
        if (!response) return std::unexpected(failed(response.error()));
        auto sent = s.transport().write_all(*response, r.timeouts().read);
        OPENSSL_cleanse(response->data(), response->size());
        if (!sent) return std::unexpected(failed(sent.error()));
    }

    // A result word follows a password login in all three versions, but follows type 1 in version
    // 8 alone. Waiting for one with type 1 in version 3 or 7 would hang on bytes the server does
    // not send.
    if (type == 2 || s.minor_version == 8) {
        auto result = r.u32();
        if (!result) return std::unexpected(io(result.error()));
        if (*result != 0) {
            // Version 8 alone adds a reason to a failed result; reading one in the older versions
            // would wait for nothing.
            const std::string reason = s.minor_version == 8 ? read_reason(r) : std::string();
            // With no password involved this is a plain failure. LoginFailed is kept for a
            // rejected password, so the caller can tell the two apart.
            if (type == 1) return std::unexpected(failed("The VNC server refused the connection: " + quoted_part(reason)));
            return std::unexpected(VncError{VncError::Kind::LoginFailed,
                                            reason.empty() ? "The VNC password was not accepted."
                                                           : "The VNC password was not accepted (" + quoted_part(reason) + ")."});
        }
    }
    return {};
}

// ---- rectangles ------------------------------------------------------------------

std::expected<void, VncError> read_framebuffer_update(VncSession& s, std::vector<VncEvent>& events) {
    // The type byte is already consumed. Rectangles are handled in the order sent, and a size
    // change among them alters the bounds for those that follow. On an error, events of earlier
    // rectangles stay in the list, but no UpdateDone is added.
    VncReader& r = s.reader();
    if (auto f = r.fill(3); !f) return std::unexpected(lost(f.error()));
    const std::uint16_t count = static_cast<std::uint16_t>(r.data()[1] << 8 | r.data()[2]);
    r.consume(3);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (auto f = r.fill(12); !f) return std::unexpected(lost(f.error()));
        // This points into the reader's buffer, so the fields are copied out before the header is
        // consumed.
        const std::uint8_t* h = r.data();
        RectHeader rect;
        rect.x = static_cast<std::uint16_t>(h[0] << 8 | h[1]);
        rect.y = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
        rect.w = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
        rect.h = static_cast<std::uint16_t>(h[6] << 8 | h[7]);
        // The bytes are joined unsigned, then read as signed: 0xFFFFFF21 becomes -223, the desktop
        // size pseudo-encoding.
        const auto encoding = static_cast<std::int32_t>(std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 |
                                                        std::uint32_t(h[10]) << 8 | h[11]);
        r.consume(12);

        if (encoding == kExtendedDesktopSize) {
            auto n = r.u8();
            if (!n) return std::unexpected(lost(n.error()));
            if (auto f = r.skip(3); !f) return std::unexpected(lost(f.error()));
            std::vector<VncScreen> screens;
            // The screen entries have 16 bytes each and must be read even when the size stays the
            // same, or the next header would start in the wrong place.
            for (std::uint32_t k = 0; k < *n; ++k) {
                if (auto f = r.fill(16); !f) return std::unexpected(lost(f.error()));
                const std::uint8_t* p = r.data();
                auto be16 = [p](int o) { return static_cast<std::uint16_t>(p[o] << 8 | p[o + 1]); };
                auto be32 = [p](int o) {
                    return std::uint32_t(p[o]) << 24 | std::uint32_t(p[o + 1]) << 16 | std::uint32_t(p[o + 2]) << 8 |
                           p[o + 3];
                };
                screens.push_back({be32(0), be16(4), be16(6), be16(8), be16(10), be32(12)});
                r.consume(16);
            }
            s.screens = std::move(screens);
            // From here on vnc_set_desktop_size may ask for a size, using the first of these
            // screens.
            s.extended_size_seen = true;
            // In this pseudo-encoding y is a status, and a value other than 0 means a size request
            // was turned down. An unchanged size is skipped because applying it would blank the
            // picture.
            if (rect.y == 0 && (rect.w != s.width || rect.h != s.height)) {
                if (auto applied = apply_desktop_size(s, rect.w, rect.h); !applied) return applied;
                events.emplace_back(vnc_event::Resized{s.width, s.height});
            }
            continue;
        }
        if (encoding == kIgnoredPseudo) continue;
        if (encoding == kDesktopSize) {
            // Unlike the extended form, this one starts a new black picture even when the size is
            // the same.
            if (auto applied = apply_desktop_size(s, rect.w, rect.h); !applied) return applied;
            events.emplace_back(vnc_event::Resized{s.width, s.height});
            continue;
        }
        // The decoders write by this rectangle without testing it against the desktop again, so
        // the check must stay ahead of them. The sums are made in 32 bits: x 65000 and width 1000
        // give 66000, not 464.
        if (std::uint32_t(rect.x) + rect.w > s.width || std::uint32_t(rect.y) + rect.h > s.height)
            return std::unexpected(failed("The VNC server sent a rectangle outside the desktop."));
        std::expected<void, VncError> decoded;
        switch (encoding) {
            case kRaw: decoded = decode_raw(s, rect); break;
            case kCopyRect: decoded = decode_copy_rect(s, rect); break;
            case kRre: decoded = decode_rre(s, rect); break;
            case kHextile: decoded = decode_hextile(s, rect); break;
            case kZrle: decoded = vnc_decode_zrle(s, rect); break;
            default:
                return std::unexpected(failed("The VNC server used a picture encoding that was not asked for (" +
                                              std::to_string(encoding) + ")."));
        }
        if (!decoded) return decoded;
        // An empty rectangle still goes through its decoder, since CopyRect and RRE send bytes
        // even then; it just reports no damage. Right and bottom are exclusive.
        if (rect.w != 0 && rect.h != 0)
            events.emplace_back(vnc_event::Damage{rect.x, rect.y, static_cast<std::uint16_t>(rect.x + rect.w),
                                                  static_cast<std::uint16_t>(rect.y + rect.h)});
    }
    // Added even for an update without rectangles, so the caller can see that the update is
    // complete.
    events.emplace_back(vnc_event::UpdateDone{});
    return {};
}

}  // namespace

// ---- decoders other than ZRLE -----------------------------------------------------------

std::expected<void, VncError> decode_raw(VncSession& s, const RectHeader& rect) {
    VncReader& r = s.reader();
    const std::size_t row_bytes = std::size_t(rect.w) * 4;
    // A rectangle without width has no pixel bytes to read.
    if (row_bytes == 0) return {};
    const std::size_t stride = std::size_t(s.width) * 4;
    // With a desktop 100 pixels wide, a rectangle at x 10, y 2 starts at byte 2 * 400 + 40 = 840.
    std::uint8_t* dst = s.framebuffer.data() + std::size_t(rect.y) * stride + std::size_t(rect.x) * 4;
    // The rows are copied as they came; their fourth bytes are the server's
    // until the picture is copied into the tab's frame.
    if (auto read = r.read_rows(dst, row_bytes, stride, rect.h); !read) return std::unexpected(lost(read.error()));
    return {};
}

// Moves a part of the picture the client already has; the server sends just the source corner. The
// target was checked by the caller, the source is checked here. Source and target may overlap,
// which decides how the rows are copied.
std::expected<void, VncError> decode_copy_rect(VncSession& s, const RectHeader& rect) {
    VncReader& r = s.reader();
    if (auto f = r.fill(4); !f) return std::unexpected(lost(f.error()));
    const std::uint16_t sx = static_cast<std::uint16_t>(r.data()[0] << 8 | r.data()[1]);
    const std::uint16_t sy = static_cast<std::uint16_t>(r.data()[2] << 8 | r.data()[3]);
    r.consume(4);
    if (std::uint32_t(sx) + rect.w > s.width || std::uint32_t(sy) + rect.h > s.height)
        return std::unexpected(failed("The VNC server sent a rectangle outside the desktop."));
    if (rect.w == 0 || rect.h == 0) return {};
    const std::size_t stride = std::size_t(s.width) * 4;
    const std::size_t length = std::size_t(rect.w) * 4;
    std::uint8_t* fb = s.framebuffer.data();
    // memmove, because a sideways shift within the same row makes the two ranges overlap.
    auto copy_row = [&](std::uint32_t row) {
        std::memmove(fb + (std::size_t(rect.y) + row) * stride + std::size_t(rect.x) * 4,
                     fb + (std::size_t(sy) + row) * stride + std::size_t(sx) * 4, length);
    };
    // Rows are copied so that none is overwritten before it is read. Moving three rows from y 0 to
    // y 1 must copy row 2, then 1, then 0; from the top, row 0 would be repeated downwards.
    if (sy >= rect.y) {
        for (std::uint32_t row = 0; row < rect.h; ++row) copy_row(row);
    } else {
        // The test comes before the decrement, so the unsigned counter runs from h - 1 to 0 and
        // stops.
        for (std::uint32_t row = rect.h; row-- > 0;) copy_row(row);
    }
    return {};
}

// Does no clipping: the caller has to make sure the area lies inside the desktop. The pixel is
// copied byte for byte as it lies in memory. A zero width or height draws nothing.
void fill_rect(VncSession& s, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t pixel) {
    const std::size_t stride = std::size_t(s.width) * 4;
    for (std::uint32_t row = 0; row < h; ++row) {
        std::uint8_t* dst = s.framebuffer.data() + (std::size_t(y) + row) * stride + std::size_t(x) * 4;
        for (std::uint32_t col = 0; col < w; ++col) std::memcpy(dst + std::size_t(col) * 4, &pixel, 4);
    }
}

// Paints the background, then the subrectangles in the order sent, later ones over earlier ones.
// The count is a full 32-bit number, but nothing is allocated from it; each step needs its own 12
// bytes from the server.
std::expected<void, VncError> decode_rre(VncSession& s, const RectHeader& rect) {
    VncReader& r = s.reader();
    if (auto f = r.fill(8); !f) return std::unexpected(lost(f.error()));
    const std::uint8_t* p = r.data();
    const std::uint32_t count = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    const std::uint32_t background = opaque_pixel(p + 4);
    r.consume(8);
    fill_rect(s, rect.x, rect.y, rect.w, rect.h, background);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (auto f = r.fill(12); !f) return std::unexpected(lost(f.error()));
        const std::uint8_t* q = r.data();
        const std::uint32_t pixel = opaque_pixel(q);
        const std::uint32_t sx = std::uint32_t(q[4]) << 8 | q[5], sy = std::uint32_t(q[6]) << 8 | q[7];
        const std::uint32_t sw = std::uint32_t(q[8]) << 8 | q[9], sh = std::uint32_t(q[10]) << 8 | q[11];
        r.consume(12);
        // The positions are relative to the rectangle, so they are checked against its size. Two
        // 16-bit values cannot overflow the 32-bit sum.
        if (sx + sw > rect.w || sy + sh > rect.h)
            return std::unexpected(failed("The VNC server sent a bad RRE rectangle."));
        fill_rect(s, rect.x + sx, rect.y + sy, sw, sh, pixel);
    }
    return {};
}

// Walks the rectangle in tiles of 16 x 16, left to right and top to bottom; a width of 40 gives
// tiles of 16, 16 and 8. A tile starts with a byte of flags: 1 raw pixels, 2 new background, 4 new
// foreground, 8 subrectangles, 16 subrectangles with their own colours.
std::expected<void, VncError> decode_hextile(VncSession& s, const RectHeader& rect) {
    VncReader& r = s.reader();
    // Both colours live outside the loops because a tile that sends none uses those of the tiles
    // before it.
    std::uint32_t background = opaque_pixel_rgb(0, 0, 0);
    std::uint32_t foreground = background;
    const std::size_t stride = std::size_t(s.width) * 4;
    for (std::uint32_t ty = 0; ty < rect.h; ty += 16) {
        const std::uint32_t th = std::min<std::uint32_t>(16, rect.h - ty);
        for (std::uint32_t tx = 0; tx < rect.w; tx += 16) {
            const std::uint32_t tw = std::min<std::uint32_t>(16, rect.w - tx);
            const std::uint32_t x = rect.x + tx, y = rect.y + ty;
            auto sub = r.u8();
            if (!sub) return std::unexpected(lost(sub.error()));
            // Raw pixels rule out the other flags, and the two colours stay as they are for the
            // next tile. A tile needs at most 16 * 16 * 4 = 1024 bytes in the buffer.
            if (*sub & 1) {
                const std::size_t row_bytes = std::size_t(tw) * 4;
                if (auto f = r.fill(row_bytes * th); !f) return std::unexpected(lost(f.error()));
                for (std::uint32_t row = 0; row < th; ++row)
                    copy_opaque_pixels(s.framebuffer.data() + (std::size_t(y) + row) * stride + std::size_t(x) * 4,
                                       r.data() + row * row_bytes, tw);
                r.consume(row_bytes * th);
                continue;
            }
            if (*sub & 2) {
                if (auto f = r.fill(4); !f) return std::unexpected(lost(f.error()));
                background = opaque_pixel(r.data());
                r.consume(4);
            }
            if (*sub & 4) {
                if (auto f = r.fill(4); !f) return std::unexpected(lost(f.error()));
                foreground = opaque_pixel(r.data());
                r.consume(4);
            }
            fill_rect(s, x, y, tw, th, background);
            // Without this flag there is no count byte; reading one would swallow the flags of the
            // next tile.
            if (!(*sub & 8)) continue;
            auto n = r.u8();
            if (!n) return std::unexpected(lost(n.error()));
            const bool coloured = (*sub & 16) != 0;
            for (std::uint32_t i = 0; i < *n; ++i) {
                std::uint32_t pixel = foreground;
                // A subrectangle's own colour goes into a local, so the foreground kept for later
                // tiles does not change.
                if (coloured) {
                    if (auto f = r.fill(4); !f) return std::unexpected(lost(f.error()));
                    pixel = opaque_pixel(r.data());
                    r.consume(4);
                }
                if (auto f = r.fill(2); !f) return std::unexpected(lost(f.error()));
                // Position and size are packed in four bits each, the sizes less one so that 16
                // fits: the bytes 0x31 0x20 mean x 3, y 1, width 3, height 1.
                const std::uint32_t sx = r.data()[0] >> 4, sy = r.data()[0] & 15;
                const std::uint32_t sw = (r.data()[1] >> 4) + 1, sh = (r.data()[1] & 15) + 1;
                r.consume(2);
                // Needed for the offset as well as for the narrower tiles at the edges: x 10 with
                // width 8 ends at 18, beyond 16.
                if (sx + sw > tw || sy + sh > th)
                    return std::unexpected(failed("The VNC server sent a bad Hextile tile."));
                fill_rect(s, x + sx, y + sy, sw, sh, pixel);
            }
        }
    }
    return {};
}

// ---- the session -------------------------------------------------------------------

VncSession::VncSession(std::unique_ptr<VncTransport> transport, VncLimits limits)
    : transport_(std::move(transport)), limits_(limits), reader_(*transport_, limits.timeouts) {}

VncSession::~VncSession() {
    // inflateInit sets the state, so a session that ended before start_inflater has nothing to
    // free.
    if (inflater_.state) inflateEnd(&inflater_);
}

namespace {

// Sets up the one zlib stream of the connection. Its history carries over from one ZRLE rectangle
// to the next, so it is started once and is not reset when the desktop changes size.
std::expected<void, VncError> start_inflater(VncSession& s) {
    z_stream& z = s.inflater();
    // Zeroed fields make zlib use its own allocator and start without input.
    z = z_stream{};
    if (inflateInit(&z) != Z_OK) return std::unexpected(failed("The VNC connection could not be set up: out of memory."));
    // The stream of a connection never ends, so its checksum is never
    // compared: it is not computed either.
    inflateValidate(&z, 0);
    return {};
}

}  // namespace

// Makes a session as if the handshake had gone through, without reading or sending a byte. The
// result is null when zlib cannot start or the size is refused.
std::unique_ptr<VncSession> vnc_session_after_handshake(std::unique_ptr<VncTransport> transport, std::uint16_t width,
                                                        std::uint16_t height, VncLimits limits) {
    auto s = std::make_unique<VncSession>(std::move(transport), limits);
    s->minor_version = 8;
    if (!start_inflater(*s) || !apply_desktop_size(*s, width, height)) return nullptr;
    return s;
}

// Runs the opening exchange in the order the protocol fixes: greeting, version, login, shared
// flag, desktop description, then the client's setup. The session owns the transport from the
// first line, so an error return destroys both.
std::expected<std::unique_ptr<VncSession>, VncError> vnc_handshake(std::unique_ptr<VncTransport> transport,
                                                                   const VncPasswordSource& password,
                                                                   VncLimits limits) {
    auto s = std::make_unique<VncSession>(std::move(transport), limits);
    VncReader& r = s->reader();
    r.begin_message();
    std::array<std::uint8_t, 12> greeting{};
    if (auto read = r.read(greeting); !read)
        return std::unexpected(failed("No answer from the VNC server: " + read.error().text));
    const std::string text(greeting.begin(), greeting.end());
    // The greeting has a fixed form such as "RFB 003.008" and a newline, 12 bytes in all, with the
    // numbers at 4 to 6 and 8 to 10.
    if (!text.starts_with("RFB ") || text[11] != '\n')
        return std::unexpected(failed("This is not a VNC server (no RFB greeting)."));
    const std::string decoded = utf8_lossy(text);
    const std::optional<int> major = version_number(std::string_view(text).substr(4, 3));
    // An unreadable number is an empty optional, which is unequal to 3 and so refused as well.
    if (major != 3)
        return std::unexpected(failed("The VNC server speaks a protocol version this program does not know (" +
                                      std::string(trim(decoded)) + ")."));
    const std::optional<int> minor = version_number(std::string_view(text).substr(8, 3));
    // Settles on a version this client speaks: 8 and above give 8, 7 stays 7, and the rest, such
    // as 5 or an unreadable number, falls back to 3. The login steps branch on this value.
    s->minor_version = minor && *minor > 7 ? 8 : minor == 7 ? 7 : 3;

    auto io = handshake_failed;
    const std::string answer = "RFB 003.00" + std::to_string(s->minor_version) + "\n";
    if (auto sent = s->transport().write_all(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
                                             r.timeouts().read);
        !sent)
        return std::unexpected(failed(sent.error()));

    r.begin_message();
    if (auto secured = security(*s, password); !secured) return std::unexpected(secured.error());

    // A 1 asks the server to leave other viewers connected.
    const std::uint8_t shared_flag = 1;
    if (auto sent = s->transport().write_all(std::span(&shared_flag, 1), r.timeouts().read); !sent)
        return std::unexpected(failed(sent.error()));

    r.begin_message();
    // Width and height come first and the name's length last. The server's own pixel format
    // between them is not looked at, because send_setup replaces it.
    std::array<std::uint8_t, 24> init{};
    if (auto read = r.read(init); !read) return std::unexpected(io(read.error()));
    const std::uint32_t width = std::uint32_t(init[0]) << 8 | init[1];
    const std::uint32_t height = std::uint32_t(init[2]) << 8 | init[3];
    const std::uint32_t name_length =
        std::uint32_t(init[20]) << 24 | std::uint32_t(init[21]) << 16 | std::uint32_t(init[22]) << 8 | init[23];
    // Checked before the string is made, so the server's number cannot ask for a huge allocation.
    if (name_length > kVncMaxText) return std::unexpected(failed("The VNC server sent a desktop name that is too long."));
    std::string name(name_length, '\0');
    if (auto read = r.read(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())); !read)
        return std::unexpected(io(read.error()));
    s->name = utf8_lossy(name);

    // The inflater and the picture must be ready before send_setup: it asks for an update of the
    // session's size, and the answer may already hold ZRLE data.
    if (auto started = start_inflater(*s); !started) return std::unexpected(started.error());
    if (auto applied = apply_desktop_size(*s, width, height); !applied) return std::unexpected(applied.error());
    if (auto sent = send_setup(*s); !sent) return std::unexpected(sent.error());
    return s;
}

// Handles at most one message. When nothing arrives within the poll time it succeeds and adds no
// event; once a message has begun, it is read to its end. New events go behind those already in
// the list.
std::expected<void, VncError> vnc_read_message(VncSession& s, std::chrono::milliseconds poll,
                                               std::vector<VncEvent>& events) {
    VncReader& r = s.reader();
    auto ready = r.wait_readable(poll);
    if (!ready) {
        // A close between two messages gets a plain text; a failure inside a message is reported
        // as a lost connection.
        if (ready.error().kind == StreamFailure::Closed) return std::unexpected(failed("The VNC server closed the connection."));
        return std::unexpected(lost(ready.error()));
    }
    if (!*ready) return {};
    r.begin_message();
    // The byte is read without a fill, which counts on wait_readable having buffered it.
    const std::uint8_t type = r.data()[0];
    r.consume(1);
    switch (type) {
        case 0: return read_framebuffer_update(s, events);
        // A colour table has no use with the pixel format asked for, but its bytes must be passed
        // over to reach the next message: 256 entries of 6 bytes are 1536.
        case 1: {
            if (auto f = r.fill(5); !f) return std::unexpected(lost(f.error()));
            const std::uint32_t count = std::uint32_t(r.data()[3]) << 8 | r.data()[4];
            r.consume(5);
            if (auto skipped = r.skip(std::size_t(count) * 6); !skipped) return std::unexpected(lost(skipped.error()));
            return {};
        }
        case 2: events.emplace_back(vnc_event::Bell{}); return {};
        case 3: {
            if (auto f = r.skip(3); !f) return std::unexpected(lost(f.error()));
            auto length = r.u32();
            if (!length) return std::unexpected(lost(length.error()));
            // Tested before the buffer is made; a longer text ends the session instead of being
            // cut.
            if (*length > kVncMaxCutText) return std::unexpected(failed("The VNC server sent clipboard text that is too long."));
            std::vector<std::uint8_t> bytes(*length);
            if (auto read = r.read(bytes); !read) return std::unexpected(lost(read.error()));
            std::string text;
            decode_latin1(bytes, text);
            std::string joined;
            joined.reserve(text.size());
            // Drops a carriage return just before a line feed and keeps a lone one: "a\r\nb\rc"
            // becomes "a\nb\rc".
            for (std::size_t i = 0; i < text.size(); ++i)
                if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) joined += text[i];
            events.emplace_back(vnc_event::ServerText{std::move(joined)});
            return {};
        }
        default:
            // The length of an unknown message is not known either, so there is no way to find the
            // next one and the session has to end.
            return std::unexpected(failed("The VNC server sent a message this program does not know (type " +
                                          std::to_string(type) + ")."));
    }
}

// Common way out for the messages after the handshake. The reader's read timeout limits the write
// as well.
std::expected<void, VncError> vnc_send(VncSession& s, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (auto sent = s.transport().write_all(bytes, s.reader().timeouts().read); !sent)
        return std::unexpected(failed("Sending to the VNC server failed: " + sent.error()));
    return {};
}

// Asks for the whole desktop area from 0, 0. Incremental means just what changed since the last
// update; without it the server sends the full picture, as is needed after the framebuffer was
// blanked.
std::expected<void, VncError> vnc_request_update(VncSession& s, bool incremental) {
    std::vector<std::uint8_t> out{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
    put16(out, s.width);
    put16(out, s.height);
    return vnc_send(s, out);
}

std::expected<void, VncError> vnc_send_key(VncSession& s, std::uint32_t keysym, bool down) {
    std::vector<std::uint8_t> out{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
    put32(out, keysym);
    return vnc_send(s, out);
}

// Sends the full pointer state held in the session, so the caller updates the position and the
// button mask first. A button's release is a message with its bit cleared.
std::expected<void, VncError> vnc_send_pointer(VncSession& s) {
    std::vector<std::uint8_t> out{5, s.button_mask};
    put16(out, s.pointer_x);
    put16(out, s.pointer_y);
    return vnc_send(s, out);
}

std::expected<void, VncError> vnc_send_cut_text(VncSession& s, std::string_view text) {
    const Bytes latin1 = encode_latin1(text);
    std::vector<std::uint8_t> out{6, 0, 0, 0};
    // The length counts the encoded bytes, not those of the argument: an "é" is two bytes in UTF-8
    // and one in Latin-1.
    put32(out, static_cast<std::uint32_t>(latin1.size()));
    out.insert(out.end(), latin1.begin(), latin1.end());
    return vnc_send(s, out);
}

// Asks for a desktop of one screen that covers the whole size, under the first known screen's id
// and flags. Until the server has sent its screens, it does nothing and reports success. The
// session's own size stays as it is here; it changes when the server's size rectangle arrives.
std::expected<void, VncError> vnc_set_desktop_size(VncSession& s, std::uint16_t width, std::uint16_t height) {
    if (!s.extended_size_seen || s.screens.empty()) return {};
    const VncScreen& first = s.screens.front();
    std::vector<std::uint8_t> out{251, 0};
    put16(out, width);
    put16(out, height);
    out.insert(out.end(), {1, 0});
    put32(out, first.id);
    put16(out, 0);
    put16(out, 0);
    put16(out, width);
    put16(out, height);
    put32(out, first.flags);
    return vnc_send(s, out);
}

}  // namespace kv
