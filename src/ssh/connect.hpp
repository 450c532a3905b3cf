// Turning a saved session into a logged-in SSH session: options, the chain
// of jump hosts, the host-key check against the known-hosts file (asking in
// the terminal) and the login methods in the session's order.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/session_profile.hpp"
#include "ssh/openssh_options.hpp"
#include "ssh/prompts.hpp"
#include "ssh/session.hpp"

namespace kv {

struct LoggedIn {
    ResolvedSshOptions options;
    SshSession session;
};

// What a login may offer beyond the session's own settings.
struct LoginLimits {
    // Set: the target host is offered this key file alone (empty: no key
    // at all), signed by the agent's copy of it when the agent holds it;
    // never another key of the agent, another key file, a certificate or a
    // default key file. Jump hosts log in as the session says.
    std::optional<std::string> only_key;
};

// Blocks for the connection and the login, prompts included.
std::expected<LoggedIn, std::string> connect_and_login(const SessionProfile& profile,
                                                       const std::shared_ptr<SshSessionIo>& io,
                                                       const LoginLimits& limits = {});

// For tools (the SFTP browser, Copy Key): prompts and messages go to
// `events`, answers come from `input`.
std::expected<SshSession, std::string> open_ssh_for_tool(const SessionProfile& profile, EventSender events,
                                                         WriterReceiver input);
// The same within limits (Copy Key's test login).
std::expected<SshSession, std::string> open_ssh_for_tool_within(const SessionProfile& profile, EventSender events,
                                                                WriterReceiver input, const LoginLimits& limits);

// The public-key method: key files with their passphrases and certificate
// (a key file the agent holds signs with the agent's copy first, so its
// passphrase is asked only when that does not log in), else the agent and
// libssh's automatic login; with IdentitiesOnly the default key files of
// ~/.ssh in place of those two.
std::expected<AuthStatus, std::string> login_with_public_key(SshSession& session, const SessionProfile& profile,
                                                             const ResolvedSshOptions& options, SshSessionIo& io);

// The key files tried when none is named and the agent may not be asked,
// in the order libssh's automatic login tries them.
inline constexpr const char* kDefaultKeyFiles[] = {"~/.ssh/id_ed25519", "~/.ssh/id_ecdsa", "~/.ssh/id_rsa"};

// SSH_AUTH_SOCK when set, valid UTF-8 and not empty.
std::optional<std::string> agent_socket();

// The command that removes a host's entry from a known-hosts file, as
// OpenSSH's client gives it: "ssh-keygen -R NAME", NAME being the entry's
// name (the host in lower case, "[host]:port" for a port other than 22)
// quoted for a shell where it needs it, with "-f FILE" before it when the
// file is not the one ssh-keygen edits without -f (default_file).
std::string known_host_removal_command(std::string_view host, std::uint16_t port, const std::filesystem::path& file,
                                       const std::filesystem::path& default_file);
// The home folder the password database gives (HOME when it has none): the
// one whose ~/.ssh OpenSSH's tools and libssh use.
std::filesystem::path account_home_folder();
// ~/.ssh/known_hosts in that folder, which ssh-keygen edits without -f.
std::filesystem::path default_known_hosts_file();

// "SHA256:" and the unpadded base64 of the key's SHA-256, or "(unknown)".
std::string key_fingerprint_text(const SshKey& key);

}  // namespace kv
