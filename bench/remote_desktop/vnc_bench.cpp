// VNC picture decoding against libvncclient on the same bytes, each read from
// a socket that a feeder thread fills: a 1920 x 1080 Raw full update, and a
// 1920 x 1080 ZRLE update of a desktop-like picture (flat areas, text-like
// marks, gradients). Prints vnc_full_update_ms, vnc_zrle_mpix_s and the same
// two figures for libvncclient (medians of the rounds).
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "remote_desktop/vnc_client.hpp"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 21;

using Bytes = std::vector<std::uint8_t>;

// High byte first, because RFB sends integers in network order; the casts drop anything above 16
// bits.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// Sixteen bytes in all: message type 0 (FramebufferUpdate), a padding byte, a count of one
// rectangle, then that rectangle's position, size and encoding. The signed encoding goes out as
// its two's complement bits.
void update_header(Bytes& b, unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
    b.insert(b.end(), {0, 0, 0, 1});
    put16(b, x);
    put16(b, y);
    put16(b, w);
    put16(b, h);
    put32(b, static_cast<std::uint32_t>(encoding));
}

// A desktop-like picture, RGB: a window with text-like marks on a light
// background, a gradient title bar and a photo-like noisy area.
std::vector<std::uint8_t> desktop_picture() {
    std::vector<std::uint8_t> rgb(std::size_t(kWidth) * kHeight * 3);
    // A fixed seed gives the same noise on each run, so the compressed size and the decoding work
    // stay comparable.
    std::uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t r = 40, g = 90, b = 140;  // the desktop
            if (x > 100 && x < 1300 && y > 80 && y < 900) {
                if (y < 110) {
                    r = static_cast<std::uint8_t>(60 + x / 10);
                    g = 80;
                    b = 200;
                } else {
                    r = g = b = 245;
                    // Lines of text: marks in cells of 8 x 16.
                    const int row = (y - 110) / 16, col = (x - 100) / 8;
                    if ((y - 110) % 16 > 3 && (y - 110) % 16 < 13 && (row * 31 + col * 17) % 5 != 0 &&
                        ((x * 7 + y * 3) % 5 < 2))
                        r = g = b = 20;
                }
            } else if (x > 1400 && y > 200 && y < 800) {
                // Unsigned arithmetic, so the overflow wraps. The noise in red and green pushes
                // tiles here past 16 colours and onto the raw path of encode_tile.
                seed = seed * 1103515245 + 12345;
                r = static_cast<std::uint8_t>((x + (seed >> 16)) & 255);
                g = static_cast<std::uint8_t>((y + (seed >> 20)) & 255);
                b = static_cast<std::uint8_t>((x ^ y) & 255);
            }
            std::uint8_t* p = rgb.data() + (std::size_t(y) * kWidth + x) * 3;
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    return rgb;
}

// A ZRLE encoding of one tile: solid, a packed palette of up to 16 colours,
// else raw pixels.
void encode_tile(const std::vector<std::uint8_t>& rgb, int tx, int ty, int tw, int th, Bytes& out) {
    // Colours in order of first appearance; a colour's position here is the index written for its
    // pixels below.
    std::vector<std::uint32_t> palette;
    bool small = true;
    // The 17th colour clears small, which ends this loop as well as the inner one.
    for (int y = ty; y < ty + th && small; ++y)
        for (int x = tx; x < tx + tw; ++x) {
            const std::uint8_t* p = rgb.data() + (std::size_t(y) * kWidth + x) * 3;
            // Red sits in the low byte, so cpixel writes the bytes back as R, G, B: the three used
            // bytes of a little-endian pixel with shifts 0, 8 and 16.
            const std::uint32_t c = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
            if (std::find(palette.begin(), palette.end(), c) == palette.end()) {
                palette.push_back(c);
                if (palette.size() > 16) {
                    small = false;
                    break;
                }
            }
        }
    auto cpixel = [&](std::uint32_t c) { out.insert(out.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)}); };
    if (small && palette.size() == 1) {
        out.push_back(1);
        cpixel(palette[0]);
        return;
    }
    if (small) {
        out.push_back(static_cast<std::uint8_t>(palette.size()));
        for (std::uint32_t c : palette) cpixel(c);
        // Index widths are fixed by the palette size: 2 colours take 1 bit, 3 or 4 take 2, and 5
        // to 16 take 4.
        const int bits = palette.size() == 2 ? 1 : palette.size() <= 4 ? 2 : 4;
        for (int y = ty; y < ty + th; ++y) {
            std::uint8_t byte = 0;
            int used = 0;
            for (int x = tx; x < tx + tw; ++x) {
                const std::uint8_t* p = rgb.data() + (std::size_t(y) * kWidth + x) * 3;
                const std::uint32_t c = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
                const int index = static_cast<int>(std::find(palette.begin(), palette.end(), c) - palette.begin());
                // The leftmost pixel takes the highest bits. With 2-bit indices 1, 2, 3, 0 the
                // shifts are 6, 4, 2, 0 and the byte becomes 0x6C.
                byte = static_cast<std::uint8_t>(byte | index << (8 - bits - used));
                used += bits;
                if (used == 8) {
                    out.push_back(byte);
                    byte = 0;
                    used = 0;
                }
            }
            // Rows start on a byte boundary, so a part-filled byte is flushed. At a width of 1920
            // the tiles are all 64 across and rows already end on a whole byte.
            if (used) out.push_back(byte);
        }
        return;
    }
    // Subencoding 0 is plain three-byte pixels, the layout rgb already has, so rows are copied
    // unchanged.
    out.push_back(0);
    for (int y = ty; y < ty + th; ++y)
        out.insert(out.end(), rgb.begin() + (std::size_t(y) * kWidth + tx) * 3, rgb.begin() + (std::size_t(y) * kWidth + tx + tw) * 3);
}

