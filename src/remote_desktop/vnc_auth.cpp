// The VNC password answer. DES lives in OpenSSL's legacy provider; it is
// loaded into a library context of our own, so the rest of the process keeps
// OpenSSL's default set of algorithms.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

#include "remote_desktop/vnc_client.hpp"

namespace kv {

namespace {

// Either cipher is set, or error tells why it is null.
struct DesCipher {
    OSSL_LIB_CTX* context = nullptr;
    EVP_CIPHER* cipher = nullptr;
    std::string error;
};

// Reports the oldest queued error and drops the rest, so that a later failure does not show a
// stale one.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Made once; kept for the life of the process.
const DesCipher& des_cipher() {
    // The static is initialised once even with several threads. A failure is kept as well: later
    // calls get the same error without a new attempt.
    static const DesCipher des = [] {
        DesCipher d;
        d.context = OSSL_LIB_CTX_new();
        if (!d.context) {
            d.error = openssl_error();
            return d;
        }
        // Loading a provider by name stops OpenSSL from loading the default one by itself, so both
        // are named.
        if (!OSSL_PROVIDER_load(d.context, "legacy") || !OSSL_PROVIDER_load(d.context, "default")) {
            d.error = openssl_error();
            return d;
        }
        d.cipher = EVP_CIPHER_fetch(d.context, "DES-ECB", nullptr);
        if (!d.cipher) d.error = openssl_error();
        return d;
    }();
    return des;
}

// Swaps the nibbles, then the bit pairs, then neighbouring bits: 0x61 becomes 0x16, 0x49 and at
// last 0x86.
std::uint8_t reverse_bits(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

}  // namespace

// Encrypts the challenge, two DES blocks, with the password as key. VNC takes the key bits of a
// byte in reverse order. Bytes after the eighth are ignored, and a shorter password is filled up
// with zeros.
std::expected<std::array<std::uint8_t, 16>, std::string> vnc_auth_response(std::string_view password,
                                                                           std::span<const std::uint8_t, 16> challenge) {
    const DesCipher& des = des_cipher();
    if (!des.cipher) return std::unexpected("The VNC password cannot be sent: DES is not available (" + des.error + ").");
    std::array<std::uint8_t, 8> key{};
    for (std::size_t i = 0; i < key.size() && i < password.size(); ++i)
        key[i] = reverse_bits(static_cast<std::uint8_t>(password[i]));

    std::array<std::uint8_t, 16> out{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    const bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), des.cipher, key.data(), nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data(), &written, challenge.data(), 16) == 1 && written == 16;
    // Wiped before the result is looked at, so the failure path leaves no key behind either.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return std::unexpected("The VNC password cannot be sent: " + openssl_error());
    return out;
}

}  // namespace kv
