/*
 * Connects to an RDP server through FreeRDP and carries one session on the calling thread.
 * rdp_connect gathers the login, sets up the stack and connects; during that call FreeRDP runs the
 * callbacks here, which check the certificate, hook up channels and prepare the picture.
 * SessionLoop then takes turns between the tab's requests, resizing, the clipboard and the
 * server's events, and copies painted areas to the tab. Callbacks and loop meet in Session:
 * callbacks note what happened and the loop acts on it. A callback that ends the connection puts
 * its reason in end_text, which is read before the stack's own error.
 */
#include "remote_desktop/rdp_client.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/crypto/tls.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/peer.h>
#include <freerdp/settings.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "certs/known_certificates.hpp"
#include "core/text.hpp"
#include "core/wake.hpp"
#include "remote_desktop/rdp_parts.hpp"
#include "remote_desktop/secret.hpp"
#include "transport/tcp.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits the stack's TCP connection and also the separate connection made afterwards to learn why
// it failed.
constexpr std::uint32_t kConnectTimeoutMs = 10'000;
// The shortest time between two copies of a steadily changing picture, and the longest the session
// loop sleeps in one turn.
constexpr milliseconds kFlushInterval{15};
// A new pane size must stay unchanged this long before it is sent, so dragging a window edge does
// not send each size on the way.
constexpr milliseconds kResizeSettle{400};
// The least time between two attempts to send a size, counted from the last attempt even when the
// display channel was not ready for it.
constexpr milliseconds kResizeSpacing{800};
// Used when the settings fix no desktop size and the tab has not told its own yet.
constexpr std::uint16_t kFallbackWidth = 1280, kFallbackHeight = 800;

const char* const kRedirectedConnection =
    "The server redirected the connection to another server; redirection is not supported.";
const char* const kRedirectedSession =
    "The server redirected the session to another server; redirection is not supported.";
const char* const kCertificateRefused = "The server certificate was not accepted.";

// FreeRDP 2 makes the method tables of its socket layers and its TLS layer
// the first time a connection needs them, without a lock, and publishes each
// table before it fills it in. Two connections starting at once could take a
// table half made and crash in the TLS set-up; so they are made here, once,
// before any connection runs: a peer context attaches a socket pair through
// the socket layers, and a TLS client is started on a socket whose other end
// sends nothing, which ends the handshake at once.
void make_stack_tables() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        if (freerdp_peer* peer = freerdp_peer_new(fds[0])) {
            if (freerdp_peer_context_new(peer)) {
                // The context's socket layer closes the socket as it goes.
                freerdp_peer_context_free(peer);
                // The number is already closed and may be in use again elsewhere, so the peer must
                // not keep it when it is freed.
                peer->sockfd = -1;
            }
            freerdp_peer_free(peer);
        } else {
            ::close(fds[0]);
        }
        ::close(fds[1]);
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        ::shutdown(fds[1], SHUT_WR);
        rdpSettings* settings = freerdp_settings_new(0);
        rdpTls* tls = settings != nullptr ? tls_new(settings) : nullptr;
        if (tls != nullptr) {
            // BIO_NOCLOSE leaves the socket to the close call below, so it is closed once. The
            // result is dropped because the handshake is expected to fail: running it is what
            // fills the tables.
            if (BIO* socket = BIO_new_socket(fds[0], BIO_NOCLOSE)) (void)tls_connect(tls, socket);
            tls_free(tls);  // with the socket's BIO, which the TLS layer took
        }
        if (settings != nullptr) freerdp_settings_free(settings);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// OpenSSL is set up first so that FreeRDP and the rest of the program share
// one library state. NTLM needs RC4 and MD4, which OpenSSL 3 keeps in its
// legacy provider; the default provider is loaded beside it. FreeRDP's own
// log stays quiet unless WLOG_LEVEL asks.
void start_stack_once() {
    // The first connection does the set-up while others that start at the same time wait in
    // call_once until it is complete.
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Both providers stay loaded for the life of the process; their
        // handles are kept so that nothing of them looks lost at exit.
        static OSSL_PROVIDER* const default_provider = OSSL_PROVIDER_load(nullptr, "default");
        // Loading a provider by name stops OpenSSL from loading the default one by itself, which
        // is why both are named.
        static OSSL_PROVIDER* const legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        (void)default_provider;
        (void)legacy_provider;
        // Tells WinPR that OpenSSL is already set up, so it does not initialise the library again.
        winpr_InitializeSSL(WINPR_SSL_INIT_ALREADY_INITIALIZED);
        if (std::getenv("WLOG_LEVEL") == nullptr) WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
        // Lets freerdp_client_load_addins find the channels built into the client library, the
        // clipboard and display control among them.
        freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
        make_stack_tables();
    });
}

struct Session;

struct KvContext {
    rdpContext base;  // first, as FreeRDP allocates the context by ContextSize
    Session* session;
};

// The cast holds because base is the first member and the context is allocated with
// sizeof(KvContext). The session pointer is filled in right after the allocation, before the
// callbacks are installed.
Session& session_of(rdpContext* context) { return *reinterpret_cast<KvContext*>(context)->session; }
Session& session_of(freerdp* instance) { return session_of(instance->context); }

// The state of one connection, living in rdp_connect for its whole length. Channel callbacks may
// run on another thread than the loop, so what they touch is atomic or goes through the clip
// queue.
struct Session {
    const RemoteSettings& settings;
    RemoteShared& shared;
    RequestReceiver& requests;
    std::string display;
    // True when the login came from saved credentials with a password that is not empty;
    // verify_certificate asks an extra question in that case.
    bool saved_password = false;

    // Set by a callback that decided the end itself (a refused certificate,
    // a redirection, a desktop too large); it wins over the stack's error.
    std::optional<std::string> end_text;
    // Moves to LoggingIn once the certificate is accepted, so a later failure can be told apart as
    // one of the connection or one of the login.
    RdpConnectPhase phase = RdpConnectPhase::Connecting;
    bool tls_reached = false;  // the server's certificate came
    // Set when the loop starts; a redirection is worded differently before and after that.
    bool in_session = false;

