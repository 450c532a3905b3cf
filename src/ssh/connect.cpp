/*
 * Opens and authenticates SSH sessions. A profile is resolved into a chain of jump hosts ending in
 * the target, and each hop in turn gets its algorithms and options, connects, has its host key
 * checked and logs in. Later hops run through a forward channel on the session before them, with a
 * detached thread moving the bytes. Prompts and messages go through one shared SshSessionIo. Steps
 * that return an optional string use none for "go on" and a text for the reason to stop. The host
 * key check must stay ahead of the login, so that no password reaches an unverified server.
 */
#include "ssh/connect.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "ssh/agent_relay.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/channel.hpp"
#include "ssh/loopback.hpp"
#include "config/field_parsers.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

// Starts with a newline because it is appended straight to the text of a failed connect, as a
// second line of the same message.
constexpr std::string_view kFipsConnectNote =
    "\nFIPS mode is on: the server must offer FIPS-approved algorithms (ECDSA or RSA host keys, AES ciphers, SHA-2 "
    "MACs, NIST curve or group 14/16/18 key exchange).";

// Ties a method's name, as written in the authentication order, to its bit in the set the server
// offers. The table serves both directions: name to bit when picking a method, and bit to name
// when listing what was offered in the denial message.
struct Method {
    std::string_view name;
    AuthMethods bit;
};
constexpr Method kMethods[] = {
    {"publickey", kAuthMethodPublicKey},
    {"keyboard-interactive", kAuthMethodKeyboardInteractive},
    {"password", kAuthMethodPassword},
    {"gssapi-with-mic", kAuthMethodGssapiMic},
};

// None for a name outside the table. login() then passes over that entry, so an unknown word in
// the user's authentication order is skipped and does not end the login.
std::optional<AuthMethods> method_bit(std::string_view name) {
    for (const auto& m : kMethods)
        if (m.name == name) return m.bit;
    return std::nullopt;
}

// A host that contains a colon is an IPv6 address and gets brackets, so its own colons cannot be
// mistaken for the one before the port: "::1" with port 22 gives "[::1]:22", while "example.org"
// gives "example.org:22".
std::string address_text(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// The form known_hosts files use: the bare name for port 22, otherwise the bracketed name with the
// port, as in "[example.org]:2222". Here it only appears in messages to the user; libssh does the
// actual lookup itself.
std::string known_hosts_name(const SessionProfile& p) {
    if (p.port == 22) return p.hostname;
    return "[" + p.hostname + "]:" + std::to_string(p.port);
}

std::string error_text(const SshError& e) { return e.text(); }

// A word a POSIX shell reads back as the same text: in double quotes as
// OpenSSH writes it, or in single quotes when double quotes would not keep
// it; with `bare_when_plain`, as it is when it holds nothing the shell
// treats specially.
std::string shell_word(std::string_view text, bool bare_when_plain) {
    // Empty text never counts as plain: without quotes the shell would see no word at all. The
    // test lists ASCII ranges by hand, so the result does not depend on the locale.
    const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-/:@%+=,").find(c) != std::string_view::npos;
    });
    if (plain && bare_when_plain) return std::string(text);
    // These five characters keep a special meaning inside double quotes, so text holding one of
    // them goes to the single quoted form. A lone apostrophe is fine here: it's becomes "it's".
    if (text.find_first_of("\"\\$`!") == std::string_view::npos) return "\"" + std::string(text) + "\"";
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so an apostrophe closes the quotes, adds an
    // escaped apostrophe and opens them again: a'$b becomes 'a'\''$b'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Whether two paths name the same file (the same text once made absolute
// and normal, or the same existing file).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    // equivalent() compares the files themselves, so it sees through links, but it gives an error
    // and false when a path does not exist. That is no final answer, hence ec is not read and the
    // paths are compared next.
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    std::error_code ea, eb;
    // weakly_canonical resolves the part of a path that exists and only normalizes the rest, so a
    // known_hosts file that has not been created yet can still be compared. If either call fails,
    // the comparison falls back to the text alone.
    const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
    const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
    if (ea || eb) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

