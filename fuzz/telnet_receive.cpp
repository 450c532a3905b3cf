// Telnet's receive side on arbitrary server bytes: the first byte picks the
// session flags and a split point; the bytes parsed whole and parsed in two
// reads must give the same data and the same replies, within the bounds.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "transport/telnet.hpp"

namespace {

struct Outcome {
    std::string data;
    std::string replies;
};

Outcome run(std::span<const std::uint8_t> input, bool naws, bool sga, std::size_t split) {
    kv::TelnetState state;
    state.naws = naws;
    state.sga = sga;
    state.terminal_type_answer = "XTERM-256COLOR";
    Outcome out;
    std::lock_guard guard(state.lock);
    kv::telnet_send_offers(state);
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (auto part : {input.first(split), input.subspan(split)}) {
        kv::Bytes data = kv::telnet_receive(state, part, now);
        if (data.size() > part.size()) std::abort();
        if (state.subnegotiation.size() > kv::kTelnetSubnegotiationLimit) std::abort();
        out.data.append(data.begin(), data.end());
    }
    kv::Bytes queued = kv::take_telnet_replies(state);
    out.replies.assign(queued.begin(), queued.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::span<const std::uint8_t> input(data + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : (flags >> 2) % (input.size() + 1);
    Outcome whole = run(input, flags & 1, flags & 2, 0);
    Outcome parts = run(input, flags & 1, flags & 2, split);
    if (whole.data != parts.data || whole.replies != parts.replies) std::abort();
    return 0;
}
