#include "core/secret.hpp"

#include <string.h>

namespace kv {

void wipe_memory(void* data, std::size_t size) {
    if (data && size) ::explicit_bzero(data, size);
}

void wipe(std::string& text) {
    // Growing to the capacity keeps the storage and lets every byte of it
    // be overwritten, the short-string buffer included.
    text.resize(text.capacity());
    wipe_memory(text.data(), text.size());
    text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
    bytes.resize(bytes.capacity());
    wipe_memory(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::optional<std::string>& text) {
    if (text) wipe(*text);
    text.reset();
}

}  // namespace kv