// Applies the profile to a new session and returns the first error text, or none. The order
// matters: the host name goes in before the config file is parsed, so that its Host sections can
// match, and the profile's other values go in after it, so that they replace what the file set.
// `first` marks the hop that dials out directly, `target` the last one.
std::optional<std::string> set_options(SshSession& s, const SessionProfile& p, const ResolvedSshOptions& resolved,
                                       const AlgorithmLists& lists, bool first, bool target) {
    auto fail = [](const SshResult<void>& r) -> std::optional<std::string> {
        if (!r) return error_text(r.error());
        return std::nullopt;
    };
    if (auto e = fail(s.set_option(ssh_option::Hostname{std::string(trim(p.hostname))}))) return e;
    if (p.ssh_ignore_config) {
        // Keeps libssh from reading its config files by itself during the connect. In the other
        // branch the parse result is dropped on purpose of the cast: a config file that cannot be
        // parsed does not stop the connection.
        if (auto e = fail(s.set_option(ssh_option::ProcessConfig{false}))) return e;
    } else {
        (void)s.parse_config(std::nullopt);
    }
    if (auto e = fail(s.set_option(ssh_option::Port{p.port}))) return e;
    // A blank user name is not set, which leaves the one from the config file, or libssh's
    // default, in force. The known-hosts file below follows the same rule.
    if (!trim(p.username).empty())
        if (auto e = fail(s.set_option(ssh_option::User{std::string(trim(p.username))}))) return e;
    if (!trim(p.known_hosts_file).empty())
        if (auto e = fail(s.set_option(ssh_option::KnownHosts{expand_home(p.known_hosts_file).string()}))) return e;
    // A missing timeout and an explicit 0 both end up as 20 seconds; another value is used as it
    // is.
    std::uint64_t timeout = resolved.connect_timeout.value_or(0);
    if (timeout == 0) timeout = 20;
    if (auto e = fail(s.set_option(ssh_option::Timeout{std::chrono::seconds(timeout)}))) return e;
    // Only the first hop may use the proxy command. Later hops are given a ready socket that leads
    // through the jump host before them, so they have nothing to dial.
    if (first && !trim(p.proxy_command).empty())
        if (auto e = fail(s.set_option(ssh_option::ProxyCommand{std::string(trim(p.proxy_command))}))) return e;
    // The lists (modifiers expanded for libssh) and the FIPS minimum RSA size.
    if (auto applied = apply_algorithm_lists(s, lists, p.fips_algorithms); !applied)
        return applied.error() + (p.fips_algorithms ? " (FIPS mode)" : "");
    // Compression is asked for on the target's session only. The jump hosts carry that session's
    // traffic already encrypted, and encrypted bytes do not compress.
    if (target && p.compression)
        if (auto r = s.set_raw_option(kSshOptionCompression, "yes"); !r) return r.error();
    if (p.gssapi && p.gssapi_delegate) {
        // libssh reads this option through a pointer to int, so a variable is needed; it only has
        // to live for the call.
        int one = 1;
        if (auto r = s.set_raw_option(kSshOptionGssapiDelegateCredentials, &one); !r) return r.error();
    }
    return std::nullopt;
}

// What removes the server's entry from the known-hosts file libssh checked.
std::string removal_command(const SshSession& s, const SessionProfile& p) {
    // The host and port are asked of the session and not taken from the profile, because a config
    // file read in set_options may have replaced them. The file is chosen in the same spirit: the
    // one the session reports, then the profile's, then the default.
    auto [host, port] = s.effective_host_and_port(std::string(trim(p.hostname)), p.port);
    std::filesystem::path file = default_known_hosts_file();
    if (auto used = s.known_hosts_file())
        file = expand_home(*used);
    else if (!trim(p.known_hosts_file).empty())
        file = expand_home(p.known_hosts_file);
    return known_host_removal_command(host, port, file, default_known_hosts_file());
}

