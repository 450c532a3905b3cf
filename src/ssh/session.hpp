// The one layer over libssh, part one: sessions, options, configuration
// files, connecting, the server key and known hosts, every login call, the
// passphrase prompt hook and private keys.
//
// Only the files of this layer (session, channel, sftp) include libssh; the
// rest of the program sees these types. Every operation takes the session's
// one lock for exactly the span of its libssh calls, so a session, its
// channels and its SFTP handles never run two libssh calls at once; different
// sessions run in parallel. libssh is initialised once per process, after
// OpenSSL, by the first create_ssh_session.
//
// Texts handed to libssh are UTF-8. A required text with a zero byte fails
// with Fatal "nul byte found in provided data at position: N" before any
// libssh call; an optional one with a zero byte is handed over as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ssh/ssh_error.hpp"

struct ssh_session_struct;
struct ssh_key_struct;

namespace kv {

namespace detail {
struct SessionRecord;
}

// libssh's verbosity, handed over unchanged.
enum class SshLogLevel : int { NoLog = 0, Warning = 1, Protocol = 2, Packet = 3, Functions = 4 };

// Numbered as libssh's userauth results.
enum class AuthStatus : int { Success = 0, Denied = 1, Partial = 2, Info = 3, Again = 4 };

// The bit set of ssh_userauth_list, unchanged (0: nothing known yet).
using AuthMethods = std::uint32_t;
inline constexpr AuthMethods kAuthMethodNone = 0x01;
inline constexpr AuthMethods kAuthMethodPassword = 0x02;
inline constexpr AuthMethods kAuthMethodPublicKey = 0x04;
inline constexpr AuthMethods kAuthMethodHostBased = 0x08;
inline constexpr AuthMethods kAuthMethodKeyboardInteractive = 0x10;
inline constexpr AuthMethods kAuthMethodGssapiMic = 0x20;

enum class KnownHostStatus : int {
    NoKnownHostsFile = 0,  // the known-hosts file does not exist
    UnknownHost = 1,       // the server is not in the file
    KnownHostOk = 2,
    KnownHostChanged = 3,  // the server's key differs from the recorded one
    OtherKeyType = 4,      // a key of another type is recorded for the server
};

// One session option with its value (see set_ssh_option).
namespace ssh_option {
struct Hostname { std::string value; };
struct Port { std::uint16_t value = 22; };
struct LogLevel { SshLogLevel value = SshLogLevel::NoLog; };
struct Socket { int fd = -1; };
struct BindAddress { std::string value; };
struct User { std::optional<std::string> value; };
struct SshDir { std::optional<std::string> value; };
struct KnownHosts { std::optional<std::string> value; };
struct ProxyCommand { std::optional<std::string> value; };
struct AddIdentity { std::string value; };
struct Timeout { std::chrono::nanoseconds value{}; };
struct IdentityAgent { std::optional<std::string> value; };
struct KeyExchange { std::string value; };
struct HostKeys { std::string value; };
struct PublicKeyAcceptedTypes { std::string value; };
struct CiphersCS { std::string value; };
struct CiphersSC { std::string value; };
struct HmacCS { std::string value; };
struct HmacSC { std::string value; };
struct ProcessConfig { bool value = false; };
struct GlobalKnownHosts { std::optional<std::string> value; };
}  // namespace ssh_option

using SshOption =
    std::variant<ssh_option::Hostname, ssh_option::Port, ssh_option::LogLevel, ssh_option::Socket,
                 ssh_option::BindAddress, ssh_option::User, ssh_option::SshDir, ssh_option::KnownHosts,
                 ssh_option::ProxyCommand, ssh_option::AddIdentity, ssh_option::Timeout, ssh_option::IdentityAgent,
                 ssh_option::KeyExchange, ssh_option::HostKeys, ssh_option::PublicKeyAcceptedTypes,
                 ssh_option::CiphersCS, ssh_option::CiphersSC, ssh_option::HmacCS, ssh_option::HmacSC,
                 ssh_option::ProcessConfig, ssh_option::GlobalKnownHosts>;

enum class PublicKeyHashType : int { Sha1 = 0, Md5 = 1, Sha256 = 2 };

struct KeyboardInteractivePrompt {
    std::string text;
    bool echo = false;  // the answer may be shown while typed
};

struct KeyboardInteractiveInfo {
    std::string name;
    std::string instruction;
    std::vector<KeyboardInteractivePrompt> prompts;
};

// Asked by libssh for a passphrase (for example while the automatic
// public-key login opens an encrypted key). It runs inside a libssh call that
// holds the session lock, so it must not call any operation of the same
// session. identity: the key file being tried, if any.
using AuthPromptCallback = std::function<SshResult<std::string>(
    const std::string& prompt, bool echo, bool verify, const std::optional<std::string>& identity)>;

// One private or public key; freed when dropped.
class SshKey {
public:
    SshKey() = default;
    explicit SshKey(ssh_key_struct* handle) : handle_(handle) {}
    SshKey(SshKey&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    SshKey& operator=(SshKey&& other) noexcept;
    SshKey(const SshKey&) = delete;
    SshKey& operator=(const SshKey&) = delete;
    ~SshKey() { release(); }

    ssh_key_struct* handle() const { return handle_; }
    // The hash of the public key (32 bytes for Sha256).
    SshResult<std::vector<std::uint8_t>> public_key_hash(PublicKeyHashType type) const;
    // The public key in the SSH wire format, as agents list it.
    SshResult<std::vector<std::uint8_t>> public_key_blob() const;
    // The key type name libssh gives ("ssh-ed25519", "ecdsa-sha2-nistp256", …).
    std::string type_name() const;
    // FIPS mode refuses DSA, Ed25519 and security-key (FIDO) keys: "a DSA
    // key", "an Ed25519 key", "a security-key (FIDO) key"; none for others.
    std::optional<std::string> fips_refused_description() const;
    // Attaches an OpenSSH certificate file to this private key. Errors:
    // "Cannot read the certificate PATH", "The certificate PATH does not
    // match its private key".
    std::expected<void, std::string> attach_certificate(const std::string& path);
    void release();

private:
    ssh_key_struct* handle_ = nullptr;
};

// Imports an OpenSSH private-key file; a wrong passphrase or an unreadable
// file gives Fatal "Failed to parse ssh key from file 'PATH'".
SshResult<SshKey> import_private_key(const std::string& path, const std::optional<std::string>& passphrase);

// Reads the public key of a key file without a passphrase: an OpenSSH
// public-key file, or the public half that an OpenSSH private-key file keeps
// in the clear (encrypted or not). Fails with Fatal "Failed to read a public
// key from file 'PATH'".
SshResult<SshKey> import_public_key(const std::string& path);

class SshSession;

// Holds the session lock while it lives and exposes the libssh handle, for
// the few libssh calls this layer does not wrap. Keep it for one call.
class RawSessionGuard {
public:
    RawSessionGuard(RawSessionGuard&&) noexcept;
    RawSessionGuard(const RawSessionGuard&) = delete;
    RawSessionGuard& operator=(const RawSessionGuard&) = delete;
    ~RawSessionGuard();
    ssh_session_struct* handle() const;

private:
    friend class SshSession;
    explicit RawSessionGuard(std::shared_ptr<detail::SessionRecord> record);
    std::shared_ptr<detail::SessionRecord> record_;
};

class SshChannel;
class SftpSession;
struct SftpWaitRules;

// A shared handle on one libssh session: copies refer to the same session,
// and channels and SFTP handles keep it alive. The last reference frees it.
class SshSession {
public:
    // Runs the one-time library initialisation, then ssh_new. Fails with
    // Fatal "ssh_init failed" (on every call once it failed) or "ssh_new failed".
    static SshResult<SshSession> create();

