/*
 * Wraps libssh sessions and keys so that callers see C++ values and results instead of C handles
 * and codes. A session is a shared record holding the libssh handle, its mutex, the callback table
 * and the prompt; an operation locks that mutex, makes its libssh calls, and turns the outcome
 * into a value or an error while still locked, since libssh keeps its error text inside the
 * session. Creating a session runs the process-wide initialisation first. Options and
 * configuration come before connecting, then the host key check, then login. During a login libssh
 * may call back for a passphrase, on the same thread and under the same lock.
 */
#include "ssh/session.hpp"

#include <libssh/server.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "ssh/channel.hpp"
#include "ssh/session_record.hpp"

#include "ssh/sftp.hpp"

namespace kv {

namespace detail {

// Runs when the last shared reference goes. The waiting agent channels are freed first because a
// channel needs its session's memory, and the disconnect is sent only while the link is up. The
// prompt goes last, so whatever it captured outlives the last moment libssh could call it.
SessionRecord::~SessionRecord() {
    for (ssh_channel channel : pending_agent_channels) ssh_channel_free(channel);
    pending_agent_channels.clear();
    if (session) {
        if (ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
    prompt = nullptr;
}

// Remembers how many exceptions are in flight on entry, so the destructor can tell a new one from
// one that was already unwinding. A poisoned record stops the process: an earlier holder left by
// exception, and the libssh state may be half changed.
SessionLock::SessionLock(SessionRecord& record) : record_(record), exceptions_(std::uncaught_exceptions()) {
    record_.mutex.lock();
    if (record_.poisoned) {
        std::fputs("Kelvaran: internal error: an SSH session lock was left by a failed thread\n", stderr);
        std::abort();
    }
}

// Poisons only when an exception started inside the guarded span: entry count 0 and exit count 1
// poisons, while a lock taken during an unwind (1 and 1) does not. The flag is set before the
// unlock, so the next holder is sure to see it.
SessionLock::~SessionLock() {
    if (std::uncaught_exceptions() > exceptions_) record_.poisoned = true;
    record_.mutex.unlock();
}

// Call it with the session lock held: the text belongs to the session and a later libssh call may
// replace it, hence the copy. A denied request keeps its own kind; the other error codes become
// fatal.
std::optional<SshError> recorded_error(ssh_session session) {
    int code = ssh_get_error_code(session);
    if (code == SSH_NO_ERROR) return std::nullopt;
    std::string text = from_c(ssh_get_error(session));
    if (code == SSH_REQUEST_DENIED) return SshError::request_denied(std::move(text));
    return SshError::fatal(std::move(text));
}

// The fallback is used only when libssh recorded no error of its own, so a failed call yields an
// error in either case.
SshError library_error(ssh_session session, std::string_view fallback) {
    if (auto error = recorded_error(session)) return *error;
    return SshError::fatal(std::string(fallback));
}

// Null becomes an empty string, so results of libssh getters can be passed in unchecked.
std::string from_c(const char* text) { return text ? utf8_lossy(text) : std::string(); }

}  // namespace detail

using detail::library_error;
using detail::SessionLock;
using detail::SessionRecord;

namespace {

// Guards the two values below: they are written inside the once-call, and init_ssh_library reads
// the result only after that call has returned.
std::once_flag g_init_once;
bool g_init_ok = false;
int g_init_runs = 0;

void run_init() {
    ++g_init_runs;
    // OpenSSL first, with its error strings and without an exit handler, so
    // libssh finds it ready and nothing tears it down behind our threads.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
    // A failure is kept, not retried: the once-flag is spent after this run, so later session
    // creations fail the same way.
    g_init_ok = ssh_init() == 0;
}

// A text for libssh: a copy with its terminating zero, or the nul-byte error.
SshResult<std::string> required(const std::string& text) {
    // libssh reads up to the first zero byte, so without this check a longer text would silently
    // be cut there and a different value used.
    if (auto error = nul_byte_error(text)) return std::unexpected(*error);
    return text;
}

// An optional text for libssh: absent when it is absent or holds a zero byte.
const char* optional_c(const std::optional<std::string>& text) {
    // The pointer leads into the caller's string and is valid only while that string lives
    // unchanged; the callers here use it within a single libssh call.
    if (!text || text->find('\0') != std::string::npos) return nullptr;
    return text->c_str();
}

// Codes 0 to 4 match AuthStatus by number, so a refused login (1) is a normal result, Denied.
// Anything else, such as libssh's error code -1, becomes an error carrying the session's recorded
// text.
SshResult<AuthStatus> map_auth_result(ssh_session session, int code) {
    if (code >= 0 && code <= 4) return static_cast<AuthStatus>(code);
    return std::unexpected(library_error(session, "authentication error"));
}

// Bridges libssh's C callback to the stored prompt. libssh gets 0 with a zero-terminated answer in
// its buffer, or -1 when there is no answer. The userdata is the record pointer set in
// SshSession::create.
int auth_prompt_callback(const char* prompt, char* buffer, std::size_t length, int echo, int verify,
                         void* userdata) {
    auto* record = static_cast<SessionRecord*>(userdata);
    std::optional<std::string> identity;
    char* current = nullptr;
    // The lock is already held by the login call that led here.
    if (ssh_userauth_publickey_auto_get_current_identity(record->session, &current) == SSH_OK && current) {
        identity = detail::from_c(current);
        ssh_string_free_char(current);
    }
    // Stands as the answer when no prompt is set, so that case takes the same failure path as a
    // prompt that fails.
    SshResult<std::string> answer = std::unexpected(SshError::fatal("no prompt callback"));
    if (record->prompt) {
        // No exception may leave this function, because its caller is C code that cannot be
        // unwound; a throw therefore becomes an ordinary failed answer.
        try {
            answer = record->prompt(detail::from_c(prompt), echo != 0, verify != 0, identity);
        } catch (const std::exception& e) {
            answer = std::unexpected(SshError::fatal(e.what()));
        } catch (...) {
            answer = std::unexpected(SshError::fatal("the prompt failed"));
        }
    }
    // One byte is reserved for the terminating zero: with a length of 128, an answer of 127 bytes
    // fits and one of 128 is refused. It is refused rather than cut, since a shortened passphrase
    // would simply be wrong.
    if (answer && answer->size() >= length) {
        // Read before the wipe because the message below still needs it.
        const std::size_t size = answer->size();
        wipe(*answer);
        answer = std::unexpected(SshError::fatal("passphrase is larger than buffer allows " + std::to_string(size) +
                                                 " vs available " + std::to_string(length)));
    }
    if (!answer) {
        std::fprintf(stderr, "Error in auth callback: %s\n", answer.error().text().c_str());
        return -1;
    }
    std::memcpy(buffer, answer->data(), answer->size());
    buffer[answer->size()] = '\0';
    // The buffer now holds the answer for libssh, so this copy of the secret is wiped before its
    // memory is released.
    wipe(*answer);
    return 0;
}

// Joins several lambdas into one visitor with an overload for each. An SshOption alternative
// without a matching lambda in set_option then fails to compile instead of being skipped at run
// time.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Defined here so that users of the header get these numbers without including libssh. The extern
// declarations in the header give the constants external linkage; a plain namespace-level const
// would be private to this source.
const int kSshOptionRsaMinSize = SSH_OPTIONS_RSA_MIN_SIZE;
const int kSshOptionCompression = SSH_OPTIONS_COMPRESSION;
const int kSshOptionGssapiDelegateCredentials = SSH_OPTIONS_GSSAPI_DELEGATE_CREDENTIALS;

// The position counts bytes from zero: the four bytes a, b, zero, c give position 2. The view
// carries its own length, which is what makes a zero byte inside the text visible.
std::optional<SshError> nul_byte_error(std::string_view text) {
    std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return SshError::fatal("nul byte found in provided data at position: " + std::to_string(at));
}

// Zero and negative durations give 0, and fractions of a millisecond are dropped: 1,500,000 ns
// gives 1, but 999,999 ns gives 0, which means no wait. Thirty days would be 2,592,000,000 ms,
// above INT_MAX, so it is clamped rather than wrapping to a negative number.
int timeout_millis(std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return 0;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

// Threads arriving during the first run wait in call_once until it ends, so each caller sees the
// final result.
bool init_ssh_library() {
    std::call_once(g_init_once, run_init);
    return g_init_ok;
}

int ssh_library_init_count() { return g_init_runs; }

// The self-check matters: without it, assigning a key to itself would free the handle and lose it.
// The source is left empty, so its destructor frees nothing.
SshKey& SshKey::operator=(SshKey&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// Clearing the handle makes a second call harmless, which is needed because the destructor calls
// this again after an explicit release.
void SshKey::release() {
    if (handle_) ssh_key_free(handle_);
    handle_ = nullptr;
}

// The type is cast straight to libssh's enum, so the numbers of PublicKeyHashType must stay equal
// to libssh's. An empty key is refused before libssh is called.
SshResult<std::vector<std::uint8_t>> SshKey::public_key_hash(PublicKeyHashType type) const {
    unsigned char* hash = nullptr;
    std::size_t length = 0;
    if (!handle_ ||
        ssh_get_publickey_hash(handle_, static_cast<ssh_publickey_hash_type>(type), &hash, &length) != 0 || !hash)
        return std::unexpected(SshError::fatal("failed to get public key hash"));
    // Copied out because libssh allocated the hash and its own function must free it.
    std::vector<std::uint8_t> bytes(hash, hash + length);
    ssh_clean_pubkey_hash(&hash);
    return bytes;
}

// libssh exports the key as base64 text, and decoding that gives the wire bytes. The text is freed
// before the result is judged, so a failed decode does not leak it; an empty blob counts as a
// failure too.
SshResult<std::vector<std::uint8_t>> SshKey::public_key_blob() const {
    char* text = nullptr;
    std::optional<Bytes> blob;
    if (handle_ && ssh_pki_export_pubkey_base64(handle_, &text) == SSH_OK && text) blob = base64_decode(text);
    if (text) ssh_string_free_char(text);
    if (!blob || blob->empty()) return std::unexpected(SshError::fatal("failed to export the public key"));
    return std::move(*blob);
}

std::string SshKey::type_name() const {
    if (!handle_) return {};
    return detail::from_c(ssh_key_type_to_char(ssh_key_type(handle_)));
}

// Decides by key type alone, with certificate variants grouped under their base type. A
// security-key Ed25519 key is described as Ed25519; the FIDO wording is left for the security-key
// ECDSA types. RSA and plain ECDSA reach the default and give no description.
std::optional<std::string> SshKey::fips_refused_description() const {
    if (!handle_) return std::nullopt;
    switch (ssh_key_type(handle_)) {
        case SSH_KEYTYPE_DSS:
        case SSH_KEYTYPE_DSS_CERT01:
            return "a DSA key";
        case SSH_KEYTYPE_ED25519:
        case SSH_KEYTYPE_ED25519_CERT01:
        case SSH_KEYTYPE_SK_ED25519:
        case SSH_KEYTYPE_SK_ED25519_CERT01:
            return "an Ed25519 key";
        case SSH_KEYTYPE_SK_ECDSA:
        case SSH_KEYTYPE_SK_ECDSA_CERT01:
            return "a security-key (FIDO) key";
        default:
            return std::nullopt;
    }
}

// Loads the certificate into a temporary key, then copies its certificate data into this private
// key, so the key must already have been imported. On success this object keeps the same handle,
// now usable for certificate login.
std::expected<void, std::string> SshKey::attach_certificate(const std::string& path) {
    if (auto error = nul_byte_error(path)) return std::unexpected(error->message);
    ssh_key certificate = nullptr;
    if (ssh_pki_import_cert_file(path.c_str(), &certificate) != SSH_OK || !certificate) {
        if (certificate) ssh_key_free(certificate);
        return std::unexpected("Cannot read the certificate " + path);
    }
    int rc = ssh_pki_copy_cert_to_privkey(certificate, handle_);
    // Freed before the result is checked, so both outcomes release the temporary certificate; the
    // private key has its own copy by then.
    ssh_key_free(certificate);
    if (rc != SSH_OK) return std::unexpected("The certificate " + path + " does not match its private key");
    return {};
}

namespace {

// Gives key files a message that names the file, unlike the general zero-byte error. The path goes
// through utf8_lossy because it may hold bytes that are not valid text.
std::optional<SshError> key_path_error(const std::string& path) {
    if (std::size_t at = path.find('\0'); at != std::string::npos)
        return SshError::fatal("The key file name '" + utf8_lossy(path) + "' holds a zero byte at position " +
                               std::to_string(at) + ".");
    return std::nullopt;
}

}  // namespace

// No prompt function is handed over (the two null arguments), so libssh cannot ask: an encrypted
// key needs its passphrase passed in here. On success the returned SshKey owns the handle.
SshResult<SshKey> import_private_key(const std::string& path, const std::optional<std::string>& passphrase) {
    if (auto error = key_path_error(path)) return std::unexpected(*error);
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), optional_c(passphrase), nullptr, nullptr, &key) != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        return std::unexpected(SshError::fatal("Failed to parse ssh key from file '" + path + "'"));
    }
    return SshKey(key);
}

SshResult<SshKey> import_public_key(const std::string& path) {
    if (auto error = key_path_error(path)) return std::unexpected(*error);
    ssh_key key = nullptr;
    // A success code without a key is treated as a failure, so a returned SshKey is never empty.
    if (ssh_pki_import_pubkey_file(path.c_str(), &key) != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        return std::unexpected(SshError::fatal("Failed to read a public key from file '" + path + "'"));
    }
    return SshKey(key);
}

// Takes the same mutex as SessionLock and makes the same poison check, but also shares ownership
// of the record, so the session cannot be freed while a caller still uses the raw handle.
RawSessionGuard::RawSessionGuard(std::shared_ptr<SessionRecord> record) : record_(std::move(record)) {
    record_->mutex.lock();
    if (record_->poisoned) {
        std::fputs("Kelvaran: internal error: an SSH session lock was left by a failed thread\n", stderr);
        std::abort();
    }
}

// Moving empties the source's pointer, so only the new guard unlocks.
RawSessionGuard::RawSessionGuard(RawSessionGuard&& other) noexcept : record_(std::move(other.record_)) {}

// The unlock runs in the body, before the member drops its reference; in the other order the last
// reference could destroy the mutex while it is still locked. A moved-from guard does nothing.
RawSessionGuard::~RawSessionGuard() {
    if (record_) record_->mutex.unlock();
}

// Valid only while the guard lives; a moved-from guard has no record to read.
ssh_session_struct* RawSessionGuard::handle() const { return record_->session; }

SshResult<SshSession> SshSession::create() {
    if (!init_ssh_library()) return std::unexpected(SshError::fatal("ssh_init failed"));
    ssh_session handle = ssh_new();
    if (!handle) return std::unexpected(SshError::fatal("ssh_new failed"));
    auto record = std::make_shared<SessionRecord>();
    // From here the record owns the handle, and its destructor frees it on later exits.
    record->session = handle;
    // Fills in the structure's size field, which libssh checks, so it has to come before the table
    // is registered.
    ssh_callbacks_init(&record->callbacks);
    // A raw pointer, because a shared one stored inside the record would keep it alive forever. It
    // stays valid as the session is freed in the record's own destructor.
    record->callbacks.userdata = record.get();
    {
        SessionLock lock(*record);
        // libssh keeps the address of this table, not a copy. It therefore lives in the record,
        // and set_auth_callback can switch the hook later without registering again.
        ssh_set_callbacks(handle, &record->callbacks);
    }
    return SshSession(std::move(record));
}

// Dispatches on the option's type to one of three helpers: required text, optional text, or a
// pointer to a number. The lock covers the whole visit, so a failure reads the error of this very
// call.
SshResult<void> SshSession::set_option(const SshOption& option) {
    SessionRecord& r = *record_;
    SessionLock lock(r);
    auto fail = [&]() -> SshResult<void> { return std::unexpected(library_error(r.session, "failed to set option")); };
    auto text = [&](ssh_options_e which, const std::string& value) -> SshResult<void> {
        auto c = required(value);
        if (!c) return std::unexpected(c.error());
        if (ssh_options_set(r.session, which, c->c_str()) != 0) return fail();
        return {};
    };
    // An absent value is passed as a null pointer, and libssh decides for each option what that
    // means.
    auto optional_text = [&](ssh_options_e which, const std::optional<std::string>& value) -> SshResult<void> {
        if (ssh_options_set(r.session, which, optional_c(value)) != 0) return fail();
        return {};
    };
    auto value = [&](ssh_options_e which, const void* v) -> SshResult<void> {
        if (ssh_options_set(r.session, which, v) != 0) return fail();
        return {};
    };
    using namespace ssh_option;
    return std::visit(
        Overloaded{
            [&](const Hostname& o) { return text(SSH_OPTIONS_HOST, o.value); },
            [&](const Port& o) {
                // libssh reads an unsigned int through the pointer, so the 16-bit port is widened
                // first; passing the address of the original would make it read past the field.
                unsigned int port = o.value;
                return value(SSH_OPTIONS_PORT, &port);
            },
            [&](const LogLevel& o) {
                int level = static_cast<int>(o.value);
                return value(SSH_OPTIONS_LOG_VERBOSITY, &level);
            },
            [&](const Socket& o) {
                socket_t fd = o.fd;
                return value(SSH_OPTIONS_FD, &fd);
            },
            [&](const BindAddress& o) { return text(SSH_OPTIONS_BINDADDR, o.value); },
            [&](const User& o) { return optional_text(SSH_OPTIONS_USER, o.value); },
            [&](const SshDir& o) { return optional_text(SSH_OPTIONS_SSH_DIR, o.value); },
            [&](const KnownHosts& o) { return optional_text(SSH_OPTIONS_KNOWNHOSTS, o.value); },
            [&](const ProxyCommand& o) { return optional_text(SSH_OPTIONS_PROXYCOMMAND, o.value); },
            [&](const AddIdentity& o) { return text(SSH_OPTIONS_ADD_IDENTITY, o.value); },
            [&](const Timeout& o) {
                // libssh expects a long in microseconds. The conversion drops the rest: 1,500,900
                // ns becomes 1,500, and anything under 1,000 ns becomes 0.
                long micros = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(o.value).count());
                return value(SSH_OPTIONS_TIMEOUT_USEC, &micros);
            },
            [&](const IdentityAgent& o) { return optional_text(SSH_OPTIONS_IDENTITY_AGENT, o.value); },
            [&](const KeyExchange& o) { return text(SSH_OPTIONS_KEY_EXCHANGE, o.value); },
            [&](const HostKeys& o) { return text(SSH_OPTIONS_HOSTKEYS, o.value); },
            [&](const PublicKeyAcceptedTypes& o) { return text(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, o.value); },
            [&](const CiphersCS& o) { return text(SSH_OPTIONS_CIPHERS_C_S, o.value); },
            [&](const CiphersSC& o) { return text(SSH_OPTIONS_CIPHERS_S_C, o.value); },
            [&](const HmacCS& o) { return text(SSH_OPTIONS_HMAC_C_S, o.value); },
            [&](const HmacSC& o) { return text(SSH_OPTIONS_HMAC_S_C, o.value); },
            [&](const ProcessConfig& o) {
                int flag = o.value ? 1 : 0;
                return value(SSH_OPTIONS_PROCESS_CONFIG, &flag);
            },
            [&](const GlobalKnownHosts& o) { return optional_text(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, o.value); },
        },
        option);
}

// Nothing checks that the value has the type belonging to the option number; the caller must match
// them, since libssh reads through the pointer blindly.
std::expected<void, std::string> SshSession::set_raw_option(int option, const void* value) {
    SessionLock lock(*record_);
    if (ssh_options_set(record_->session, static_cast<ssh_options_e>(option), value) == 0) return {};
    if (auto error = detail::recorded_error(record_->session); error && !error->message.empty())
        return std::unexpected(error->message);
    return std::unexpected("Could not set an SSH option");
}

SshResult<std::string> SshSession::user_name() const {
    SessionLock lock(*record_);
    char* user = nullptr;
    if (ssh_options_get(record_->session, SSH_OPTIONS_USER, &user) != SSH_OK || !user)
        return std::unexpected(library_error(record_->session, "error getting user name"));
    // libssh allocated this text for the caller, so it is copied and then freed with libssh's own
    // function.
    std::string name = detail::from_c(user);
    ssh_string_free_char(user);
    return name;
}

// Set the host name first: libssh needs it to choose which Host sections of the file apply.
SshResult<void> SshSession::parse_config(const std::optional<std::string>& path) {
    SessionLock lock(*record_);
    if (path) {
        if (auto error = nul_byte_error(*path)) return std::unexpected(*error);
    }
    if (ssh_options_parse_config(record_->session, path ? path->c_str() : nullptr) != 0)
        return std::unexpected(library_error(
            record_->session, path ? "error parsing config file: \"" + *path + "\"" : "error parsing the default config file"));
    return {};
}

SshResult<void> SshSession::connect() {
    SessionLock lock(*record_);
    int rc = ssh_connect(record_->session);
    // Happens on a non-blocking session whose handshake is still going on. It is reported apart
    // from real failures so the caller can wait and call connect again.
    if (rc == SSH_AGAIN) return std::unexpected(SshError::try_again());
    if (rc != SSH_OK) return std::unexpected(library_error(record_->session, "ssh_connect failed"));
    return {};
}

// Needs a connected session. The key handed out belongs to the caller, and the SshKey frees it.
SshResult<SshKey> SshSession::server_public_key() const {
    SessionLock lock(*record_);
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(record_->session, &key) != SSH_OK || !key)
        return std::unexpected(library_error(record_->session, "failed to get server public key"));
    return SshKey(key);
}

// A changed or unknown key is a successful result, not an error, so a caller must look at the
// status and not just at whether the call worked. Only libssh's own error value, or one not listed
// here, reaches the default.
SshResult<KnownHostStatus> SshSession::check_known_host() {
    SessionLock lock(*record_);
    switch (ssh_session_is_known_server(record_->session)) {
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            return KnownHostStatus::NoKnownHostsFile;
        case SSH_KNOWN_HOSTS_UNKNOWN:
            return KnownHostStatus::UnknownHost;
        case SSH_KNOWN_HOSTS_OK:
            return KnownHostStatus::KnownHostOk;
        case SSH_KNOWN_HOSTS_CHANGED:
            return KnownHostStatus::KnownHostChanged;
        case SSH_KNOWN_HOSTS_OTHER:
            return KnownHostStatus::OtherKeyType;
        default:
            return std::unexpected(library_error(record_->session, "unknown error in ssh_session_is_known_server"));
    }
}

// Records the key of the server currently connected, so check_known_host and any question to the
// user belong before it.
SshResult<void> SshSession::update_known_hosts() {
    SessionLock lock(*record_);
    if (ssh_session_update_known_hosts(record_->session) != SSH_OK)
        return std::unexpected(library_error(record_->session, "error updating known hosts file"));
    return {};
}

// libssh learns the list from the server's reply to a login attempt, so userauth_none normally
// comes first; until then the set is 0.
AuthMethods SshSession::userauth_list(const std::optional<std::string>& user) {
    SessionLock lock(*record_);
    return static_cast<AuthMethods>(ssh_userauth_list(record_->session, optional_c(user)));
}

// Servers usually answer Denied, which still serves a purpose: the reply carries the methods
// userauth_list returns.
SshResult<AuthStatus> SshSession::userauth_none(const std::optional<std::string>& user) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session, ssh_userauth_none(record_->session, optional_c(user)));
}

