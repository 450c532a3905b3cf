/*
 * Runs a small RDP server for tests of an RDP client, on a loopback port and a thread of its own.
 * start() makes a certificate, listens and launches run(), which accepts clients one after another
 * and hands each to serve(). serve() pumps the FreeRDP peer and, once the client is activated,
 * sends a picture and opens the clipboard and display-control channels. What tests queue and what
 * clients send meet in Impl under one mutex; queued work goes out on a later pass of serve()'s
 * loop. Failures while serving are collected as text for problems().
 */
#include "support/rdp_test_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <freerdp/channels/channels.h>
#include <freerdp/channels/cliprdr.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/peer.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/process.hpp"

namespace kv::test {

namespace {
// The Windows clipboard's standard id for Unicode text; its data is UTF-16LE bytes, the form
// utf16le() produces.
constexpr std::uint32_t kUnicodeText = 13;
}

// Shared by the test's thread, the serving thread and the channel callbacks. It outlives each
// connection, so records and queued work carry over when a client reconnects.
struct RdpTestPeer::Impl {
    // Written before the serving thread starts and not changed afterwards, so it is read without
    // the mutex.
    RdpTestPeerOptions options;
    std::mutex mutex;
    // Guarded by the mutex.
    std::vector<std::vector<std::uint32_t>> client_lists;
    // One entry per answer from the client, in order of arrival; nullopt marks an answer that
    // carried the fail flag, while an empty vector is a successful answer of no bytes.
    std::vector<std::optional<std::vector<std::uint8_t>>> client_texts;
    // Every format id the client asked for, including those that were refused.
    std::vector<std::uint32_t> client_requests;
    std::vector<RdpMonitorLayout> layouts;
    // Replaced together with server_text when a copy is announced, so a request never sees the
    // formats of one copy with the text of another.
    std::vector<std::uint32_t> server_formats;
    std::optional<std::vector<std::uint8_t>> server_text;
    // Copies not announced yet, in order; the last announced one is above.
    std::vector<std::pair<std::vector<std::uint32_t>, std::optional<std::vector<std::uint8_t>>>> copies_pending;
    std::vector<std::uint32_t> asks_pending;
    // Width and height. It holds one value, so of several layouts arriving between two passes of
    // the loop the last one wins.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resize_pending;
    bool clipboard_up = false;
    bool display_up = false;
    // Counts over all connections, and again for each reactivation after a desktop resize.
    int activations = 0;
    std::string problems;

