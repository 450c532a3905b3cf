/*
 * Runs TLS over already connected sockets with OpenSSL and gives the FTP code one read and write
 * path for plain and encrypted streams. A shared TlsConfig comes first; a handshake then turns a
 * socket into a TlsStream, which holds the config, the socket and the SSL object together.
 * Sessions the server issues flow back through a callback into the config, and a later handshake
 * offers the newest one for resumption. Results come back as std::expected with text for the user,
 * where a read of 0 bytes means the stream has ended.
 */
#include "files/tls_stream.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "core/text.hpp"

namespace kv {

// Owns the SSL_CTX and one reference to the newest session. The mutex guards latest_, because
// streams that share a config can run on different threads and the session callback runs on
// whichever thread is inside the library.
class TlsConfig {
public:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsConfig() {
        if (latest_) SSL_SESSION_free(latest_);
        // Drops this object's reference; an SSL made from the context holds its own.
        SSL_CTX_free(ctx_);
    }
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    SSL_CTX* ctx() const { return ctx_; }

    // Takes over the reference the library hands to the new-session callback.
    void keep_session(SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        // The older session is released first, so exactly one reference is held at a time.
        if (latest_) SSL_SESSION_free(latest_);
        latest_ = session;
    }
    // Offers a copy of the newest session to a connection about to shake
    // hands. A copy, because a connection dropped without a close
    // notification (as data connections are after their last byte) marks its
    // session as not resumable.
    void offer_session(SSL* ssl) {
        std::lock_guard lock(mutex_);
        if (!latest_) return;
        SSL_SESSION* copy = SSL_SESSION_dup(latest_);
        // Without a copy the connection goes on with a full handshake, so this is no error.
        if (!copy) return;
        SSL_set_session(ssl, copy);
        // SSL_set_session took its own reference, so the one from the dup has to be given back
        // here.
        SSL_SESSION_free(copy);
    }

private:
    SSL_CTX* ctx_;
    std::mutex mutex_;
    SSL_SESSION* latest_ = nullptr;
};

namespace {

// Takes the newest entry of this thread's error queue and empties the queue, so an old error can't
// be blamed on a later call. Anyone who needs to test the queue has to do so before calling this.
std::string openssl_error_text() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

std::string socket_error_text(int error) {
    // A blocking socket whose send or receive timeout runs out reports EAGAIN; "timed out" tells
    // the user more than "try again".
    if (error == EAGAIN || error == EWOULDBLOCK) error = ETIMEDOUT;
    return os_error_text(error);
}

// The reason a TLS call failed, for the user.
std::string tls_failure_text(SSL* ssl, int rc, int saved_errno) {
    // SSL_get_error also looks at the error queue, so the queue has to be untouched since the
    // failed call. errno comes in as saved_errno because later calls may overwrite it.
    int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_SYSCALL) {
        if (ERR_peek_last_error() != 0) return openssl_error_text();
        if (saved_errno != 0) return socket_error_text(saved_errno);
        return "the server closed the connection";
    }
    if (kind == SSL_ERROR_ZERO_RETURN) return "the server closed the connection";
    // With a blocking socket the library wants a retry when the socket's timeout expired, so this
    // is told as a timeout.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return socket_error_text(ETIMEDOUT);
    return openssl_error_text();
}

// Writes by the TLS library go through write(2); a peer that has gone away
// must give EPIPE, not end the process. SIGPIPE is blocked on this thread
// while the library runs and a signal raised meanwhile is taken back.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the guard belongs to someone else, and the destructor
        // must then leave it in place.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            timespec zero{0, 0};
            int saved = errno;
            // The zero timeout makes this a poll that ends once no SIGPIPE is left. It has to run
            // before the old mask returns, or the signal would be delivered at that moment. The
            // last poll fails and sets errno, hence the save and restore around it.
            while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
            }
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// Returning 1 lets the handshake go on whatever the chain check found. The certificate can be
// fetched afterwards with server_certificate().
int accept_any_chain(int, X509_STORE_CTX*) { return 1; }

