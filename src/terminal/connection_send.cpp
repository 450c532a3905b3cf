/*
 * Hands outgoing bytes to a connection's writer and holds a serial port in break. send_bytes and
 * send_reply pass data on unchanged when there is no Telnet state; with it, telnet_escape builds
 * the buffer first, and the two differ only in CR padding. Whether typed data needs padding
 * depends on a query that the Telnet transport registers.
 */
#include "terminal/connection_send.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/service_slot.hpp"

namespace kv {

namespace {

ServiceSlot<TelnetBinaryQuery> telnet_query;

// False until a query is registered, so bare CRs are padded by default.
bool telnet_binary(TelnetState& state) {
    TelnetBinaryQuery query = telnet_query.get();
    return query && query(state);
}

void write_buffer(ConnectionHandle& handle, Bytes bytes) {
    if (bytes.empty()) return;
    // Never waits and never drops while the writer lives; the poll holds back
    // received data while the writer is full. A writer that is gone drops it.
    handle.writer.send_past_budget(std::move(bytes));
}

}  // namespace

void register_telnet_binary_query(TelnetBinaryQuery query) { telnet_query.set(std::move(query)); }

// With pad_cr, 0D 41 FF becomes 0D 00 41 FF FF, while 0D 0A stays as it is. A CR that ends the
// buffer is padded too, since the next call's first byte is not known here.
Bytes telnet_escape(std::span<const std::uint8_t> bytes, bool pad_cr) {
    Bytes out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint8_t b = bytes[i];
        out.push_back(b);
        if (b == 0xFF) out.push_back(0xFF);
        else if (b == '\r' && pad_cr && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) out.push_back(0x00);
    }
    return out;
}

void send_bytes(ConnectionHandle& handle, std::span<const std::uint8_t> bytes) {
    if (!handle.telnet) {
        write_buffer(handle, Bytes(bytes.begin(), bytes.end()));
        return;
    }
    // raw_cr is tested first, so the query and its lock are not needed when it already rules
    // padding out.
    bool pad_cr = !handle.raw_cr && !telnet_binary(*handle.telnet);
    write_buffer(handle, telnet_escape(bytes, pad_cr));
}

void send_reply(ConnectionHandle& handle, std::span<const std::uint8_t> bytes) {
    if (!handle.telnet) {
        write_buffer(handle, Bytes(bytes.begin(), bytes.end()));
        return;
    }
    write_buffer(handle, telnet_escape(bytes, false));
}

std::expected<void, std::string> send_serial_break(ConnectionHandle& handle, std::uint32_t break_ms) {
    auto* serial = std::get_if<ConnectionHandle::StopFlag>(&handle.kind);
    if (!serial || !serial->port || !*serial->port)
        return std::unexpected(std::string("Break can only be sent on serial sessions."));
    int fd = serial->port->get();
    if (::ioctl(fd, TIOCSBRK) != 0) return std::unexpected(last_os_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<std::uint32_t>(break_ms, 1, 10'000)));
    ::ioctl(fd, TIOCCBRK);
    return {};
}

}  // namespace kv
