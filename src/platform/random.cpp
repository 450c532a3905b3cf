/*
 * Draws bytes from the kernel's getrandom until the buffer is full; the hexadecimal form runs
 * through the same loop and passes its error on unchanged.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/text.hpp"

namespace kv {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("Could not get random bytes: " + last_os_error());
        }
        // A call may deliver fewer bytes than asked, so the next one continues behind them.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::string, std::string> random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (auto r = random_bytes(bytes); !r) return std::unexpected(r.error());
    return hex_encode(bytes);
}

}  // namespace kv
