// Telnet's receive side on arbitrary server bytes: the first byte picks the
// session flags and a split point; the bytes parsed whole and parsed in two
// reads must give the same data and the same replies, within the bounds, and
// the replies never hold more option commands than the server sent besides
// our opening offers (each request gets one answer at most).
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

// The WILL, WONT, DO and DONT commands of a Telnet stream.
std::size_t option_commands(std::span<const std::uint8_t> stream) {
    std::size_t count = 0;
    int state = 0;  // 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
    for (const std::uint8_t b : stream) {
        switch (state) {
            case 0: state = b == 255 ? 1 : 0; break;
            case 1:
                state = b >= 251 && b <= 254 ? 2 : b == 250 ? 3 : 0;
                if (state == 2) ++count;
                break;
            case 2: state = 0; break;
            case 3: state = b == 255 ? 4 : 3; break;
            default: state = b == 240 ? 0 : 3; break;
        }
    }
    return count;
}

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
    const std::span<const std::uint8_t> replies(reinterpret_cast<const std::uint8_t*>(whole.replies.data()),
                                                whole.replies.size());
    constexpr std::size_t kOpeningOffers = 3;
    if (option_commands(replies) > option_commands(input) + kOpeningOffers) std::abort();
    return 0;
}
