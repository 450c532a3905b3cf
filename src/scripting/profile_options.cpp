/*
 * Reads and changes single options of a session record on behalf of scripts. A given name is first
 * mapped to a key of the record's JSON form. The protocol and the SSH engine are then handled
 * directly as enum values, while other keys go through the whole record turned into JSON. A write
 * replaces one value in that JSON and reads the whole back as a record, so the record's reader
 * decides what is valid. The caller's record is assigned after that reading has succeeded.
 */
#include "scripting/profile_options.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "config/enums.hpp"
#include "config/field_parsers.hpp"
#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "core/text.hpp"

namespace kv {

namespace {

struct OptionAlias {
    std::string_view alias;
    std::string_view key;
};

// Searched before the capital-letter rule and compared with exact case. It covers names the rule
// would map elsewhere: "telnetSGA" would become "telnet_s_g_a". The size must match the entries,
// since a spare slot would hold an empty alias that matches an empty name.
constexpr std::array<OptionAlias, 18> kOptionAliases = {{
    {"host", "hostname"},
    {"keyFile", "identity_file"},
    {"auth", "auth_order"},
    {"telnetSGA", "telnet_sga"},
    {"bareCR", "bare_cr"},
    {"initialCR", "initial_cr"},
    {"terminal", "terminal_type"},
    {"label", "tab_title"},
    {"translateCR", "translate_cr"},
    {"allowOSC52", "allow_osc52"},
    {"lineDelay", "line_delay_ms"},
    {"characterDelay", "char_delay_ms"},
    {"pasteWait", "paste_wait_ms"},
    {"uploadDirectory", "upload_dir"},
    {"downloadDirectory", "download_dir"},
    {"knownHosts", "known_hosts_file"},
    {"x11Trusted", "x11_trusted"},
    {"sshEngine", "ssh_engine"},
}};

// Expects the mapped key: "cursorColor" matches only after it has become "cursor_color".
bool is_colour_key(std::string_view key) {
    return key == "foreground" || key == "background" || key == "cursor_color";
}

std::string unknown_option(std::string_view name) { return "Unknown option: " + std::string(name); }

// "#rrggbb" of a list of exactly three non-negative whole numbers, else null.
JsonValue colour_text(const JsonValue& value) {
    const JsonArray* list = value.if_array();
    if (!list) return JsonValue();
    std::vector<std::uint64_t> parts;
    for (const JsonValue& element : *list)
        if (const JsonNumber* n = element.if_number(); n && n->is_unsigned()) parts.push_back(n->unsigned_value());
    if (parts.size() != 3) return JsonValue();
    std::string text = "#";
    for (std::uint64_t part : parts) {
        // Parts above 255 are capped rather than wrapped, so 300 gives ff. The list [255, 128, 0]
        // becomes "#ff8000".
        const std::uint8_t byte = static_cast<std::uint8_t>(part > 255 ? 255 : part);
        text += hex_encode(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    }
    return JsonValue(ascii_lower(text));
}

// A whole number written as a fraction (80.0) becomes an integer.
JsonValue whole_number(JsonValue value) {
    const JsonNumber* n = value.if_number();
    if (!n || !n->is_fraction()) return value;
    const double d = n->fraction_value();
    // 80.5 stays a fraction for the record's reader to judge. NaN also leaves here, since it is
    // unequal to itself; infinities go on to the limits below.
    if (std::trunc(d) != d) return value;
    // As a double this rounds up to 2^63, one above the largest int64. Hence ">=" below: casting
    // 2^63 itself would be undefined, while -2^63 fits and is cast exactly.
    constexpr double kTop = 9223372036854775807.0;
    if (d >= kTop) return JsonValue::from_i64(std::numeric_limits<std::int64_t>::max());
    if (d < -kTop) return JsonValue::from_i64(std::numeric_limits<std::int64_t>::min());
    return JsonValue::from_i64(static_cast<std::int64_t>(d));
}

}  // namespace

std::string option_field_name(std::string_view name) {
    for (const OptionAlias& a : kOptionAliases)
        if (a.alias == name) return std::string(a.key);
    std::string key;
    key.reserve(name.size() + 4);
    for (char c : name) {
        // "cursorColor" becomes "cursor_color", and a leading capital gives a leading underscore.
        // Names already in key form pass through unchanged.
        if (c >= 'A' && c <= 'Z') {
            key += '_';
            key += static_cast<char>(c - 'A' + 'a');
        } else {
            key += c;
        }
    }
    return key;
}

std::optional<Protocol> protocol_from_name(std::string_view text) {
    const std::string lower = ascii_lower(trim(text));
    if (lower == "raw") return Protocol::Raw;
    for (Protocol p : all_variants<Protocol>())
        if (ascii_lower(enum_label(p)) == lower) return p;
    return std::nullopt;
}

std::expected<JsonValue, std::string> get_profile_option(const SessionProfile& profile, std::string_view name) {
    const std::string key = option_field_name(name);
    if (key == "ssh_engine") return JsonValue(enum_label(profile.ssh_engine));
    if (key == "protocol") return JsonValue(enum_label(profile.protocol));
    JsonValue form = session_profile_to_value(profile);
    const JsonObject* object = form.if_object();
    const JsonValue* value = object ? object->find(key) : nullptr;
    // The message carries the name as the script wrote it, not the mapped key.
    if (!value) return std::unexpected(unknown_option(name));
    if (is_colour_key(key)) return colour_text(*value);
    return *value;
}

std::expected<void, std::string> set_profile_option(SessionProfile& profile, std::string_view name, JsonValue value) {
    const std::string key = option_field_name(name);
    if (key == "id" || key == "uid" || key == "modified") return std::unexpected("The session id cannot be changed.");
    if (key == "ssh_engine") {
        // A value that is not text counts as empty text and so selects the built-in engine, as
        // does any text without "openssh" in it.
        const std::string* text = value.if_string();
        const std::string lower = ascii_lower(text ? *text : std::string());
        profile.ssh_engine = lower.find("openssh") != std::string::npos ? SshEngine::OpenSsh : SshEngine::Builtin;
        return {};
    }
    if (key == "protocol") {
        const std::string* text = value.if_string();
        const std::string given = text ? *text : std::string();
        auto protocol = protocol_from_name(given);
        if (!protocol) return std::unexpected("Unknown protocol: " + given);
        profile.protocol = *protocol;
        return {};
    }
    if (is_colour_key(key)) {
        if (const std::string* text = value.if_string()) {
            auto colour = parse_colour(*text);
            if (!colour) return std::unexpected("Not a colour: " + *text);
            value = rgb_to_value(*colour);
        }
    }
    value = whole_number(std::move(value));
    JsonValue form = session_profile_to_value(profile);
    JsonObject* object = form.if_object();
    // The key must already be in the form. Nothing is inserted, so a misspelt name is an error and
    // not a stray field.
    JsonValue* slot = object ? object->find(key) : nullptr;
    if (!slot) return std::unexpected(unknown_option(name));
    *slot = std::move(value);
    // Up to here only the JSON copy has changed, so returning the error leaves the caller's record
    // as it was.
    auto read = read_session_profile_value(std::move(form));
    if (!read) return std::unexpected("Invalid value for option " + std::string(name));
    profile = std::move(*read);
    return {};
}

}  // namespace kv
