// Overwriting memory that held a secret (a password, a passphrase, a PIN or
// a buffer that carried one) before it is dropped, in a way the compiler
// keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// What a window shows while the desktop password store has not answered (an
// unlock prompt of the keyring may be up).
inline constexpr std::string_view kWaitingForPasswordStore = "Waiting for the desktop password store\xE2\x80\xA6";

void wipe_memory(void* data, std::size_t size);

// Overwrites the whole storage, spare capacity included, and empties it.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);
void wipe(std::optional<std::string>& text);

// Wipes a text when the scope ends, however it is left.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

}  // namespace kv