Bytes zrle_update() {
    const std::vector<std::uint8_t> rgb = desktop_picture();
    Bytes plain;
    // Tiles go left to right, then down, as ZRLE requires. 1080 is 16 x 64 + 56, so the bottom row
    // of tiles is 56 high.
    for (int ty = 0; ty < kHeight; ty += 64)
        for (int tx = 0; tx < kWidth; tx += 64) encode_tile(rgb, tx, ty, std::min(64, kWidth - tx), std::min(64, kHeight - ty), plain);
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    Bytes compressed(compressBound(static_cast<uLong>(plain.size())) + 1024);
    z.next_in = plain.data();
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = compressed.data();
    z.avail_out = static_cast<uInt>(compressed.size());
    // A sync flush pushes out all pending data on a byte boundary without ending the stream, since
    // in RFB one zlib stream runs on through a connection's ZRLE rectangles.
    deflate(&z, Z_SYNC_FLUSH);
    compressed.resize(compressed.size() - z.avail_out);
    deflateEnd(&z);
    Bytes out;
    update_header(out, 0, 0, kWidth, kHeight, 16);
    put32(out, static_cast<std::uint32_t>(compressed.size()));
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

Bytes raw_update() {
    Bytes out;
    update_header(out, 0, 0, kWidth, kHeight, 0);
    const std::size_t at = out.size();
    out.resize(at + std::size_t(kWidth) * kHeight * 4);
    // The pixel number is its colour: pixel 70000 (0x11170) is 70 11 01 in hex. There are fewer
    // than 2^24 pixels, so no two match and a misplaced one shows up in same_picture. The fourth
    // byte stays 0 from the resize.
    for (std::size_t i = 0; i < std::size_t(kWidth) * kHeight; ++i) {
        out[at + i * 4] = static_cast<std::uint8_t>(i);
        out[at + i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
        out[at + i * 4 + 2] = static_cast<std::uint8_t>(i >> 16);
    }
    return out;
}

// A socket pair whose far end a thread fills with the bytes; what the client
// writes back is read and dropped. Where the system lets the socket hold the
// whole update (root may grow its buffer), the bytes are all queued before
// the clock starts, so the figures do not depend on when the writer runs.
struct Feed {
    // Feed never closes this end: ours_ms hands it to the session's transport, libvncclient_ms
    // closes it itself.
    int client = -1;
    std::thread writer, drain;
    bool queued_first = false;
    // The writer thread keeps a reference to bytes, so the caller's buffer must outlive it.
    explicit Feed(const Bytes& bytes) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        client = fds[0];
        const int server = fds[1];
        const int size = static_cast<int>(bytes.size() * 2 + (1 << 20));
        queued_first = ::setsockopt(server, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0;
        // The drain thread closes its own duplicate, leaving the caller free to close writer_fd
        // separately.
        const int drained = ::dup(server);
        writer = std::thread([server, &bytes] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // closed far end into an error return instead of a SIGPIPE that would end the
                // program.
                const ssize_t n = ::send(server, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::shutdown(server, SHUT_WR);
        });
        drain = std::thread([drained] {
            char sink[4096];
            while (::recv(drained, sink, sizeof sink, 0) > 0) {
            }
            ::close(drained);
        });
        writer_fd = server;
        // Waiting is possible only when the buffer can hold everything; otherwise the writer would
        // block here with nobody reading yet.
        if (queued_first) writer.join();
    }
    void join_writer() {
        if (writer.joinable()) writer.join();
    }
    int writer_fd = -1;
};

// The last picture each decoder made, compared once the rounds are done.
std::vector<std::uint8_t> g_ours, g_theirs;

double ours_ms(const Bytes& bytes) {
    Feed feed(bytes);
    // The session as it stands after the handshake: its picture exists already.
    auto session = kv::vnc_session_after_handshake(kv::socket_transport(kv::UniqueFd(feed.client)), kWidth, kHeight);
    std::vector<kv::VncEvent> events;
    // The clock starts after the socket, threads and session are set up, so only reading and
    // decoding are timed.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (!kv::vnc_read_message(*session, std::chrono::milliseconds(30'000), events)) {
            std::fprintf(stderr, "our decoder failed\n");
            break;
        }
        if (!events.empty() && std::holds_alternative<kv::vnc_event::UpdateDone>(events.back())) break;
    }
    const double ms = kv::bench::seconds_since(start) * 1000;
    g_ours = session->framebuffer;
    ::shutdown(feed.client, SHUT_RDWR);
    // The shutdown just above has to come first: it releases a writer blocked in send and ends the
    // drain's recv, so neither join hangs.
    feed.join_writer();
    feed.drain.join();
    ::close(feed.writer_fd);
    // Dropped last because the shutdown above still uses the descriptor number that the session's
    // transport was given.
    session.reset();
    return ms;
}

