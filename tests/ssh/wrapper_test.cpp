/*
 * Exercises the SSH wrapper against a server that the tests start themselves, and checks its plain
 * helpers (error texts, timeouts, file times) without one. Peer::start brings up the server with
 * an authorized client key, Peer::session prepares an unconnected session for it, and
 * Peer::logged_in connects and authenticates; the channel and SFTP tests go on from there. Options
 * have to be set before connect, and connect has to come before host key checks and logins. The
 * helpers use EXPECT and carry on after a failure, so the tests assert that the server exists
 * before they use the peer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "ssh/channel.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::SshdServer;

const std::string& current_user() { return test::login_user(); }

// The view's length decides what is copied, so the zero that ends a literal is not sent along.
Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A server that knows one client key, with the client's files in its folder.
struct Peer {
    // Null when the server did not start. session() and logged_in() dereference it unchecked, so a
    // test asserts it first.
    std::unique_ptr<SshdServer> server;
    test::KeyPair key;
    // Path of this server's own known hosts file. start() only computes it; tests that need
    // certain contents write them.
    std::string known_hosts;

    // Returns a peer without a server when the start fails. GoogleTest's ASSERT macros need a
    // function that returns void, so a failure is recorded with EXPECT and the caller has to look
    // at the server.
    static Peer start(test::SshdOptions options = {}) {
        Peer peer;
        test::TempFolder scratch;
        auto started = SshdServer::start(options);
        EXPECT_TRUE(started) << started.error();
        if (!started) return peer;
        peer.server = std::move(*started);
        // The pair goes into the folder that session() passes as SshDir, under a usual key name,
        // so the automatic login can find it without being given a path.
        auto key = test::make_key_pair(peer.server->home() / ".ssh", "id_ed25519", "ed25519");
        EXPECT_TRUE(key) << key.error();
        peer.key = *key;
        peer.server->authorize(peer.key.public_line);
        peer.known_hosts = (peer.server->home() / ".ssh" / "known_hosts").string();
        return peer;
    }

    // Makes a session that is fully configured but not connected, so a test can still prepare
    // files or compare host keys before it logs in. The user is a parameter because the password
    // test logs in with an account of its own.
    SshSession session(const std::string& user) const {
        auto s = SshSession::create();
        EXPECT_TRUE(s) << s.error().text();
        EXPECT_TRUE(s->set_option(ssh_option::Hostname{"127.0.0.1"}));
        EXPECT_TRUE(s->set_option(ssh_option::Port{server->port()}));
        EXPECT_TRUE(s->set_option(ssh_option::User{user}));
        // The connection should depend on the options set here and not on a client configuration
        // that happens to be on the machine.
        EXPECT_TRUE(s->set_option(ssh_option::ProcessConfig{false}));
        EXPECT_TRUE(s->set_option(ssh_option::KnownHosts{known_hosts}));
        // Names a file that this code does not create, so the machine's global list of hosts has
        // no say in the host key checks.
        EXPECT_TRUE(s->set_option(ssh_option::GlobalKnownHosts{(server->folder() / "no_global").string()}));
        EXPECT_TRUE(s->set_option(ssh_option::SshDir{(server->home() / ".ssh").string()}));
        EXPECT_TRUE(s->set_option(ssh_option::Timeout{10s}));
        return *s;
    }

    // Connected and logged in with the client key.
    SshSession logged_in() const {
        // The host key is not checked on this path, as the test has just started the server
        // itself; the host key tests call session() and do that step on their own.
        SshSession s = session(current_user());
        auto connected = s.connect();
        EXPECT_TRUE(connected) << connected.error().text();
        // The member needs "this->" because the new local variable of the same name is already in
        // scope inside its own initializer.
        auto key = import_private_key(this->key.private_key.string(), std::nullopt);
        EXPECT_TRUE(key) << key.error().text();
        // No user name is passed, so the one that session() set as an option applies.
        auto status = s.userauth_public_key(std::nullopt, *key);
        EXPECT_TRUE(status) << status.error().text();
        // The fallback is Denied, so an error fails this comparison as well instead of being read
        // as a status.
        EXPECT_EQ(status.value_or(AuthStatus::Denied), AuthStatus::Success);
        return s;
    }
};

// Reads a channel (its standard error into `errors`) until the text shows
// up or the channel ends.
std::string read_until(SshChannel& channel, std::string_view wanted, std::chrono::seconds limit = 20s,
                       std::string* errors = nullptr) {
    std::string seen;
    std::uint8_t buffer[4096];
    // The limit covers the whole call and not a single read. When it runs out, the text read so
    // far is returned, and the caller's check on that text shows the failure.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms, so the deadline is looked at often. A result of 0 bytes only means
        // that nothing came in that time, not that the channel has ended.
        auto n = channel.read_timeout(buffer, false, 100ms);
        if (!n) break;
        seen.append(reinterpret_cast<char*>(buffer), *n);
        // The search covers all the text so far, so a marker split over two reads is still found.
        // An empty text is left out because find would match it at once and end the loop after the
        // first read; with it the loop runs until the channel ends.
        if (!wanted.empty() && seen.find(wanted) != std::string::npos) break;
        // Standard error is read even when the caller gave no place for it, and the bytes are then
        // dropped. The buffer can be used again because the output has already been copied.
        auto e = channel.read_nonblocking(buffer, true);
        if (e && *e > 0 && errors) errors->append(reinterpret_cast<char*>(buffer), *e);
        // The end of the channel counts only when this pass found nothing on either stream, so
        // that data still waiting to be read is not lost.
        if (*n == 0 && (!e || *e == 0) && (channel.is_eof() || channel.is_closed())) break;
    }
    return seen;
}

// Polls for the exit status (each poll handles what has arrived).
std::optional<std::uint32_t> wait_exit_status(SshChannel& channel) {
    // The status can arrive after the last output, so a single look may come too early. After 20
    // seconds the result is empty, which fails the caller's comparison with a number.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = channel.exit_status()) return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The count must be 1 although two sessions exist here and other tests in the same process may
// have made more before.
TEST(SshLibrary, InitialisesOnceForManySessions) {
    auto a = SshSession::create();
    auto b = SshSession::create();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ssh_library_init_count(), 1);
}

TEST(SshLibrary, TextsWithZeroBytes) {
    auto s = SshSession::create();
    ASSERT_TRUE(s);
    // The length has to be given: built from the literal alone, the string would stop at the zero
    // byte and hold just "abc". The error names index 3, where that byte stands.
    std::string host("abc\0def", 7);
    auto refused = s->set_option(ssh_option::Hostname{host});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Fatal: nul byte found in provided data at position: 3");
    // An optional text with a zero byte counts as absent: no error.
    EXPECT_TRUE(s->set_option(ssh_option::User{std::string("a\0b", 3)}));
    EXPECT_TRUE(s->set_option(ssh_option::User{std::nullopt}));
    // An empty list of answers is accepted, even though no prompt is open on this session.
    auto answers = s->set_keyboard_interactive_answers({});
    EXPECT_TRUE(answers);
}

TEST(SshLibrary, ErrorTexts) {
    struct Case {
        SshError error;
        std::string text;
        std::string_view debug;
        IoErrorKind io;
    };
    // The text depends on the kind: request_denied and fatal put their name before the message,
    // no_answer gives the message alone, try_again and cancelled have just their name, and an SFTP
    // status becomes a sentence.
    const Case cases[] = {
        {SshError::request_denied("no"), "RequestDenied: no", "RequestDenied", IoErrorKind::Other},
        {SshError::fatal("broken"), "Fatal: broken", "Fatal", IoErrorKind::Other},
        {SshError::try_again(), "TryAgain", "TryAgain", IoErrorKind::WouldBlock},
        {SshError::sftp_status(4), "The server refused: the operation failed.", "Sftp", IoErrorKind::Other},
        {SshError::cancelled(), "Cancelled", "Cancelled", IoErrorKind::Cancelled},
        {SshError::no_answer("silent."), "silent.", "NoAnswer", IoErrorKind::TimedOut},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug_name(), c.debug);
        EXPECT_EQ(to_io_error(c.error).kind, c.io) << c.text;
    }
    // The conversion keeps the full sentence as well as the kind, so code that sees only the I/O
    // error can still show the reason.
    EXPECT_EQ(to_io_error(SshError::sftp_status(4)).text, "The server refused: the operation failed.");
    EXPECT_EQ(to_io_error(SshError::try_again()).text, "TryAgain");
    EXPECT_EQ(to_io_error(SshError::no_answer("silent.")).text, "silent.");

    // Several codes share a kind: 2 and 10 both give NotFound, and 0, 4 and 12 give Other. Code
    // that must tell them apart needs the status code itself.
    const std::pair<std::uint32_t, IoErrorKind> kinds[] = {
        {0, IoErrorKind::Other},          {1, IoErrorKind::UnexpectedEof},    {2, IoErrorKind::NotFound},
        {3, IoErrorKind::PermissionDenied}, {4, IoErrorKind::Other},         {6, IoErrorKind::NotConnected},
        {7, IoErrorKind::ConnectionReset}, {8, IoErrorKind::Unsupported},     {10, IoErrorKind::NotFound},
        {11, IoErrorKind::AlreadyExists},  {12, IoErrorKind::Other},
    };
    for (auto [code, kind] : kinds) EXPECT_EQ(sftp_status_kind(code), kind) << code;
    // The name of the operation is worked into the sentence: "refused the read:" here, where the
    // same status without an operation says just "refused:".
    EXPECT_EQ(sftp_io_error("read", 2).text, "The server refused the read: no such file or folder.");
    EXPECT_EQ(sftp_io_error("read", 2).kind, IoErrorKind::NotFound);
}

// What a refusal says: the code's meaning, and the server's message only
// where it says more than the code's own name (as OpenSSH's never does).
TEST(SshLibrary, RefusalSentences) {
    // The rows show how a message is tidied. One that only repeats the code's name is dropped, a
    // closing full stop and line end are cut off ("Disk quota exceeded.\r\n"), and a tab or
    // newline inside becomes a space ("rmdir: not empty"). A code without a known meaning is given
    // by its number, with the message after it.
    struct Case {
        std::uint32_t code;
        std::string message;
        std::string sentence;
    } cases[] = {
        {3, "Permission denied", "The server refused: permission denied."},
        {2, "No such file", "The server refused: no such file or folder."},
        {4, "Failure", "The server refused: the operation failed."},
        {5, "Bad message", "The server refused: a name in the request is too long, or the request is malformed."},
        {8, "SSH_FX_OP_UNSUPPORTED", "The server refused: it does not support this operation."},
        {4, "", "The server refused: the operation failed."},
        {4, "Disk quota exceeded.\r\n", "The server refused: the operation failed (Disk quota exceeded)."},
        {18, "rmdir:\tnot\nempty", "The server refused: the folder is not empty (rmdir: not empty)."},
        {14, "Unknown error", "The server refused: no space is left on the file system."},
        {99, "odd", "The server refused: status 99, which this program does not know (odd)."},
    };
    for (const Case& c : cases) EXPECT_EQ(SshError::sftp_status(c.code, c.message).text(), c.sentence) << c.code;
    EXPECT_EQ(sftp_io_error("write", 4, "disk full").text, "The server refused the write: the operation failed (disk full).");
    // A hostile server's message of a megabyte is cut as every quoted server text is.
    const std::string said = SshError::sftp_status(4, std::string(1 << 20, 'x')).text();
    // The message is 1,048,576 bytes long, so a result below 400 shows that it was cut and not
    // copied whole.
    EXPECT_LT(said.size(), 400u);
    // These three bytes are the UTF-8 form of the ellipsis, which marks the place of the cut.
    EXPECT_NE(said.find("\xE2\x80\xA6"), std::string::npos);
}

TEST(SshLibrary, TimeoutsInMilliseconds) {
    EXPECT_EQ(timeout_millis(2500ms), 2500);
    // 30 days are 2,592,000,000 ms, more than a signed 32-bit integer can hold. The result stops
    // at the largest value, 2,147,483,647, and does not wrap to a negative number.
    EXPECT_EQ(timeout_millis(std::chrono::hours(24 * 30)), 2'147'483'647);
}

TEST(SshLibrary, PrivateKeys) {
    test::TempFolder folder;
    auto missing = import_private_key((folder.path() / "absent").string(), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Fatal: Failed to parse ssh key from file '" + (folder.path() / "absent").string() + "'");

    auto pair = test::make_key_pair(folder.path(), "locked", "ed25519", "sesame");
    ASSERT_TRUE(pair) << pair.error();
    // A wrong passphrase has to give an error and not a key that fails later at login.
    EXPECT_FALSE(import_private_key(pair->private_key.string(), "wrong"));
    auto key = import_private_key(pair->private_key.string(), "sesame");
    ASSERT_TRUE(key) << key.error().text();
    auto hash = key->public_key_hash(PublicKeyHashType::Sha256);
    ASSERT_TRUE(hash);
    ASSERT_EQ(hash->size(), 32U);
    // The Base64 text of 32 bytes has 44 characters, the last being the padding "=". OpenSSH
    // fingerprints leave the padding out, so the first 43 are compared.
    EXPECT_EQ("SHA256:" + base64_encode(*hash).substr(0, 43), test::key_fingerprint(pair->public_key));
    EXPECT_EQ(key->type_name(), "ssh-ed25519");
}

TEST(SshSessionPeer, KnownHostsAndPublicKeyLogin) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    SshSession s = peer.session(current_user());
    ASSERT_TRUE(s.connect());
    EXPECT_TRUE(s.is_connected());

    auto server_key = s.server_public_key();
    ASSERT_TRUE(server_key);
    auto hash = server_key->public_key_hash(PublicKeyHashType::Sha256);
    ASSERT_TRUE(hash);
    EXPECT_EQ("SHA256:" + base64_encode(*hash).substr(0, 43), peer.server->host_key_fingerprint("ed25519"));

    // Begins with an empty file, so the host is unknown until update_known_hosts adds its entry.
    test::write_text_file(peer.known_hosts, "");
    auto status = s.check_known_host();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, KnownHostStatus::UnknownHost);
    ASSERT_TRUE(s.update_known_hosts());
    // The fallback is a status that fails the check, so an error cannot pass for a known host.
    EXPECT_EQ(s.check_known_host().value_or(KnownHostStatus::UnknownHost), KnownHostStatus::KnownHostOk);
    // Lets ssh-keygen search the file too, which shows that another program can read the new
    // entry. A host on a port other than 22 is listed as "[address]:port", and the tool exits with
    // 0 when it finds the entry.
    auto found = test::run_tool({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(peer.server->port()), "-f",
                                 peer.known_hosts});
    EXPECT_EQ(found.status, 0) << found.output;

    // This request comes before userauth_list because the server's refusal of "none" carries the
    // list of methods it accepts. The fallback Success makes an error fail the check.
    EXPECT_NE(s.userauth_none(std::nullopt).value_or(AuthStatus::Success), AuthStatus::Success);
    AuthMethods methods = s.userauth_list(std::nullopt);
    EXPECT_TRUE(methods & kAuthMethodPublicKey) << methods;
    EXPECT_TRUE(methods & kAuthMethodPassword) << methods;

    test::TempFolder other;
    auto stranger = test::make_key_pair(other.path(), "stranger", "ecdsa");
    ASSERT_TRUE(stranger);
    auto stranger_key = import_private_key(stranger->private_key.string(), std::nullopt);
    ASSERT_TRUE(stranger_key);
    // A key the server does not know gives Denied and not an error, and the connection stays
    // usable: the right key logs in below on the same session.
    EXPECT_EQ(s.userauth_public_key(std::nullopt, *stranger_key).value_or(AuthStatus::Success), AuthStatus::Denied);

    auto key = import_private_key(peer.key.private_key.string(), std::nullopt);
    ASSERT_TRUE(key);
    EXPECT_EQ(s.userauth_public_key(std::nullopt, *key).value_or(AuthStatus::Denied), AuthStatus::Success);
    EXPECT_EQ(s.user_name().value_or(""), current_user());
    EXPECT_TRUE(s.send_ignore("keep"));
}

TEST(SshSessionPeer, ChangedHostKeyIsReported) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    test::TempFolder other;
    // The key has the same type as the server's own ed25519 key, so the entry and the real key
    // differ in value and not in type.
    auto impostor = test::make_key_pair(other.path(), "impostor", "ed25519");
    ASSERT_TRUE(impostor);
    // A public key line holds the type, the encoded key and a comment. A known hosts line needs
    // the first two after the host, so just those are taken.
    std::istringstream words(impostor->public_line);
    std::string type, blob;
    words >> type >> blob;
    test::write_text_file(peer.known_hosts, "[127.0.0.1]:" + std::to_string(peer.server->port()) + " " + type + " " +
                                                blob + "\n");
    SshSession s = peer.session(current_user());
    ASSERT_TRUE(s.connect());
    // The fallback KnownHostOk is the wrong answer here, so a failed check is not mistaken for a
    // changed key.
    EXPECT_EQ(s.check_known_host().value_or(KnownHostStatus::KnownHostOk), KnownHostStatus::KnownHostChanged);
}

TEST(SshSessionPeer, ConnectFailuresGiveSentences) {
    auto s = SshSession::create();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_option(ssh_option::Hostname{"127.0.0.1"}));
    const test::ClosedLoopbackPort closed;
    ASSERT_TRUE(s->set_option(ssh_option::Port{closed.port()}));
    ASSERT_TRUE(s->set_option(ssh_option::ProcessConfig{false}));
    auto refused = s->connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SshError::Kind::Fatal);
    EXPECT_FALSE(refused.error().message.empty());
    // The session keeps the text of its last failure, and it must be the same sentence that the
    // returned error gives.
    EXPECT_EQ(s->last_error_text().value_or(""), refused.error().text());
}

TEST(SshSessionPeer, EncryptedKeyAsksThroughThePromptCallback) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    // The automatic login finds the key in the session's SSH folder.
    std::filesystem::remove(peer.key.private_key);
    // Both files of the pair without a passphrase have to go. The server still accepts that key,
    // so the automatic login could use it and the callback would never be asked.
    std::filesystem::remove(peer.key.public_key);
    auto locked = test::make_key_pair(peer.server->home() / ".ssh", "id_ed25519", "ed25519", "sesame");
    ASSERT_TRUE(locked);
    peer.server->authorize(locked->public_line);

    SshSession s = peer.session(current_user());
    ASSERT_TRUE(s.connect());
    // Declared after the session and so destroyed before it. Clearing the callback at the end of
    // the test keeps the session from holding a reference to a vector that is gone.
    std::vector<std::optional<std::string>> identities;
    s.set_auth_callback([&](const std::string&, bool echo, bool, const std::optional<std::string>& identity)
                            -> SshResult<std::string> {
        EXPECT_FALSE(echo);
        identities.push_back(identity);
        return std::string("sesame");
    });
    auto status = s.userauth_public_key_auto(std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, AuthStatus::Success);
    ASSERT_FALSE(identities.empty());
    ASSERT_TRUE(identities.front());
    // The prompt must say which key it is for, since a user with several keys could not tell
    // otherwise.
    EXPECT_NE(identities.front()->find("id_ed25519"), std::string::npos);
    s.clear_auth_callback();
}

TEST(SshSessionPeer, PromptAnswersLongerThanTheBufferFail) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    std::filesystem::remove(peer.key.private_key);
    std::filesystem::remove(peer.key.public_key);
    auto locked = test::make_key_pair(peer.server->home() / ".ssh", "id_ed25519", "ed25519", "sesame");
    ASSERT_TRUE(locked);
    peer.server->authorize(locked->public_line);
    SshSession s = peer.session(current_user());
    ASSERT_TRUE(s.connect());
    // Answers with 4096 characters, more than the prompt's buffer takes.
    s.set_auth_callback([](const std::string&, bool, bool, const std::optional<std::string>&) -> SshResult<std::string> {
        return std::string(4096, 'x');
    });
    auto status = s.userauth_public_key_auto(std::nullopt, std::nullopt);
    // The login has to end with a status other than Success. An SshError would not do: the
    // fallback turns it into Success, which fails the check.
    EXPECT_NE(status.value_or(AuthStatus::Success), AuthStatus::Success);
}

TEST(SshSessionPeer, PasswordAndKeyboardInteractive) {
    // The test needs an account with a password of its own. Where the machine does not allow one
    // to be made, it is skipped and does not fail.
    auto user = test::ensure_password_user("kvtestpw", test::kTestUserPassword);
    if (!user) GTEST_SKIP() << user.error();
    test::SshdOptions options;
    // PAM lets the server check the account's password and ask for it through keyboard-interactive
    // prompts.
    options.use_pam = true;
    Peer peer = Peer::start(options);
    ASSERT_TRUE(peer.server);

    SshSession wrong = peer.session(*user);
    ASSERT_TRUE(wrong.connect());
    EXPECT_EQ(wrong.userauth_password(std::nullopt, "nope").value_or(AuthStatus::Success), AuthStatus::Denied);

    // Each method gets a connection of its own, because a login that succeeds ends the
    // authentication phase of its connection.
    SshSession s = peer.session(*user);
    ASSERT_TRUE(s.connect());
    auto status = s.userauth_password(std::nullopt, "Correct-Horse-7");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, AuthStatus::Success);

    SshSession k = peer.session(*user);
    ASSERT_TRUE(k.connect());
    auto step = k.userauth_keyboard_interactive(std::nullopt, std::nullopt);
    ASSERT_TRUE(step) << step.error().text();
    int rounds = 0;
    // The first call opens the exchange, and Info means that the server has sent prompts. Each
    // round reads them, stores one answer per prompt and makes the same call again to send the
    // answers. A round without prompts still gets an empty list. The limit of five rounds ends the
    // loop if the server keeps asking.
    while (step && *step == AuthStatus::Info && rounds++ < 5) {
        KeyboardInteractiveInfo info = k.keyboard_interactive_info();
        std::vector<std::string> answers;
        for (const auto& prompt : info.prompts) {
            EXPECT_FALSE(prompt.echo) << prompt.text;
            answers.push_back("Correct-Horse-7");
        }
        ASSERT_TRUE(k.set_keyboard_interactive_answers(answers));
        step = k.userauth_keyboard_interactive(std::nullopt, std::nullopt);
    }
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, AuthStatus::Success);
}

TEST(SshChannelPeer, ShellWithPtyResizeAndExitStatus) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    SshSession s = peer.logged_in();
    auto channel = s.new_channel();
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->open_session());
    ASSERT_TRUE(channel->request_pty("xterm-256color", 80, 24));
    ASSERT_TRUE(channel->request_shell());
    // While the shell is running there is no status yet, which must not look like status 0.
    EXPECT_FALSE(channel->exit_status());
    // The terminal echoes the typed command, so the marker is written as a sum: the echo shows
    // "mark-$((6*7))", and only the shell's own output holds "mark-42". Without that, read_until
    // could stop at the echo, before the size is printed.
    ASSERT_TRUE(channel->write_all(to_bytes("stty size; echo mark-$((6*7))\n")));
    // request_pty takes columns and then rows, but stty prints rows first, so 80 by 24 comes back
    // as "24 80".
    EXPECT_NE(read_until(*channel, "mark-42").find("24 80"), std::string::npos);
    ASSERT_TRUE(channel->change_pty_size(132, 43));
    ASSERT_TRUE(channel->write_all(to_bytes("stty size; echo again-$((6*7))\n")));
    EXPECT_NE(read_until(*channel, "again-42").find("43 132"), std::string::npos);
    ASSERT_TRUE(channel->write_all(to_bytes("exit 5\n")));
    // With no text to wait for, this reads until the channel ends after the shell's exit.
    read_until(*channel, "");
    EXPECT_EQ(wait_exit_status(*channel), std::optional<std::uint32_t>(5));
    EXPECT_TRUE(channel->close());
}

TEST(SshChannelPeer, ExecGivesOutputStderrAndExitStatus) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    SshSession s = peer.logged_in();
    auto channel = s.new_channel();
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->open_session());
    // cat copies its input until that ends, so the message on standard error and the exit status
    // follow only after send_eof below. There is no terminal here, which keeps the two streams
    // apart and the input from being echoed.
    ASSERT_TRUE(channel->request_exec("cat; echo oops >&2; exit 3"));
    ASSERT_TRUE(channel->write_all(to_bytes("round trip\n")));
    ASSERT_TRUE(channel->send_eof());
    std::string errors;
    std::string out = read_until(*channel, "", 20s, &errors);
    EXPECT_EQ(out, "round trip\n");
    EXPECT_EQ(errors, "oops\n");
    std::uint8_t buffer[256];
    EXPECT_EQ(wait_exit_status(*channel), std::optional<std::uint32_t>(3));
    EXPECT_TRUE(channel->is_eof());
    // Non-blocking reads at the end of data give 0, not an error.
    auto n = channel->read_nonblocking(buffer, false);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0U);
}

TEST(SshChannelPeer, DirectForwardReachesALoopbackService) {
    Peer peer = Peer::start();
    ASSERT_TRUE(peer.server);
    SshSession s = peer.logged_in();
    auto channel = s.new_channel();
    ASSERT_TRUE(channel);
    // The server's own port answers with its version line.
    ASSERT_TRUE(channel->open_forward("127.0.0.1", peer.server->port(), "127.0.0.1", 5555));
    // The version line has "SSH-2.0-" before "OpenSSH". Waiting for the later word makes sure that
    // the earlier part has arrived as well.
    EXPECT_NE(read_until(*channel, "OpenSSH").find("SSH-2.0-"), std::string::npos);
}

// Gives each test its own server, login and SFTP session, because GoogleTest builds a new fixture
// object for every test. A failed ASSERT in SetUp keeps the test body from running, so the tests
// use sftp_ without checking it.
class SftpPeer : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = Peer::start();
        ASSERT_TRUE(peer_.server);
        session_ = peer_.logged_in();
        auto sftp = session_->open_sftp();
        ASSERT_TRUE(sftp) << sftp.error().text();
        sftp_.emplace(std::move(*sftp));
        root_ = (peer_.server->folder() / "remote").string();
        std::filesystem::create_directories(root_);
        // The folder is made by the test process, so it is handed over to the login user;
        // otherwise the server, acting for that user, might not be able to write there.
        test::give_to_login_user(root_);
    }
    // Members are destroyed in reverse order: the SFTP session goes before the SSH session it was
    // opened on, and both go before the server.
    Peer peer_;
    std::optional<SshSession> session_;
    std::optional<SftpSession> sftp_;
    std::string root_;
};

TEST_F(SftpPeer, WriteReadStatRenameRemove) {
    std::string path = root_ + "/a.txt";
    {
        // The inner block ends the file object's life before its size and mode are looked up by
        // path.
        auto file = sftp_->open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(file) << file.error().text();
        std::string body(1000, 'k');
        ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
        ASSERT_TRUE(file->sync());
    }
    auto attributes = sftp_->metadata(path);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 1000U);
    // The mask keeps the permission bits alone, since the field can also carry the file type.
    EXPECT_EQ(attributes->permissions & 0777, 0600U);
    EXPECT_TRUE(sftp_mtime(*attributes));

    auto file = sftp_->open(path, O_RDONLY, 0);
    ASSERT_TRUE(file);
    // The fallback 1 differs from the expected position, so an error cannot pass as a successful
    // seek; the seeks below do the same.
    ASSERT_EQ(file->seek(SeekOrigin::start(100)).value_or(1), 100U);
    // 100 - 200 would be -100; the position stops at 0 instead of failing.
    EXPECT_EQ(file->seek(SeekOrigin::current(-200)).value_or(1), 0U);
    // Counted from the end, 1000 - 10 gives 990, so the next read gets the last 10 bytes although
    // its buffer has room for 64.
    EXPECT_EQ(file->seek(SeekOrigin::end(-10)).value_or(1), 990U);
    std::uint8_t buffer[64];
    EXPECT_EQ(file->read(buffer).value_or(0), 10U);
    EXPECT_EQ(file->read(buffer).value_or(1), 0U);  // the end is 0, not an error

    ASSERT_TRUE(sftp_->rename(path, root_ + "/b.txt"));
    auto gone = sftp_->metadata(path);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, SshError::Kind::Sftp);
    EXPECT_EQ(gone.error().sftp.code, 2U);
    // The pair is access time and then modification time. The time before 1970 is sent as 0, as
    // the access time read back below shows, while the other one arrives unchanged.
    ASSERT_TRUE(sftp_->set_metadata(root_ + "/b.txt", SetAttributes{.times = std::pair{-5, 1'000'000'000}}));
    auto touched = sftp_->metadata(root_ + "/b.txt");
    ASSERT_TRUE(touched);
    EXPECT_EQ(sftp_mtime(*touched)->seconds, 1'000'000'000);
    EXPECT_EQ(touched->atime, 0U);
    ASSERT_TRUE(sftp_->remove_file(root_ + "/b.txt"));
    EXPECT_FALSE(sftp_->remove_file(root_ + "/b.txt"));
}

// Every entry of a folder in the server's order ("." and ".." when sent).
SshResult<std::vector<SftpAttributes>> read_dir(SftpSession& sftp, const std::string& path) {
    auto dir = sftp.open_dir(path);
    if (!dir) return std::unexpected(dir.error());
    std::vector<SftpAttributes> entries;
    for (;;) {
        // The result has two layers: an error on the outside and, inside, an optional that is
        // empty once the folder is read through. After an error the entries read so far are
        // dropped, so a partial list never looks complete.
        auto entry = dir->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return entries;
        entries.push_back(std::move(**entry));
    }
}

TEST_F(SftpPeer, Folders) {
    ASSERT_TRUE(sftp_->create_dir(root_ + "/d", 0700));
    auto empty = read_dir(*sftp_, root_ + "/d");
    ASSERT_TRUE(empty);
    // A server may send the two dot entries or leave them out, and an empty folder passes either
    // way.
    for (const auto& entry : *empty) EXPECT_TRUE(entry.name == "." || entry.name == "..");
    for (std::string name : {"one", "two"}) {
        auto f = sftp_->open(root_ + "/d/" + name, O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(f);
        std::string body = name + "-body";
        ASSERT_TRUE(f->write_all(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    }
    auto listed = read_dir(*sftp_, root_ + "/d");
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : *listed)
        if (entry.name && *entry.name != "." && *entry.name != "..") names.push_back(*entry.name);
    // The server's order is not fixed, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(read_dir(*sftp_, root_ + "/missing").error().sftp.code, 2U);

    EXPECT_FALSE(sftp_->remove_dir(root_ + "/d"));  // not empty
    ASSERT_TRUE(sftp_->remove_file(root_ + "/d/one"));
    ASSERT_TRUE(sftp_->remove_file(root_ + "/d/two"));
    ASSERT_TRUE(sftp_->remove_dir(root_ + "/d"));
    auto canonical = sftp_->canonicalize(root_ + "/./");
    ASSERT_TRUE(canonical);
    // The local path is resolved too, because the temporary folder may itself lie behind a
    // symbolic link.
    EXPECT_EQ(*canonical, std::filesystem::canonical(root_).string());
}

// A call that starts while the cancel flag is set sends nothing, and the
// session serves the calls after the flag is cleared.
TEST_F(SftpPeer, ACallStartedWhileCancelledSendsNothing) {
    // The flag is shared with the session and is set before any call starts, so the calls below
    // meet it at once.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    sftp_->set_wait_rules({cancel, std::chrono::seconds(90)});
    auto made = sftp_->create_dir(root_ + "/c", 0700);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, SshError::Kind::Cancelled);
    // A cancelled batch fails as a whole; there is no list with one error for each path.
    auto listed = sftp_->metadata_of_each({root_});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, SshError::Kind::Cancelled);
    cancel->store(false);
    // This shows that the cancelled create_dir sent nothing: the folder does not exist, and the
    // server answers with its code for a missing file.
    EXPECT_EQ(sftp_->metadata(root_ + "/c").error().sftp.code, 2U);
    ASSERT_TRUE(sftp_->create_dir(root_ + "/c", 0700));
    EXPECT_EQ(sftp_->metadata(root_ + "/c").value_or(SftpAttributes{}).type, kSftpTypeDirectory);
}

// Many lookups at once give each path its own answer, in the paths' order,
// a refusal or a bad path included, and leave the session in step.
TEST_F(SftpPeer, MetadataOfEachAnswersEveryPath) {
    ASSERT_TRUE(sftp_->create_dir(root_ + "/d", 0700));
    test::write_text_file(root_ + "/f", "12345", 0644);
    std::vector<std::string> paths;
    // The paths go round folder, file and missing, so neighbouring answers always differ and one
    // that slips by a place is noticed.
    for (int i = 0; i < 150; ++i) paths.push_back(root_ + (i % 3 == 0 ? "/d" : i % 3 == 1 ? "/f" : "/missing"));
    // The 151st path has a zero byte at index 3. The length 8 keeps the string whole.
    paths.push_back(std::string("nul\0byte", 8));
    auto answers = sftp_->metadata_of_each(paths);
    ASSERT_TRUE(answers) << answers.error().text();
    ASSERT_EQ(answers->size(), paths.size());
    for (std::size_t i = 0; i < 150; ++i) {
        const auto& a = (*answers)[i];
        if (i % 3 == 2) {
            ASSERT_FALSE(a) << i;
            EXPECT_EQ(a.error().sftp.code, 2U);
            continue;
        }
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->type, i % 3 == 0 ? kSftpTypeDirectory : kSftpTypeRegular) << i;
        if (i % 3 == 1) {
            EXPECT_EQ(a->size, 5U);
        }
    }
    ASSERT_FALSE(answers->back());
    // The bad path gets an error of its own kind, Fatal, in its own slot, and the other answers
    // are not affected.
    EXPECT_EQ(answers->back().error().kind, SshError::Kind::Fatal);
    // One more call shows that no answer was left over that could be taken for the reply to a
    // later request.
    EXPECT_TRUE(sftp_->metadata(root_ + "/f"));
}

// Writes that do not wait for their answers land in order from the file's
// position and reads ahead give the bytes in order; a failed write is
// reported; the session's next call takes the answers still owed first, so
// nothing gets out of step.
TEST_F(SftpPeer, PipelinedWritesAndReadsKeepTheirOrder) {
    const std::string path = root_ + "/p.bin";
    std::string body;
    // The pattern repeats after 251 bytes. That does not divide 65536, so blocks of that size that
    // are swapped or shifted do not look alike.
    for (std::size_t i = 0; body.size() < 3'000'000; ++i) body += static_cast<char>(i * 131 % 251);
    {
        auto file = sftp_->open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(file) << file.error().text();
        // The first five bytes are never written, and they read back as zeros in the comparison
        // below.
        ASSERT_TRUE(file->seek(SeekOrigin::start(5)));
        std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        // The sizes mix tiny pieces with one of 65536 bytes and one well above it. Together they
        // take 265,544 bytes, and the last write sends the other 2,734,456.
        for (std::size_t piece : {7, 65536, 200'000, 1}) {
            ASSERT_TRUE(file->write_pipelined(rest.first(piece)));
            rest = rest.subspan(piece);
        }
        // A call on the session between the writes and their end.
        ASSERT_TRUE(sftp_->metadata(root_));
        ASSERT_TRUE(file->write_pipelined(rest));
        // Takes the answers that are still owed. A write the server refused may show up only here,
        // so earlier success is not the final word.
        EXPECT_TRUE(file->finish_writes());
        // The position counts what was written: 5 + 3,000,000.
        EXPECT_EQ(file->seek(SeekOrigin::current(0)).value_or(0), 5 + body.size());
    }
    EXPECT_EQ(test::read_text_file(path), std::string(5, '\0') + body);

    // Reads ahead from a position, in order, also when the session is used
    // between two of them (the requests still out are dropped and asked again).
    auto reader = sftp_->open(path, O_RDONLY, 0);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->seek(SeekOrigin::start(1000)));
    std::string back;
    std::vector<std::uint8_t> block(65536);
    for (int calls = 0;; ++calls) {
        auto got = reader->read_pipelined(block, 5 + body.size());
        ASSERT_TRUE(got) << got.error().text;
        if (*got == 0) break;
        back.append(reinterpret_cast<const char*>(block.data()), *got);
        // After the fourth block another call uses the session while reads may still be under way.
        if (calls == 3) ASSERT_TRUE(sftp_->metadata(root_));
    }
    // Compared inside EXPECT_TRUE, so that a failure prints the size and not megabytes of data.
    EXPECT_TRUE(back == (std::string(5, '\0') + body).substr(1000)) << back.size();
    reader->close();

    auto read_only = sftp_->open(path, O_RDONLY, 0);
    ASSERT_TRUE(read_only);
    std::uint8_t bytes[100] = {};
    // The file is open for reading only, so the server refuses these writes. A refusal may not be
    // known yet when a call returns, so the results are ignored here and finish_writes has to
    // report it.
    for (int i = 0; i < 3; ++i) (void)read_only->write_pipelined(bytes);
    auto refused = read_only->finish_writes();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("The server refused the write: ")) << refused.error().text;
    EXPECT_TRUE(read_only->finish_writes());  // reported once
    auto still = sftp_->metadata(path);
    ASSERT_TRUE(still) << still.error().text();
    // The refused writes must leave the file at its full 3,000,005 bytes.
    EXPECT_EQ(still->size, 5 + body.size());
}

// The size a download knows comes from before the reads: a file that grew
// since (a log being written) is still read to its end, and one that shrank
// ends where it ends.
TEST_F(SftpPeer, PipelinedReadsGoPastAStaleSize) {
    const std::string path = root_ + "/growing.log";
    std::string body;
    for (std::size_t i = 0; body.size() < 300'000; ++i) body += static_cast<char>('a' + i * 7 % 26);
    test::write_text_file(path, body, 0644);
    // The real size is 300,000. The sizes claimed are less than one block, exactly one block, a
    // place inside the second block, and far past the end.
    for (std::uint64_t known : {std::uint64_t{10}, std::uint64_t{65536}, std::uint64_t{100'000},
                                std::uint64_t{1'000'000}}) {
        SCOPED_TRACE(known);
        auto file = sftp_->open(path, O_RDONLY, 0);
        ASSERT_TRUE(file) << file.error().text();
        std::string back;
        std::vector<std::uint8_t> block(65536);
        // Five blocks of 65536 cover the file, so 100 calls are plenty; the limit ends the loop if
        // a read never gives 0.
        for (int calls = 0; calls < 100; ++calls) {
            auto got = file->read_pipelined(block, known);
            ASSERT_TRUE(got) << got.error().text;
            if (*got == 0) break;
            back.append(reinterpret_cast<const char*>(block.data()), *got);
        }
        EXPECT_TRUE(back == body) << back.size();
    }
}

TEST(SftpTimes, ModificationTimeFromFlags) {
    struct Case {
        std::uint32_t flags;
        std::uint32_t mtime;
        std::uint64_t mtime64;
        std::uint32_t nanos;
        std::optional<SftpTime> expected;
    };
    // The flags decide which fields count. With kSftpAttrAcModTime the 32-bit time is used and the
    // nanoseconds are ignored; with kSftpAttrModifyTime the 64-bit one is, and nanoseconds need
    // their own flag. 2,500,000,000 ns carry over into the seconds: 10 + 2 = 12, with 500,000,000
    // left. A time of UINT64_MAX gives no result, and neither do fields without a flag.
    const Case cases[] = {
        {0, 5, 5, 0, std::nullopt},
        {kSftpAttrAcModTime, 0, 99, 0, SftpTime{0, 0}},
        {kSftpAttrAcModTime, 1234, 99, 7, SftpTime{1234, 0}},
        {kSftpAttrModifyTime, 1, 1'700'000'000, 500, SftpTime{1'700'000'000, 0}},
        {kSftpAttrModifyTime | kSftpAttrSubsecondTimes, 1, 10, 500, SftpTime{10, 500}},
        {kSftpAttrModifyTime | kSftpAttrSubsecondTimes, 1, 10, 2'500'000'000U, SftpTime{12, 500'000'000}},
        {kSftpAttrModifyTime, 1, UINT64_MAX, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SftpAttributes a;
        a.flags = c.flags;
        a.mtime = c.mtime;
        a.mtime64 = c.mtime64;
        a.mtime_nseconds = c.nanos;
        EXPECT_EQ(sftp_mtime(a), c.expected) << c.flags << " " << c.mtime64;
    }
}

}  // namespace
}  // namespace kv