    SshResult<void> set_option(const SshOption& option);
    SshResult<std::string> user_name() const;
    // Reads an OpenSSH-style configuration file; none reads libssh's default.
    SshResult<void> parse_config(const std::optional<std::string>& path);
    SshResult<void> connect();
    SshResult<SshKey> server_public_key() const;
    SshResult<KnownHostStatus> check_known_host();
    SshResult<void> update_known_hosts();

    AuthMethods userauth_list(const std::optional<std::string>& user);
    SshResult<AuthStatus> userauth_none(const std::optional<std::string>& user);
    SshResult<AuthStatus> userauth_agent(const std::optional<std::string>& user);
    SshResult<AuthStatus> userauth_password(const std::optional<std::string>& user,
                                            const std::optional<std::string>& password);
    SshResult<AuthStatus> userauth_public_key(const std::optional<std::string>& user, const SshKey& key);
    // Asks whether the server would take the public key, signing nothing:
    // Success when it would, Denied when not.
    SshResult<AuthStatus> userauth_try_public_key(const std::optional<std::string>& user, const SshKey& public_key);
    SshResult<AuthStatus> userauth_public_key_auto(const std::optional<std::string>& user,
                                                   const std::optional<std::string>& passphrase);
    SshResult<AuthStatus> userauth_keyboard_interactive(const std::optional<std::string>& user,
                                                        const std::optional<std::string>& sub_methods);
    KeyboardInteractiveInfo keyboard_interactive_info();
    SshResult<void> set_keyboard_interactive_answers(const std::vector<std::string>& answers);

