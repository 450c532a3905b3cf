// The VNC client against server bytes held in memory: the handshake and its
// refusals, the decoders, the limits on what a server may send, and the
// client's messages on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "remote_desktop/vnc_client.hpp"
#include "remote_desktop/rfb_wire.hpp"

namespace kv {
namespace {

using test::Wire;
using namespace std::chrono_literals;

// Bytes in memory; what the client writes stays readable after the session is gone.
class ScriptTransport final : public VncTransport {
public:
    // The chunk size is handed to the in-memory transport, so a test can have the same bytes
    // arrive in small reads.
    ScriptTransport(std::vector<std::uint8_t> input, std::shared_ptr<std::vector<std::uint8_t>> written,
                    std::size_t chunk = 1 << 20)
        : inner_(std::move(input), chunk), written_(std::move(written)) {}
    std::expected<std::size_t, StreamError> read_some(std::span<std::uint8_t> out, std::chrono::milliseconds w) override {
        return inner_.read_some(out, w);
    }
    // Writes succeed at once and ignore the timeout. They are appended in order, so several client
    // messages can be compared as one run of bytes.
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
        written_->insert(written_->end(), bytes.begin(), bytes.end());
        return {};
    }

private:
    MemoryTransport inner_;
    std::shared_ptr<std::vector<std::uint8_t>> written_;
};

// Runs one handshake against scripted server bytes and keeps what the client wrote and how often
// it asked for a password.
struct Handshake {
    std::shared_ptr<std::vector<std::uint8_t>> written = std::make_shared<std::vector<std::uint8_t>>();
    int password_asks = 0;
    std::expected<std::unique_ptr<VncSession>, VncError> run(const Wire& server,
                                                             std::optional<std::string> password = std::nullopt,
                                                             VncLimits limits = {}) {
        // The password callback holds a pointer to this Handshake, which must stay in place while
        // the handshake runs. Returning nullopt from it stands for a user who cancels.
        return vnc_handshake(std::make_unique<ScriptTransport>(server.b, written),
                             [this, password] {
                                 ++password_asks;
                                 return password;
                             },
                             limits);
    }
    // The default of 12 is the length of a version line such as "RFB 003.008\n". At least n bytes
    // must have been written, as the range is not checked.
    std::string written_text(std::size_t n = 12) const { return std::string(written->begin(), written->begin() + n); }
};

std::string failure(const std::expected<std::unique_ptr<VncSession>, VncError>& r) {
    return r ? std::string("(connected)") : r.error().text;
}

TEST(VncHandshake, VersionsAndLoginChoices) {
    struct Case {
        const char* name;
        Wire server;
        std::string answer;  // the version the client sends
        // The version actually spoken, not the one the server announced: 3.5 ends up as 3.
        std::uint32_t minor;
        std::vector<std::uint8_t> after_version;  // what the client sends next (3.7, 3.8: the chosen type)
    };
    // Two types are offered, the password (2) ahead of None (1), followed by the 32-bit result
    // that 3.8 sends even for None.
    Wire v38_both;
    v38_both.text("RFB 003.889\n").u8(2).u8(2).u8(1).u32(0).server_init(8, 4, "both");
    // Before 3.7 the server picks the type itself as a 32-bit number. The client sends no choice,
    // so the single byte expected after the version is the shared flag.
    Wire v35;
    v35.text("RFB 003.005\n").u32(1).server_init(8, 4, "old");
    // In 3.7 no result follows the None type, so the ServerInit comes straight after the type
    // list. Waiting for a result here would eat the desktop size.
    Wire v37;
    v37.text("RFB 003.007\n").u8(1).u8(1).server_init(8, 4, "seven");
    Wire plus;
    plus.text("RFB 003.+08\n").u8(1).u8(1).u32(0).server_init(8, 4, "plus");
    const Case cases[] = {
        {"3.889 with types 2 and 1 takes None", v38_both, "RFB 003.008\n", 8, {1, 1}},
        {"3.5 is spoken as 3.3", v35, "RFB 003.003\n", 3, {1}},
        {"3.7 sends the chosen type", v37, "RFB 003.007\n", 7, {1, 1}},
        {"a '+' version number", plus, "RFB 003.008\n", 8, {1, 1}},
    };
    for (const Case& c : cases) {
        Handshake h;
        auto session = h.run(c.server);
        ASSERT_TRUE(session) << c.name << ": " << failure(session);
        EXPECT_EQ((*session)->minor_version, c.minor) << c.name;
        EXPECT_EQ(h.written_text(), c.answer) << c.name;
        // Skips the 12 bytes of the version line. For 3.7 and 3.8 the next two bytes are the
        // chosen type and the shared flag.
        EXPECT_EQ(std::vector<std::uint8_t>(h.written->begin() + 12, h.written->begin() + 12 + c.after_version.size()),
                  c.after_version)
            << c.name;
        // None wins even where the password type is listed first, so the user is not bothered.
        EXPECT_EQ(h.password_asks, 0) << c.name;
    }
}

TEST(VncHandshake, SetsUpThePictureAndAsksForIt) {
    Handshake h;
    // The name holds a byte that is not valid UTF-8. It becomes U+FFFD (EF BF BD), while the
    // spaces around the name are kept.
    auto session = h.run(test::hello_none(3, 2, "  Lab \xff desk "));
    ASSERT_TRUE(session) << failure(session);
    VncSession& s = **session;
    EXPECT_EQ(s.width, 3);
    EXPECT_EQ(s.height, 2);
    EXPECT_EQ(s.name, "  Lab \xef\xbf\xbd desk ");
    // 3 x 2 pixels of 4 bytes make 24. The picture starts out black with its fourth byte at 255,
    // before any update has arrived.
    ASSERT_EQ(s.framebuffer.size(), 24U);
    EXPECT_EQ(s.framebuffer[3], 255);
    EXPECT_EQ(s.framebuffer[0], 0);
    // Version, type, shared flag, then SetPixelFormat, SetEncodings and the first request.
    Wire expected;
    expected.text("RFB 003.008\n").u8(1).u8(1);
    // SetPixelFormat: 32 bits a pixel, depth 24, little-endian, true colour, a maximum of 255 for
    // each colour and shifts 0, 8 and 16. On the wire that is R, G, B, X, the order Wire::pixel
    // writes and the framebuffer keeps.
    expected.bytes({0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0});
    // Seven encodings in order of preference: ZRLE, Hextile, CopyRect, RRE and Raw, then the two
    // pseudo-encodings for desktop size changes.
    expected.u8(2).u8(0).u16(7).s32(16).s32(5).s32(1).s32(2).s32(0).s32(-308).s32(-223);
    // The first request is not incremental (second byte 0) and covers the whole desktop, since the
    // client has no picture yet.
    expected.u8(3).u8(0).u16(0).u16(0).u16(3).u16(2);
    EXPECT_EQ(*h.written, expected.b);
}

TEST(VncHandshake, RefusalsAreSentences) {
    struct Case {
        const char* name;
        Wire server;
        std::string text;
        VncError::Kind kind = VncError::Kind::Failed;
    };
    // Gives each chain a fresh Wire to start from. The builder methods return a reference to that
    // temporary, which the Case copies while it still exists.
    auto w = [] { return Wire(); };
    // Each script stops where the client should give up. The one without a line feed still has 12
    // bytes, so its form is refused and not its length. The 4097-byte name is refused on its
    // length alone, as no name bytes follow. Reasons are trimmed, so " full " shows as "full", and
    // the unknown 3.3 type is printed unsigned. An end before the greeting has a different
    // sentence from an end later on.
    const Case cases[] = {
        {"nothing at all", w(), "No answer from the VNC server: the server closed the connection"},
        {"not RFB", w().text("SSH-2.0-Open\n"), "This is not a VNC server (no RFB greeting)."},
        {"no line feed", w().text("RFB 003.008 "), "This is not a VNC server (no RFB greeting)."},
        {"major 4", w().text("RFB 004.001\n"),
         "The VNC server speaks a protocol version this program does not know (RFB 004.001)."},
        {"3.3 refuses", w().text("RFB 003.003\n").u32(0).u32(4).text("busy"),
         "The VNC server refused the connection: busy"},
        {"3.3 unknown type", w().text("RFB 003.003\n").u32(4294967295U),
         "The VNC server asked for a kind of login this program does not have (type 4294967295)."},
        {"3.8 empty list", w().text("RFB 003.008\n").u8(0).u32(6).text(" full "),
         "The VNC server refused the connection: full"},
        {"3.8 only type 16", w().text("RFB 003.008\n").u8(1).u8(16),
         "The VNC server only offers kinds of login this program does not have (types [16]). It has no login and "
         "the standard VNC password."},
        {"3.8 None refused afterwards", w().text("RFB 003.008\n").u8(1).u8(1).u32(1).u32(2).text("no"),
         "The VNC server refused the connection: no"},
        {"name too long", w().text("RFB 003.008\n").u8(1).u8(1).u32(0).u16(8).u16(8).bytes(std::vector<std::uint8_t>(16)).u32(4097),
         "The VNC server sent a desktop name that is too long."},
        {"zero width", test::hello_none(0, 600), "The VNC server gave a desktop size this program cannot show (0 x 600)."},
        {"65535 square", test::hello_none(65535, 65535),
         "The VNC server gave a desktop size this program cannot show (65535 x 65535)."},
        {"cut off in the init", w().text("RFB 003.008\n").u8(1).u8(1).u32(0).u16(8), "The VNC server closed the connection."},
    };
    for (const Case& c : cases) {
        Handshake h;
        auto session = h.run(c.server);
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().text, c.text) << c.name;
        EXPECT_EQ(session.error().kind, c.kind) << c.name;
    }
}