// Returns none when the login may go on, otherwise the text that ends the connection. A known key
// passes at once and a changed key is refused whatever the checking mode. The two unknown cases
// and the different key type go on to the mode switch, and whatever gets through that is written
// to known_hosts.
std::optional<std::string> check_host_key(SshSession& s, const SessionProfile& p, const ResolvedSshOptions& resolved,
                                          SshSessionIo& io) {
    auto status = s.check_known_host();
    if (!status) return error_text(status.error());
    std::string fingerprint = "(unknown)";
    if (auto key = s.server_public_key()) fingerprint = key_fingerprint_text(*key);
    std::string name = known_hosts_name(p);
    const std::string failed = "Host key verification failed.";
    switch (*status) {
        case KnownHostStatus::KnownHostOk:
            return std::nullopt;
        case KnownHostStatus::KnownHostChanged: {
            // 59 is the width of the warning line between the two rows, so the three form a box.
            // Change that text and this number together.
            std::string at(59, '@');
            send_terminal_text(io.events,
                               at + "\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n" + at +
                                   "\nThe host key for '" + name +
                                   "' does not match the one in your known_hosts file.\n"
                                   "Someone could be intercepting the connection, or the server's key was changed.\n"
                                   "The server's key fingerprint is " +
                                   fingerprint + ".\nRemove the old entry (" + removal_command(s, p) +
                                   ") if the change is expected.\n");
            // No question is asked and the mode is not consulted: even with checking set to No, a
            // changed key ends the connection until the old entry is removed.
            return failed;
        }
        case KnownHostStatus::OtherKeyType:
            // Another key type on record is treated as a changed key: the
            // user is warned and asked, never silently accepted.
            send_terminal_text(io.events, "The known_hosts file has a different type of host key for '" + name +
                                              "' than the one the server offered now.\n");
            break;
        case KnownHostStatus::NoKnownHostsFile:
        case KnownHostStatus::UnknownHost:
            break;
    }
    bool other_type = *status == KnownHostStatus::OtherKeyType;
    StrictHostKeyChecking mode = resolved.strict_host_key_checking;
    // With a different key type, AcceptNew and No are raised to Ask, so the key is not added
    // without an answer. Yes stays as it is and refuses below, since it is already the stricter
    // mode.
    if (other_type && mode != StrictHostKeyChecking::Yes) mode = StrictHostKeyChecking::Ask;
    switch (mode) {
        case StrictHostKeyChecking::AcceptNew:
        case StrictHostKeyChecking::No:
            break;
        case StrictHostKeyChecking::Yes:
            send_terminal_text(io.events, "No matching host key is known for '" + name + "' (fingerprint " +
                                              fingerprint + ") and StrictHostKeyChecking is on.\n");
            return failed;
        case StrictHostKeyChecking::Ask: {
            send_terminal_text(io.events, "The authenticity of host '" + name + "' can't be established.\n" +
                                              "Host key fingerprint is " + fingerprint + ".\n");
            // Only the full word yes accepts, in either case and with blanks around it ignored.
            // "no" and "n" refuse; other input, "y" and an empty line included, asks again. A
            // failed read, such as closed input, returns its error and so also ends the loop.
            for (;;) {
                auto answer = read_prompt_line(io, "Are you sure you want to continue connecting (yes/no)? ", true);
                if (!answer) return answer.error();
                std::string a = ascii_lower(trim(*answer));
                if (a == "yes") break;
                if (a == "no" || a == "n") return failed;
                send_terminal_text(io.events, "Please type 'yes' or 'no'.\n");
            }
            break;
        }
    }
    // Reached for AcceptNew, No and an answered Ask. A key that cannot be saved ends the
    // connection with the error, before any login is tried.
    if (auto added = s.update_known_hosts(); !added) return error_text(added.error());
    send_terminal_text(io.events,
                       "Warning: Permanently added '" + name + "' (" + fingerprint + ") to the list of known hosts.\n");
    return std::nullopt;
}

// Asks up to three times within one call. Any status but Denied returns at once, so a Partial
// reaches login(), which then looks for the next method. The "try again" text follows the first
// and second refusal only; after the third, Denied goes back and login() moves on.
std::expected<AuthStatus, std::string> password_method(SshSession& s, const std::string& user,
                                                       const SessionProfile& p, SshSessionIo& io) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto line = read_prompt_line(io, user + "@" + p.hostname + "'s password: ", false);
        if (!line) return std::unexpected(line.error());
        std::optional<std::string> password = std::move(*line);
        // Moving a short string copies its characters and may leave them in the source, so the
        // moved-from line is wiped as well as the password itself. The second wipe comes before
        // the status is looked at, so it happens on errors too.
        wipe(*line);
        auto status = s.userauth_password(std::nullopt, password);
        wipe(password);
        if (!status) return std::unexpected(error_text(status.error()));
        if (*status != AuthStatus::Denied) return *status;
        if (attempt < 3) send_terminal_text(io.events, "Permission denied, please try again.\n");
    }
    return AuthStatus::Denied;
}

