// Making a new SSH key pair with ssh-keygen. Nothing is ever overwritten; a
// passphrase reaches ssh-keygen only through askpass mode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kv {

struct KeyGenRequest {
    std::string path;  // the private key; the public key gets ".pub" appended
    bool rsa = false;  // else Ed25519
    std::uint32_t rsa_bits = 3072;
    std::string passphrase;
    std::string comment;
    // The program ssh-keygen runs to ask for the passphrase; empty: this
    // program's own executable (in askpass mode).
    std::filesystem::path askpass_program;
};

struct GeneratedKey {
    std::string private_key_path;
    std::string public_key_text;  // the .pub file as read
};

std::expected<GeneratedKey, std::string> generate_key_pair(const KeyGenRequest& request);

}  // namespace kv