SshResult<AuthStatus> SshSession::userauth_agent(const std::optional<std::string>& user) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session, ssh_userauth_agent(record_->session, optional_c(user)));
}

SshResult<AuthStatus> SshSession::userauth_password(const std::optional<std::string>& user,
                                                    const std::optional<std::string>& password) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session,
                           ssh_userauth_password(record_->session, optional_c(user), optional_c(password)));
}

SshResult<AuthStatus> SshSession::userauth_public_key(const std::optional<std::string>& user, const SshKey& key) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session, ssh_userauth_publickey(record_->session, optional_c(user), key.handle()));
}

SshResult<AuthStatus> SshSession::userauth_try_public_key(const std::optional<std::string>& user,
                                                          const SshKey& public_key) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session,
                           ssh_userauth_try_publickey(record_->session, optional_c(user), public_key.handle()));
}

// libssh tries the agent and the configured key files in turn. For an encrypted file it may call
// auth_prompt_callback, so the session lock can stay held for as long as the user takes to answer.
SshResult<AuthStatus> SshSession::userauth_public_key_auto(const std::optional<std::string>& user,
                                                           const std::optional<std::string>& passphrase) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session,
                           ssh_userauth_publickey_auto(record_->session, optional_c(user), optional_c(passphrase)));
}

