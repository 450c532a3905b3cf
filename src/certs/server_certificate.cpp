/*
 * Turns a server certificate's DER bytes into a summary for display and a copy of its public key
 * bytes. The entry point without a time passes the system clock to the one that takes it, which
 * parses with OpenSSL, takes the key, formats dates and names, and compares the time with the
 * validity period. A certificate outside that period is still a success, with the reason in the
 * summary's problem text; errors are kept for unreadable certificates, keys or dates. The security
 * text stays empty here.
 */
#include "certs/server_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "certs/known_certificates.hpp"
#include "core/text.hpp"

namespace kv {

namespace {

// Takes the oldest error in OpenSSL's per-thread queue, then empties the queue so that leftovers
// are not reported by a later failure.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// A failure gives an empty text, so a name that cannot be printed does not stop the certificate
// from being read.
std::string name_text(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || !name) return {};
    // RFC 2253 order and escaping, with UTF-8 kept as it is (RFC 4514).
    unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
    char* data = nullptr;
    // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is
    // freed on return.
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

struct Date {
    std::int64_t seconds = 0;
    std::string text;
};

std::optional<Date> date_of(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    char text[32];
    // tm counts years from 1900 and months from 0: tm_year 125, tm_mon 0, tm_mday 5 gives
    // "2025-01-05".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // The fields are in UTC, hence timegm; mktime would shift the seconds by the local time zone.
    return Date{static_cast<std::int64_t>(::timegm(&tm)), text};
}

}  // namespace

std::expected<std::pair<ServerCertificate, std::vector<std::uint8_t>>, std::string> read_server_certificate(
    std::span<const std::uint8_t> der, std::string_view target) {
    return read_server_certificate_at(der, target, static_cast<std::int64_t>(std::time(nullptr)));
}

std::expected<std::pair<ServerCertificate, std::vector<std::uint8_t>>, std::string> read_server_certificate_at(
    std::span<const std::uint8_t> der, std::string_view target, std::int64_t now) {
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                     &X509_free);
    if (!cert) return std::unexpected("The server certificate could not be read: " + openssl_error_text());
    const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(cert.get());
    // With the BITS_LEFT flag set, the low three bits count the unused bits of the last byte;
    // anything but 0 means the key is not whole bytes.
    if (!key_bits || ((key_bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (key_bits->flags & 0x07) != 0))
        return std::unexpected(std::string("The server certificate's public key could not be read."));
    const unsigned char* key_data = ASN1_STRING_get0_data(key_bits);
    // The key data belongs to the certificate object, so it is copied to outlive it.
    std::vector<std::uint8_t> public_key(key_data, key_data + ASN1_STRING_length(key_bits));

    auto not_before = date_of(X509_get0_notBefore(cert.get()));
    auto not_after = date_of(X509_get0_notAfter(cert.get()));
    if (!not_before || !not_after)
        return std::unexpected(std::string("The server certificate could not be read: bad validity dates"));

    ServerCertificate summary;
    summary.target = std::string(target);
    summary.fingerprint = certificate_fingerprint(der);
    // Shown in sentences, so a name of kilobytes is cut.
    summary.subject = quoted_part(name_text(X509_get_subject_name(cert.get())));
    summary.issuer = quoted_part(name_text(X509_get_issuer_name(cert.get())));
    summary.validity = not_before->text + " to " + not_after->text;
    // Both ends are inclusive: a time equal to either limit sets no problem.
    if (now > not_after->seconds)
        summary.problem = "The certificate expired on " + not_after->text + ".";
    else if (now < not_before->seconds)
        summary.problem = "The certificate is not valid until " + not_before->text + ".";
    return std::pair{std::move(summary), std::move(public_key)};
}

}  // namespace kv
