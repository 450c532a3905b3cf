// Session options by name, for scripts: the record's JSON keys, their
// camelCase forms and a few short aliases; reading one value out of a
// session record and writing one into it with the record's own type rules.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/session_profile.hpp"
#include "json/value.hpp"

namespace kv {

// The JSON key an option name stands for: an alias, else every ASCII capital
// replaced by "_" and its lower-case letter.
std::string option_field_name(std::string_view name);

// "raw" in any case, else a protocol's display name without regard to ASCII
// case; the text is trimmed first.
std::optional<Protocol> protocol_from_name(std::string_view text);

// The option's value ("#rrggbb" for colours, display names for the protocol
// and the SSH engine), or the sentence why not.
std::expected<JsonValue, std::string> get_profile_option(const SessionProfile& profile, std::string_view name);

// Changes one option; on failure the record is left as it was.
std::expected<void, std::string> set_profile_option(SessionProfile& profile, std::string_view name, JsonValue value);

}  // namespace kv