TEST(VncHandshake, DesktopsLargerThanTheGraphicsCanShowAreRefused) {
    Handshake h;
    VncLimits limits;
    // The limit applies to each side and not to the area: 5000 x 100 is a small picture, but its
    // width alone exceeds 4096.
    limits.max_picture_side = 4096;
    auto session = h.run(test::hello_none(5000, 100), std::nullopt, limits);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text,
              "The VNC server's desktop (5000 x 100) is larger than this computer's graphics can show (4096 x 4096).");
}

TEST(VncHandshake, VncPassword) {
    const std::vector<std::uint8_t> challenge{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // DES-ECB of the challenge under "password" with each key byte's bits reversed.
    const std::vector<std::uint8_t> answer{0xb8, 0x66, 0x92, 0x41, 0x25, 0xc8, 0xee, 0xbb,
                                           0x9d, 0xeb, 0xc1, 0xdb, 0x61, 0xc5, 0x38, 0xe2};
    // The DES key is 8 bytes, so just the first eight characters count, and "password and more"
    // must give the same answer as "password".
    auto response = vnc_auth_response("password and more", std::span<const std::uint8_t, 16>(challenge.data(), 16));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(std::vector<std::uint8_t>(response->begin(), response->end()), answer);

    struct Case {
        const char* name;
        Wire server;
        std::optional<std::string> password;
        VncError::Kind kind;
        std::string text;
    };
    auto w = [] { return Wire(); };
    // In 3.3 a failed login is a bare result code, while 3.8 adds a reason with its length. The
    // reason goes in brackets unless it is blank after trimming. The cancelled script ends at the
    // challenge, because the client must stop there without waiting for a result.
    const Case cases[] = {
        {"3.3 wrong password", w().text("RFB 003.003\n").u32(2).bytes(challenge).u32(1), "x",
         VncError::Kind::LoginFailed, "The VNC password was not accepted."},
        {"3.8 with a reason", w().text("RFB 003.008\n").u8(1).u8(2).bytes(challenge).u32(1).u32(9).text("Bad guess"),
         "x", VncError::Kind::LoginFailed, "The VNC password was not accepted (Bad guess)."},
        {"3.8 blank reason", w().text("RFB 003.008\n").u8(1).u8(2).bytes(challenge).u32(1).u32(3).text("   "), "x",
         VncError::Kind::LoginFailed, "The VNC password was not accepted."},
        {"cancelled", w().text("RFB 003.007\n").u8(1).u8(2).bytes(challenge), std::nullopt,
         VncError::Kind::LoginCancelled, "Login cancelled"},
    };
    for (const Case& c : cases) {
        Handshake h;
        auto session = h.run(c.server, c.password);
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().kind, c.kind) << c.name;
        EXPECT_EQ(session.error().text, c.text) << c.name;
        // A refused password ends the handshake; it does not ask a second time on the same
        // connection.
        EXPECT_EQ(h.password_asks, 1) << c.name;
    }

    // The right password: the answer goes out after the version and the type.
    Handshake h;
    Wire ok;
    ok.text("RFB 003.008\n").u8(1).u8(2).bytes(challenge).u32(0).server_init(4, 4, "");
    // The session is destroyed at the end of this line. The written bytes outlive it because the
    // Handshake shares them with the transport.
    ASSERT_TRUE(h.run(ok, "password"));
    // 12 bytes of version and 1 of type come first, so the 16-byte answer fills positions 13 to
    // 28.
    EXPECT_EQ(std::vector<std::uint8_t>(h.written->begin() + 13, h.written->begin() + 29), answer);
}

