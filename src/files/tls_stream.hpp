// The streams of the FTP client: a plain TCP socket, or TLS over one.
//
// The client configuration lets every handshake finish whatever certificate
// the server presents (the server must still prove it holds that
// certificate's key); whether to trust it is decided afterwards by the caller
// from the certificate itself. Every connection made with one configuration
// offers the newest session any of them received, so data connections resume
// the control connection's session, as servers that insist on it require.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kv {

class TlsConfig;
using TlsConfigHandle = std::shared_ptr<TlsConfig>;

// TLS 1.2 and 1.3, the library's default ciphers; "TLS setup failed: ..." on error.
std::expected<TlsConfigHandle, std::string> tls_client_config();

// The name sent to the server: the host when it is a DNS name or an IP
// address, else "ftp-server".
std::string tls_server_name(std::string_view host);

class TlsStream {
public:
    // Sends a close notification first unless reading or writing failed.
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Decrypted bytes; 0 at the end (also when the peer closed without a
    // close notification).
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    // Records go out as they are written; nothing is held back.
    std::expected<void, std::string> flush() { return {}; }
    // DER bytes of the server's own certificate.
    std::optional<std::vector<std::uint8_t>> server_certificate() const;
    bool session_reused() const;
    int socket() const { return socket_.get(); }

    // Close notification, shutdown for sending, then waits (10 s a receive)
    // for the server to end the connection. Errors are ignored.
    void finish();

private:
    friend std::expected<std::unique_ptr<TlsStream>, std::string> ftp_tls_handshake(const TlsConfigHandle&,
                                                                                    std::string_view, UniqueFd);
    TlsStream(TlsConfigHandle config, UniqueFd socket, void* ssl);

    TlsConfigHandle config_;
    UniqueFd socket_;
    void* ssl_ = nullptr;  // SSL*
    bool failed_ = false;
};

// Runs the client handshake over a connected socket, which the call owns (it
// is closed on failure). "TLS setup failed: ..." or "The TLS handshake with
// the server failed: ...".
std::expected<std::unique_ptr<TlsStream>, std::string> ftp_tls_handshake(const TlsConfigHandle& config,
                                                                         std::string_view host, UniqueFd socket);

// The control or a data stream: plain when tls is empty.
struct FtpStream {
    UniqueFd plain;
    std::unique_ptr<TlsStream> tls;

    int socket() const { return tls ? tls->socket() : plain.get(); }
};

std::expected<std::size_t, std::string> read_plain_or_tls(FtpStream& stream, std::span<std::uint8_t> buffer);
std::expected<void, std::string> write_plain_or_tls(FtpStream& stream, std::span<const std::uint8_t> bytes);
std::expected<void, std::string> flush_stream(FtpStream& stream);
// The orderly end of an upload's data connection; never fails.
void finish_data_stream(FtpStream stream);

}  // namespace kv
