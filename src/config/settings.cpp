/*
 * Builds the default state, numbers new sessions, finds records by id or name and converts window
 * geometry to program arguments and back. The lookups return pointers into the vectors of the
 * Settings passed in, so adding or removing an item can invalidate an earlier result.
 * window_state_args and parse_window_arg share one text format, and a change to one must be
 * matched in the other.
 */
#include "config/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/text.hpp"

namespace kv {

std::vector<SessionProfile> example_sessions() {
    SessionProfile local = default_session_profile();
    local.id = 1;
    local.name = "Local Shell";
    local.protocol = Protocol::LocalShell;
    local.port = 0;

    SessionProfile router = default_session_profile();
    router.id = 2;
    router.folder = "Sessions/Network";
    router.name = std::string(kExampleRouterHost);
    router.hostname = std::string(kExampleRouterHost);

    std::vector<SessionProfile> sessions;
    sessions.push_back(std::move(local));
    sessions.push_back(std::move(router));
    return sessions;
}

Settings default_settings() {
    Settings s;
    s.sessions = example_sessions();
    s.default_session = default_session_profile();
    return s;
}

void reset_settings(Settings& settings) {
    // A complete default state is built, but only the fields below are taken from it; its example
    // sessions are discarded.
    Settings fresh = default_settings();
    settings.show_manager = fresh.show_manager;
    settings.show_toolbar = fresh.show_toolbar;
    settings.show_tabs = fresh.show_tabs;
    settings.show_status = fresh.show_status;
    settings.show_command = fresh.show_command;
    settings.quick_at_startup = fresh.quick_at_startup;
    settings.use_wizard = fresh.use_wizard;
    settings.confirm_multiline_paste = fresh.confirm_multiline_paste;
    settings.update_notifications = fresh.update_notifications;
    settings.default_session = std::move(fresh.default_session);
    settings.global_button_bar.clear();
}

namespace {
// Stays at the largest value instead of wrapping round to 0.
constexpr std::uint64_t saturating_next(std::uint64_t n) {
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}
}  // namespace

std::uint64_t next_session_id(Settings& settings) {
    std::uint64_t candidate = 1;
    if (!settings.sessions.empty()) {
        std::uint64_t largest = 0;
        for (const auto& s : settings.sessions) largest = std::max(largest, s.id);
        candidate = saturating_next(largest);
    }
    // Taking the larger value keeps a deleted session's number from returning. With ids 1 and 2
    // and next_id 3 the result is 3 and next_id becomes 4; with a largest id of 9 and next_id 3
    // they are 10 and 11.
    std::uint64_t result = std::max(candidate, settings.next_id);
    settings.next_id = saturating_next(result);
    return result;
}

const SessionProfile* session_by_id(const Settings& settings, std::uint64_t id) {
    for (const auto& s : settings.sessions)
        if (s.id == id) return &s;
    return nullptr;
}

SessionProfile* session_by_id(Settings& settings, std::uint64_t id) {
    for (auto& s : settings.sessions)
        if (s.id == id) return &s;
    return nullptr;
}

const Credential* credential_by_name(const Settings& settings, std::string_view name) {
    for (const auto& c : settings.credentials)
        if (c.name == name) return &c;
    return nullptr;
}

ThemeChoice theme_in_force(const Settings& settings) { return theme_in_force(settings.theme, settings.dark_theme); }

void choose_theme(Settings& settings, ThemeChoice theme) {
    settings.theme = theme;
    settings.dark_theme = theme_is_dark(theme);
}

namespace {

std::string whole_number_text(float value) {
    // Halves away from zero; -0.3 rounds to -0 and is written so.
    char buf[64];
    // Rounding comes first because "%.0f" alone normally sends ties to the even number: 2.5 would
    // print as 2, not 3. The largest float has 39 digits, so the buffer suffices.
    std::snprintf(buf, sizeof buf, "%.0f", std::round(static_cast<double>(value)));
    return buf;
}

// A number read from one part of the --window value: surrounding white space
// is ignored; anything else that is not a number gives none.
std::optional<float> parse_float(std::string_view text) {
    text = trim(text);
    // from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text: "12px" stops at "p" and gives none.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> window_state_args(const WindowState& w) {
    auto position = [](const std::optional<float>& v) { return v ? whole_number_text(*v) : std::string("-"); };
    // An unset x with y 10.5 and size 800 by 600 gives "-,11,800,600".
    std::vector<std::string> args{"--window", position(w.x) + "," + position(w.y) + "," +
                                                  whole_number_text(w.width) + "," + whole_number_text(w.height)};
    if (w.maximized) args.emplace_back("--maximized");
    if (w.minimized) args.emplace_back("--minimized");
    if (w.fullscreen) args.emplace_back("--fullscreen");
    return args;
}

std::optional<WindowState> parse_window_arg(std::span<const std::string> args) {
    std::size_t at = 0;
    while (at < args.size() && args[at] != "--window") ++at;
    // Testing at + 1 covers both an absent option and one that is the last argument, with no value
    // after it.
    if (at + 1 >= args.size()) return std::nullopt;

    std::vector<std::string_view> parts;
    std::string_view value = args[at + 1];
    for (;;) {
        std::size_t comma = value.find(',');
        // With no comma left, find returns npos and substr takes the whole remainder, so an empty
        // last part still counts.
        parts.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (parts.size() != 4) return std::nullopt;

    // from_chars also reads "inf" and "nan", which are not usable geometry.
    auto finite = [](std::optional<float> v) -> std::optional<float> {
        if (v && std::isfinite(*v)) return v;
        return std::nullopt;
    };
    WindowState w;
    w.x = finite(parse_float(parts[0]));
    w.y = finite(parse_float(parts[1]));
    auto size = [&](std::string_view part) {
        // Unreadable, negative and non-finite sizes become 0, the value of an unsaved size.
        float v = finite(parse_float(part)).value_or(0.0F);
        return v > 0.0F ? v : 0.0F;
    };
    w.width = size(parts[2]);
    w.height = size(parts[3]);
    // The flags count anywhere in the arguments, even before "--window", but only once the
    // geometry has four parts.
    for (const auto& a : args) {
        if (a == "--maximized") w.maximized = true;
        if (a == "--minimized") w.minimized = true;
        if (a == "--fullscreen") w.fullscreen = true;
    }
    return w;
}

}  // namespace kv
