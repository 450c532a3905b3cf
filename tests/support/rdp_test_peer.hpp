// A small RDP server for tests of RDP clients, built on FreeRDP's server
// library: it listens on 127.0.0.1 only (a port the system picks), takes TLS
// connections (no NLA; any login is let in) with a certificate made in its own
// temporary folder, sends one small picture, and runs two channels:
//   - the clipboard ("cliprdr"): it announces the formats the test puts on
//     its clipboard and answers their data requests, and when the client
//     announces a list holding Unicode text it asks for that text;
//   - display control (over the dynamic channel "drdynvc"): it records every
//     monitor layout the client sends, and can answer one with a desktop of
//     that size (deactivation and reactivation).
// Everything it sees is recorded for the test to read. One connection is
// served at a time; the thread stops when the peer is dropped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_files.hpp"

namespace kv::test {

struct RdpTestPeerOptions {
    // A monitor layout is answered with a desktop of its size.
    bool resize_on_layout = false;
};

struct RdpMonitorLayout {
    std::size_t monitors = 0;
    std::uint32_t flags = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t desktop_scale = 0, device_scale = 0;
};

// The colour (R, G, B) and place of the picture sent once the client is in.
inline constexpr std::uint8_t kRdpPeerPicture[3] = {0xE0, 0x20, 0x40};
inline constexpr int kRdpPeerPictureX = 8, kRdpPeerPictureY = 4, kRdpPeerPictureSide = 16;

class RdpTestPeer {
public:
    static std::expected<std::unique_ptr<RdpTestPeer>, std::string> start(RdpTestPeerOptions options = {});
    ~RdpTestPeer();
    RdpTestPeer(const RdpTestPeer&) = delete;
    RdpTestPeer& operator=(const RdpTestPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // A copy on the server: the formats are announced to the client at once
    // (or as soon as the clipboard channel is up); a request for Unicode text
    // (13) is answered with `utf16` as it is (the test decides the ending),
    // or with a failure when there is none; any other request with a failure.
    void copy_on_server(std::vector<std::uint32_t> formats, std::optional<std::vector<std::uint8_t>> utf16);
    // A paste on the server: asks the client for its data in one format
    // without waiting for the client's list. The answer is in client_texts.
    void ask_client(std::uint32_t format);

    // What the client did, in order.
    std::vector<std::vector<std::uint32_t>> client_format_lists();
    // The client's answers to the peer's requests: their bytes, none for a
    // failure response.
    std::vector<std::optional<std::vector<std::uint8_t>>> client_texts();
    // The formats the client asked the peer for.
    std::vector<std::uint32_t> client_requests();
    std::vector<RdpMonitorLayout> layouts();
    // The clipboard channel reached the client (its capabilities came).
    bool clipboard_up();
    // The display-control channel is open and its capabilities were sent.
    bool display_control_up();
    // Connections that reached activation.
    int activations();
    // What went wrong in the peer, if anything (empty when all went well).
    std::string problems();

    struct Impl;

private:
    RdpTestPeer() = default;
    void run();

    TempDir folder_;
    RdpTestPeerOptions options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::unique_ptr<Impl> impl_;
};

// UTF-16LE bytes of a UTF-8 text, as written (no line-end change, no zero).
std::vector<std::uint8_t> utf16le(std::string_view text);

}  // namespace kv::test
