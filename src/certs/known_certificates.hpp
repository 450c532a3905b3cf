// Trust on first use for TLS server certificates: one plain text file per
// protocol (known_ftp_certificates, known_rdp_certificates) in the
// configuration folder. Each line the program writes is "host:port
// fingerprint"; lines are only ever appended, never rewritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kv {

inline constexpr std::string_view kKnownCertificatesHeader =
    "# Server certificates accepted in Kelvaran: host:port fingerprint";

// The configuration folder joined with the protocol's file name.
std::filesystem::path rdp_certificates_path();
std::filesystem::path ftp_certificates_path();

// The host trimmed and fully lower-cased, ":" and the port in decimal.
std::string certificate_key(std::string_view host, std::uint16_t port);

// "SHA256:" and the 32 digest bytes of the DER bytes as upper-case hex pairs
// joined by ":".
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

struct CertificateKnown {};
struct CertificateUnknown {};
struct CertificateChanged {
    std::string accepted;  // fingerprint of the last line for the key
};
using CertificateCheck = std::variant<CertificateKnown, CertificateUnknown, CertificateChanged>;

// Reads the whole file afresh; a missing, unreadable or non-UTF-8 file counts
// as empty. Never writes.
CertificateCheck check_known_certificate(const std::filesystem::path& file, std::string_view host,
                                         std::uint16_t port, std::string_view fingerprint);

// Appends "key fingerprint" (and the header first when the file is new).
// Failures: "Cannot create FOLDER: ERROR", "Cannot write FILE: ERROR".
std::expected<void, std::string> add_known_certificate(const std::filesystem::path& file, std::string_view host,
                                                       std::uint16_t port, std::string_view fingerprint);

}  // namespace kv
