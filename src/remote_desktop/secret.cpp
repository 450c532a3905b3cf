/*
 * Overwrites a string's bytes through OpenSSL before emptying it.
 */
#include "remote_desktop/secret.hpp"

#include <openssl/crypto.h>

namespace kv {

void wipe_secret(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace kv