// Called repeatedly: Info means the server has questions, which are read with
// keyboard_interactive_info and answered with set_keyboard_interactive_answers before the next
// call sends the answers.
SshResult<AuthStatus> SshSession::userauth_keyboard_interactive(const std::optional<std::string>& user,
                                                                const std::optional<std::string>& sub_methods) {
    SessionLock lock(*record_);
    return map_auth_result(record_->session,
                           ssh_userauth_kbdint(record_->session, optional_c(user), optional_c(sub_methods)));
}

// Meaningful after userauth_keyboard_interactive returned Info. The texts are copied because
// libssh replaces them with the next round of questions.
KeyboardInteractiveInfo SshSession::keyboard_interactive_info() {
    SessionLock lock(*record_);
    KeyboardInteractiveInfo info;
    info.name = detail::from_c(ssh_userauth_kbdint_getname(record_->session));
    info.instruction = detail::from_c(ssh_userauth_kbdint_getinstruction(record_->session));
    int count = ssh_userauth_kbdint_getnprompts(record_->session);
    // A negative count means libssh has no prompts pending: none to show.
    for (int i = 0; i < count; ++i) {
        char echo = 0;
        const char* prompt = ssh_userauth_kbdint_getprompt(record_->session, static_cast<unsigned>(i), &echo);
        info.prompts.push_back({detail::from_c(prompt), echo != 0});
    }
    return info;
}

