// Rates without a speed constant go through termios2 and BOTHER. The kernel's
// termios2 header clashes with the C library's <termios.h>, so this file
// includes only the former.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace kv::serial_detail {

// Sets both directions of the port to the rate; the errno value on failure.
int set_custom_speed(int fd, std::uint32_t baud) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

// The output rate the port reports, or none when it cannot be read.
std::optional<std::uint32_t> read_speed(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
    return tio.c_ospeed;
}

}  // namespace kv::serial_detail