    // Clipboard callbacks only queue what came. The loop takes the events and sends the answers,
    // so clipboard messages leave from one thread.
    ClipQueue clip;
    std::atomic<CliprdrClientContext*> cliprdr{nullptr};
    // Set when the server's side of the clipboard reports ready. Text copied locally before that
    // is kept and announced later.
    std::atomic<bool> clip_ready{false};
    std::atomic<DispClientContext*> disp{nullptr};
    std::atomic<bool> disp_ready{false};

    // The area painted since the last copy, as left, top, right and bottom with the last two
    // exclusive; empty when there is nothing to copy.
    std::optional<DesktopRect> pending;
    bool desktop_resized = false;
};

// ---- certificate -----------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> pem_to_der(const BYTE* data, size_t length) {
    // The PEM text is read from memory in place, without a copy. Only its first certificate is
    // taken, as the reader stops after one.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data, static_cast<int>(length)), BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return std::nullopt;
    // A null pointer makes i2d_X509 allocate the buffer itself; it is copied into the vector and
    // then freed with OpenSSL's own function.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    if (n <= 0) return std::nullopt;
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Runs inside the stack's certificate callback, so the handshake stands still until the user
// answers. A tab closed without an answer counts as a refusal. The status returns to Connecting
// either way, which takes the question off the tab.
bool ask_certificate(Session& s, ServerCertificate summary) {
    set_remote_status(s.shared, remote_status::CertificateQuestion{std::move(summary)});
    push_status_text(s.shared, "Check the server certificate");
    const std::optional<bool> answer = wait_for_certificate_answer(s.shared, s.requests);
    set_remote_status(s.shared, remote_status::Connecting{});
    return answer.value_or(false);
}

// The server's certificate after the TLS handshake: trusted, asked about,
// or refused. 1 accepts, 0 refuses.
int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD flags) {
    Session& s = session_of(instance);
    // Noted before the checks can fail: rdp_connect then knows that the server was reached and
    // does not test the plain TCP connection again.
    s.tls_reached = true;
    // A certificate from a redirected connection is refused before it is read, so the login does
    // not go to a server the user did not name.
    if (flags & VERIFY_CERT_FLAG_REDIRECT) {
        s.end_text = s.in_session ? kRedirectedSession : kRedirectedConnection;
        return 0;
    }
    const std::optional<std::vector<std::uint8_t>> der = pem_to_der(data, length);
    if (!der) {
        s.end_text = "The server sent no certificate.";
        return 0;
    }
    auto read = read_server_certificate(*der, s.display);
    if (!read) {
        s.end_text = read.error();
        return 0;
    }
    ServerCertificate& summary = read->first;
    const std::uint32_t selected = freerdp_settings_get_uint32(instance->settings, FreeRDP_SelectedProtocol);
    summary.security = rdp_security_mode_text(selected);
    const bool tls_only = selected == 0x1;  // TLS alone (PROTOCOL_SSL)

    // With checking switched off the certificate passes with a notice, except when a saved
    // password would be sent over TLS alone; then the user is asked. An accepted answer in this
    // branch is not stored.
    if (s.settings.ignore_certificate) {
        if (tls_only && s.saved_password) {
            // The saved password would go, in the login packet, to a server
            // whose certificate nobody looked at: the user decides.
            summary.problem =
                "Ignore certificate errors is on and this server does not use Network Level Authentication: "
                "connecting sends the saved password to a server whose certificate was not checked.";
            if (!ask_certificate(s, summary)) {
                s.end_text = kCertificateRefused;
                return 0;
            }
        } else {
            push_status_text(s.shared, "Certificate not checked (Ignore certificate errors is on)");
        }
    } else {
        // Three outcomes: a changed certificate is refused without a question, an unknown one is
        // asked about, and a known one that matches goes on in silence.
        const CertificateCheck check =
            check_known_certificate(s.settings.certificates_path, s.settings.host, s.settings.port, summary.fingerprint);
        if (const auto* changed = std::get_if<CertificateChanged>(&check)) {
            s.end_text = "WARNING: the certificate of " + s.display +
                         " has changed since it was accepted. Someone may be intercepting the connection, so it was "
                         "refused. Accepted: " +
                         changed->accepted + ". Now: " + summary.fingerprint +
                         ". If the server's certificate was replaced on purpose, remove the line for " +
                         certificate_key(s.settings.host, s.settings.port) + " from " +
                         s.settings.certificates_path.string() + " and connect again.";
            return 0;
        }
        if (std::holds_alternative<CertificateUnknown>(check)) {
            const std::string fingerprint = summary.fingerprint;
            if (!ask_certificate(s, summary)) {
                s.end_text = kCertificateRefused;
                return 0;
            }
            // Stored after the user has agreed. If the file cannot be written, the session goes on
            // with a notice, and the same question comes up at the next connection.
            if (auto added = add_known_certificate(s.settings.certificates_path, s.settings.host, s.settings.port,
                                                   fingerprint);
                !added)
                push_status_text(s.shared, added.error());
        }
    }

    // The tab may have been closed while the certificate was being handled; stopping here keeps
    // the login from being sent for it.
    if (remote_closed(s.shared)) {
        s.end_text = "Disconnected";
        return 0;
    }
    // From here a lost connection can mean refused credentials, and rdp_connect words the failure
    // by this phase.
    s.phase = RdpConnectPhase::LoggingIn;
    push_status_text(s.shared, "Logging in (" + summary.security + ")");
    if (!s.settings.desktop_size) {
        // The pane may have changed while the question was open.
        const auto [size, scale] = requested_desktop_size(s.shared);
        rdpSettings* settings = instance->settings;
        if (size) {
            freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, size->width);
            freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight, size->height);
        }
        if (scale > 100) {
            freerdp_settings_set_uint32(settings, FreeRDP_DesktopScaleFactor, std::min<std::uint32_t>(scale, 500));
            // The device scale takes one of three steps: a scale of 110 gives 100, 150 gives 140
            // and 175 gives 180. The desktop scale next to it keeps the exact value up to 500.
            freerdp_settings_set_uint32(settings, FreeRDP_DeviceScaleFactor, scale >= 160 ? 180 : scale >= 120 ? 140 : 100);
        }
    }
    return 1;
}

