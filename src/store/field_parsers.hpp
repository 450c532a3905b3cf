// Parsers of a session profile's small text languages: port-forward lines.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

enum class ForwardKind : std::uint8_t { Local, Remote, Dynamic };

// One line of a profile's forwards: "L|bind:port:host:port", "R|..." or
// "D|bind:port". The address text is kept as written (trimmed); splitting it
// into hosts and ports is the user's business.
struct ForwardSpec {
    ForwardKind kind = ForwardKind::Local;
    std::string address;

    bool operator==(const ForwardSpec&) const = default;
};

std::expected<ForwardSpec, std::string> parse_forwards(std::string_view line);

}  // namespace kv