// ---- server messages -----------------------------------------------------------

struct Desk {
    std::unique_ptr<VncSession> s;
    std::shared_ptr<std::vector<std::uint8_t>> written = std::make_shared<std::vector<std::uint8_t>>();
    std::vector<VncEvent> events;

    // Starts from a session that is past its handshake, so the script holds nothing but server
    // messages. The written list is already set up when the body runs, as member initialisers come
    // before it.
    Desk(std::uint16_t w, std::uint16_t h, const Wire& messages, std::size_t chunk = 1 << 20) {
        s = vnc_session_after_handshake(std::make_unique<ScriptTransport>(messages.b, written, chunk), w, h);
    }
    // Reads every message; the first failure's text, or empty.
    std::string read_all() {
        // The loop has no other way out than a failed read, which the end of the script brings
        // about. Events gather over all messages, so a test can check them afterwards.
        while (true) {
            auto read = vnc_read_message(*s, 0ms, events);
            if (!read) return read.error().text;
        }
    }
    // A pixel's colour (the fourth byte is the tab frame's business).
    std::uint32_t px(int x, int y) const {
        // Rows follow each other without padding, so a pixel starts at (y * width + x) * 4. The
        // copy avoids reading bytes through a pointer of another type.
        std::uint32_t v;
        std::memcpy(&v, s->framebuffer.data() + (std::size_t(y) * s->width + x) * 4, 4);
        return v | 0xFF000000U;
    }
};