// Returning 1 tells the library that the session reference now belongs to the config; with 0 the
// library releases it itself.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* config = static_cast<TlsConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!config) return 0;
    config->keep_session(session);
    return 1;
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t label = 0;
    bool all_digits_label = true;
    // Runs one step past the end so that the last label is checked by the same branch as those
    // before a dot. The empty-label test comes first, which keeps the two index expressions after
    // it in range.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63) return false;
            if (host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
            if (i == host.size()) break;
            // Reset for the next label but not after the last, so the flag left at the end
            // describes the last label.
            all_digits_label = true;
            continue;
        }
        char c = host[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
        if (!(c >= '0' && c <= '9')) all_digits_label = false;
        ++label;
    }
    return !all_digits_label;  // a name whose last label is all digits is no DNS name
}

bool is_ip_address(std::string_view host) {
    std::string text(host);
    in6_addr v6{};
    in_addr v4{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

std::expected<TlsConfigHandle, std::string> tls_client_config() {
    // OpenSSL is started once, with its error strings and without an exit
    // handler: workers may still be closing connections while the process
    // ends, and a clean-up at exit would pull the library from under them.
    static std::once_flag started;
    std::call_once(started, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr); });
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return std::unexpected("TLS setup failed: " + openssl_error_text());
    // From here the config owns ctx, so the error return below frees it too.
    auto config = std::make_shared<TlsConfig>(ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected("TLS setup failed: " + openssl_error_text());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &accept_any_chain);
    // A connection that ends without a close notification is reported like a regular close, so
    // read() returns 0 for it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Records without application data, such as TLS 1.3 session tickets, are handled inside the
    // call instead of ending a blocking read early.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // The callback fires for client sessions, while the library's own store stays unused:
    // TlsConfig keeps the one that counts.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
    // A raw pointer, valid because every TlsStream holds a handle to the config for as long as its
    // SSL exists.
    SSL_CTX_set_app_data(ctx, config.get());
    return config;
}

// A host that is neither an address nor a DNS name gets a fixed, well-formed name, so the
// handshake still has one to send.
std::string tls_server_name(std::string_view host) {
    if (is_ip_address(host) || is_dns_name(host)) return std::string(host);
    return "ftp-server";
}

TlsStream::TlsStream(TlsConfigHandle config, UniqueFd socket, void* ssl)
    : config_(std::move(config)), socket_(std::move(socket)), ssl_(ssl) {}

TlsStream::~TlsStream() {
    if (!ssl_) return;
    SSL* ssl = static_cast<SSL*>(ssl_);
    // A connection that ends without a close notification makes the server
    // forget its session, and servers that insist on session reuse then
    // refuse the next data connection: say goodbye unless the stream broke.
    if (!failed_ && SSL_is_init_finished(ssl) && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
        SigpipeGuard guard;
        ERR_clear_error();
        (void)SSL_shutdown(ssl);
        ERR_clear_error();
    }
    // Members are destroyed after this body, so the config and the socket outlive the SSL that
    // uses them.
    SSL_free(ssl);
}

std::expected<std::unique_ptr<TlsStream>, std::string> ftp_tls_handshake(const TlsConfigHandle& config,
                                                                         std::string_view host, UniqueFd socket) {
    ERR_clear_error();
    SSL* ssl = SSL_new(config->ctx());
    if (!ssl) return std::unexpected("TLS setup failed: " + openssl_error_text());
    // The stream owns both socket and SSL from here, so each error return below releases them.
    std::unique_ptr<TlsStream> stream(new TlsStream(config, std::move(socket), ssl));
    std::string name = tls_server_name(host);
    // The server name extension does not allow literal IP addresses, so those connect without it.
    if (SSL_set_fd(ssl, stream->socket()) != 1 ||
        (!is_ip_address(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1))
        return std::unexpected("TLS setup failed: " + openssl_error_text());
    // Has to come before SSL_connect, since the session is offered in the first handshake message.
    config->offer_session(ssl);
    SigpipeGuard guard;
    while (true) {
        errno = 0;
        int rc = SSL_connect(ssl);
        if (rc == 1) break;
        int saved = errno;
        if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && saved == EINTR) continue;
        return std::unexpected("The TLS handshake with the server failed: " + tls_failure_text(ssl, rc, saved));
    }
    return stream;
}