// ---- clipboard channel -----------------------------------------------------------

Session& session_of(CliprdrClientContext* c) { return *static_cast<Session*>(c->custom); }

// The server can take clipboard messages from now on. The flag lets the loop announce later copies
// directly, and the queued event makes it send the capabilities and the first format list.
UINT clip_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
    Session& s = session_of(c);
    s.clip_ready = true;
    s.clip.push(clip_event::Advertise{});
    return CHANNEL_RC_OK;
}

UINT clip_server_capabilities(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }

// Keeps the format numbers and leaves out the names, so the loop recognises text by its number
// alone.
UINT clip_server_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
    clip_event::RemoteFormats event;
    for (UINT32 i = 0; i < list->numFormats; ++i) event.formats.push_back(list->formats[i].formatId);
    session_of(c).clip.push(std::move(event));
    return CHANNEL_RC_OK;
}

// Whether the server took the announced list makes no difference here: if it wants the text, it
// asks for it.
UINT clip_server_format_list_response(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
}

UINT clip_server_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
    session_of(c).clip.push(clip_event::DataRequest{request->requestedFormatId});
    return CHANNEL_RC_OK;
}

// A refused request or one without data still queues an event, but with its text unset, and the
// loop passes over it.
UINT clip_server_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
    clip_event::Data event;
    if (!(response->msgFlags & CB_RESPONSE_FAIL) && response->requestedFormatData != nullptr)
        event.text = clip_text_from_utf16({response->requestedFormatData, response->dataLen});
    session_of(c).clip.push(std::move(event));
    return CHANNEL_RC_OK;
}

// This clipboard carries plain text, so locks and file transfers are acknowledged to the channel
// and otherwise left alone.
UINT clip_ignore_lock(CliprdrClientContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA*) { return CHANNEL_RC_OK; }
UINT clip_ignore_unlock(CliprdrClientContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA*) { return CHANNEL_RC_OK; }
UINT clip_ignore_file_request(CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_REQUEST*) { return CHANNEL_RC_OK; }
UINT clip_ignore_file_response(CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_RESPONSE*) { return CHANNEL_RC_OK; }

// The server accepts monitor layouts after this message; resize_step sends none before it. The
// limits it names are not used.
UINT disp_caps(DispClientContext* d, UINT32, UINT32, UINT32) {
    static_cast<Session*>(d->custom)->disp_ready = true;
    return CHANNEL_RC_OK;
}

void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
    Session& s = session_of(static_cast<rdpContext*>(context));
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        auto* c = static_cast<CliprdrClientContext*>(e->pInterface);
        // The channel's callbacks get no other way to the session than this pointer, so it is set
        // before they are.
        c->custom = &s;
        c->MonitorReady = clip_monitor_ready;
        c->ServerCapabilities = clip_server_capabilities;
        c->ServerFormatList = clip_server_format_list;
        c->ServerFormatListResponse = clip_server_format_list_response;
        c->ServerFormatDataRequest = clip_server_data_request;
        c->ServerFormatDataResponse = clip_server_data_response;
        c->ServerLockClipboardData = clip_ignore_lock;
        c->ServerUnlockClipboardData = clip_ignore_unlock;
        c->ServerFileContentsRequest = clip_ignore_file_request;
        c->ServerFileContentsResponse = clip_ignore_file_response;
        // Published last, so the loop cannot pick up a context whose callbacks are still being
        // filled in.
        s.cliprdr = c;
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
        auto* d = static_cast<DispClientContext*>(e->pInterface);
        d->custom = &s;
        d->DisplayControlCaps = disp_caps;
        s.disp = d;
    }
}

void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    Session& s = session_of(static_cast<rdpContext*>(context));
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        // The channel's context goes away with it. The loop tests for null and then does without
        // the clipboard, while the session goes on.
        s.cliprdr = nullptr;
        s.clip_ready = false;
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
        s.disp = nullptr;
        s.disp_ready = false;
    }
}

// ---- graphics --------------------------------------------------------------------

bool desktop_fits(Session& s, std::uint32_t width, std::uint32_t height) {
    // A limit of 0 leaves 65535 as the bound, because widths and heights are handled as 16-bit
    // numbers further on. With a limit of 8192, a desktop of 9000 by 1000 is refused.
    const std::uint32_t limit = s.settings.max_picture_side;
    if (width == 0 || height == 0 || width > 65535 || height > 65535 || (limit != 0 && (width > limit || height > limit))) {
        s.end_text = "The RDP server's desktop (" + std::to_string(width) + " x " + std::to_string(height) +
                     ") is larger than this computer's graphics can show.";
        return false;
    }
    return true;
}

// Called by the stack after a batch of drawing. It adds the touched area to pending and copies no
// pixels, so many small paints cost one copy in the loop.
BOOL end_paint(rdpContext* context) {
    Session& s = session_of(context);
    rdpGdi* gdi = context->gdi;
    if (gdi == nullptr || gdi->primary == nullptr) return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (!hwnd->invalid->null && hwnd->invalid->w > 0 && hwnd->invalid->h > 0) {
        // Drawing may reach past the edges: x = -3 with a width of 10 gives left 0 and right 7.
        // Without the clamp, the negative number would wrap to a large one as it is cut to 16
        // bits.
        const auto clamp16 = [](INT32 v) { return static_cast<std::uint16_t>(std::clamp<INT32>(v, 0, 65535)); };
        const DesktopRect rect{clamp16(hwnd->invalid->x), clamp16(hwnd->invalid->y),
                               clamp16(hwnd->invalid->x + hwnd->invalid->w), clamp16(hwnd->invalid->y + hwnd->invalid->h)};
        s.pending = s.pending ? rect_union(*s.pending, rect) : rect;
    }
    // Marks the area as taken; otherwise the next paint would add to it and the same pixels would
    // be copied again and again.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

// The stack has stored the new size in the settings before it calls this. Returning FALSE makes
// the stack give up, and the reason from desktop_fits is then the end text.
BOOL desktop_resize(rdpContext* context) {
    Session& s = session_of(context);
    const std::uint32_t w = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth);
    const std::uint32_t h = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight);
    if (!desktop_fits(s, w, h)) return FALSE;
    if (!gdi_resize(context->gdi, w, h)) return FALSE;
    s.desktop_resized = true;
    // The old area belongs to the old picture and may lie outside the new one. Nothing is lost, as
    // the loop copies the whole picture after a resize.
    s.pending.reset();
    return TRUE;
}