// Runs the exchange in rounds. A call that returns Info means the server has sent prompts; they
// are shown and answered, and the next call sends the answers and gets either a new round or the
// final status. A round may hold no prompts at all, in which case an empty list of answers is set
// and the loop goes on.
std::expected<AuthStatus, std::string> keyboard_interactive_method(SshSession& s, SshSessionIo& io) {
    for (;;) {
        auto status = s.userauth_keyboard_interactive(std::nullopt, std::nullopt);
        if (!status) return std::unexpected(error_text(status.error()));
        if (*status != AuthStatus::Info) return *status;
        KeyboardInteractiveInfo info = s.keyboard_interactive_info();
        if (!trim(info.name).empty()) send_terminal_text(io.events, info.name + "\n");
        if (!trim(info.instruction).empty()) send_terminal_text(io.events, info.instruction + "\n");
        std::vector<std::string> answers;
        // The answers may be passwords or one-time codes, so they are wiped on both ways out of a
        // round: when a later prompt fails, and once they have been handed to the session.
        auto wipe_answers = [&] {
            for (auto& a : answers) wipe(a);
        };
        for (const auto& prompt : info.prompts) {
            auto line = read_prompt_line(io, prompt.text, prompt.echo);
            if (!line) {
                wipe_answers();
                return std::unexpected(line.error());
            }
            answers.push_back(std::move(*line));
            wipe(*line);
        }
        auto set = s.set_keyboard_interactive_answers(answers);
        wipe_answers();
        if (!set) return std::unexpected(error_text(set.error()));
    }
}

// Logs in to one hop and returns none on success, otherwise the text to show. Each pass asks which
// methods the server offers now, picks the first in the user's order that is offered and not yet
// tried, and runs it. When none is left, the denial names what the server still offers.
std::optional<std::string> login(SshSession& s, const SessionProfile& p, const ResolvedSshOptions& resolved,
                                  const std::shared_ptr<SshSessionIo>& io) {
    // The "none" request has to come first: libssh knows the server's list of methods only after
    // it. A server that asks for no authentication accepts right here.
    auto none = s.userauth_none(std::nullopt);
    if (!none) return error_text(none.error());
    if (*none == AuthStatus::Success) return std::nullopt;
    // The session's name comes first because the config file may have set it while the profile's
    // is blank. It is only used in the text of the password prompt.
    std::string user = s.user_name().value_or(p.username);

    std::vector<std::string> order;
    if (std::string_view text = trim(p.auth_order); !text.empty()) {
        for (std::string_view piece : split_fields(text, ',')) order.emplace_back(trim(piece));
    } else {
        order = {"publickey", "keyboard-interactive", "password"};
    }
    // When the profile turns GSSAPI on, it is tried first unless the order already places it.
    // Disabled methods are removed afterwards, so a disabled one stays out even if it was just
    // inserted or the user listed it.
    if (p.gssapi && std::ranges::find(order, "gssapi-with-mic") == order.end()) order.insert(order.begin(), "gssapi-with-mic");
    std::erase_if(order, [&](const std::string& m) { return std::ranges::find(resolved.disabled_methods, m) != resolved.disabled_methods.end(); });

    s.set_auth_callback(answer_auth_prompt(io));
    std::vector<std::string> tried;
    for (;;) {
        // Asked anew in each pass because the list can change after a partial success: a server
        // that wants a key and then a password may offer only "password" once the key is accepted.
        AuthMethods offered = s.userauth_list(std::nullopt);
        std::optional<std::string> pick;
        for (const auto& name : order) {
            auto bit = method_bit(name);
            if (bit && (offered & *bit) && std::ranges::find(tried, name) == tried.end()) {
                pick = name;
                break;
            }
        }
        if (!pick) {
            std::string names;
            for (const auto& m : kMethods)
                if (offered & m.bit) names += (names.empty() ? "" : ",") + std::string(m.name);
            std::string text = "Permission denied (" + names + ").";
            if ((offered & kAuthMethodPublicKey) && p.fips_algorithms)
                text += " FIPS mode is on: only ECDSA and RSA (2048 bits or more) keys can be used.";
            return text;
        }
        // Marked before it runs, so a denied method is not picked again. This is what makes the
        // loop end.
        tried.push_back(*pick);
        std::expected<AuthStatus, std::string> result = AuthStatus::Denied;
        if (*pick == "password") {
            result = password_method(s, user, p, *io);
        } else if (*pick == "keyboard-interactive") {
            result = keyboard_interactive_method(s, *io);
        } else if (*pick == "gssapi-with-mic") {
            // 0 is success and 2 partial success; every other code counts as denied, so a missing
            // Kerberos ticket does not end the login and the next method gets its turn.
            int rc = s.userauth_gssapi();
            if (rc == 0) {
                result = AuthStatus::Success;
            } else if (rc == 2) {
                result = AuthStatus::Partial;
            } else {
                send_terminal_text(io->events,
                                   "Kerberos (GSSAPI) login was not accepted; trying the other methods.\n");
                result = AuthStatus::Denied;
            }
        } else {
            // Only publickey can arrive here: a pick always has an entry in kMethods, and the
            // other three are handled above.
            result = login_with_public_key(s, p, resolved, *io);
        }
        if (!result) return result.error();
        if (*result == AuthStatus::Success) return std::nullopt;
        // After a partial success the server may want a second step of the same kind, for example
        // a password and then a code, both by keyboard-interactive. These two may therefore run
        // again, while publickey and gssapi-with-mic stay marked as tried.
        if (*result == AuthStatus::Partial)
            std::erase_if(tried, [](const std::string& m) { return m == "password" || m == "keyboard-interactive"; });
    }
}

