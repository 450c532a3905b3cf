// Serial-port sessions: opening the profile's port with its line settings,
// the "serial-reader" thread, the break, and the port names the dialogs offer.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/session_profile.hpp"
#include "platform/serial_port.hpp"
#include "transport/connection.hpp"
#include "transport/transport_table.hpp"

namespace kv {

// How long one read of the port waits; it bounds how long a closed
// session's reader lingers.
inline constexpr std::chrono::milliseconds kSerialReadWait{250};
inline constexpr std::size_t kSerialReadChunk = 4'096;

// The line settings of a profile: data bits 5 to 7 as given, anything else
// 8; 1.5 stop bits become 2 (Linux has no 1.5: the UART sends 1.5 stop bits
// for 5 data bits when asked for 2).
SerialSettings serial_settings_for(const SessionProfile& profile);

// Breaks asked for and not yet held: the tab queues them, the port's writer
// thread holds each (between two buffers, so in order with the data).
class SerialBreaks {
public:
    void add(std::chrono::milliseconds length);
    // On the writer thread: holds every waiting break on the port.
    void hold_waiting(int fd);

private:
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waiting_;
};

// An open port: closing sets the stop flag and wakes the reader and the
// writer (the reader ends without Closed; a writer held up by flow control
// gives up), so the port is let go at once; a break is handed to the
// writer, which holds the line while the window goes on.
class SerialTransport : public Transport {
public:
    SerialTransport(std::shared_ptr<UniqueFd> port, std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<StopEvent> wake = nullptr, std::shared_ptr<SerialBreaks> breaks = nullptr)
        : port_(std::move(port)), stop_(std::move(stop)), wake_(std::move(wake)), breaks_(std::move(breaks)) {}
    std::expected<void, std::string> send_break(const WriterChannel& writer, std::chrono::milliseconds length) override;
    void close() override;
    const std::shared_ptr<UniqueFd>& port() const { return port_; }

private:
    std::shared_ptr<UniqueFd> port_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<StopEvent> wake_;
    std::shared_ptr<SerialBreaks> breaks_;
};

// Opens the port (the profile's device, trimmed) and starts its reader and
// writer. Failures: "Cannot open DEVICE: REASON", or the system's error text.
std::expected<ConnectionHandle, std::string> connect_serial(const ConnectRequest& request, const EventSender& events);

// The port names the dialogs offer come from list_serial_ports (platform).

}  // namespace kv
