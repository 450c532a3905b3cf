// Parsers of a session profile's small text languages: colours, port-forward
// lines, and the line walk that the profile check and the session code share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "core/text.hpp"

namespace kv {

// A colour name ("red", "grey"...; trimmed, any ASCII case), "#rrggbb" or
// "#rgb" (each digit d standing for d * 17); none for anything else.
std::optional<Rgb> parse_colour(std::string_view text);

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

// Calls f(line) for every line of a multi-line field (split at LF) that is not
// empty after trimming; the line is passed as written, CR included. Stops and
// returns the first failure f returns.
template <class F>
std::expected<void, std::string> for_each_filled_line(std::string_view text, F&& f);

// Comma-separated names, each trimmed and in ASCII lower case; empty pieces stay.
std::vector<std::string> split_algorithm_list(std::string_view text);

// The pieces between every separator; an empty text gives one empty piece.
std::vector<std::string_view> split_fields(std::string_view text, char separator);

// True when the text holds a Unicode white-space character / a control
// character (U+0000..U+001F, U+007F..U+009F).
bool has_white_space(std::string_view text);
bool has_control_character(std::string_view text);

template <class F>
std::expected<void, std::string> for_each_filled_line(std::string_view text, F&& f) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!trim(line).empty()) {
            std::expected<void, std::string> r = f(line);
            if (!r) return r;
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return {};
}

}  // namespace kv