// Answers match the prompts by position. It stops at the first failure, with earlier answers
// already stored: if the second of three holds a zero byte, the first has been set and the third
// is not tried.
SshResult<void> SshSession::set_keyboard_interactive_answers(const std::vector<std::string>& answers) {
    SessionLock lock(*record_);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (auto error = nul_byte_error(answers[i])) return std::unexpected(*error);
        if (ssh_userauth_kbdint_setanswer(record_->session, static_cast<unsigned>(i), answers[i].c_str()) != 0)
            return std::unexpected(library_error(record_->session, "error setting answer"));
    }
    return {};
}

// The prompt is stored before the hook is switched on, both under the lock, so no login can find
// the hook without its prompt.
void SshSession::set_auth_callback(AuthPromptCallback callback) {
    SessionLock lock(*record_);
    record_->prompt = std::move(callback);
    record_->callbacks.auth_function = auth_prompt_callback;
}

// Dropping the prompt also releases what it captured, such as the shared queues of a tab.
void SshSession::clear_auth_callback() {
    SessionLock lock(*record_);
    record_->callbacks.auth_function = nullptr;
    record_->prompt = nullptr;
}

std::optional<std::string> SshSession::last_error_text() const {
    SessionLock lock(*record_);
    if (auto error = detail::recorded_error(record_->session)) return error->text();
    return std::nullopt;
}

