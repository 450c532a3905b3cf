// OpenSSH-style option lines of a session ("Key=Value", one per line): the
// check of one line, the subset the built-in engine honours applied to a copy
// of the profile, jump-host lists and forward addresses. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/session_profile.hpp"

namespace kv {

enum class StrictHostKeyChecking { Ask, Yes, AcceptNew, No };

// What the SendEnv and SetEnv options ask to pass to the server's session.
struct EnvironmentOptions {
    // Names of this program's environment variables to send; * and ? match
    // as in OpenSSH's patterns.
    std::vector<std::string> send_patterns;
    // Variables with their values, in order; the first value of a name counts.
    std::vector<std::pair<std::string, std::string>> set;
    bool operator==(const EnvironmentOptions&) const = default;
};

// A copy of the profile with its option lines applied, and what the options
// say beyond the profile's own fields.
struct ResolvedSshOptions {
    SessionProfile profile;
    std::optional<std::uint64_t> connect_timeout;  // seconds
    std::vector<std::string> identity_files;       // as written, in line order
    std::string pubkey_algorithms;                 // empty: the library's default
    std::vector<std::string> disabled_methods;     // login methods switched off
    bool identities_only = false;
    // Only the key files named are offered: no agent and no default key
    // file (set by a login that must prove one key, never by an option).
    bool named_keys_only = false;
    StrictHostKeyChecking strict_host_key_checking = StrictHostKeyChecking::Ask;
    // From the session's own lines; the OpenSSH configuration files add theirs
    // when the session reads them (openssh_config.hpp).
    EnvironmentOptions environment;
};

// One host of a jump chain.
struct JumpHop {
    std::string user;  // empty: none named
    std::string host;
    std::uint16_t port = 22;
    bool operator==(const JumpHop&) const = default;
};

// The key (up to the first TAB, space or "=") and the value (after one
// optional "=", trimmed, one pair of surrounding double quotes removed).
std::pair<std::string, std::string> split_openssh_option(std::string_view line);

// The value of the first option line whose key matches (ASCII case ignored).
std::optional<std::string> find_openssh_option(const SessionProfile& profile, std::string_view key);

// yes/true and no/false, ASCII case ignored; anything else: none.
std::optional<bool> parse_yes_no(std::string_view text);

// The problem with one trimmed option line ("KEY needs WHAT: LINE"), or none.
// Keys the check does not know are accepted.
std::optional<std::string> validate_openssh_options(std::string_view line);

// The options applied, or the reason the built-in engine cannot honour them
// ("the OpenSSH option KEY").
std::expected<ResolvedSshOptions, std::string> resolve_ssh_options(const SessionProfile& profile);

// A comma list of [ssh://][user@]host[:port] items ("none" or empty: no hops).
std::expected<std::vector<JumpHop>, std::string> parse_jump_hosts(std::string_view text);
std::expected<JumpHop, std::string> parse_jump_host(std::string_view item);

// The profile of one hop: its host, port and user, no jump list, no
// forwards, compression, agent or X11 forwarding; only the first hop keeps
// the proxy command.
SessionProfile jump_host_profile(const SessionProfile& profile, const JumpHop& hop, bool first);

// Splits a forward's address at ":": with more pieces than `minimum` the
// first is the bind address, else the bind address is 127.0.0.1.
std::pair<std::string, std::vector<std::string>> split_forward_address(std::string_view address, std::size_t minimum);

// The option lines of a text: split at LF, CR dropped, trimmed, empty ones skipped.
std::vector<std::string_view> openssh_option_lines(std::string_view text);

// OpenSSH's pattern match: * matches any run of characters, ? one, anything
// else itself (case counts).
bool openssh_pattern_match(std::string_view pattern, std::string_view text);

// The words of an option's value, split at white space; double or single
// quotes keep white space inside a word and are removed, as OpenSSH reads
// its configuration.
std::vector<std::string> openssh_option_words(std::string_view value);

// One SendEnv value: each name is added (once), and a name with a leading
// "-" removes the names it matches as a pattern.
void add_send_env(EnvironmentOptions& environment, std::string_view value);
// One SetEnv value of NAME=VALUE items; a name already set keeps its first
// value. False when an item has no "=" or no name (nothing is added then).
bool add_set_env(EnvironmentOptions& environment, std::string_view value);

// What goes to the server, in order: the variables of `environment` (each
// "NAME=value") whose names a SendEnv pattern matches, except the names
// SetEnv gives and TERM (the tab's terminal type goes with the
// pseudo-terminal request), then SetEnv's variables.
std::vector<std::pair<std::string, std::string>> environment_to_send(const EnvironmentOptions& options,
                                                                     const std::vector<std::string>& environment);

}  // namespace kv
