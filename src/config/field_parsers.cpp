/*
 * Turns short profile texts into values: colours, port-forward lines and comma-separated lists,
 * with scans for white space and control characters. The parsers keep no state between calls. Bad
 * input comes back as an empty optional for a colour and as a message quoting the whole line for a
 * forward, while the splitters accept every text.
 */
#include "config/field_parsers.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

struct NamedColour {
    std::string_view name;
    Rgb colour;
};

constexpr NamedColour kColourNames[] = {
    {"black", {0, 0, 0}},       {"red", {220, 50, 47}},      {"green", {40, 160, 60}},
    {"yellow", {230, 190, 0}},  {"blue", {38, 110, 210}},    {"magenta", {200, 60, 200}},
    {"cyan", {20, 170, 190}},   {"white", {255, 255, 255}},  {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},  {"orange", {240, 140, 20}},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the text is lower-cased before
}

}  // namespace

// The pieces are views into the caller's buffer and must not outlive it. A separator at the end
// gives a last empty piece: "a," cut at ',' yields "a" and "".
std::vector<std::string_view> split_fields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t at = text.find(separator, start);
        fields.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return fields;
        start = at + 1;
    }
}

bool has_white_space(std::string_view text) {
    // No increment here: next_code_point moves pos past the character it decodes.
    for (std::size_t pos = 0; pos < text.size();)
        if (is_white_space(next_code_point(text, pos))) return true;
    return false;
}

bool has_control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (is_control(next_code_point(text, pos))) return true;
    return false;
}

std::optional<Rgb> parse_colour(std::string_view text) {
    std::string t = ascii_lower(trim(text));
    if (t.empty()) return std::nullopt;
    for (const auto& named : kColourNames)
        if (named.name == t) return named.colour;
    if (t[0] != '#') return std::nullopt;
    if (t.size() == 7) {
        std::uint8_t channels[3];
        for (int i = 0; i < 3; ++i) {
            int hi = hex_digit(t[1 + 2 * i]), lo = hex_digit(t[2 + 2 * i]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Two digits make one channel: in "#dc322f" the first pair gives 13 * 16 + 12 = 220.
            channels[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return Rgb{channels[0], channels[1], channels[2]};
    }
    if (t.size() == 4) {
        std::uint8_t channels[3];
        for (int i = 0; i < 3; ++i) {
            int d = hex_digit(t[1 + i]);
            if (d < 0) return std::nullopt;
            // d * 17 equals d * 16 + d, the digit written twice, so "#f80" reads as "#ff8800":
            // 255, 136, 0.
            channels[i] = static_cast<std::uint8_t>(d * 17);
        }
        return Rgb{channels[0], channels[1], channels[2]};
    }
    return std::nullopt;
}

std::expected<ForwardSpec, std::string> parse_forwards(std::string_view line) {
    auto fail = [&] {
        return std::unexpected("Forwards must look like L|bind:port:host:port, R|\u2026 or D|bind:port: " +
                               std::string(line));
    };
    std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return fail();
    std::string_view address = trim(line.substr(bar + 1));
    if (address.empty() || address.front() == '-' || has_white_space(address)) return fail();
    auto colons = std::count(address.begin(), address.end(), ':');
    std::string_view kind = trim(line.substr(0, bar));
    ForwardSpec forward;
    forward.address = std::string(address);
    // Only the colon count tells the shapes apart: two for "8080:db:5432", where the bind part is
    // left out, three with it. The kind letter is case-sensitive, so "l" fails.
    if (kind == "L" && (colons == 2 || colons == 3))
        forward.kind = ForwardKind::Local;
    else if (kind == "R" && (colons == 2 || colons == 3))
        forward.kind = ForwardKind::Remote;
    else if (kind == "D" && colons <= 1)
        forward.kind = ForwardKind::Dynamic;
    else
        return fail();
    return forward;
}

std::vector<std::string> split_algorithm_list(std::string_view text) {
    std::vector<std::string> names;
    // Each name is copied into its own string, so the result doesn't depend on text's lifetime.
    for (std::string_view piece : split_fields(text, ',')) names.push_back(ascii_lower(trim(piece)));
    return names;
}

}  // namespace kv