// Red sits in the lowest byte, which matches what px reads from R, G, B, X bytes on a
// little-endian machine. Both set the top byte to 0xFF, so it cannot cause a mismatch.
constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | 0xFF000000U;
}

// The sentence for an end between two messages, which means everything before it was read
// completely. An end inside a message reads differently, as the "cut short" case shows.
constexpr const char* kClosed = "The VNC server closed the connection.";

TEST(VncMessages, RawCopyRectRreAndHextile) {
    Wire m;
    m.update(6);
    m.rect(0, 0, 0, 5, 0);  // width 0: nothing, the next rectangle follows at once
    m.rect(1, 1, 2, 1, 0).pixel(10, 20, 30).pixel(40, 50, 60);
    // Rows 1 and 2 moved down by one row, overlapping: the source is copied as it was.
    m.rect(1, 2, 2, 2, 1).u16(1).u16(1);
    // Without reading those four bytes the client would take them for the start of the next
    // rectangle's header.
    m.rect(4, 0, 0, 0, 1).u16(0).u16(0);  // width 0 still carries its source
    // RRE: one subrectangle on a background of 1, 1, 1. Its position is relative to the rectangle,
    // so (1, 1) with width 2 lands on (1, 5) and (2, 5).
    m.rect(0, 4, 4, 2, 2).u32(1).pixel(1, 1, 1).pixel(9, 9, 9).u16(1).u16(1).u16(2).u16(1);
    // Hextile: a tile with a background, then a tile of its own with only bit 3.
    m.rect(4, 0, 20, 2, 5);
    // The flags say that a background, a foreground and subrectangles follow. The first 0x00 holds
    // x and y, the second width - 1 and height - 1, hence a single pixel.
    m.u8(2 | 4 | 8).pixel(7, 7, 7).pixel(8, 8, 8).u8(1).u8(0x00).u8(0x00);  // one foreground pixel at (0,0)
    // The 20 columns split into tiles of 16 and 4, so this tile starts at x = 4 + 16 = 20 and its
    // pixel (1, 1) is (21, 1) on the desktop.
    m.u8(8).u8(1).u8(0x11).u8(0x00);  // previous colours: foreground at (1,1) of the second tile
    Desk d(24, 6, m);
    EXPECT_EQ(d.read_all(), kClosed);
    EXPECT_EQ(d.px(1, 1), rgba(10, 20, 30));
    EXPECT_EQ(d.px(2, 2), rgba(40, 50, 60));
    // Row 2 was still black when the copy began. Copying from the top down in place would have
    // carried the colour of (1, 1) on into row 3.
    EXPECT_EQ(d.px(1, 3), rgba(0, 0, 0));
    EXPECT_EQ(d.px(0, 4), rgba(1, 1, 1));
    EXPECT_EQ(d.px(1, 5), rgba(9, 9, 9));
    EXPECT_EQ(d.px(2, 5), rgba(9, 9, 9));
    EXPECT_EQ(d.px(3, 5), rgba(1, 1, 1));
    EXPECT_EQ(d.px(4, 0), rgba(8, 8, 8));
    EXPECT_EQ(d.px(5, 0), rgba(7, 7, 7));
    EXPECT_EQ(d.px(21, 1), rgba(8, 8, 8));
    EXPECT_EQ(d.px(20, 0), rgba(7, 7, 7));
    // Six rectangles give four Damage events, as the two of width 0 report none, and UpdateDone
    // closes the update. Damage holds left, top, right and bottom with the last two exclusive: x =
    // 1 with width 2 gives right = 3.
    ASSERT_EQ(d.events.size(), 5U);
    EXPECT_EQ(std::get<vnc_event::Damage>(d.events[0]), (vnc_event::Damage{1, 1, 3, 2}));
    EXPECT_EQ(std::get<vnc_event::Damage>(d.events[3]), (vnc_event::Damage{4, 0, 24, 2}));
    EXPECT_TRUE(std::holds_alternative<vnc_event::UpdateDone>(d.events[4]));
}

