#include "transport/serial.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "config/enums.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace kv {

namespace {

SerialParity parity_for(Parity parity) {
    switch (parity) {
        case Parity::None: return SerialParity::None;
        case Parity::Odd: return SerialParity::Odd;
        case Parity::Even: return SerialParity::Even;
        case Parity::Mark: return SerialParity::Mark;
        case Parity::Space: return SerialParity::Space;
    }
    return SerialParity::None;
}

SerialFlow flow_for(FlowControl flow) {
    switch (flow) {
        case FlowControl::None: return SerialFlow::None;
        case FlowControl::RtsCts: return SerialFlow::RtsCts;
        case FlowControl::XonXoff: return SerialFlow::XonXoff;
    }
    return SerialFlow::None;
}

// Thread "serial-reader": polls the port in waits of kSerialReadWait (and
// the wake-up of closing) so that a set stop flag ends it soon, without an
// event.
void serial_reader(UniqueFd port, const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<StopEvent>& wake,
                   const EventSender& events) {
    Bytes buffer(kSerialReadChunk);
    const int fd = port.get();
    while (!stop->load()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(kSerialReadWait.count()));
        if (ready > 0 && fds[1].revents) continue;  // closing: the flag is set
        const pollfd& p = fds[0];
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        bool failed = ready < 0 || (p.revents & (POLLERR | POLLNVAL));
        ssize_t got = 0;
        if (!failed) {
            got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // A port that reports readable but gives nothing has gone away
            // (a USB adapter pulled out hangs up).
            failed = got < 0 || (got == 0 && (p.revents & POLLHUP));
        }
        if (failed) {
            if (stop->load()) return;
            port.reset();
            events.send(ConnectionEvent::Closed{"Disconnected"});
            return;
        }
        if (got == 0) continue;
        Bytes data(buffer.begin(), buffer.begin() + got);
        if (!events.send(ConnectionEvent::Data{std::move(data)})) return;  // the tab is gone
    }
}

}  // namespace

SerialSettings serial_settings_for(const SessionProfile& profile) {
    SerialSettings s;
    s.baud = profile.baud;
    s.data_bits = profile.data_bits >= 5 && profile.data_bits <= 7 ? profile.data_bits : 8;
    s.parity = parity_for(profile.parity);
    s.stop_bits = profile.stop_bits == StopBits::One ? 1 : 2;
    s.flow = flow_for(profile.flow);
    return s;
}

void SerialBreaks::add(std::chrono::milliseconds length) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(length);
}

void SerialBreaks::hold_waiting(int fd) {
    std::vector<std::chrono::milliseconds> lengths;
    {
        std::lock_guard lock(mutex_);
        lengths.swap(waiting_);
    }
    // A failure shows as a port that fails: the reader reports it.
    for (std::chrono::milliseconds length : lengths) (void)send_serial_line_break(fd, length);
}

std::expected<void, std::string> SerialTransport::send_break(const WriterChannel& writer,
                                                             std::chrono::milliseconds length) {
    if (!port_ || !*port_) return std::unexpected(std::string("Break can only be sent on serial sessions."));
    if (auto line = check_serial_line(port_->get()); !line) return line;
    if (!breaks_) return send_serial_line_break(port_->get(), length);
    breaks_->add(length);
    // An empty buffer wakes the writer, behind what waits to be written.
    writer.send_past_budget(Bytes{});
    return {};
}

void SerialTransport::close() {
    if (stop_) stop_->store(true);
    if (wake_) wake_->signal();
}

std::expected<ConnectionHandle, std::string> connect_serial(const ConnectRequest& request, const EventSender& events) {
    const SessionProfile& profile = request.profile;
    const std::string name(trim(profile.device));
    if (name.empty()) return std::unexpected(std::string("No serial port is set for this session."));
    auto opened = open_serial_port(name, serial_settings_for(profile));
    if (!opened) return std::unexpected("Cannot open " + profile.device + ": " + opened.error());

    UniqueFd for_reader = opened->duplicate();
    if (!for_reader) return std::unexpected(last_os_error());
    UniqueFd for_writer = opened->duplicate();
    if (!for_writer) return std::unexpected(last_os_error());
    auto port = std::make_shared<UniqueFd>(std::move(*opened));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto wake = StopEvent::make();
    if (!wake) return std::unexpected(wake.error());

    auto reader_port = std::make_shared<UniqueFd>(std::move(for_reader));
    EventSender for_failure = events;
    auto thread = spawn_thread(
        "serial-reader",
        [reader_port, stop, wake = *wake, events = EventSender(events)]() mutable {
            serial_reader(std::move(*reader_port), stop, wake, events);
            events = EventSender();
        },
        [for_failure = std::move(for_failure)](const std::string&) {
            for_failure.send(ConnectionEvent::Closed{"Disconnected"});
        });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    auto breaks = std::make_shared<SerialBreaks>();
    WriterChannel writer = start_writer_thread(
        WriterSink{std::move(for_writer), *wake, [breaks](int fd) { breaks->hold_waiting(fd); }});
    return ConnectionHandle(std::move(writer), std::make_unique<SerialTransport>(std::move(port), std::move(stop),
                                                                                std::move(*wake), std::move(breaks)));
}

}  // namespace kv