    // Takes the mutex itself, and std::mutex is not recursive, so call it with the lock released.
    void problem(const std::string& text) {
        std::lock_guard lock(mutex);
        problems += text + "\n";
    }
};

namespace {

struct PeerContext {
    rdpContext base;  // first: the library allocates ContextSize bytes
    // Not owned; set by serve() right after the library has allocated the context.
    RdpTestPeer::Impl* impl;
    // True while the client can take output; serve() clears it on a resize and peer_activate()
    // sets it again.
    bool activated;
};

RdpTestPeer::Impl& impl_of(CliprdrServerContext* c) { return *static_cast<RdpTestPeer::Impl*>(c->custom); }

// The client's capabilities are the sign that the clipboard handshake has got through; until this
// flag is set serve() leaves queued copies and asks where they are.
UINT clip_client_capabilities(CliprdrServerContext* c, const CLIPRDR_CAPABILITIES*) {
    RdpTestPeer::Impl& impl = impl_of(c);
    std::lock_guard lock(impl.mutex);
    impl.clipboard_up = true;
    return CHANNEL_RC_OK;
}

UINT clip_temp_directory(CliprdrServerContext*, const CLIPRDR_TEMP_DIRECTORY*) { return CHANNEL_RC_OK; }

// The client's copy: acknowledged, and its Unicode text asked for.
UINT clip_client_format_list(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST* list) {
    // The mutex is held just for the record, not across the two sends below, so a test reading
    // records does not wait on the channel.
    RdpTestPeer::Impl& impl = impl_of(c);
    std::vector<std::uint32_t> ids;
    for (UINT32 i = 0; i < list->numFormats; ++i) ids.push_back(list->formats[i].formatId);
    // Worked out before ids is moved into the record. A list of {1, 13} gives true and leads to a
    // request for 13; a list of {1} is acknowledged and nothing more.
    const bool text = std::find(ids.begin(), ids.end(), kUnicodeText) != ids.end();
    {
        std::lock_guard lock(impl.mutex);
        impl.client_lists.push_back(std::move(ids));
    }
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    // The acknowledgement goes out ahead of the data request, so the client sees its copy accepted
    // before it is asked for the contents.
    if (UINT rc = c->ServerFormatListResponse(c, &response); rc != CHANNEL_RC_OK) return rc;
    if (!text) return CHANNEL_RC_OK;
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    // The body of a data request is a single 32-bit format id.
    request.dataLen = 4;
    request.requestedFormatId = kUnicodeText;
    return c->ServerFormatDataRequest(c, &request);
}

// The client's verdict on an announced copy is not recorded; a test sees the effect through
// client_requests().
UINT clip_client_format_list_response(CliprdrServerContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
}

// Answers a paste on the client from the copy announced last. Data goes out when three things
// hold: the id is Unicode text, that copy listed it, and it came with text. A copy announced as
// {13} with nullopt is therefore a way to make the client meet a refusal.
UINT clip_client_data_request(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
    RdpTestPeer::Impl& impl = impl_of(c);
    std::vector<std::uint8_t> data;
    bool have = false;
    {
        std::lock_guard lock(impl.mutex);
        impl.client_requests.push_back(request->requestedFormatId);
        have = request->requestedFormatId == kUnicodeText && impl.server_text &&
               std::find(impl.server_formats.begin(), impl.server_formats.end(), kUnicodeText) !=
                   impl.server_formats.end();
        // Copied under the lock, because the response below points into this vector after the lock
        // is released and server_text may be replaced meanwhile.
        if (have) data = *impl.server_text;
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = have ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.dataLen = have ? static_cast<UINT32>(data.size()) : 0;
    response.requestedFormatData = have ? data.data() : nullptr;
    return c->ServerFormatDataResponse(c, &response);
}

// Receives answers both to the automatic request after a format list and to ask_client(). The
// format is not stored with the answer, so a test has to match them by order.
UINT clip_client_data_response(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
    RdpTestPeer::Impl& impl = impl_of(c);
    std::optional<std::vector<std::uint8_t>> data;
    if (!(response->msgFlags & CB_RESPONSE_FAIL))
        data.emplace(response->requestedFormatData, response->requestedFormatData + response->dataLen);
    std::lock_guard lock(impl.mutex);
    impl.client_texts.push_back(std::move(data));
    return CHANNEL_RC_OK;
}

// Tracks whether the client has accepted the display-control channel. disp_bound_id() stores the
// id, dvc_created() compares against it and serve() polls the flag; they are atomics because these
// may run on different threads without Impl's mutex.
struct DvcWatch {
    std::atomic<std::uint32_t> disp_id{0};
    std::atomic<bool> disp_created{false};
};

// What the display channel's custom pointer refers to, giving its callbacks both the shared state
// and the watch. It lives on serve()'s stack and so must outlast the channel.
struct DispBinding {
    RdpTestPeer::Impl* impl;
    DvcWatch watch;
};

// Records the full monitor count but the details of the first monitor alone; a layout of zero
// monitors keeps the default values and causes no resize.
UINT disp_layout(DispServerContext* d, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU* pdu) {
    auto& impl = *static_cast<DispBinding*>(d->custom)->impl;
    RdpMonitorLayout layout;
    layout.monitors = pdu->NumMonitors;
    if (pdu->NumMonitors > 0) {
        const DISPLAY_CONTROL_MONITOR_LAYOUT& m = pdu->Monitors[0];
        layout.flags = m.Flags;
        layout.width = m.Width;
        layout.height = m.Height;
        layout.desktop_scale = m.DesktopScaleFactor;
        layout.device_scale = m.DeviceScaleFactor;
    }
    std::lock_guard lock(impl.mutex);
    impl.layouts.push_back(layout);
    // Left for serve()'s loop to carry out, since the resize changes settings and connection state
    // that the loop owns.
    if (impl.options.resize_on_layout && layout.monitors > 0) impl.resize_pending.emplace(layout.width, layout.height);
    return CHANNEL_RC_OK;
}

BOOL peer_post_connect(freerdp_peer*) { return TRUE; }

// Called by the library when the connection sequence completes, the first time and after each
// resize; this opens the part of serve()'s loop that sends.
BOOL peer_activate(freerdp_peer* client) {
    auto* context = reinterpret_cast<PeerContext*>(client->context);
    context->activated = true;
    std::lock_guard lock(context->impl->mutex);
    ++context->impl->activations;
    return TRUE;
}

// A small square of one colour, raw 32-bit pixels.
bool send_picture(freerdp_peer* client) {
    const int side = kRdpPeerPictureSide;
    // Four bytes per pixel: a side of 64, for example, would take 64 * 64 * 4 = 16384 bytes. As
    // all pixels are alike, the order of the rows does not matter.
    std::vector<BYTE> pixels(std::size_t(side) * side * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = kRdpPeerPicture[2];  // B G R X
        pixels[i + 1] = kRdpPeerPicture[1];
        pixels[i + 2] = kRdpPeerPicture[0];
        pixels[i + 3] = 0xFF;
    }
    SURFACE_BITS_COMMAND cmd{};
    cmd.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
    cmd.destLeft = kRdpPeerPictureX;
    cmd.destTop = kRdpPeerPictureY;
    // Right and bottom are exclusive: left plus side, not left plus side minus one.
    cmd.destRight = kRdpPeerPictureX + side;
    cmd.destBottom = kRdpPeerPictureY + side;
    cmd.bmp.bpp = 32;
    cmd.bmp.codecID = 0;  // uncompressed
    cmd.bmp.width = side;
    cmd.bmp.height = side;
    cmd.bmp.bitmapDataLength = static_cast<UINT32>(pixels.size());
    cmd.bmp.bitmapData = pixels.data();
    rdpUpdate* update = client->update;
    // Begin and end carry the same frame id, which ties them together as one frame around the
    // surface bits. The && chain stops at the first failed send.
    SURFACE_FRAME_MARKER begin{SURFACECMD_FRAMEACTION_BEGIN, 1};
    SURFACE_FRAME_MARKER end{SURFACECMD_FRAMEACTION_END, 1};
    return update->SurfaceFrameMarker(client->context, &begin) && update->SurfaceBits(client->context, &cmd) &&
           update->SurfaceFrameMarker(client->context, &end);
}

}  // namespace

// Turns UTF-8 into UTF-16 little-endian bytes, with no byte order mark and no terminating zero.
// For example "é" (C3 A9) becomes 0x03 << 6 | 0x29 = 0xE9, written as E9 00.
std::vector<std::uint8_t> utf16le(std::string_view text) {
    std::vector<std::uint8_t> out;
    const auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = b;
        int more = 0;
        // The lead byte tells how many continuation bytes follow and how many of its own low bits
        // belong to the code point.
        if (b >= 0xF0) cp = b & 0x07, more = 3;
        else if (b >= 0xE0) cp = b & 0x0F, more = 2;
        else if (b >= 0xC0) cp = b & 0x1F, more = 1;
        ++i;
        // Each continuation byte adds six bits; the check on i keeps a sequence cut off by the end
        // of the text from reading beyond it.
        for (int k = 0; k < more && i < text.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed. U+1F600 leaves 0xF600, whose upper bits
            // give 0xD83D and lower ten bits 0xDE00, written as 3D D8 00 DE.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Everything that can be reported directly is done before the thread starts. On an early return
// the unique_ptr destroys the half-built peer, and its destructor copes with a thread that never
// ran.
std::expected<std::unique_ptr<RdpTestPeer>, std::string> RdpTestPeer::start(RdpTestPeerOptions options) {
    std::unique_ptr<RdpTestPeer> peer(new RdpTestPeer());
    peer->options_ = options;
    peer->impl_ = std::make_unique<Impl>();
    peer->impl_->options = options;
    const auto& dir = peer->folder_.path();
    // The key is written without a passphrase (-nodes), so the server can load it unattended; both
    // files sit in the peer's own folder.
    auto made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=kelvaran-test-peer", "-keyout", (dir / "key.pem").string(), "-out",
                             (dir / "cert.pem").string()});
    if (!made || made->exit_code != 0)
        return std::unexpected("openssl could not make the peer's certificate: " + (made ? made->err : made.error()));

    // Non-blocking, so that accept4() in run() cannot hang when a client has gone between poll()
    // and the accept.
    peer->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which lets the kernel choose a free one; getsockname() then
    // reads the choice back into address. Clients can connect as soon as start() returns, as the
    // backlog holds them until run() accepts.
    socklen_t length = sizeof address;
    if (peer->listen_fd_ < 0 || ::bind(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(peer->listen_fd_, 4) != 0 ||
        ::getsockname(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(std::string("the peer cannot listen: ") + std::strerror(errno));
    peer->port_ = ntohs(address.sin_port);
    winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
    // The WTS channel calls of winpr go to FreeRDP's server channels.
    static const bool registered = WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    if (!registered) return std::unexpected("FreeRDP's channel functions could not be registered");
    // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
    // joins the thread before the object goes.
    peer->thread_ = std::thread([p = peer.get()] { p->run(); });
    return peer;
}

RdpTestPeer::~RdpTestPeer() {
    // The order matters: the flag ends both loops, the join waits for them, and then the listening
    // socket, which run() polls, can be closed. Their waits time out after 100 ms, so the flag is
    // noticed soon even when idle.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Queues a copy and returns at once; it is announced when a client is activated and its clipboard
// is up, which may be on a later connection.
void RdpTestPeer::copy_on_server(std::vector<std::uint32_t> formats, std::optional<std::vector<std::uint8_t>> utf16) {
    std::lock_guard lock(impl_->mutex);
    impl_->copies_pending.emplace_back(std::move(formats), std::move(utf16));
}

// Queued like a copy, but copies waiting in the same pass are announced first, whatever the order
// of the calls. The answer shows up in client_texts().
void RdpTestPeer::ask_client(std::uint32_t format) {
    std::lock_guard lock(impl_->mutex);
    impl_->asks_pending.push_back(format);
}

// This and the getters below return copies made under the lock, so a test can inspect them while
// the connection goes on; poll them to wait for a change.
std::vector<std::vector<std::uint32_t>> RdpTestPeer::client_format_lists() {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_lists;
}
std::vector<std::optional<std::vector<std::uint8_t>>> RdpTestPeer::client_texts() {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_texts;
}
std::vector<std::uint32_t> RdpTestPeer::client_requests() {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_requests;
}
std::vector<RdpMonitorLayout> RdpTestPeer::layouts() {
    std::lock_guard lock(impl_->mutex);
    return impl_->layouts;
}
bool RdpTestPeer::clipboard_up() {
    std::lock_guard lock(impl_->mutex);
    return impl_->clipboard_up;
}
bool RdpTestPeer::display_control_up() {
    std::lock_guard lock(impl_->mutex);
    return impl_->display_up;
}
int RdpTestPeer::activations() {
    std::lock_guard lock(impl_->mutex);
    return impl_->activations;
}
std::string RdpTestPeer::problems() {
    std::lock_guard lock(impl_->mutex);
    return impl_->problems;
}

namespace {

// Called for any dynamic channel the client answers, hence the comparison of ids; a negative
// status means that the client did not create the channel.
BOOL dvc_created(void* userdata, UINT32 channel_id, INT32 status) {
    auto* watch = static_cast<DvcWatch*>(userdata);
    if (status >= 0 && channel_id == watch->disp_id) watch->disp_created = true;
    return TRUE;
}

BOOL disp_bound_id(DispServerContext* d, UINT32 id);

// One served connection, from the accepted socket to its end.
void serve(RdpTestPeer::Impl& impl, int fd, const std::filesystem::path& dir, const std::atomic<bool>& stop) {
    freerdp_peer* client = freerdp_peer_new(fd);
    // No peer took over the descriptor, so it is closed here.
    if (client == nullptr) {
        ::close(fd);
        impl.problem("freerdp_peer_new failed");
        return;
    }
    // Must be set before freerdp_peer_context_new(), which allocates this many bytes; the fields
    // after base exist only because of it.
    client->ContextSize = sizeof(PeerContext);
    if (!freerdp_peer_context_new(client)) {
        freerdp_peer_free(client);
        impl.problem("freerdp_peer_context_new failed");
        return;
    }
    {
        std::lock_guard lock(impl.mutex);
        // These describe the current connection alone. A resize left from the previous client is
        // dropped, whereas records and queued copies and asks stay.
        impl.clipboard_up = impl.display_up = false;
        impl.resize_pending.reset();
    }
    auto* context = reinterpret_cast<PeerContext*>(client->context);
    context->impl = &impl;
    context->activated = false;
    rdpSettings* st = client->settings;
    freerdp_settings_set_string(st, FreeRDP_CertificateFile, (dir / "cert.pem").c_str());
    freerdp_settings_set_string(st, FreeRDP_PrivateKeyFile, (dir / "key.pem").c_str());
    // TLS is the one security mode left on, so a client needs no account but has to accept the
    // self-signed certificate.
    freerdp_settings_set_bool(st, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(st, FreeRDP_NlaSecurity, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_FastPathOutput, TRUE);
    // send_picture() draws with surface commands.
    freerdp_settings_set_bool(st, FreeRDP_SurfaceCommandsEnabled, TRUE);
    freerdp_settings_set_uint32(st, FreeRDP_ColorDepth, 32);
    client->PostConnect = peer_post_connect;
    client->Activate = peer_activate;

    HANDLE vcm = nullptr;
    CliprdrServerContext* cliprdr = nullptr;
    // This flag and the ones below mean "tried", not "succeeded", so a failure is reported once
    // instead of on each pass of the loop.
    bool cliprdr_started = false;
    DispServerContext* disp = nullptr;
    DispBinding binding{&impl, {}};
    bool disp_opened = false, caps_sent = false, picture_sent = false;

    // Failures here do not return: they fall through to the clean-up at the end, which checks each
    // handle before releasing it.
    if (!client->Initialize(client)) {
        impl.problem("the peer could not be initialised");
    } else if ((vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context))) == nullptr ||
               vcm == INVALID_HANDLE_VALUE) {
        impl.problem("WTSOpenServerA failed");
        // Reset so that the clean-up does not close an invalid handle.
        vcm = nullptr;
    } else {
        // Installed before any dynamic channel is opened, so the client's answer cannot be missed.
        WTSVirtualChannelManagerSetDVCCreationCallback(vcm, dvc_created, &binding.watch);
        while (!stop) {
            HANDLE handles[MAXIMUM_WAIT_OBJECTS];
            DWORD count = client->GetEventHandles(client, handles, MAXIMUM_WAIT_OBJECTS - 1);
            if (count == 0) {
                impl.problem("the peer has no event handles");
                break;
            }
            // Takes the slot held back by the "- 1" above.
            handles[count++] = WTSVirtualChannelManagerGetEventHandle(vcm);
            // Work queued by a test and the stop flag signal none of these handles; the 100 ms
            // limit is what gets them noticed.
            WaitForMultipleObjects(count, handles, FALSE, 100);
            // Reads what the client sent and runs the peer's callbacks, peer_activate() among
            // them.
            if (!client->CheckFileDescriptor(client)) break;  // the client went
            if (!WTSVirtualChannelManagerCheckFileDescriptor(vcm)) break;
            // Covers the first handshake and the gap after a resize: until activation, nothing
            // below is sent and queued work waits.
            if (!context->activated) continue;

            if (!picture_sent) {
                picture_sent = true;
                if (!send_picture(client)) impl.problem("the picture could not be sent");
            }
            // Joined only when the client asked for the clipboard channel; otherwise clipboard_up
            // stays false.
            if (!cliprdr_started && WTSVirtualChannelManagerIsChannelJoined(vcm, CLIPRDR_SVC_CHANNEL_NAME)) {
                cliprdr_started = true;
                cliprdr = cliprdr_server_context_new(vcm);
                if (cliprdr == nullptr) {
                    impl.problem("cliprdr_server_context_new failed");
                } else {
                    // The custom pointer and the callbacks are in place before Start(), after
                    // which the client's messages may arrive at once.
                    cliprdr->custom = &impl;
                    cliprdr->rdpcontext = client->context;
                    // Has the library send the server's opening clipboard messages itself.
                    cliprdr->autoInitializationSequence = TRUE;
                    cliprdr->useLongFormatNames = TRUE;
                    cliprdr->ClientCapabilities = clip_client_capabilities;
                    cliprdr->TempDirectory = clip_temp_directory;
                    cliprdr->ClientFormatList = clip_client_format_list;
                    cliprdr->ClientFormatListResponse = clip_client_format_list_response;
                    cliprdr->ClientFormatDataRequest = clip_client_data_request;
                    cliprdr->ClientFormatDataResponse = clip_client_data_response;
                    if (UINT rc = cliprdr->Start(cliprdr); rc != CHANNEL_RC_OK) {
                        impl.problem("the clipboard channel did not start: " + std::to_string(rc));
                        cliprdr_server_context_free(cliprdr);
                        cliprdr = nullptr;
                    }
                }
            }
            // Display control runs over a dynamic channel, so it has to wait until the client has
            // agreed to dynamic channels as a whole.
            if (!disp_opened && WTSVirtualChannelManagerGetDrdynvcState(vcm) == DRDYNVC_STATE_READY) {
                disp_opened = true;
                disp = disp_server_context_new(vcm);
                if (disp == nullptr) {
                    impl.problem("disp_server_context_new failed");
                } else {
                    disp->custom = &binding;
                    disp->rdpcontext = client->context;
                    // The limits announced to the client: up to 16 monitors and a total area of 16
                    // * 8192 * 8192 = 1073741824 pixels.
                    disp->MaxNumMonitors = 16;
                    disp->MaxMonitorAreaFactorA = 8192;
                    disp->MaxMonitorAreaFactorB = 8192;
                    disp->DispMonitorLayout = disp_layout;
                    disp->ChannelIdAssigned = disp_bound_id;
                    if (UINT rc = disp->Open(disp); rc != CHANNEL_RC_OK) {
                        impl.problem("the display-control channel did not open: " + std::to_string(rc));
                        disp_server_context_free(disp);
                        disp = nullptr;
                    }
                }
            }
            // Open() merely asks for the channel; the capabilities have to wait until
            // dvc_created() has seen the client accept it.
            if (disp != nullptr && !caps_sent && binding.watch.disp_created) {
                caps_sent = true;
                if (UINT rc = disp->DisplayControlCaps(disp); rc != CHANNEL_RC_OK)
                    impl.problem("the display-control capabilities were not sent: " + std::to_string(rc));
                std::lock_guard lock(impl.mutex);
                impl.display_up = true;
            }

            std::optional<std::pair<std::uint32_t, std::uint32_t>> resize;
            std::vector<std::uint32_t> asks;
            std::size_t copies = 0;
            {
                std::lock_guard lock(impl.mutex);
                // Taken out of the shared state under the lock and acted on after it, because the
                // sends below may call problem(), which locks again.
                resize = std::exchange(impl.resize_pending, std::nullopt);
                if (impl.clipboard_up && cliprdr != nullptr) {
                    asks = std::exchange(impl.asks_pending, {});
                    // The count stays valid without the lock: this thread alone removes entries,
                    // and a copy queued meanwhile goes to the back for the next pass.
                    copies = impl.copies_pending.size();
                }
            }
            // Each copy is announced on its own; requests are answered from
            // the one announced last.
            for (std::size_t i = 0; i < copies; ++i) {
                std::vector<CLIPRDR_FORMAT> list;
                {
                    std::lock_guard lock(impl.mutex);
                    auto& [formats, text] = impl.copies_pending.front();
                    // In place before the announcement is sent, so a client that asks immediately
                    // gets this copy and not the one before.
                    impl.server_formats = std::move(formats);
                    impl.server_text = std::move(text);
                    impl.copies_pending.erase(impl.copies_pending.begin());
                    for (std::uint32_t id : impl.server_formats) list.push_back(CLIPRDR_FORMAT{id, nullptr});
                }
                CLIPRDR_FORMAT_LIST message{};
                message.msgType = CB_FORMAT_LIST;
                message.numFormats = static_cast<UINT32>(list.size());
                // Points into list, which therefore has to live until ServerFormatList() has
                // returned.
                message.formats = list.data();
                if (UINT rc = cliprdr->ServerFormatList(cliprdr, &message); rc != CHANNEL_RC_OK)
                    impl.problem("the format list was not sent: " + std::to_string(rc));
            }
            for (std::uint32_t format : asks) {
                CLIPRDR_FORMAT_DATA_REQUEST request{};
                request.msgType = CB_FORMAT_DATA_REQUEST;
                request.dataLen = 4;
                request.requestedFormatId = format;
                if (UINT rc = cliprdr->ServerFormatDataRequest(cliprdr, &request); rc != CHANNEL_RC_OK)
                    impl.problem("the data request was not sent: " + std::to_string(rc));
            }
            // Last in the pass, so copies and asks go out while the client is still active.
            if (resize) {
                freerdp_settings_set_uint32(st, FreeRDP_DesktopWidth, resize->first);
                freerdp_settings_set_uint32(st, FreeRDP_DesktopHeight, resize->second);
                // Cleared before the call, so sending stops until the client has been activated at
                // the new size; the picture is then sent afresh.
                context->activated = false;
                picture_sent = false;
                if (!client->update->DesktopResize(client->context)) impl.problem("the desktop resize was not sent");
            }
        }
    }
    // Channels are stopped before they are freed, and both go before the connection and the
    // channel manager they run on.
    if (cliprdr != nullptr) {
        cliprdr->Stop(cliprdr);
        cliprdr_server_context_free(cliprdr);
    }
    if (disp != nullptr) {
        disp->Close(disp);
        disp_server_context_free(disp);
    }
    client->Disconnect(client);
    if (vcm != nullptr) WTSCloseServer(vcm);
    // The context's socket layer closes the socket; the peer would close the
    // same number again, by then perhaps another thread's descriptor.
    freerdp_peer_context_free(client);
    client->sockfd = -1;
    freerdp_peer_free(client);
}

// Gives dvc_created() the id to look for; the library reports it while the channel is being
// opened.
BOOL disp_bound_id(DispServerContext* d, UINT32 id) {
    static_cast<DispBinding*>(d->custom)->watch.disp_id = id;
    return TRUE;
}

}  // namespace

// Serves one client at a time: a second one waits in the backlog until serve() returns. A timeout,
// an interrupted poll or a failed accept just goes round again, checking stop_ first.
void RdpTestPeer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(*impl_, fd, folder_.path(), stop_);
    }
}

}  // namespace kv::test