std::expected<std::size_t, std::string> TlsStream::read(std::span<std::uint8_t> buffer) {
    SSL* ssl = static_cast<SSL*>(ssl_);
    SigpipeGuard guard;
    while (true) {
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl, buffer.data(), buffer.size(), &got);
        if (rc == 1) return got;
        int saved = errno;
        int kind = SSL_get_error(ssl, rc);
        if (kind == SSL_ERROR_ZERO_RETURN) return 0;
        if (kind == SSL_ERROR_SYSCALL) {
            if (saved == EINTR) continue;
            // No queued error and no real errno means the connection simply ended, which counts as
            // end of stream.
            if (ERR_peek_last_error() == 0 && (saved == 0 || saved == ESHUTDOWN || saved == ENOTCONN)) return 0;
        }
        // Keeps the destructor from sending a close notification on a broken connection.
        failed_ = true;
        return std::unexpected(tls_failure_text(ssl, rc, saved));
    }
}

std::expected<void, std::string> TlsStream::write(std::span<const std::uint8_t> bytes) {
    SSL* ssl = static_cast<SSL*>(ssl_);
    SigpipeGuard guard;
    while (!bytes.empty()) {
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        int rc = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
        if (rc == 1) {
            bytes = bytes.subspan(written);
            continue;
        }
        int saved = errno;
        // The retry passes the same span again, as the library requires for a repeated write.
        if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && saved == EINTR) continue;
        failed_ = true;
        return std::unexpected(tls_failure_text(ssl, rc, saved));
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> TlsStream::server_certificate() const {
    // A borrowed pointer: the SSL keeps ownership, so it is not freed here.
    X509* cert = SSL_get0_peer_certificate(static_cast<const SSL*>(ssl_));
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    // With der null the library allocates the buffer itself, which is why OPENSSL_free releases
    // it.
    int length = i2d_X509(cert, &der);
    if (length <= 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

bool TlsStream::session_reused() const { return SSL_session_reused(static_cast<const SSL*>(ssl_)) == 1; }

// Ends the sending side and waits for the server to close. Incoming bytes are thrown away
// undecrypted, so everything wanted must have been read before. Afterwards ssl_ is null and the
// stream can't be read or written any more.
void TlsStream::finish() {
    SSL* ssl = static_cast<SSL*>(ssl_);
    {
        SigpipeGuard guard;
        ERR_clear_error();
        if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) (void)SSL_shutdown(ssl);
        ERR_clear_error();
    }
    int fd = socket_.get();
    ::shutdown(fd, SHUT_WR);
    // The limit applies to each recv, not to the whole wait. Draining matters because closing a
    // socket with unread input can reset the connection and cost the server the last bytes sent.
    timeval ten{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
    char scratch[2048];
    while (true) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    SSL_free(ssl);
    ssl_ = nullptr;
    socket_.reset();
}

// Returns 0 at the end of the stream on both paths. The buffer must not be empty, as a plain recv
// into no space also gives 0.
std::expected<std::size_t, std::string> read_plain_or_tls(FtpStream& stream, std::span<std::uint8_t> buffer) {
    if (stream.tls) return stream.tls->read(buffer);
    std::size_t want = std::min<std::size_t>(buffer.size(), INT_MAX);
    while (true) {
        ssize_t n = ::recv(stream.plain.get(), buffer.data(), want, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == ESHUTDOWN) return 0;
        return std::unexpected(socket_error_text(errno));
    }
}

std::expected<void, std::string> write_plain_or_tls(FtpStream& stream, std::span<const std::uint8_t> bytes) {
    if (stream.tls) return stream.tls->write(bytes);
    while (!bytes.empty()) {
        std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
        // MSG_NOSIGNAL does for plain sockets what SigpipeGuard does for TLS: a vanished peer
        // gives EPIPE.
        ssize_t n = ::send(stream.plain.get(), bytes.data(), chunk, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_error_text(errno));
        }
        // Treated as an error, since looping on without progress might not end.
        if (n == 0) return std::unexpected(os_error_text(EPIPE));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> flush_stream(FtpStream& stream) {
    // Plain sends go straight to the kernel, so there is nothing to flush without TLS.
    if (stream.tls) return stream.tls->flush();
    return {};
}

// Takes the stream by value, so it is closed when this returns. A plain stream is closed at once,
// without the wait for the server that finish() makes.
void finish_data_stream(FtpStream stream) {
    if (stream.tls) {
        stream.tls->finish();
        return;
    }
    if (stream.plain) {
        ::shutdown(stream.plain.get(), SHUT_WR);
        stream.plain.reset();
    }
}

}  // namespace kv