// Whether the server says it would not take the key of the file, asked with
// its public half (its .pub file, or the half an OpenSSH key file keeps in
// the clear). Not knowing counts as no.
bool server_refuses_key(SshSession& s, const std::string& path) {
    // The .pub file is tried first; the key file itself is the fallback. When neither gives a
    // public half, the answer is false and the caller goes on to ask for the passphrase.
    auto key = import_public_key(path + ".pub");
    if (!key) key = import_public_key(path);
    if (!key) return false;
    auto offered = s.userauth_try_public_key(std::nullopt, *key);
    // A failed request also gives false, so only a clear refusal by the server makes the caller
    // skip the key.
    return offered && *offered == AuthStatus::Denied;
}

// The agent's copies of the session's key files. A key file whose public
// half the agent holds logs in through the agent first, before the file is
// opened, so an encrypted key that is in the agent needs no passphrase. Only
// that one key is shown to libssh, never the agent's others.
class AgentCopies {
public:
    AgentCopies(SshSession& session, std::optional<std::string> socket)
        : session_(session), socket_(std::move(socket)) {}

    // Success or Partial when the agent's copy of the key in `path` logged
    // in; none when it did not, or the agent does not hold it (or there is
    // no agent, or the key's public half cannot be read without its
    // passphrase).
    std::optional<AuthStatus> log_in(const std::string& path, bool fips) {
        if (!socket_) return std::nullopt;
        auto key = import_public_key(path + ".pub");
        if (!key) key = import_public_key(path);
        // In FIPS mode a key that is not approved is turned away before the agent is asked, so
        // having it in the agent does not get round the check made on key files.
        if (!key || (fips && key->fips_refused_description())) return std::nullopt;
        auto blob = key->public_key_blob();
        if (!blob) return std::nullopt;
        // The agent is asked for its list once, at the first key that gets this far, and the
        // result serves the remaining files. A failed request is stored as an empty list, so it is
        // not repeated for each file.
        if (!identities_) identities_ = list_agent_identities(*socket_).value_or(std::vector<AgentIdentity>{});
        auto held = std::ranges::find(*identities_, *blob, &AgentIdentity::blob);
        if (held == identities_->end() || !relay()) return std::nullopt;
        // The relay shows this one key only while userauth_agent runs and is emptied right after,
        // whatever the outcome. Keep the three calls together: an offer left in place would still
        // be visible to later agent requests on this session.
        relay_->offer(*held);
        auto status = session_.userauth_agent(std::nullopt);
        relay_->offer(std::nullopt);
        // An error is treated like a refusal. The caller then opens the key file, so trouble with
        // the agent does not end the login.
        if (status && (*status == AuthStatus::Success || *status == AuthStatus::Partial)) return *status;
        return std::nullopt;
    }

private:
    // The relay, made and handed to libssh as the session's agent on first use.
    bool relay() {
        // Started at most once. After a failed start relay_tried_ is set while relay_ stays null,
        // so later keys get false at once. Callers must have checked socket_ first, as log_in
        // does, because it is dereferenced below.
        if (relay_ || relay_tried_) return relay_ != nullptr;
        relay_tried_ = true;
        auto started = OneKeyAgentRelay::start(*socket_);
        if (!started) return false;
        UniqueFd end = (*started)->take_client_end();
        if (session_.set_agent_socket(end.get()) != 0) return false;
        // Ownership is given up only after libssh has accepted the descriptor. Until then `end`
        // still owns it, so the failure return above leaves it with one owner.
        end.release();  // libssh closes it with the session
        relay_ = std::move(*started);
        return true;
    }