TEST(VncMessages, LargeRawUpdatesArriveInPieces) {
    // Full rows past the read buffer, and a narrower rectangle after them,
    // delivered in reads of odd sizes.
    const std::uint16_t w = 700, h = 200;
    Wire m;
    m.update(2).rect(0, 0, w, h, 0);
    // Each pixel's colour is its own index, so a pixel that is lost or shifted shows up later. The
    // rectangle comes to 700 * 200 * 4 = 560,000 bytes.
    for (std::uint32_t i = 0; i < std::uint32_t(w) * h; ++i) m.pixel(i & 255, (i >> 8) & 255, (i >> 16) & 255);
    m.rect(5, 7, 3, 2, 0);
    for (int i = 0; i < 6; ++i) m.pixel(9, 8, 7);
    // 997 is not a multiple of 4, so reads end in the middle of a pixel and the remainder has to
    // be carried into the next one.
    for (std::size_t chunk : {std::size_t(997), std::size_t(1) << 20}) {
        Desk d(w, h, m, chunk);
        EXPECT_EQ(d.read_all(), kClosed) << chunk;
        EXPECT_EQ(d.px(0, 0), rgba(0, 0, 0)) << chunk;
        const std::uint32_t last = std::uint32_t(w) * h - 1;
        // The last index is 139,999, which splits into 223, 34 and 2.
        EXPECT_EQ(d.px(w - 1, h - 1), rgba(last & 255, (last >> 8) & 255, (last >> 16) & 255)) << chunk;
        // (7, 8) is the last pixel of the 3 x 2 rectangle at (5, 7). Its right neighbour must
        // still show the first rectangle: index 8 * 700 + 8 = 5608, or 232, 21, 0.
        EXPECT_EQ(d.px(7, 8), rgba(9, 8, 7)) << chunk;
        EXPECT_EQ(d.px(8, 8), rgba((8 * 700 + 8) & 255, ((8 * 700 + 8) >> 8) & 255, 0)) << chunk;
    }
}

