/*
 * Checks a session profile step by step and returns at the first problem, so the order of the
 * steps decides which sentence the user sees. validate_session_profile picks steps by protocol,
 * then has the multi-line fields checked line by line. Two further checks are reached through
 * function pointers set by install_ssh_profile_checks, so this code needs no link to their
 * implementation. The profile is never changed: what the parsers return is dropped and only their
 * errors are used.
 */
#include "store/profile_check.hpp"

#include <re2/re2.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "config/field_parsers.hpp"
#include "config/key_mapping.hpp"

namespace kv {

namespace {

using Check = std::expected<void, std::string>;

// Null means that no check is installed and its step is skipped. Atomic, so one thread can
// validate a profile while another installs the checks.
std::atomic<std::expected<void, std::string> (*)(std::string_view)> openssh_option_check{nullptr};
std::atomic<std::expected<void, std::string> (*)(const SessionProfile&)> ssh_settings_check{nullptr};

Check problem(std::string text) { return std::unexpected(std::move(text)); }

bool is_ascii_alphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

Check check_host_and_port(const SessionProfile& p) {
    std::string_view host = trim(p.hostname);
    if (host.empty()) return problem("Enter a hostname or IP address.");
    if (host.front() == '-') return problem("The hostname must not start with '-' or contain spaces.");
    // Before the spaces: a tab or a line break is a control character too.
    if (has_control_character(host)) return problem("The hostname must not contain control characters.");
    if (has_white_space(host)) return problem("The hostname must not start with '-' or contain spaces.");
    if (p.port == 0) return problem("Port must be between 1 and 65535.");
    return {};
}

// The key ends at the first '=' or space, so "Port=22" and "Port 22" both give "Port". "=22" gives
// an empty key and is refused, as is a key with a hyphen. The installed check gets the whole
// trimmed line, not just the key.
Check check_ssh_option_line(std::string_view raw) {
    std::string_view line = trim(raw);
    std::size_t end = line.find_first_of("= ");
    std::string_view key = line.substr(0, end);
    bool good_key = !key.empty();
    for (char c : key) good_key = good_key && is_ascii_alphanumeric(c);
    if (!good_key) return problem("OpenSSH options must be written as Key=Value, one per line: " + std::string(line));
    if (auto check = openssh_option_check.load()) return check(line);
    return {};
}

Check check_keyword_line(std::string_view line) {
    auto fields = split_fields(line, '\t');
    if (fields.size() < 2 || !parse_colour(fields[1]))
        return problem(
            "Highlight entries need a pattern, a colour and an optional regex flag (1/0), separated by tabs.");
    // Only a third field of 1 has the pattern compiled; with another flag or none it is not tested
    // as an expression. RE2's own logging is off because its error text goes into the returned
    // sentence.
    if (fields.size() >= 3 && trim(fields[2]) == "1") {
        RE2::Options options;
        options.set_log_errors(false);
        RE2 re(re2::StringPiece(fields[0].data(), fields[0].size()), options);
        if (!re.ok()) return problem("Invalid highlight expression " + std::string(fields[0]) + ": " + re.error());
    }
    return {};
}

// The first '=' splits the line: "A=b=c" names A, and "A=" with an empty value passes, while "=b"
// and "A B=c" are refused.
Check check_environment_line(std::string_view raw) {
    std::string_view line = trim(raw);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || has_white_space(line.substr(0, eq)))
        return problem("Environment entries must be NAME=value: " + std::string(line));
    return {};
}

}  // namespace

void install_ssh_profile_checks(SshProfileChecks checks) {
    // These are two separate stores, so a validation running at the same moment may see one
    // pointer already replaced and the other not yet.
    openssh_option_check.store(checks.openssh_option);
    ssh_settings_check.store(checks.ssh_settings);
}

std::expected<void, std::string> validate_rdp_settings(const SessionProfile& p) {
    std::string_view user = trim(p.username);
    if (user.starts_with('-') || has_control_character(user))
        return problem("The user name must not start with '-' or contain control characters.");
    std::string_view domain = trim(p.rdp_domain);
    if (domain.starts_with('-') || has_control_character(domain) || domain.find_first_of("\\@") != std::string_view::npos)
        return problem("The domain must not start with '-' or contain \\ or @.");
    constexpr int kMin = 200, kMax = 8192;
    // With rdp_fit set, width and height may hold anything. Otherwise both limits are included:
    // 200 and 8192 pass, 199 and 8193 do not.
    if (!p.rdp_fit && (p.rdp_width < kMin || p.rdp_width > kMax || p.rdp_height < kMin || p.rdp_height > kMax))
        return problem("The desktop size must be between " + std::to_string(kMin) + " and " + std::to_string(kMax) +
                       " pixels each way.");
    if (trim(p.rdp_program).starts_with('-')) return problem("The RDP program must not start with '-'.");
    return {};
}

std::expected<void, std::string> validate_session_profile(const SessionProfile& p, bool need_name) {
    if (need_name && trim(p.name).empty()) return problem("Enter a session name.");
    if (p.protocol != Protocol::LocalShell && p.protocol != Protocol::Serial)
        if (auto r = check_host_and_port(p); !r) return r;
    if (p.protocol == Protocol::Rdp || p.protocol == Protocol::Vnc) {
        if (auto r = validate_rdp_settings(p); !r) return r;
    } else {
        if (!p.username.empty() && (p.username.front() == '-' || has_control_character(p.username) ||
                                    p.username.find('@') != std::string::npos))
            return problem("The username must not start with '-' or contain '@'.");
        if (p.protocol == Protocol::Serial && trim(p.device).empty()) return problem("Select a serial device.");
    }
    std::string_view jump = trim(p.proxy_jump);
    if (!jump.empty() && (jump.front() == '-' || has_control_character(jump)))
        return problem("The jump host must not start with '-'.");
    if (auto r = for_each_filled_line(p.ssh_options, check_ssh_option_line); !r) return r;
    // The option lines above are checked for every protocol; the profile as a whole only for these
    // two, once its lines have passed.
    if (p.protocol == Protocol::Ssh2 || p.protocol == Protocol::Sftp)
        if (auto check = ssh_settings_check.load())
            if (auto r = check(p); !r) return r;
    if (auto r = for_each_filled_line(p.forwards, [](std::string_view line) -> Check {
            if (auto forward = parse_forwards(trim(line)); !forward) return problem(forward.error());
            return {};
        });
        !r)
        return r;
    if (auto r = for_each_filled_line(p.keywords, check_keyword_line); !r) return r;
    if (auto r = for_each_filled_line(p.keymap, [](std::string_view line) -> Check {
            if (auto m = parse_key_mapping(line); !m) return problem(m.error());
            return {};
        });
        !r)
        return r;
    if (auto r = for_each_filled_line(p.environment, check_environment_line); !r) return r;
    // Splitting serves only to find a quote that never closes; the words are dropped, and blank
    // arguments skip the test.
    if (!trim(p.shell_args).empty() && !split_shell_words(p.shell_args))
        return problem("The shell arguments have an unmatched quote.");
    if (p.rows < 2 || p.columns < 10) return problem("Terminals need at least 2 rows and 10 columns.");
    // Written as a negated range so that NaN is refused: it fails both comparisons, whereas
    // testing for below 6 or above 48 would let it pass. 6 and 48 themselves are allowed.
    if (!(p.font_size >= 6.0F && p.font_size <= 48.0F)) return problem("The font size must be between 6 and 48.");
    return {};
}

}  // namespace kv