    SshSession& session_;
    std::optional<std::string> socket_;
    std::optional<std::vector<AgentIdentity>> identities_;
    std::unique_ptr<OneKeyAgentRelay> relay_;
    bool relay_tried_ = false;
};

}  // namespace

// Builds the command line shown to the user. "Example.org" with port 2222 and the default file
// gives ssh-keygen -R "[example.org]:2222"; with port 22 it gives ssh-keygen -R example.org. The
// -f option is added only when the file is not the default one, which ssh-keygen uses by itself.
std::string known_host_removal_command(std::string_view host, std::uint16_t port, const std::filesystem::path& file,
                                       const std::filesystem::path& default_file) {
    // The name libssh gives the entry.
    std::string name = ascii_lower(host);
    if (port != 22) name = "[" + name + "]:" + std::to_string(port);
    std::string command = "ssh-keygen";
    if (!same_file(file, default_file)) command += " -f " + shell_word(file.string(), false);
    return command + " -R " + shell_word(name, true);
}

// The account's entry in the user database comes before home_dir(), which is only the fallback for
// a missing or empty entry. OpenSSH finds the home folder the same way, so the default known_hosts
// path matches the file ssh-keygen edits.
std::filesystem::path account_home_folder() {
    std::filesystem::path home;
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    if (home.empty()) home = home_dir();
    return home;
}

std::filesystem::path default_known_hosts_file() { return account_home_folder() / ".ssh" / "known_hosts"; }