BOOL pre_connect(freerdp* instance) {
    rdpContext* context = instance->context;
    // Subscribed before the add-ins are loaded, so the announcement of a channel is not missed.
    PubSub_SubscribeChannelConnected(context->pubSub, on_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
    return freerdp_client_load_addins(context->channels, instance->settings);
}

BOOL post_connect(freerdp* instance) {
    Session& s = session_of(instance);
    const std::uint32_t w = freerdp_settings_get_uint32(instance->settings, FreeRDP_DesktopWidth);
    const std::uint32_t h = freerdp_settings_get_uint32(instance->settings, FreeRDP_DesktopHeight);
    if (!desktop_fits(s, w, h)) return FALSE;
    // The picture has four bytes a pixel in red, green, blue, alpha order; SessionLoop::copy
    // counts on those four bytes.
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    return TRUE;
}

// Mirrors pre_connect and post_connect: the subscriptions go first, then the picture. SessionLoop
// must not be used after this, as it reads the picture through the same context.
void post_disconnect(freerdp* instance) {
    rdpContext* context = instance->context;
    PubSub_UnsubscribeChannelConnected(context->pubSub, on_channel_connected);
    PubSub_UnsubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
    gdi_free(instance);
}

// Credentials are always set before the connection starts; a server that
// asks again gets what is set.
BOOL authenticate(freerdp*, char**, char**, char**) { return TRUE; }

// ---- the connection --------------------------------------------------------------

struct Instance {
    freerdp* instance = nullptr;
    // Set once freerdp_connect has succeeded, so a connection that never came up is freed without
    // a disconnect.
    bool connected = false;
    ~Instance() {
        if (instance == nullptr) return;
        // Must come before the context is freed, as it sends the farewell and runs the channel and
        // disconnect callbacks, which still use the context and the Session in it.
        if (connected) freerdp_disconnect(instance);
        freerdp_context_free(instance);
        freerdp_free(instance);
    }
};

void set_string(rdpSettings* settings, size_t id, const std::string& value) {
    freerdp_settings_set_string(settings, id, value.c_str());
}

// Fills in the settings the stack reads when it connects, so it has to run after the context
// exists and before freerdp_connect.
void configure(rdpSettings* st, Session& s, const RemoteCredentials& login) {
    const RemoteSettings& rs = s.settings;
    set_string(st, FreeRDP_ServerHostname, rs.host);
    freerdp_settings_set_uint32(st, FreeRDP_ServerPort, rs.port);
    freerdp_settings_set_uint32(st, FreeRDP_TcpConnectTimeout, kConnectTimeoutMs);
    set_string(st, FreeRDP_Username, login.user);
    set_string(st, FreeRDP_Password, login.password);
    const std::string domain(trim(login.domain));
    // A blank domain is left unset, not sent as an empty string.
    if (!domain.empty()) set_string(st, FreeRDP_Domain, domain);

    // The fixed size from the settings comes first, then the tab's own size, then the fallback of
    // 1280 by 800. verify_certificate reads the tab's size again, as a question to the user can
    // take a while.
    DesktopSize size{kFallbackWidth, kFallbackHeight};
    std::uint32_t scale = 0;
    if (rs.desktop_size) {
        size = *rs.desktop_size;
    } else {
        const auto [requested, percent] = requested_desktop_size(s.shared);
        if (requested) size = *requested;
        scale = percent;
    }
    freerdp_settings_set_uint32(st, FreeRDP_DesktopWidth, size.width);
    freerdp_settings_set_uint32(st, FreeRDP_DesktopHeight, size.height);
    // A scale goes along just with a desktop that follows the tab. A fixed desktop keeps the
    // server's own scaling, as does a scale of 100 or less.
    if (!rs.desktop_size && scale > 100) {
        freerdp_settings_set_uint32(st, FreeRDP_DesktopScaleFactor, std::min<std::uint32_t>(scale, 500));
        freerdp_settings_set_uint32(st, FreeRDP_DeviceScaleFactor, scale >= 160 ? 180 : scale >= 120 ? 140 : 100);
    }

    set_string(st, FreeRDP_ClientHostname, rdp_client_name(std::getenv("COMPUTERNAME")));
    set_string(st, FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
    freerdp_settings_set_uint32(st, FreeRDP_ClientBuild, 0);
    freerdp_settings_set_uint32(st, FreeRDP_KeyboardLayout, 0);
    freerdp_settings_set_uint32(st, FreeRDP_KeyboardType, 4);
    freerdp_settings_set_uint32(st, FreeRDP_KeyboardSubType, 0);
    freerdp_settings_set_uint32(st, FreeRDP_KeyboardFunctionKey, 12);
    freerdp_settings_set_string(st, FreeRDP_ImeFileName, "");
    freerdp_settings_set_uint32(st, FreeRDP_RdpVersion, RDP_VERSION_5_PLUS);
    // Full colour, as Windows' own client asks: the stack's default of 16
    // bits a pixel makes a server send interleaved RLE bitmaps, and FreeRDP's
    // servers (the shadow server among them) encode some runs of alternating
    // pixels there with their two colours swapped, which breaks strokes of
    // text until that tile changes again; at 32 bits they send planar
    // bitmaps, and no colour is rounded.
    freerdp_settings_set_uint32(st, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_uint32(st, FreeRDP_PerformanceFlags, 0x86);
    // Spreads the mask set in the line above over the separate settings, so it has to follow that
    // line.
    freerdp_performance_flags_split(st);
    freerdp_settings_set_bool(st, FreeRDP_AutoLogonEnabled, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_AudioPlayback, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_AudioCapture, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_RemoteConsoleAudio, FALSE);
    freerdp_set_connection_type(st, CONNECTION_TYPE_LAN);

    // Classic RDP security is off and TLS or NLA (which runs inside TLS) is required. A server
    // that offers neither cannot be connected to, and a connection that does come up has shown a
    // certificate.
    freerdp_settings_set_bool(st, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(st, FreeRDP_NlaSecurity, TRUE);
    freerdp_settings_set_bool(st, FreeRDP_ExtSecurity, FALSE);
    freerdp_settings_set_bool(st, FreeRDP_NegotiateSecurityLayer, TRUE);
    // Hands the certificate to verify_certificate instead of the stack's own store of known hosts.
    freerdp_settings_set_bool(st, FreeRDP_ExternalCertificateManagement, TRUE);
    // Server redirection is refused where the certificate of the new server
    // would be checked; no reconnection happens behind the user's back.
    freerdp_settings_set_bool(st, FreeRDP_AutoReconnectionEnabled, FALSE);

    // Without the graphics pipeline, drawing comes as ordinary updates that FreeRDP paints into
    // the gdi picture, and end_paint is told about it.
    freerdp_settings_set_bool(st, FreeRDP_SupportGraphicsPipeline, FALSE);
    // Display control travels over a dynamic channel, so resizing needs both this and the next
    // setting.
    freerdp_settings_set_bool(st, FreeRDP_SupportDynamicChannels, TRUE);
    freerdp_settings_set_bool(st, FreeRDP_SupportDisplayControl, TRUE);
    // When sharing is off the clipboard channel is not loaded; s.cliprdr then stays null and the
    // clipboard code in the loop has nothing to do.
    freerdp_settings_set_bool(st, FreeRDP_RedirectClipboard, rs.share_clipboard ? TRUE : FALSE);
    freerdp_settings_set_bool(st, FreeRDP_DeviceRedirection, FALSE);
}

// ---- the session loop ------------------------------------------------------------

class SessionLoop {
public:
    // Needs a connected instance: width, height and copying read the gdi picture that post_connect
    // made.
    SessionLoop(Session& s, freerdp* instance) : s_(s), instance_(instance), context_(instance->context) {}

    // Runs until the session ends and returns its final text. Each turn handles the tab's requests
    // first, then sends sizes and clipboard messages, then waits for the server and lets the stack
    // run its callbacks, and at the end copies what was painted.
    std::string run() {
        s_.in_session = true;
        // Read after connecting, since the server's answer decides whether Unicode key events can
        // be used.
        inputs_.set_unicode(freerdp_settings_get_bool(context_->settings, FreeRDP_UnicodeInput));
        const std::uint16_t w = width(), h = height();
        // Shows what was painted while connecting before the tab is told that the session runs.
        copy_whole();
        set_remote_status(s_.shared, remote_status::Running{});
        push_remote_event(s_.shared, {RemoteEvent::Connected{}});
        push_status_text(s_.shared, "Connected, " + std::to_string(w) + "x" + std::to_string(h));
        last_flush_ = Clock::now();
        while (true) {
            // Empties the whole queue each turn, so a burst of mouse moves does not lag one turn
            // behind for each move.
            while (std::optional<RemoteRequest> request = s_.requests.try_recv())
                if (auto handled = handle(*request); !handled) return handled.error();
            // Tested after the queue is empty, so requests sent just before the tab went away,
            // such as releasing held keys, still reach the server.
            if (s_.requests.disconnected()) return graceful_end();
            if (!s_.settings.desktop_size)
                if (auto resized = resize_step(); !resized) return resized.error();
            if (auto clipped = clipboard_turn(); !clipped) return clipped.error();

            HANDLE handles[MAXIMUM_WAIT_OBJECTS];
            const DWORD count = freerdp_get_event_handles(context_, handles, ARRAYSIZE(handles));
            if (count == 0) return "RDP error: the connection has no events to wait for";
            // The tab's requests are not among the handles, so a key press can wait for this
            // timeout, 15 ms at the longest, before it is sent.
            const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, kFlushInterval.count());
            // This call reads from the server and runs the paint and resize callbacks, so pending,
            // desktop_resized and end_text may change here and are looked at after it.
            if (!freerdp_check_event_handles(context_) || freerdp_shall_disconnect(instance_)) return end_reason();
            if (s_.end_text) return *s_.end_text;
            // Handled before pending: the tab gets the whole picture at its new size first, and
            // smaller areas follow on top of it.
            if (s_.desktop_resized) {
                s_.desktop_resized = false;
                copy_whole();
                wake_ui();
                push_status_text(s_.shared, "Connected, " + std::to_string(width()) + "x" + std::to_string(height()));
                // A size that was settling was measured against the old desktop; the wait starts
                // over.
                candidate_.reset();
            }
            // Copies when the server has gone quiet, or when 15 ms have passed since the last
            // copy. With updates arriving every 2 ms, that makes about one copy for eight of them.
            if (s_.pending && (waited == WAIT_TIMEOUT || Clock::now() - last_flush_ >= kFlushInterval)) flush();
            if (remote_closed(s_.shared)) return graceful_end();
        }
    }

private:
    // The cast loses nothing, as desktop_fits refused sizes above 65535 before the picture was
    // made.
    std::uint16_t width() const { return static_cast<std::uint16_t>(context_->gdi->width); }
    std::uint16_t height() const { return static_cast<std::uint16_t>(context_->gdi->height); }

    void copy(DesktopRect rect) {
        rdpGdi* gdi = context_->gdi;
        const std::uint16_t w = width(), h = height();
        // A stride of exactly four bytes for each pixel means the rows follow each other without
        // gaps: 1280 pixels make 5120 bytes. Then the picture can be handed over as it is.
        if (gdi->stride == std::uint32_t(w) * 4) {
            store_desktop_region(s_.shared, {gdi->primary_buffer, std::size_t(gdi->stride) * h}, w, h, rect);
            return;
        }
        // A padded picture is copied row by row into a plain one first.
        std::vector<std::uint8_t> plain(std::size_t(w) * h * 4);
        // A picture 1366 pixels wide has 5464 bytes in a row; with a stride of 5472 the last 8 are
        // padding and are skipped.
        for (std::uint16_t y = 0; y < h; ++y)
            std::memcpy(plain.data() + std::size_t(y) * w * 4, gdi->primary_buffer + std::size_t(y) * gdi->stride,
                        std::size_t(w) * 4);
        store_desktop_region(s_.shared, plain, w, h, rect);
    }
    void copy_whole() { copy({0, 0, width(), height()}); }

    // Call it with pending set. The interface is woken after the pixels are stored, so it finds
    // the new picture when it looks.
    void flush() {
        copy(*s_.pending);
        s_.pending.reset();
        last_flush_ = Clock::now();
        wake_ui();
    }

    std::expected<void, std::string> send(const std::vector<FastPathInput>& events) {
        rdpInput* input = context_->input;
        for (const FastPathInput& e : events) {
            BOOL ok = FALSE;
            switch (e.kind) {
                case FastPathInput::Kind::Mouse: ok = freerdp_input_send_mouse_event(input, e.flags, e.x, e.y); break;
                case FastPathInput::Kind::ExtendedMouse:
                    ok = freerdp_input_send_extended_mouse_event(input, e.flags, e.x, e.y);
                    break;
                case FastPathInput::Kind::Keyboard: ok = freerdp_input_send_keyboard_event(input, e.flags, e.code); break;
                case FastPathInput::Kind::Unicode:
                    ok = freerdp_input_send_unicode_keyboard_event(input, e.flags, e.code);
                    break;
            }
            // Stops at the first event that fails and ends the session; the events after it are
            // not sent.
            if (!ok) return std::unexpected("Sending to the server failed: " + stack_error_text());
        }
        return {};
    }

    // Requests of other kinds, such as a certificate answer that comes late, are passed over
    // without an error.
    std::expected<void, std::string> handle(const RemoteRequest& request) {
        std::vector<FastPathInput> events;
        if (const auto* input = std::get_if<remote_request::Input>(&request)) {
            // One request can hold several inputs, and each may add several events; they are
            // gathered in order and sent together. inputs_ carries its state over to the next
            // request.
            for (const RemoteInput& one : input->inputs) inputs_.apply(one, events);
            return send(events);
        }
        if (std::holds_alternative<remote_request::ReleaseAll>(request)) {
            inputs_.release_all(events);
            return send(events);
        }
        if (const auto* clip = std::get_if<remote_request::ClipboardText>(&request)) {
            // Kept even while the channel is not ready; the Advertise event announces it once the
            // server is.
            local_text_ = clip->text;
            CliprdrClientContext* c = s_.cliprdr;
            if (c != nullptr && s_.clip_ready) return announce(c, true);
        }
        return {};
    }

    std::expected<void, std::string> check(UINT rc, const char* what) {
        // A failure of the clipboard channel is returned up to run and ends the session with this
        // text.
        if (rc == CHANNEL_RC_OK) return {};
        char text[96];
        std::snprintf(text, sizeof text, "The clipboard channel could not %s (error 0x%08X).", what, rc);
        return std::unexpected(text);
    }

    // Announces Unicode text as the one format on offer, or an empty list when there is no text
    // yet. The text itself is sent later, when the server asks for it.
    std::expected<void, std::string> announce(CliprdrClientContext* c, bool with_text) {
        CLIPRDR_FORMAT format{kClipUnicodeText, nullptr};
        CLIPRDR_FORMAT_LIST list{};
        list.msgType = CB_FORMAT_LIST;
        list.numFormats = with_text ? 1 : 0;
        list.formats = with_text ? &format : nullptr;
        return check(c->ClientFormatList(c, &list), "announce the clipboard");
    }

    std::expected<void, std::string> clipboard_turn() {
        for (ClipEvent& event : s_.clip.take()) {
            CliprdrClientContext* c = s_.cliprdr;
            // The channel has closed since these events were queued; the rest of them are dropped,
            // as there is nobody left to answer.
            if (c == nullptr) return {};
            if (std::holds_alternative<clip_event::Advertise>(event)) {
                // The server may report ready more than once; the capabilities go out the first
                // time, the format list each time.
                if (!capabilities_sent_) {
                    capabilities_sent_ = true;
                    CLIPRDR_GENERAL_CAPABILITY_SET general{};
                    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
                    general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
                    general.version = CB_CAPS_VERSION_2;
                    general.generalFlags = 0;
                    CLIPRDR_CAPABILITIES caps{};
                    caps.msgType = CB_CLIP_CAPS;
                    caps.cCapabilitiesSets = 1;
                    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
                    if (auto sent = check(c->ClientCapabilities(c, &caps), "send its capabilities"); !sent) return sent;
                }
                if (auto sent = announce(c, local_text_.has_value()); !sent) return sent;
            } else if (const auto* formats = std::get_if<clip_event::RemoteFormats>(&event)) {
                CLIPRDR_FORMAT_LIST_RESPONSE response{};
                response.msgType = CB_FORMAT_LIST_RESPONSE;
                response.msgFlags = CB_RESPONSE_OK;
                // The list is acknowledged before text is asked for, also when it holds nothing of
                // use here.
                if (auto sent = check(c->ClientFormatListResponse(c, &response), "answer the format list"); !sent)
                    return sent;
                if (std::find(formats->formats.begin(), formats->formats.end(), kClipUnicodeText) !=
                    formats->formats.end()) {
                    CLIPRDR_FORMAT_DATA_REQUEST request{};
                    request.msgType = CB_FORMAT_DATA_REQUEST;
                    // The body of the request is the format number alone, which takes four bytes.
                    request.dataLen = 4;
                    request.requestedFormatId = kClipUnicodeText;
                    if (auto sent = check(c->ClientFormatDataRequest(c, &request), "ask for the server's text"); !sent)
                        return sent;
                }
            } else if (const auto* request = std::get_if<clip_event::DataRequest>(&event)) {
                CLIPRDR_FORMAT_DATA_RESPONSE response{};
                response.msgType = CB_FORMAT_DATA_RESPONSE;
                // Declared outside the branch because the response only points to these bytes;
                // they must live until the send below has returned.
                std::vector<std::uint8_t> data;
                if (request->format == kClipUnicodeText && local_text_) {
                    data = clip_text_to_utf16(*local_text_);
                    response.msgFlags = CB_RESPONSE_OK;
                    response.dataLen = static_cast<UINT32>(data.size());
                    response.requestedFormatData = data.data();
                } else {
                    // A format that was not offered, or a request before there is local text, gets
                    // an explicit refusal, so the server does not wait for an answer.
                    response.msgFlags = CB_RESPONSE_FAIL;
                }
                if (auto sent = check(c->ClientFormatDataResponse(c, &response), "send the clipboard text"); !sent)
                    return sent;
            } else if (auto* data = std::get_if<clip_event::Data>(&event)) {
                if (data->text && !data->text->empty()) {
                    // The server's text also becomes the local text, so a later request from the
                    // server is answered with it. An empty text is ignored and leaves the earlier
                    // one in place.
                    local_text_ = *data->text;
                    push_remote_event(s_.shared, {RemoteEvent::Clipboard{std::move(*data->text)}});
                }
            }
        }
        return {};
    }

    // Brings the desktop to the tab's size in several turns. If the pane changes at 0 ms and again
    // at 100 ms, the second size becomes the candidate and is sent from 500 ms on, provided the
    // last attempt is at least 800 ms old.
    std::expected<void, std::string> resize_step() {
        const auto [wanted, scale] = requested_desktop_size(s_.shared);
        if (!wanted || *wanted == DesktopSize{width(), height()}) return {};
        // A size is not sent twice in a row. A server that ignores it is therefore not asked again
        // until the tab wants another size.
        if (requested_ && *wanted == *requested_) return {};
        const Clock::time_point now = Clock::now();
        // A size seen for the first time, or changed since the last turn, starts the settling time
        // anew.
        if (!candidate_ || candidate_->size != *wanted) {
            candidate_ = Candidate{*wanted, now};
            return {};
        }
        if (now - candidate_->since < kResizeSettle) return {};
        if (last_attempt_ && now - *last_attempt_ < kResizeSpacing) return {};
        // Counts as an attempt before the channel is looked at, so a channel that is not there is
        // tried every 800 ms and not on each turn.
        last_attempt_ = now;
        DispClientContext* d = s_.disp;
        if (d == nullptr || !s_.disp_ready) return {};  // tried again after the spacing
        DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
        layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
        layout.Width = candidate_->size.width;
        layout.Height = candidate_->size.height;
        layout.Orientation = 0;
        // The scale is kept between 100 and 500; an unknown scale of 0 is sent as 100.
        layout.DesktopScaleFactor = scale > 100 ? std::min<std::uint32_t>(scale, 500) : 100;
        layout.DeviceScaleFactor = 100;
        if (const UINT rc = d->SendMonitorLayout(d, 1, &layout); rc != CHANNEL_RC_OK) {
            char text[96];
            std::snprintf(text, sizeof text, "The display size could not be sent (error 0x%08X).", rc);
            return std::unexpected(text);
        }
        push_status_text(s_.shared, "Resizing the remote desktop to " + std::to_string(candidate_->size.width) + "x" +
                                        std::to_string(candidate_->size.height));
        // Remembered after the send has succeeded. The desktop itself changes later, when the
        // server answers and desktop_resize runs.
        requested_ = candidate_->size;
        candidate_.reset();
        return {};
    }

    std::string stack_error_text() const {
        const UINT32 code = freerdp_get_last_error(context_);
        const char* text = freerdp_get_last_error_string(code);
        return text != nullptr ? text : "unknown error";
    }

    std::string end_reason() {
        // Copies the last painted area first, so the tab keeps the final picture the server sent.
        if (s_.pending) flush();
        if (s_.end_text) return *s_.end_text;
        const UINT32 code = freerdp_get_last_error(context_);
        // The upper half of the code is its class and the lower half the error within it:
        // 0x0002000C splits into class 2 and type 0x000C.
        const UINT32 klass = code >> 16;
        const UINT32 type = code & 0xFFFF;
        if (klass == FREERDP_ERROR_ERRINFO_CLASS) {
            // These are ordinary ends, such as the user signing out, so no error text is added to
            // them.
            if (type == ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER || type == ERRINFO_NONE || type == ERRINFO_SUCCESS)
                return "The server ended the session";
            const char* text = freerdp_get_last_error_string(code);
            return text != nullptr && *text != '\0' ? std::string("The server ended the session: ") + text
                                                    : "The server ended the session";
        }
        if (code == FREERDP_ERROR_SUCCESS || code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED)
            return "The server closed the connection";
        if (code == FREERDP_ERROR_CONNECT_CANCELLED) return "The server ended the session";
        return login_error_text("RDP error: " + stack_error_text());
    }

    // The caller's disconnect sends the shutdown to the server.
    std::string graceful_end() { return "Disconnected"; }

    struct Candidate {
        DesktopSize size;
        // When this size was first seen; the settling time counts from here.
        Clock::time_point since;
    };

    Session& s_;
    freerdp* instance_;
    rdpContext* context_;
    RdpInputState inputs_;
    // The last text copied on either side, or none before the first copy. It answers the server's
    // requests for text.
    std::optional<std::string> local_text_;
    bool capabilities_sent_ = false;
    Clock::time_point last_flush_;
    std::optional<Candidate> candidate_;
    std::optional<Clock::time_point> last_attempt_;
    // The last size sent, which need not be the one the desktop has.
    std::optional<DesktopSize> requested_;
};

// Looks the host up before the stack does, to give the system's own reason when the name is
// unknown. The addresses found are thrown away; an empty string means the lookup worked.
std::string resolve_failure(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // EAI_SYSTEM means that the real reason is in errno; the other codes have texts of their own.
    if (rc != 0) return "Cannot find " + host + ": " + (rc == EAI_SYSTEM ? last_os_error() : gai_strerror(rc));
    const bool empty = found == nullptr;
    ::freeaddrinfo(found);
    return empty ? "Cannot find " + host : std::string();
}

}  // namespace

// Waits for as long as the tab stays open. None means that the tab went away without an answer,
// which differs from an answer of no. Other requests that arrive meanwhile, such as key presses,
// are taken from the queue and dropped.
std::optional<bool> wait_for_certificate_answer(RemoteShared& shared, RequestReceiver& requests) {
    while (!remote_closed(shared)) {
        // The time limit lets the loop notice a closed tab even when no request comes.
        std::optional<RemoteRequest> request = requests.recv_timeout(milliseconds(200));
        if (!request) {
            if (requests.disconnected()) return std::nullopt;
            continue;
        }
        if (const auto* answer = std::get_if<remote_request::CertificateAnswer>(&*request)) return answer->trust;
    }
    return std::nullopt;
}

std::string rdp_connect(const RemoteSettings& settings, RemoteShared& shared, RequestReceiver& requests,
                        bool& was_connected) {
    // Declared before the FreeRDP instance, so it is destroyed after it: callbacks that run during
    // the disconnect still find a live session.
    Session s{settings, shared, requests, settings.host + ":" + std::to_string(settings.port)};

    RemoteCredentials login;
    if (settings.saved_credentials) {
        login = *settings.saved_credentials;
        s.saved_password = !login.password.empty();
    } else {
        std::optional<RemoteCredentials> asked =
            ask_credentials(shared, requests, settings.user, settings.domain, settings.login_prompt);
        if (!asked) return "Login cancelled";
        login = std::move(*asked);
    }
    auto [user, domain] = split_user_domain(login.user, login.domain);
    login.user = std::move(user);
    login.domain = std::move(domain);
    struct Wipe {
        RemoteCredentials& c;
        // Wipes the password on each way out of the function from here on, the early returns
        // included.
        ~Wipe() { wipe_secret(c.password); }
    } wipe{login};

    push_status_text(shared, "Connecting to " + s.display);
    if (std::string failed = resolve_failure(settings.host, settings.port); !failed.empty()) return failed;
    if (remote_closed(shared)) return "Disconnected";

    // Left until the name is resolved and the tab is known to be open, so a mistyped host does not
    // cost the set-up.
    start_stack_once();
    Instance owner;
    owner.instance = freerdp_new();
    if (owner.instance == nullptr) return "The RDP connection failed: the protocol stack could not start";
    freerdp* instance = owner.instance;
    // Has to be set before the context is allocated, so the block has room for the session pointer
    // after FreeRDP's own part.
    instance->ContextSize = sizeof(KvContext);
    if (!freerdp_context_new(instance)) {
        freerdp_free(instance);
        // There is no context to free in this case, so the instance is freed here and taken from
        // the owner, which would otherwise free it a second time.
        owner.instance = nullptr;
        return "The RDP connection failed: the protocol stack could not start";
    }
    reinterpret_cast<KvContext*>(instance->context)->session = &s;
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->PostDisconnect = post_disconnect;
    instance->Authenticate = authenticate;
    instance->VerifyX509Certificate = verify_certificate;
    configure(instance->settings, s, login);

    push_status_text(shared, "TLS handshake with " + s.display);
    // Blocks until the login is done or has failed. pre_connect, verify_certificate and
    // post_connect run inside this call, so the user's question about the certificate is part of
    // it.
    const BOOL connected = freerdp_connect(instance);
    // The stack keeps its copy of the password only as long as it is needed.
    if (const char* pw = freerdp_settings_get_string(instance->settings, FreeRDP_Password); pw != nullptr) {
        std::string copy(pw);
        wipe_secret(copy);
        std::memset(const_cast<char*>(pw), 0, std::strlen(pw));
    }
    if (!connected) {
        // The order matters: a reason set by a callback comes first, then a closed tab, and after
        // them the stack's error code, which for a refused certificate would be less telling.
        if (s.end_text) return *s.end_text;
        if (remote_closed(shared)) return "Disconnected";
        const UINT32 code = freerdp_get_last_error(instance->context);
        // Limited to failures before any certificate came, where the network is the likely cause.
        // If the second connection succeeds, its result is dropped and the stack's error is
        // reported below.
        if ((code == FREERDP_ERROR_CONNECT_FAILED || code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED) &&
            s.phase == RdpConnectPhase::Connecting && !s.tls_reached) {
            // The stack does not keep the system's reason: a connection of
            // our own finds it.
            auto probe = connect_tcp(settings.host, settings.port, milliseconds(kConnectTimeoutMs));
            if (!probe) return probe.error();
        }
        // A server that takes CredSSP but hangs up on the credentials instead
        // of answering with an error code refused them.
        const std::uint32_t selected = freerdp_settings_get_uint32(instance->settings, FreeRDP_SelectedProtocol);
        // Both conditions are needed: the certificate had been accepted, and the server chose a
        // protocol that checks credentials before the session. Under TLS alone a hang-up at this
        // point says nothing about the password.
        if (code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED && s.phase == RdpConnectPhase::LoggingIn &&
            (selected & (0x2 | 0x8)) != 0)  // HYBRID, HYBRID_EX
            return "The server refused the user name or password.";
        const char* text = freerdp_get_last_error_string(code);
        return rdp_connect_failure_text(code, text != nullptr ? text : "unknown error", s.phase, settings.host,
                                        s.display);
    }
    // Set before the loop runs, so whichever way it ends, the owner's destructor disconnects
    // properly.
    owner.connected = true;
    was_connected = true;
    SessionLoop loop(s, instance);
    std::string end = loop.run();
    return end;  // the owner disconnects gracefully (failures to send are ignored)
}

}  // namespace kv

// Exported under its plain C name, so it can be looked up as a symbol. The engine is a static
// object, so the pointer stays valid while this code is loaded and callers must not free it.
extern "C" __attribute__((visibility("default"))) const kv::RdpEngine* kelvaran_rdp_engine() {
    static const kv::RdpEngine engine{&kv::rdp_connect};
    return &engine;
}