SshResult<void> SshSession::send_ignore(const std::string& text) {
    SessionLock lock(*record_);
    if (auto error = nul_byte_error(text)) return std::unexpected(*error);
    // Failure without a recorded error is taken as a passing condition and reported as try-again,
    // so a busy connection is not mistaken for a broken one.
    if (ssh_send_ignore(record_->session, text.c_str()) != SSH_OK) {
        if (auto error = detail::recorded_error(record_->session)) return std::unexpected(*error);
        return std::unexpected(SshError::try_again());
    }
    return {};
}

// Reports the state libssh holds and sends nothing; a peer that vanished shows only once reading
// or writing has failed.
bool SshSession::is_connected() const {
    SessionLock lock(*record_);
    return ssh_is_connected(record_->session) != 0;
}

bool SshSession::is_blocking() const {
    SessionLock lock(*record_);
    return ssh_is_blocking(record_->session) != 0;
}

void SshSession::set_blocking(bool blocking) {
    SessionLock lock(*record_);
    ssh_set_blocking(record_->session, blocking ? 1 : 0);
}

// The descriptor still belongs to the session: it may be waited on, but must not be closed by the
// caller.
int SshSession::socket() const {
    SessionLock lock(*record_);
    return ssh_get_fd(record_->session);
}

// The zero timeout means it does not wait. The result is ignored because unsent data stays queued
// for a later flush.
void SshSession::flush_output() {
    SessionLock lock(*record_);
    (void)ssh_blocking_flush(record_->session, 0);
}