// An unset, empty or non-UTF-8 variable all count as "no agent". A returned path does not mean
// that an agent is listening there.
std::optional<std::string> agent_socket() {
    const char* value = std::getenv("SSH_AUTH_SOCK");
    if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Matches the form OpenSSH prints, which has no base64 padding. A SHA-256 hash of 32 bytes encodes
// to 44 characters, the last being "=", so 43 remain after the prefix.
std::string key_fingerprint_text(const SshKey& key) {
    auto hash = key.public_key_hash(PublicKeyHashType::Sha256);
    if (!hash) return "(unknown)";
    std::string text = base64_encode(*hash);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

// Collects the key files to offer, then tries them in order: the agent's copy first, then the
// file, with its passphrase if needed. A key that cannot be used is passed over. An error text is
// returned only when a prompt or an authentication request fails, which ends the whole login.
// Success and Partial return at once, since after a Partial login() must ask for the methods
// again.
std::expected<AuthStatus, std::string> login_with_public_key(SshSession& s, const SessionProfile& p,
                                                             const ResolvedSshOptions& options, SshSessionIo& io) {
    std::string cert(trim(p.certificate_file));
    std::string key(trim(p.identity_file));
    if (!cert.empty() && key.empty()) {
        // The usual certificate name leads to its key: "id_rsa-cert.pub" has 15 characters, and
        // dropping the 9 of "-cert.pub" leaves "id_rsa". The size test makes sure something is
        // left over.
        if (cert.size() > 9 && cert.ends_with("-cert.pub")) {
            key = cert.substr(0, cert.size() - 9);
        } else {
            send_terminal_text(io.events, "The certificate needs its private key: set the key file on the SSH2 page.\n");
            return AuthStatus::Denied;
        }
    }
    // Each file with whether it was named (a missing default file is
    // passed over without a word).
    std::vector<std::pair<std::string, bool>> files;
    auto listed = [&](const std::string& f) {
        return std::ranges::any_of(files, [&](const auto& entry) { return entry.first == f; });
    };
    // The profile's own key must stay first. The loop below attaches the certificate to index 0,
    // and a certificate without a key has already been given one or returned.
    if (!key.empty()) files.emplace_back(key, true);
    for (const auto& f : options.identity_files)
        if (!listed(f)) files.emplace_back(f, true);

    if (files.empty()) {
        if (options.named_keys_only) return AuthStatus::Denied;
        if (!options.identities_only) {
            // With no key named, the whole agent is tried first. An error there is ignored and the
            // automatic login gets its turn, while a status other than Denied is final.
            if (agent_socket()) {
                auto status = s.userauth_agent(std::nullopt);
                if (status && *status != AuthStatus::Denied) return *status;
            }
            auto status = s.userauth_public_key_auto(std::nullopt, std::nullopt);
            if (!status) return std::unexpected(error_text(status.error()));
            return *status;
        }
        // IdentitiesOnly: libssh's automatic login would ask the agent too,
        // so its default key files are offered here one by one instead.
        for (const char* f : kDefaultKeyFiles) files.emplace_back(f, false);
    }

    AuthStatus final_status = AuthStatus::Denied;
    AgentCopies agent(s, agent_socket());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [file, named] = files[i];
        std::string path = expand_home(file).string();
        const bool with_certificate = !cert.empty() && i == 0;
        // A key in the agent signs there; the file is opened (and its
        // passphrase asked) only when that does not log in. The agent's key
        // carries no certificate, so a key with one is taken from its file.
        if (!with_certificate)
            if (auto logged_in = agent.log_in(path, p.fips_algorithms)) return *logged_in;
        auto imported = import_private_key(path, std::nullopt);
        if (!imported) {
            // A failed import can mean a missing file or one that needs a passphrase, and stat
            // tells them apart. A directory counts as missing, since it cannot hold a key.
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
                if (named) send_terminal_text(io.events, "The key file " + path + " does not exist.\n");
                continue;
            }
            // An encrypted key: its passphrase is asked only when the server
            // would take the key (a key not yet on the server, as when Copy
            // Public Key to Server first logs in, asks nothing).
            if (!with_certificate && server_refuses_key(s, path)) continue;
            // Three tries for each key file; after the third the next file is taken. A failed
            // prompt ends the login instead.
            for (int attempt = 0; attempt < 3 && !imported; ++attempt) {
                auto passphrase = read_prompt_line(io, "Enter passphrase for key '" + path + "': ", false);
                if (!passphrase) return std::unexpected(passphrase.error());
                std::optional<std::string> secret = std::move(*passphrase);
                wipe(*passphrase);
                imported = import_private_key(path, secret);
                wipe(secret);
                if (!imported) send_terminal_text(io.events, "Bad passphrase, try again.\n");
            }
            if (!imported) continue;
        }
        SshKey private_key = std::move(*imported);
        if (p.fips_algorithms) {
            if (auto refused = private_key.fips_refused_description()) {
                send_terminal_text(io.events, "FIPS mode: " + path + " is " + *refused +
                                                  ", which is not a FIPS-approved algorithm. Use an ECDSA "
                                                  "(nistp256/384/521) or RSA key.\n");
                continue;
            }
        }
        if (with_certificate) {
            std::string cert_path = expand_home(p.certificate_file).string();
            if (auto attached = private_key.attach_certificate(cert_path); !attached) {
                send_terminal_text(io.events, attached.error() + "\n");
                continue;
            }
        }
        auto status = s.userauth_public_key(std::nullopt, private_key);
        if (!status) return std::unexpected(error_text(status.error()));
        if (*status == AuthStatus::Success || *status == AuthStatus::Partial) return *status;
        final_status = *status;
    }
    return final_status;
}

