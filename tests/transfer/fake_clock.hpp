// A steady clock moved by hand.
#pragma once

#include <memory>

#include "transfer/action.hpp"

namespace kv::test {

struct HandClock {
    // Held by shared pointer, so clocks already handed out, and copies of this struct, see each
    // advance.
    std::shared_ptr<SteadyInstant> at = std::make_shared<SteadyInstant>(SteadyInstant{} + std::chrono::hours(1000));
    TransferClock clock() const {
        return [a = at] { return *a; };
    }
    void advance(std::chrono::milliseconds d) { *at += d; }
};

// Other kinds of action are skipped, so an empty result means no bytes were sent.
inline std::string sent_text(const TransferActions& actions) {
    std::string out;
    for (const TransferAction& a : actions)
        if (auto* s = std::get_if<TransferAction::Send>(&a.value)) out.append(s->bytes.begin(), s->bytes.end());
    return out;
}

// Points into the given list, which must outlive the result; null when the transfer goes on.
inline const TransferAction::Finished* finished_of(const TransferActions& actions) {
    for (const TransferAction& a : actions)
        if (auto* f = std::get_if<TransferAction::Finished>(&a.value)) return f;
    return nullptr;
}

// Copies nothing: the characters must outlive the span.
inline std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kv::test