// Uses an event built for this single call, polled with a zero timeout so it returns at once. If
// the event cannot be made, nothing is read and the bytes stay in the socket.
void SshSession::take_input() {
    SessionLock lock(*record_);
    ssh_event event = ssh_event_new();
    if (!event) return;
    // The session is removed again before the event is freed; otherwise it would stay tied to a
    // poll context that no longer exists.
    if (ssh_event_add_session(event, record_->session) == SSH_OK) {
        (void)ssh_event_dopoll(event, 0);
        (void)ssh_event_remove_session(event, record_->session);
    }
    ssh_event_free(event);
}

RawSessionGuard SshSession::lock_raw() const { return RawSessionGuard(record_); }

// Host and port fall back separately to the values passed in, so a failed read of one does not
// spoil the other.
std::pair<std::string, std::uint16_t> SshSession::effective_host_and_port(std::string host, std::uint16_t port) const {
    SessionLock lock(*record_);
    char* value = nullptr;
    if (ssh_options_get(record_->session, SSH_OPTIONS_HOST, &value) == SSH_OK && value) {
        host = detail::from_c(value);
        ssh_string_free_char(value);
    }
    unsigned int read_port = 0;
    // The range check comes before the narrowing cast, which would otherwise turn 70,000 into port
    // 4,464. Port 0 is refused as well and leaves the given port in place.
    if (ssh_options_get_port(record_->session, &read_port) == 0 && read_port >= 1 && read_port <= 65535)
        port = static_cast<std::uint16_t>(read_port);
    return {std::move(host), port};
}

std::optional<std::string> SshSession::known_hosts_file() const {
    SessionLock lock(*record_);
    char* value = nullptr;
    if (ssh_options_get(record_->session, SSH_OPTIONS_KNOWNHOSTS, &value) != SSH_OK || !value) return std::nullopt;
    std::string file = detail::from_c(value);
    ssh_string_free_char(value);
    return file;
}

int SshSession::userauth_gssapi() {
    SessionLock lock(*record_);
    return ssh_userauth_gssapi(record_->session);
}

int SshSession::set_agent_socket(int fd) {
    SessionLock lock(*record_);
    return ssh_set_agent_socket(record_->session, fd);
}

SshResult<void> SshSession::send_keepalive() {
    SessionLock lock(*record_);
    if (ssh_send_keepalive(record_->session) != SSH_OK)
        return std::unexpected(library_error(record_->session, "could not send a keepalive"));
    return {};
}

}  // namespace kv
