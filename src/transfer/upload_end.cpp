/*
 * Tells a living receiver from a host shell by holding stray bytes against the packet last sent,
 * and keeps the message of a cancel that waits.
 */
#include "transfer/upload_end.hpp"

#include <algorithm>

namespace kv {

Bytes shell_line_kill() { return {0x05, 0x15}; }

void ReceiverWatch::sent(std::span<const std::uint8_t> packet) {
    packet_.assign(packet.begin(), packet.end());
    strays_.clear();
}

bool ReceiverWatch::in_packet(std::span<const std::uint8_t> run) const {
    // An empty packet matches nothing, which turns echo detection off.
    return !packet_.empty() && std::search(packet_.begin(), packet_.end(), run.begin(), run.end()) != packet_.end();
}

ReceiverWatch::Verdict ReceiverWatch::stray(std::uint8_t b) {
    strays_.push_back(b);
    if (strays_.size() > kOutputLimit) return Verdict::HostOutput;
    // Only the newest 16 bytes are compared, so other output before an echo does not hide it.
    if (strays_.size() >= kEchoRun && in_packet(std::span(strays_).last(kEchoRun))) return Verdict::Echo;
    return Verdict::Receiver;
}

bool ReceiverWatch::echoes(std::uint8_t b) const {
    // Fewer bytes before it are too likely a run of the packet by chance.
    constexpr std::size_t kBefore = 4, kAtMost = 8;
    if (strays_.size() < kBefore) return false;
    // With 10 strays, the last 8 and b must stand in the packet as one run of 9.
    Bytes run(strays_.end() - static_cast<std::ptrdiff_t>(std::min(strays_.size(), kAtMost)), strays_.end());
    run.push_back(b);
    return in_packet(run);
}

bool CancelAfterAnswer::start(std::string_view message) {
    if (message_) return false;
    message_ = std::string(message);
    return true;
}

}  // namespace kv