TEST(VncMessages, ZrleTilesAndTheStreamAcrossRectangles) {
    // One deflater makes the blocks for the whole test, because the zlib stream runs on from one
    // rectangle to the next. The blocks must therefore be made in the order in which they are
    // sent.
    test::ZrleDeflater z;
    // 7 x 2, a two-colour palette: one byte a row, 1 bit an index, highest bit first.
    std::vector<std::uint8_t> a{2, 255, 0, 0, 0, 0, 255, 0b1010'1010, 0b0101'0101};
    // 64 x 9, plain RLE: 1 + 255 + 255 + 3 = 514 pixels of one colour, then 62 of another.
    std::vector<std::uint8_t> b{128, 1, 2, 3, 255, 255, 3, 4, 5, 6, 61};
    // 2 x 2, palette RLE: a run of 3, then one single pixel.
    std::vector<std::uint8_t> c{130, 9, 9, 9, 8, 8, 8, 0x80, 2, 1};
    Wire m;
    m.update(4);
    // Palette entry 0 is red and 1 is blue. The first row's bits start 1, 0, so it opens with
    // blue; its eighth bit is padding, and the second row starts on a new byte.
    test::zrle_body(m.rect(0, 0, 7, 2, 16), z.block(a));
    // Even with no pixels to draw, the length field must be read, or the next rectangle header
    // would start at the wrong byte.
    test::zrle_body(m.rect(0, 0, 5, 0, 16), z.block({}));  // height 0: the block still goes through
    // The run of 514 is 8 * 64 + 2, so it fills rows 10 to 17 and two pixels of row 18. The other
    // colour starts at (2, 18), and 514 + 62 = 576 fills the tile exactly.
    test::zrle_body(m.rect(0, 10, 64, 9, 16), z.block(b));
    // 130 means a palette of two. 0x80 is entry 0 with a run, whose length is 2 + 1 = 3; the 1
    // without the high bit is a single pixel of entry 1, at (11, 1).
    test::zrle_body(m.rect(10, 0, 2, 2, 16), z.block(c));
    Desk d(80, 30, m);
    EXPECT_EQ(d.read_all(), kClosed);
    const std::uint32_t red = rgba(255, 0, 0), blue = rgba(0, 0, 255);
    EXPECT_EQ(d.px(0, 0), blue);
    EXPECT_EQ(d.px(1, 0), red);
    EXPECT_EQ(d.px(6, 0), blue);
    EXPECT_EQ(d.px(0, 1), red);
    EXPECT_EQ(d.px(1, 1), blue);
    EXPECT_EQ(d.px(6, 1), red);
    EXPECT_EQ(d.px(63, 17), rgba(1, 2, 3));
    EXPECT_EQ(d.px(1, 18), rgba(1, 2, 3));
    EXPECT_EQ(d.px(2, 18), rgba(4, 5, 6));
    EXPECT_EQ(d.px(63, 18), rgba(4, 5, 6));
    EXPECT_EQ(d.px(10, 0), rgba(9, 9, 9));
    EXPECT_EQ(d.px(10, 1), rgba(9, 9, 9));
    EXPECT_EQ(d.px(11, 1), rgba(8, 8, 8));
    // Three Damage events and UpdateDone; the rectangle of height 0 adds none.
    EXPECT_EQ(d.events.size(), 4U);
}

