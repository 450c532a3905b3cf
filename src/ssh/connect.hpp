// Turning a saved session into a logged-in SSH session: options, the chain
// of jump hosts, the host-key check against the known-hosts file (asking in
// the terminal) and the login methods in the session's order.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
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

// Blocks for the connection and the login, prompts included.
std::expected<LoggedIn, std::string> connect_and_login(const SessionProfile& profile,
                                                       const std::shared_ptr<SshSessionIo>& io);

// For tools (the SFTP browser, Copy Key): prompts and messages go to
// `events`, answers come from `input`.
std::expected<SshSession, std::string> open_ssh_for_tool(const SessionProfile& profile, EventSender events,
                                                         WriterReceiver input);

// The public-key method: key files with their passphrases and certificate,
// else the agent and libssh's automatic login.
std::expected<AuthStatus, std::string> login_with_public_key(SshSession& session, const SessionProfile& profile,
                                                             const ResolvedSshOptions& options, SshSessionIo& io);

// SSH_AUTH_SOCK when set, valid UTF-8 and not empty.
std::optional<std::string> agent_socket();

// "SHA256:" and the unpadded base64 of the key's SHA-256, or "(unknown)".
std::string key_fingerprint_text(const SshKey& key);

}  // namespace kv