    void set_auth_callback(AuthPromptCallback callback);
    void clear_auth_callback();

    // The display text of libssh's recorded error, if any.
    std::optional<std::string> last_error_text() const;
    SshResult<void> send_ignore(const std::string& text);
    bool is_connected() const;
    bool is_blocking() const;
    void set_blocking(bool blocking);
    int socket() const;
    // Hands queued packets to the socket as far as it takes them now.
    void flush_output();
    // Takes in what the socket holds now, without waiting: packets for
    // channels wait in their channels, others are answered. For a pass that
    // read no channel, so that unread bytes do not keep every wait from
    // waiting.
    void take_input();
    RawSessionGuard lock_raw() const;

    // The host and port libssh will use once options and configuration are
    // applied, starting from the given ones.
    std::pair<std::string, std::uint16_t> effective_host_and_port(std::string host, std::uint16_t port) const;
    // The user's known-hosts file libssh reads (set once connected); none
    // when it cannot tell.
    std::optional<std::string> known_hosts_file() const;
    // libssh's raw result of the GSSAPI login (0 success, 2 partial, …).
    int userauth_gssapi();
    // The socket becomes the session's agent connection; libssh's raw result.
    int set_agent_socket(int fd);
    // Sends a keepalive request (keepalive@openssh.com) without waiting for the answer.
    SshResult<void> send_keepalive();

    // Sets a libssh option this layer has no variant for, by its libssh
    // number and a pointer to a value of the type libssh expects. Failure:
    // libssh's error text, or "Could not set an SSH option".
    std::expected<void, std::string> set_raw_option(int option, const void* value);

    // Channels and SFTP (see channel.hpp and sftp.hpp).
    SshResult<SshChannel> new_channel();
    SshResult<std::uint16_t> listen_forward(const std::optional<std::string>& bind_address, std::uint16_t port);
    SshResult<std::pair<SshChannel, std::uint16_t>> accept_forward(std::chrono::milliseconds timeout);
    void enable_agent_forward_accept(bool on);
    std::optional<SshChannel> accept_agent_forward();
    SshResult<SftpSession> open_sftp();
    // The subsystem's start waits by the rules, which stay the session's.
    SshResult<SftpSession> open_sftp(const SftpWaitRules& rules);

    std::shared_ptr<detail::SessionRecord> record() const { return record_; }

private:
    explicit SshSession(std::shared_ptr<detail::SessionRecord> record) : record_(std::move(record)) {}
    std::shared_ptr<detail::SessionRecord> record_;
};

// libssh's number of its minimum RSA key size option (bits, an int).
extern const int kSshOptionRsaMinSize;
extern const int kSshOptionCompression;             // text "yes"/"no"
extern const int kSshOptionGssapiDelegateCredentials;  // int

// Whether the one-time initialisation (OpenSSL, then ssh_init) succeeded;
// runs it when it has not run yet.
bool init_ssh_library();
// How often the one-time initialisation has run in this process (0 or 1).
int ssh_library_init_count();

// The first zero byte of a text handed to libssh, as the error it gives.
std::optional<SshError> nul_byte_error(std::string_view text);

// Timeouts handed to libssh as milliseconds in a signed 32-bit int (seconds
// times 1,000 plus nanoseconds / 1,000,000), clamped at 2,147,483,647.
int timeout_millis(std::chrono::nanoseconds timeout);

}  // namespace kv