double libvncclient_ms(const Bytes& bytes) {
    Feed feed(bytes);
    rfbClient* cl = rfbGetClient(8, 3, 4);
    cl->width = kWidth;
    cl->height = kHeight;
    // No handshake runs, so the pixel format it would have settled is filled in by hand, to match
    // the byte order of the updates.
    cl->format.bitsPerPixel = 32;
    cl->format.depth = 24;
    cl->format.bigEndian = FALSE;
    cl->format.trueColour = TRUE;
    cl->format.redMax = cl->format.greenMax = cl->format.blueMax = 255;
    cl->format.redShift = 0;
    cl->format.greenShift = 8;
    cl->format.blueShift = 16;
    cl->frameBuffer = static_cast<uint8_t*>(std::malloc(std::size_t(kWidth) * kHeight * 4));
    // Writing the memory also brings its pages in before the clock starts.
    std::memset(cl->frameBuffer, 0, std::size_t(kWidth) * kHeight * 4);  // its picture exists already too
    cl->sock = feed.client;
    const auto start = std::chrono::steady_clock::now();
    if (!HandleRFBServerMessage(cl)) std::fprintf(stderr, "libvncclient failed\n");
    const double ms = kv::bench::seconds_since(start) * 1000;
    g_theirs.assign(cl->frameBuffer, cl->frameBuffer + std::size_t(kWidth) * kHeight * 4);
    ::shutdown(feed.client, SHUT_RDWR);
    feed.join_writer();
    feed.drain.join();
    ::close(feed.writer_fd);
    // Cleared so that rfbClientCleanup does not close the descriptor a second time.
    cl->sock = RFB_INVALID_SOCKET;
    ::close(feed.client);
    std::free(cl->frameBuffer);
    cl->frameBuffer = nullptr;
    rfbClientCleanup(cl);
    return ms;
}

void quiet(const char*, ...) {}

// Whether the two pictures have the same colours (alpha aside).
bool same_picture() {
    // Equal sizes also keep the index into g_theirs within range below.
    if (g_ours.size() != g_theirs.size()) return false;
    for (std::size_t i = 0; i < g_ours.size(); i += 4)
        if (std::memcmp(&g_ours[i], &g_theirs[i], 3) != 0) return false;
    return true;
}

// Takes a copy, so the caller's order is kept. It needs a non-empty list; with 21 rounds it
// returns element 10, the exact middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    rfbClientLog = rfbClientErr = quiet;
    {
        // A trial on a throwaway pair, so the warning is printed once and not in each round.
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        const int size = 32 << 20;
        if (::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
            std::fprintf(stderr, "the socket cannot hold a whole update: the writer runs during the rounds\n");
        ::close(fds[0]);
        ::close(fds[1]);
    }
    const Bytes raw = raw_update();
    const Bytes zrle = zrle_update();
    std::vector<double> ours_raw, theirs_raw, ours_zrle, theirs_zrle;
    bool same = true;
    // The decoders alternate, so a drift in machine load falls on both, and each pair is compared
    // before the next call overwrites the pictures.
    for (int i = 0; i < kRounds; ++i) {
        ours_raw.push_back(ours_ms(raw));
        theirs_raw.push_back(libvncclient_ms(raw));
        same = same && same_picture();
        ours_zrle.push_back(ours_ms(zrle));
        theirs_zrle.push_back(libvncclient_ms(zrle));
        same = same && same_picture();
    }
    if (!same) std::fprintf(stderr, "the two decoders made different pictures\n");
    const double mpix = double(kWidth) * kHeight / 1e6;
    std::printf("zrle_update_bytes=%zu\n", zrle.size());
    std::printf("vnc_full_update_ms=%.2f\n", median(ours_raw));
    std::printf("libvncclient_full_update_ms=%.2f\n", median(theirs_raw));
    // The picture is 2.0736 megapixels, so a median of 10 ms would print 207.4.
    std::printf("vnc_zrle_mpix_s=%.1f\n", mpix / (median(ours_zrle) / 1000));
    std::printf("libvncclient_zrle_mpix_s=%.1f\n", mpix / (median(theirs_zrle) / 1000));
    return 0;
}
