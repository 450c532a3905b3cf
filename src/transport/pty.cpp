#include "transport/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "core/text.hpp"

namespace kv {

std::expected<PseudoTerminal, std::string> open_pseudo_terminal(std::uint16_t rows, std::uint16_t columns) {
    PseudoTerminal pty;
    pty.master = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master) return std::unexpected(last_os_error());
    if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0) return std::unexpected(last_os_error());
    char name[128];
    if (int rc = ptsname_r(pty.master.get(), name, sizeof name); rc != 0) return std::unexpected(os_error_text(rc));
    pty.slave_path = name;
    if (!resize_pseudo_terminal(pty.master.get(), rows, columns)) return std::unexpected(last_os_error());
    return pty;
}

bool resize_pseudo_terminal(int master, std::uint16_t rows, std::uint16_t columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    return ::ioctl(master, TIOCSWINSZ, &size) == 0;
}

}  // namespace kv