// For jump hosts a and b and target c the chain is a, b, c: a is dialled directly, b is reached
// through a, and c through b. Every hop goes through the same steps, and a failure at any of them
// ends the whole attempt with a text that can be shown as it is.
std::expected<LoggedIn, std::string> connect_and_login(const SessionProfile& profile,
                                                       const std::shared_ptr<SshSessionIo>& io,
                                                       const LoginLimits& limits) {
    auto resolved = resolve_ssh_options(profile);
    if (!resolved) return std::unexpected("The built-in SSH engine cannot use " + resolved.error() + ".");
    auto hops = parse_jump_hosts(resolved->profile.proxy_jump);
    if (!hops) return std::unexpected(hops.error());
    std::vector<SessionProfile> chain;
    for (std::size_t i = 0; i < hops->size(); ++i)
        chain.push_back(jump_host_profile(resolved->profile, (*hops)[i], i == 0));
    chain.push_back(clone_session_profile(resolved->profile));

    std::optional<SshSession> previous;
    std::string previous_address;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const SessionProfile& p = chain[i];
        bool target = i + 1 == chain.size();
        std::string label = target ? "" : "the jump host ";
        auto lists = select_algorithms(p, *resolved);
        if (!lists) return std::unexpected(lists.error());
        auto created = SshSession::create();
        if (!created) return std::unexpected(error_text(created.error()));
        SshSession s = std::move(*created);
        if (auto e = set_options(s, p, *resolved, *lists, !previous, target)) return std::unexpected(*e);
        // Read back after set_options, because the config file may map the name to another host.
        // The jump host has to be asked for the real destination, not for the alias.
        auto [host, port] = s.effective_host_and_port(std::string(trim(p.hostname)), p.port);
        std::string address = address_text(host, port);
        if (previous) {
            auto channel = previous->new_channel();
            // The last two arguments only tell the jump host where the connection is said to come
            // from. There is no real client socket behind it, so a loopback address and port 0 are
            // given.
            SshResult<void> opened = channel ? channel->open_forward(host, port, "127.0.0.1", 0)
                                             : SshResult<void>(std::unexpected(channel.error()));
            if (!opened)
                return std::unexpected("The jump host " + previous_address + " could not connect to " + address +
                                       ": " + error_text(opened.error()));
            // libssh wants a socket, not a channel, so a connected pair stands between them: the
            // new session uses one end, and the relay thread copies between the other end and the
            // channel.
            auto pair = loopback_socket_pair();
            if (!pair) return std::unexpected("Cannot set up the jump host connection: " + pair.error());
            if (auto r = s.set_option(ssh_option::Socket{pair->connecting.get()}); !r)
                return std::unexpected(error_text(r.error()));
            pair->connecting.release();  // libssh closes it with the session
            // The thread must be running before connect() below, since the handshake already
            // travels through it. It gets its own copy of the jump session, as `previous` is
            // replaced after this hop. SshChannel can only be moved, so it is held by a shared
            // pointer, which keeps the lambda copyable.
            auto relay = spawn_thread(
                "ssh-jump", [jump = *previous, ch = std::make_shared<SshChannel>(std::move(*channel)),
                             fd = std::make_shared<UniqueFd>(std::move(pair->accepted))]() mutable {
                    relay_jump_channel(std::move(jump), std::move(*ch), std::move(*fd));
                });
            if (!relay) return std::unexpected(relay.error());
            relay->detach();
        }
        if (auto connected = s.connect(); !connected) {
            std::string text = "Cannot connect to " + label + address + ": " + error_text(connected.error());
            if (p.fips_algorithms) text += kFipsConnectNote;
            return std::unexpected(text);
        }
        if (auto e = check_host_key(s, p, *resolved, *io)) return std::unexpected(*e);
        if (target && limits.only_key) {
            // The target's login offers the one key and nothing else.
            chain[i].identity_file = *limits.only_key;
            chain[i].certificate_file.clear();
            resolved->identity_files.clear();
            resolved->named_keys_only = true;
        }
        auto failed = login(s, p, *resolved, io);
        // Done before the result is looked at, so the callback is gone whether the login failed,
        // the session is returned, or it becomes the next jump host.
        s.clear_auth_callback();
        if (failed) return std::unexpected(*failed);
        if (target) return LoggedIn{std::move(*resolved), std::move(s)};
        previous = std::move(s);
        previous_address = address;
    }
    return std::unexpected("Connection lost");
}

// The same open with default limits, so no single key is forced on the login.
std::expected<SshSession, std::string> open_ssh_for_tool(const SessionProfile& profile, EventSender events,
                                                         WriterReceiver input) {
    return open_ssh_for_tool_within(profile, std::move(events), std::move(input), {});
}

// Resolves the options once here only to give a message that suits the SFTP browser;
// connect_and_login resolves them again for its own use. On success just the session is returned,
// and the resolved options are dropped.
std::expected<SshSession, std::string> open_ssh_for_tool_within(const SessionProfile& profile, EventSender events,
                                                                WriterReceiver input, const LoginLimits& limits) {
    auto resolved = resolve_ssh_options(profile);
    if (!resolved)
        return std::unexpected("This session needs the OpenSSH client (" + resolved.error() +
                               "), so the SFTP browser cannot open it. Use an SFTP tab instead.");
    // The login needs an SshSessionIo with a control receiver, but nothing is sent on this one.
    // The sender stays in this function until it returns, so the channel keeps its sending end for
    // the whole login.
    auto [control_sender, control_receiver] = channel<SshControl>();
    auto io = std::make_shared<SshSessionIo>();
    io->events = std::move(events);
    io->input = std::move(input);
    io->control = std::move(control_receiver);
    auto logged_in = connect_and_login(profile, io, limits);
    if (!logged_in) return std::unexpected(logged_in.error());
    return std::move(logged_in->session);
}

}  // namespace kv
