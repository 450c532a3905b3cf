// A readable summary of a TLS server certificate, shown when the user is asked
// whether to trust a server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

struct ServerCertificate {
    std::string target;       // host:port as the caller names the connection
    std::string fingerprint;  // certificate_fingerprint of the DER bytes
    std::string subject;      // RFC 4514 form
    std::string issuer;       // RFC 4514 form
    std::string validity;     // "YYYY-MM-DD to YYYY-MM-DD" (UTC)
    std::string security;     // filled in by the connection
    std::optional<std::string> problem;  // expired or not yet valid
};

// The summary and the content bytes of the subjectPublicKey BIT STRING.
// Failures: "The server certificate could not be read: ERROR",
// "The server certificate's public key could not be read."
std::expected<std::pair<ServerCertificate, std::vector<std::uint8_t>>, std::string> read_server_certificate(
    std::span<const std::uint8_t> der, std::string_view target);

// The same, judged at the given time (seconds since 1970, UTC).
std::expected<std::pair<ServerCertificate, std::vector<std::uint8_t>>, std::string> read_server_certificate_at(
    std::span<const std::uint8_t> der, std::string_view target, std::int64_t now_seconds);

}  // namespace kv
