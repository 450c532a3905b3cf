// The check of a session profile before it is saved or connected: the first
// problem found, as one sentence for the user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/session_profile.hpp"

namespace kv {

// need_name: the profile is being saved and must have a name.
std::expected<void, std::string> validate_session_profile(const SessionProfile& profile, bool need_name);

// The user name, domain, desktop size and RDP program of an RDP or VNC profile.
std::expected<void, std::string> validate_rdp_settings(const SessionProfile& profile);

// The checks that need the SSH engine's knowledge of OpenSSH options and
// algorithms. The SSH engine installs them once at start-up; until then
// (and in programs without the engine) those two steps accept everything.
struct SshProfileChecks {
    // One trimmed "Key=Value" line of ssh_options whose key is alphanumeric.
    std::expected<void, std::string> (*openssh_option)(std::string_view line) = nullptr;
    // The options, algorithm lists and FIPS restriction of an Ssh2/Sftp profile.
    std::expected<void, std::string> (*ssh_settings)(const SessionProfile& profile) = nullptr;
};
void install_ssh_profile_checks(SshProfileChecks checks);

}  // namespace kv
