// Serial ports through termios: opening a port with its line settings (raw
// mode, any baud rate, data bits, parity including mark and space, stop
// bits, flow control), sending a break and listing the ports present.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

#include "platform/unique_fd.hpp"

namespace kv {

enum class SerialParity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class SerialFlow : std::uint8_t { None, RtsCts, XonXoff };

struct SerialSettings {
    std::uint32_t baud = 38'400;
    std::uint8_t data_bits = 8;  // 5 to 8
    SerialParity parity = SerialParity::None;
    std::uint8_t stop_bits = 1;  // 1 or 2
    SerialFlow flow = SerialFlow::None;
};

// The speed constant of a standard rate (B9600 for 9600), or 0 when the rate
// has none and must be set as a custom rate.
speed_t standard_speed(std::uint32_t baud);

// The raw-mode terminal settings for the line settings, from the port's
// current ones (speed left alone).
termios serial_termios(termios current, const SerialSettings& settings);

// How long opening waits for a port that is locked to be let go.
inline constexpr std::chrono::milliseconds kSerialLockWait{500};

// Opens the port for reading and writing, without making it the controlling
// terminal, non-blocking, locked against a second opener (TIOCEXCL and an
// exclusive flock), and applies the settings. Failures are the system's
// error text, "this is not a serial port or terminal" for other files, and
// "the port is already in use" when it is locked.
std::expected<UniqueFd, std::string> open_serial_port(const std::string& name, const SerialSettings& settings);

// Sets the line settings on an open port; the failure is the system's error text.
std::expected<void, std::string> apply_serial_settings(int fd, const SerialSettings& settings);

// The output rate the port reports (custom rates included), or none.
std::optional<std::uint32_t> serial_port_speed(int fd);

// Holds the break condition for `length` on the calling thread.
std::expected<void, std::string> send_serial_line_break(int fd, std::chrono::milliseconds length);
// Whether the descriptor is a terminal line that can take a break; the
// failure is the system's error text.
std::expected<void, std::string> check_serial_line(int fd);

// The port names of a system: the links in `by_id` (stable names of USB
// adapters) first, sorted, then /dev/NAME for each entry of `sys_class_tty`
// that has a device (a real driver behind it), sorted; each port once.
// Missing folders give nothing.
std::vector<std::string> list_serial_ports_in(const std::filesystem::path& by_id,
                                              const std::filesystem::path& sys_class_tty,
                                              const std::filesystem::path& dev);

// The ports of this machine: /dev/serial/by-id and /sys/class/tty.
std::vector<std::string> list_serial_ports();

}  // namespace kv
