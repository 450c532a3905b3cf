/*
 * Turns serial settings into a configured descriptor held for one session, and finds the ports to
 * offer. Opening keeps a fixed order: open, terminal check, lock, exclusive mode, line settings,
 * then a flush of both queues, so the line settings of a port are not touched before its lock is
 * won. The settings go through a termios built from the port's current one, and a rate without a
 * standard constant is set in a separate step afterwards. Nothing is remembered between calls: the
 * lock lives with the descriptor the caller receives.
 */
#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/text.hpp"

namespace kv {

namespace serial_detail {
int set_custom_speed(int fd, std::uint32_t baud);
std::optional<std::uint32_t> read_speed(int fd);
}  // namespace serial_detail

namespace {

std::string error_text(int error) { return os_error_text(error); }

// A value outside 5 to 8 is not refused but treated as 8.
tcflag_t size_flag(std::uint8_t data_bits) {
    switch (data_bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

// A serial-core port whose type is 0 is a placeholder without hardware.
bool placeholder_port(const std::filesystem::path& entry) {
    // A type file that is missing or holds no number makes the read fail, so the port counts as
    // real and stays listed.
    std::ifstream type(entry / "type");
    int value = -1;
    return type >> value && value == 0;
}

}  // namespace

// Gives 0 for a rate outside the table, such as 250000, and for 0 itself; apply_serial_settings
// tells the two cases apart.
speed_t standard_speed(std::uint32_t baud) {
    struct Rate {
        std::uint32_t baud;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate& r : kRates)
        if (r.baud == baud) return r.speed;
    return 0;
}

termios serial_termios(termios t, const SerialSettings& s) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // The passed termios carries whatever the port was last set to, so each bit chosen below is
    // cleared first; otherwise an earlier CSTOPB or PARODD would survive into 8N1.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size_flag(s.data_bits);
    switch (s.parity) {
        case SerialParity::None: break;
        case SerialParity::Odd: t.c_cflag |= PARENB | PARODD; break;
        case SerialParity::Even: t.c_cflag |= PARENB; break;
        // With CMSPAR the parity bit is constant: 1 with PARODD, 0 without.
        case SerialParity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case SerialParity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.flow == SerialFlow::RtsCts) t.c_cflag |= CRTSCTS;
    if (s.flow == SerialFlow::XonXoff) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;  // reads are paced by poll
    t.c_cc[VTIME] = 0;
    return t;
}

std::expected<void, std::string> apply_serial_settings(int fd, const SerialSettings& settings) {
    termios current{};
    if (::tcgetattr(fd, &current) != 0) return std::unexpected(error_text(errno));
    termios wanted = serial_termios(current, settings);
    const speed_t speed = standard_speed(settings.baud);
    if (speed != 0) {
        ::cfsetispeed(&wanted, speed);
        ::cfsetospeed(&wanted, speed);
    }
    if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return std::unexpected(error_text(errno));
    // Comes after tcsetattr because that call still writes the speed read from the port. For
    // 250000 baud the cfset calls are skipped, the other settings are applied, and
    // set_custom_speed then changes the rate alone.
    if (speed == 0) {
        if (settings.baud == 0) return std::unexpected(std::string("the baud rate 0 is not valid"));
        if (int error = serial_detail::set_custom_speed(fd, settings.baud); error != 0)
            return std::unexpected(error_text(error));
    }
    return {};
}

std::expected<UniqueFd, std::string> open_serial_port(const std::string& name, const SerialSettings& settings) {
    // A session of ours that was just closed may hold the port until its
    // reader notices (one read wait), so a lock is tried for a little while
    // before the port counts as in use.
    const auto give_up = std::chrono::steady_clock::now() + kSerialLockWait;
    UniqueFd fd;
    while (true) {
        // O_NONBLOCK keeps the open from waiting for a carrier while CLOCAL is not yet set, and
        // O_NOCTTY keeps the port from becoming this process's controlling terminal.
        fd.reset(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        int error = fd ? 0 : errno;
        if (fd && !::isatty(fd.get())) return std::unexpected(std::string("this is not a serial port or terminal"));
        // TIOCEXCL keeps out other openers (root excepted); the flock also
        // keeps out a second session of this program running as root.
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // Saved before the reset, whose close may change errno.
            error = errno;
            fd.reset();
        }
        if (fd) break;
        // EBUSY comes from an open refused by another holder's TIOCEXCL, EWOULDBLOCK from a held
        // flock; any other error ends the attempt at once.
        const bool busy = error == EBUSY || error == EWOULDBLOCK;
        if (!busy) return std::unexpected(error_text(error));
        // Checked after an attempt, so the port is tried at least once however short the wait is.
        if (std::chrono::steady_clock::now() >= give_up)
            return std::unexpected(std::string("the port is already in use"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(error_text(errno));
    if (auto applied = apply_serial_settings(fd.get(), settings); !applied) return std::unexpected(applied.error());
    ::tcflush(fd.get(), TCIOFLUSH);
    return fd;
}

std::optional<std::uint32_t> serial_port_speed(int fd) { return serial_detail::read_speed(fd); }

std::expected<void, std::string> send_serial_line_break(int fd, std::chrono::milliseconds length) {
    if (::ioctl(fd, TIOCSBRK) != 0) return std::unexpected(error_text(errno));
    // Blocks the calling thread for the whole break.
    std::this_thread::sleep_for(length);
    ::ioctl(fd, TIOCCBRK);  // an error is ignored: the reader reports a port that failed
    return {};
}

// Reading the attributes serves only as a probe: it fails once the device behind the descriptor is
// gone, and the values are dropped.
std::expected<void, std::string> check_serial_line(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return std::unexpected(error_text(errno));
    return {};
}

std::vector<std::string> list_serial_ports_in(const std::filesystem::path& by_id,
                                              const std::filesystem::path& sys_class_tty,
                                              const std::filesystem::path& dev) {
    std::vector<std::string> stable, plain;
    std::set<std::filesystem::path> seen;  // the device each listed name stands for
    std::error_code ec;
    // With an error code given, a folder that cannot be opened yields no entries instead of an
    // exception, so a system without by-id links still gets the plain names.
    for (const auto& entry : std::filesystem::directory_iterator(by_id, ec)) {
        std::error_code resolve_error;
        auto target = std::filesystem::canonical(entry.path(), resolve_error);
        if (resolve_error) continue;  // a dangling link: the adapter is gone
        // Of several links to one device, the first the directory yields is kept.
        if (!seen.insert(target).second) continue;
        stable.push_back(entry.path().string());
    }
    for (const auto& entry : std::filesystem::directory_iterator(sys_class_tty, ec)) {
        std::error_code device_error;
        if (!std::filesystem::exists(entry.path() / "device", device_error)) continue;
        if (placeholder_port(entry.path())) continue;
        std::filesystem::path node = dev / entry.path().filename();
        std::error_code resolve_error;
        // Resolved the same way as the links above, so that a by-id link leading to /dev/ttyUSB0
        // hides the plain /dev/ttyUSB0. Unlike canonical, this accepts a node that does not exist.
        auto target = std::filesystem::weakly_canonical(node, resolve_error);
        if (!resolve_error && seen.contains(target)) continue;
        plain.push_back(node.string());
    }
    std::ranges::sort(stable);
    std::ranges::sort(plain);
    // Each group is sorted by itself, which keeps the by-id names ahead of the plain ones.
    stable.insert(stable.end(), plain.begin(), plain.end());
    return stable;
}

std::vector<std::string> list_serial_ports() {
    return list_serial_ports_in("/dev/serial/by-id", "/sys/class/tty", "/dev");
}

}  // namespace kv
