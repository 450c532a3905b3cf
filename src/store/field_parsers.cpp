/*
 * Checks the shape of one forward line, a kind letter, a bar and an address, and returns it as a
 * ForwardSpec; hosts and port numbers in the address are not checked.
 */
#include "store/field_parsers.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

// Each call of next_code_point must move pos forward, as the loop has no step of its own.
bool has_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (is_white_space(next_code_point(text, pos))) return true;
    return false;
}

}  // namespace

std::expected<ForwardSpec, std::string> parse_forwards(std::string_view line) {
    auto fail = [&] {
        return std::unexpected("Forwards must look like L|bind:port:host:port, R|\u2026 or D|bind:port: " +
                               std::string(line));
    };
    std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return fail();
    std::string_view address = trim(line.substr(bar + 1));
    if (address.empty() || address.front() == '-' || has_white_space(address)) return fail();
    // The colon count tells the forms apart: "L|8080:db:5432" has two, a bind address makes three,
    // and "D|1080" has none.
    auto colons = std::count(address.begin(), address.end(), ':');
    std::string_view kind = trim(line.substr(0, bar));
    ForwardSpec spec;
    spec.address = std::string(address);
    if (kind == "L" && (colons == 2 || colons == 3))
        spec.kind = ForwardKind::Local;
    else if (kind == "R" && (colons == 2 || colons == 3))
        spec.kind = ForwardKind::Remote;
    else if (kind == "D" && colons <= 1)
        spec.kind = ForwardKind::Dynamic;
    else
        return fail();
    return spec;
}

}  // namespace kv