TEST(VncMessages, BadDataEndsWithItsSentence) {
    // Builds an update with a single ZRLE rectangle from unpacked tile data. Each call has its own
    // deflater, since each case runs in a new session with a new stream.
    auto zrle = [](std::vector<std::uint8_t> plain, std::uint16_t w, std::uint16_t h) {
        test::ZrleDeflater z;
        Wire m;
        m.update(1);
        test::zrle_body(m.rect(0, 0, w, h, 16), z.block(plain));
        return m;
    };
    std::vector<std::uint8_t> past_tile{1, 5, 5, 5};
    past_tile.resize(200'000, 0);  // a solid 4 x 4 tile, then far more than the rectangle can hold
    struct Case {
        const char* name;
        Wire messages;
        std::string text;
    };
    auto w = [] { return Wire(); };
    // The desktop is 30 x 20. x = 65535 with width 2 ends at 65537, which is 1 in 16 bits, so the
    // sum needs more room. The RRE part spans 3 + 2 = 5 of 4 columns, the Hextile part 7 + 2 = 9
    // of 8. Lengths over the limit are refused before their data is read, or the missing bytes
    // would give another sentence. In ZRLE, the run is 16 + 1 = 17 pixels for a tile of 16, and
    // 0xFF picks entry 3 of a palette with entries 0 to 2.
    const Case cases[] = {
        {"outside", w().update(1).rect(30, 0, 3, 1, 0), "The VNC server sent a rectangle outside the desktop."},
        {"wraps in 16 bits", w().update(1).rect(65535, 0, 2, 1, 0),
         "The VNC server sent a rectangle outside the desktop."},
        {"copy from outside", w().update(1).rect(0, 0, 2, 2, 1).u16(31).u16(0),
         "The VNC server sent a rectangle outside the desktop."},
        {"not asked for", w().update(1).rect(0, 0, 1, 1, 7), "The VNC server used a picture encoding that was not asked for (7)."},
        {"negative not asked for", w().update(1).rect(0, 0, 1, 1, -239),
         "The VNC server used a picture encoding that was not asked for (-239)."},
        {"bad RRE", w().update(1).rect(0, 0, 4, 4, 2).u32(1).pixel(0, 0, 0).pixel(1, 1, 1).u16(3).u16(0).u16(2).u16(1),
         "The VNC server sent a bad RRE rectangle."},
        {"bad Hextile", w().update(1).rect(0, 0, 8, 8, 5).u8(8).u8(1).u8(0x70).u8(0x10), "The VNC server sent a bad Hextile tile."},
        {"unknown message", w().u8(9), "The VNC server sent a message this program does not know (type 9)."},
        {"cut text of 2^32-1", w().u8(3).bytes({0, 0, 0}).u32(4294967295U), "The VNC server sent clipboard text that is too long."},
        {"cut short", w().update(1).rect(0, 0, 2, 2, 0).pixel(1, 1, 1),
         "The VNC connection was lost: the server closed the connection"},
        {"desktop size 0 x 600", w().update(1).rect(0, 0, 0, 600, -223),
         "The VNC server gave a desktop size this program cannot show (0 x 600)."},
        {"ZRLE block too long", w().update(1).rect(0, 0, 1, 1, 16).u32(64 * 1024 * 1024 + 1),
         "The VNC server sent a ZRLE block that is too long."},
        {"ZRLE not zlib", w().update(1).rect(0, 0, 1, 1, 16).u32(4).bytes({1, 2, 3, 4}),
         "The VNC server sent ZRLE data that could not be unpacked."},
        {"ZRLE inflates past its tile", zrle(past_tile, 4, 4), "The VNC server sent ZRLE data that could not be unpacked."},
        {"ZRLE runs past its tile", zrle({128, 1, 1, 1, 16}, 4, 4), "The VNC server sent ZRLE data that could not be unpacked."},
        {"ZRLE palette index", zrle({3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0xFF}, 4, 1),
         "The VNC server sent ZRLE data that could not be unpacked."},
        {"ZRLE subencoding 129", zrle({129}, 4, 4), "The VNC server sent ZRLE data that could not be unpacked."},
        {"ZRLE short of data", zrle({0, 1, 2}, 4, 4), "The VNC server sent ZRLE data that could not be unpacked."},
    };
    for (const Case& c : cases) {
        Desk d(30, 20, c.messages);
        EXPECT_EQ(d.read_all(), c.text) << c.name;
    }
}

TEST(VncMessages, ClipboardBellColoursAndDesktopSizes) {
    Wire m;
    // Eight bytes of Latin-1 text, then a bell. "\r\n" becomes "\n" and 0xE9 turns into two UTF-8
    // bytes, but a "\r" that is not directly before "\n" is kept, so "\r\r\n" ends up as "\r\n".
    m.u8(3).bytes({0, 0, 0}).u32(8).text("a\r\nb\xe9\r\r\n").u8(2);
    // The colour map is of no use in true colour, but its 700 * 6 = 4200 bytes must still be
    // consumed, or the zeros would be read as update messages.
    m.u8(1).u8(0).u16(0).u16(700);
    m.bytes(std::vector<std::uint8_t>(4200, 0));  // 700 colours of 6 bytes, dropped
    m.update(4);
    m.rect(0, 0, 0, 0, -258);                                  // accepted, nothing read
    // In this encoding x and y are no position but a reason and a status; 0 in y means success.
    // One screen follows: its id, its place and size, and its flags.
    m.rect(0, 0, 40, 30, -308).u8(1).bytes({0, 0, 0}).u32(77).u16(0).u16(0).u16(40).u16(30).u32(5);
    // y = 3 reports the failure, so the 50 x 50 is ignored and no Resized event comes. The screen
    // count of 0 is taken over nonetheless.
    m.rect(0, 3, 50, 50, -308).u8(0).bytes({0, 0, 0});        // a failed resize: the size stays, the screens go
    m.rect(0, 0, 40, 30, -223);                                // the same size again still counts
    Desk d(10, 10, m);
    EXPECT_EQ(d.read_all(), kClosed);
    ASSERT_EQ(d.events.size(), 5U);
    EXPECT_EQ(std::get<vnc_event::ServerText>(d.events[0]).text, "a\nb\xc3\xa9\r\n");
    EXPECT_TRUE(std::holds_alternative<vnc_event::Bell>(d.events[1]));
    EXPECT_EQ(std::get<vnc_event::Resized>(d.events[2]), (vnc_event::Resized{40, 30}));
    EXPECT_EQ(std::get<vnc_event::Resized>(d.events[3]), (vnc_event::Resized{40, 30}));
    EXPECT_EQ(d.s->width, 40);
    EXPECT_TRUE(d.s->extended_size_seen);
    EXPECT_TRUE(d.s->screens.empty());
    // The framebuffer has followed the resize from 10 x 10 to 40 x 30.
    EXPECT_EQ(d.s->framebuffer.size(), 40U * 30 * 4);
}

TEST(VncMessages, ClientMessagesOnTheWire) {
    Wire m;
    // Announces one screen with an unusual id and flags, which have to come back unchanged in the
    // client's own size request.
    m.update(1).rect(0, 0, 640, 480, -308).u8(1).bytes({0, 0, 0}).u32(0xA1B2C3D4).u16(0).u16(0).u16(640).u16(480).u32(0x11);
    Desk d(8, 8, m);
    // Before the server announced its screens no size is asked for.
    ASSERT_TRUE(vnc_set_desktop_size(*d.s, 100, 50));
    EXPECT_TRUE(d.written->empty());
    EXPECT_EQ(d.read_all(), kClosed);
    // Drops whatever was written while reading, so the comparison below starts at the key message.
    d.written->clear();
    d.s->pointer_x = 300;
    d.s->pointer_y = 2;
    // 5 sets bits 0 and 2, which RFB assigns to the left and right buttons.
    d.s->button_mask = 5;
    ASSERT_TRUE(vnc_send_key(*d.s, 0xFFE1, true));
    ASSERT_TRUE(vnc_send_pointer(*d.s));
    // Classic cut text is Latin-1: é fits in one byte, but the euro sign does not exist there and
    // becomes '?'. The six UTF-8 bytes go out with a length of 3.
    ASSERT_TRUE(vnc_send_cut_text(*d.s, "h\xc3\xa9\xe2\x82\xac"));
    // This only asks the server. The session keeps 640 x 480 until an answer arrives, which is why
    // the update request after it still covers the old size.
    ASSERT_TRUE(vnc_set_desktop_size(*d.s, 1280, 800));
    ASSERT_TRUE(vnc_request_update(*d.s, true));
    Wire expected;
    expected.u8(4).u8(1).u16(0).u32(0xFFE1);
    expected.u8(5).u8(5).u16(300).u16(2);
    expected.u8(6).bytes({0, 0, 0}).u32(3).bytes({'h', 0xe9, '?'});
    // The single screen is stretched to the new size while its id, position and flags are those
    // the server announced.
    expected.u8(251).u8(0).u16(1280).u16(800).u8(1).u8(0).u32(0xA1B2C3D4).u16(0).u16(0).u16(1280).u16(800).u32(0x11);
    expected.u8(3).u8(1).u16(0).u16(0).u16(640).u16(480);
    EXPECT_EQ(*d.written, expected.b);
}

}  // namespace
}  // namespace kv
