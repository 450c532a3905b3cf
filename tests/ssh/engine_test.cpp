/*
 * Drives the built-in SSH engine against local sshd servers and checks what a user would see: host
 * key questions, login prompts, shell output and the closing text. Most tests start a Rig, adjust
 * the profile it gives, open a Tab and then take turns between waiting for screen text and typing.
 * The known-hosts file, the environment and often the profile are shared by the steps of a test,
 * so their order matters. Inner blocks end one connection before the next step starts. Commands
 * typed into a shell are written so that their echo cannot pass for their output.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "ssh/connect.hpp"
#include "ssh/install.hpp"
#include "ssh/openssh_config.hpp"
#include "transport/connect.hpp"
#include "transport/ssh_services.hpp"
#include "ssh/session_thread.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "engine_rig.hpp"
#include "private_agent.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

using namespace engine_rig;

// The rig's host is left untrusted here, so the first connection has to ask. The position in `at`
// moves forward with each match, which makes the test check the order of the messages too.
TEST(EngineHostKeys, UnknownHostIsAskedAndStored) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    // OpenSSH records a host on a port other than 22 as [host]:port, and ssh-keygen -F must be
    // given the same form to find it.
    std::string name = "[127.0.0.1]:" + std::to_string(rig.server->port());
    std::string fingerprint = rig.server->host_key_fingerprint("ed25519");
    {
        Tab tab(rig.profile());
        std::size_t at = 0;
        ASSERT_TRUE(tab.wait_for("The authenticity of host '" + name + "' can't be established.\r\nHost key fingerprint is " +
                                 fingerprint + ".\r\n", &at)) << tab.screen;
        ASSERT_TRUE(tab.wait_for("Are you sure you want to continue connecting (yes/no)? ", &at));
        // A single letter does not accept a key: "y" brings the question again, while the full
        // word in capitals with a trailing blank is taken below.
        tab.type("y\r");
        ASSERT_TRUE(tab.wait_for("Please type 'yes' or 'no'.\r\n", &at)) << tab.screen;
        ASSERT_TRUE(tab.wait_for("(yes/no)? ", &at));
        tab.type("YES \r");
        ASSERT_TRUE(tab.wait_for("Warning: Permanently added '" + name + "' (" + fingerprint +
                                 ") to the list of known hosts.\r\n", &at)) << tab.screen;
        ASSERT_TRUE(tab.wait_established()) << tab.screen;
    }
    // ssh-keygen exits with 0 only if it finds the host, so OpenSSH's own tool confirms that the
    // stored line is readable and correctly named.
    auto found = test::run_tool({"ssh-keygen", "-F", name, "-f", rig.known_hosts()});
    EXPECT_EQ(found.status, 0) << found.output;
    {
        Tab tab(rig.profile());  // known now: no question
        ASSERT_TRUE(tab.wait_established()) << tab.screen;
        EXPECT_EQ(tab.screen.find("authenticity"), std::string::npos);
    }
}

TEST(EngineHostKeys, TypedAheadBytesReachTheShellAndCloseStopsAPrompt) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    {
        Tab tab(rig.profile());
        // The question must be on screen before the paste is sent, so that the paste is read as an
        // answer to it.
        ASSERT_TRUE(tab.wait_for("(yes/no)? "));
        // One paste: the answer, then a command for the shell.
        tab.type("yes\recho early-$((1+1))\r");
        ASSERT_TRUE(tab.wait_established()) << tab.screen;
        // The shell computes the 2. The echoed command line holds only $((1+1)), so this match
        // means that the bytes after the first Enter were kept through the login and then run.
        ASSERT_TRUE(tab.wait_for("early-2")) << tab.screen;
    }
    // Forgets the host accepted in the block above; otherwise the second tab would log in without
    // a question to interrupt.
    std::filesystem::remove(rig.known_hosts());
    Tab tab(rig.profile());
    ASSERT_TRUE(tab.wait_for("(yes/no)? "));
    // Closes while the question is still open. The session has to end without an answer, with the
    // plain closing text and not the one for a refused key, and must store nothing.
    close_connection(*tab.handle);
    ASSERT_TRUE(tab.wait_closed());
    EXPECT_EQ(tab.closed, "Disconnected");
    EXPECT_FALSE(std::filesystem::exists(rig.known_hosts()));
}

TEST(EngineHostKeys, RefusalsAndChangedKeys) {
    // With one host key type the server cannot offer an ecdsa key, so the ecdsa entry used in the
    // last block is certain to be of a different type.
    Rig rig({.host_key_types = {"ed25519"}});
    ASSERT_TRUE(rig.server);
    std::string port = std::to_string(rig.server->port());
    test::TempFolder other;
    // Neither key made here belongs to the server. Only their public halves are used, to write
    // known-hosts lines that do not match it.
    auto impostor = test::make_key_pair(other.path(), "impostor", "ed25519");
    auto other_type = test::make_key_pair(other.path(), "other", "ecdsa");
    ASSERT_TRUE(impostor && other_type);
    // Builds a known-hosts line from the first two words of a public key line and drops the
    // trailing comment. With port 4022 the line starts with the host as [host]:4022, then the type
    // and the base64 key.
    auto entry = [&](const test::KeyPair& k) {
        std::istringstream words(k.public_line);
        std::string type, blob;
        words >> type >> blob;
        return "[127.0.0.1]:" + port + " " + type + " " + blob + "\n";
    };
    {  // the user says no
        Tab tab(rig.profile());
        ASSERT_TRUE(tab.wait_for("(yes/no)? "));
        // Declining is looser than accepting: one letter in either case is not enough for yes, but
        // "N" ends the login at once.
        tab.type("N\r");
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Host key verification failed.");
        // An empty file is allowed to exist after a refusal; what must not happen is that it holds
        // an entry.
        EXPECT_FALSE(std::filesystem::exists(rig.known_hosts()) && !test::read_text_file(rig.known_hosts()).empty());
    }
    {  // StrictHostKeyChecking yes: no question, refused
        SessionProfile p = rig.profile();
        // Each block takes a fresh profile from the rig, so this option does not carry over into
        // the next one.
        p.ssh_options = "StrictHostKeyChecking yes";
        Tab tab(p);
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Host key verification failed.");
        EXPECT_NE(tab.screen.find("and StrictHostKeyChecking is on."), std::string::npos);
    }
    {  // a changed key of the same type
        // The type and host match the server while the key differs, which is the case that must be
        // refused outright instead of being asked about.
        test::write_text_file(rig.known_hosts(), entry(*impostor));
        Tab tab(rig.profile());
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Host key verification failed.");
        EXPECT_NE(tab.screen.find("@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"), std::string::npos);
        // HOME points at this folder, yet -f is expected: ssh-keygen finds its default file
        // through the account's home directory and not through HOME, so the advice would miss this
        // file without it.
        const std::string command = "ssh-keygen -f \"" + rig.known_hosts() + "\" -R \"[127.0.0.1]:" + port + "\"";
        EXPECT_NE(tab.screen.find("Remove the old entry (" + command + ") if the change is expected."),
                  std::string::npos)
            << tab.screen;
        // The refusal must leave the old entry alone. A client that overwrote it here would accept
        // the changed key on the next connection.
        EXPECT_EQ(test::read_text_file(rig.known_hosts()), entry(*impostor));
        // The advice, run as it is written, removes the entry.
        auto removed = test::run_tool({"sh", "-c", command});
        EXPECT_EQ(removed.status, 0) << removed.output;
        // The file held that one entry, so a correct removal leaves it empty. Wrong quoting or a
        // wrong host name in the advice would leave the line in place.
        EXPECT_EQ(test::read_text_file(rig.known_hosts()), "");
    }
    {  // a key of another type on record: warned and asked, even with accept-new
        test::write_text_file(rig.known_hosts(), entry(*other_type));
        SessionProfile p = rig.profile();
        p.ssh_options = "StrictHostKeyChecking accept-new";
        Tab tab(p);
        // accept-new takes a wholly unknown host without asking, so a prompt here shows that a
        // host with only another key type on record is not treated as new.
        ASSERT_TRUE(tab.wait_for("(yes/no)? ")) << tab.screen;
        EXPECT_NE(tab.screen.find("The known_hosts file has a different type of host key for '[127.0.0.1]:" + port +
                                  "' than the one the server offered now.\r\n"),
                  std::string::npos)
            << tab.screen;
        // Answers the open question so that the session ends by refusal and its closing text can
        // be checked.
        tab.type("no\r");
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Host key verification failed.");
    }
}

// Needs no server: each row gives a host, a port and a file, and compares the command text
// character by character with what a user should paste into a shell.
TEST(EngineHostKeys, TheRemovalCommandNamesTheEntryAndItsFile) {
    const std::filesystem::path standard = "/home/u/.ssh/known_hosts";
    struct Case {
        // Expected in lower case, so "Box.Example.com" becomes box.example.com in the command.
        std::string host;
        // Port 22 leaves the bare name, even for an IPv6 host. Other ports give [host]:port in
        // quotes, because unquoted brackets are a file name pattern to the shell.
        std::uint16_t port;
        // Named with -f only when it is not the standard file. The comparison resolves "..", so
        // /home/u/.ssh/../.ssh/known_hosts counts as standard and /tmp/kh does not.
        std::filesystem::path file;
        // File paths stand in double quotes, which also cover blanks. A path with a $ needs single
        // quotes to stop expansion, and an apostrophe inside it is then written as '\''.
        std::string command;
    } cases[] = {
        {"127.0.0.1", 22, standard, "ssh-keygen -R 127.0.0.1"},
        {"Box.Example.com", 22, standard, "ssh-keygen -R box.example.com"},
        {"127.0.0.1", 22241, standard, "ssh-keygen -R \"[127.0.0.1]:22241\""},
        {"::1", 22, standard, "ssh-keygen -R ::1"},
        {"fe80::1", 2222, standard, "ssh-keygen -R \"[fe80::1]:2222\""},
        {"127.0.0.1", 22241, "/home/u/.ssh/../.ssh/known_hosts", "ssh-keygen -R \"[127.0.0.1]:22241\""},
        {"127.0.0.1", 22241, "/tmp/kh", "ssh-keygen -f \"/tmp/kh\" -R \"[127.0.0.1]:22241\""},
        {"host", 22, "/tmp/my hosts", "ssh-keygen -f \"/tmp/my hosts\" -R host"},
        {"host", 22, "/tmp/$HOME's", "ssh-keygen -f '/tmp/$HOME'\\''s' -R host"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(known_host_removal_command(c.host, c.port, c.file, standard), c.command) << c.host << " " << c.file;
}

TEST(EngineLogin, KeyTypesPassphrasesAndCertificates) {
    test::SshdOptions options;
    // This rig supplies the folder, the environment and the profile. Its server is stopped and
    // replaced below, but the object must stay, since profile() still asks it for paths.
    Rig rig(options);
    ASSERT_TRUE(rig.server);
    // A CA the server trusts for user certificates.
    auto ca = test::make_key_pair(rig.server->folder(), "user_ca", "ed25519");
    ASSERT_TRUE(ca);
    rig.server->stop();
    // The server's configuration is given when it starts, so trusting the CA takes a second server
    // started after the CA's key exists.
    options.config_lines = {"TrustedUserCAKeys " + ca->public_key.string()};
    auto restarted = test::SshdServer::start(options);
    ASSERT_TRUE(restarted) << restarted.error();
    test::TempFolder keys;

    struct Case {
        std::string name;
        std::string type;
        std::string passphrase;
        // False for the certificate rows: their plain key is unknown to the server, so only the
        // CA's signature can let them in.
        bool authorize;
        bool certify;
    };
    const Case cases[] = {
        {"ed25519", "ed25519", "", true, false},
        {"ecdsa", "ecdsa", "", true, false},
        {"rsa", "rsa", "", true, false},
        {"locked", "ed25519", "open sesame", true, false},
        {"cert-ed25519", "ed25519", "", false, true},
        {"cert-ecdsa", "ecdsa", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = test::make_key_pair(keys.path(), c.name, c.type, c.passphrase);
        ASSERT_TRUE(pair) << pair.error();
        if (c.authorize) (*restarted)->authorize(pair->public_line);
        SessionProfile p = rig.profile();
        // The profile still names the stopped server's port, so it is pointed at the new one.
        p.port = (*restarted)->port();
        // The new server's host key was not recorded beforehand. This stores it without a question
        // that would hide the prompts under test.
        p.ssh_options = "StrictHostKeyChecking accept-new";
        p.identity_file = pair->private_key.string();
        // Leaves no other method to fall back on, so a key that fails ends the session instead of
        // leading to a password prompt.
        p.auth_order = "publickey";
        if (c.certify) {
            // The -n principal has to be the login name, or sshd turns the certificate down.
            // ssh-keygen writes the result beside the public key with -cert.pub at its end, so the
            // row cert-ecdsa gives cert-ecdsa-cert.pub.
            auto signed_ = test::run_tool({"ssh-keygen", "-q", "-s", ca->private_key.string(), "-I", "kv-test", "-n",
                                           current_user(), pair->public_key.string()});
            ASSERT_EQ(signed_.status, 0) << signed_.output;
            p.certificate_file = (keys.path() / (c.name + "-cert.pub")).string();
            p.identity_file.clear();  // derived from the certificate's name
        }
        Tab tab(p);
        if (!c.passphrase.empty()) {
            std::size_t at = 0;
            std::string prompt = "Enter passphrase for key '" + pair->private_key.string() + "': ";
            ASSERT_TRUE(tab.wait_for(prompt, &at)) << tab.screen;
            // A wrong passphrase must cost only this try: the same connection reports it and asks
            // again.
            tab.type("wrong\r");
            ASSERT_TRUE(tab.wait_for("Bad passphrase, try again.\r\n", &at)) << tab.screen;
            // Starts after the error message, so the first prompt, still on the screen, cannot
            // satisfy this wait.
            ASSERT_TRUE(tab.wait_for(prompt, &at));
            tab.type(c.passphrase + "\r");
        }
        ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
        if (!c.passphrase.empty()) {
            // Checked after the login, when the screen holds both prompts and whatever followed
            // them, so an echo at either prompt would show.
            EXPECT_EQ(tab.screen.find(c.passphrase), std::string::npos);  // never echoed
            EXPECT_EQ(tab.screen.find("wrong"), std::string::npos);
        }
    }
}

// With IdentitiesOnly only key files are offered, never the agent's keys:
// the named ones, else the default files of ~/.ssh.
TEST(EngineLogin, IdentitiesOnlyKeepsTheAgentsKeysOut) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    test::TempFolder keys;
    auto in_agent = test::make_key_pair(keys.path(), "in_agent", "ed25519");
    auto stranger = test::make_key_pair(keys.path(), "stranger", "ed25519");
    ASSERT_TRUE(in_agent && stranger);
    // The server accepts this key, but its file lies outside ~/.ssh and no row names it, so it can
    // log in only through the agent. The stranger key is never authorised.
    rig.server->authorize(in_agent->public_line);
    // The rig's authorised key is no default key file here.
    const auto ssh_dir = rig.server->home() / ".ssh";
    // Moved, not deleted: it stays authorised and is copied back as the default file in the fourth
    // row.
    std::filesystem::rename(rig.key.private_key, ssh_dir / "rig_key");
    std::filesystem::rename(rig.key.public_key, ssh_dir / "rig_key.pub");
    test::PrivateAgent agent(keys.path() / "agent.sock");
    ASSERT_TRUE(agent.running());
    // Both ssh-add below and the engine find the agent through this variable, so it must be set
    // before either runs.
    rig.env.set("SSH_AUTH_SOCK", (keys.path() / "agent.sock").string());
    auto added = test::run_tool({"ssh-add", in_agent->private_key.string()});
    ASSERT_EQ(added.status, 0) << added.output;

    struct Case {
        const char* name;
        std::string options;
        // When empty, the profile names no key file and the default files of ~/.ssh come into
        // play.
        std::string key_file;
        std::string default_key;  // copied to ~/.ssh/id_ed25519 when not empty
        bool logs_in;
    };
    const Case cases[] = {
        {"the agent when nothing limits it", "", "", "", true},
        {"no agent with IdentitiesOnly", "IdentitiesOnly yes", "", "", false},
        {"no agent beside a named key", "IdentitiesOnly yes", stranger->private_key.string(), "", false},
        {"the default key file", "IdentitiesOnly yes", "", (ssh_dir / "rig_key").string(), true},
        {"a default key the server does not know", "IdentitiesOnly yes", "", stranger->private_key.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy left by the row before. Otherwise the fifth row's copy would meet an
        // existing file, and a key from an earlier row could decide a later one.
        std::filesystem::remove(ssh_dir / "id_ed25519");
        // The last two rows differ only in this file: the authorised rig key logs in and the
        // stranger does not. The agent holds a working key both times, so the default file alone
        // makes the difference.
        if (!c.default_key.empty()) std::filesystem::copy_file(c.default_key, ssh_dir / "id_ed25519");
        SessionProfile p = rig.profile();
        p.identity_file = c.key_file;
        p.ssh_options = c.options;
        // With keys as the one method, a refused row closes the session instead of waiting at a
        // password prompt.
        p.auth_order = "publickey";
        Tab tab(p);
        if (c.logs_in) {
            EXPECT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
        } else {
            ASSERT_TRUE(tab.wait_closed()) << tab.screen;
            EXPECT_FALSE(tab.established) << tab.screen;
            // Compares only the start, because the list in brackets goes on with whatever other
            // methods the server offers.
            EXPECT_TRUE(tab.closed->starts_with("Permission denied (publickey")) << *tab.closed;
        }
    }
}

// A session's encrypted key file that is in the agent logs in with the
// agent's copy of the key, without a passphrase, and no other key of the
// agent is offered; without the agent's copy the passphrase is asked.
TEST(EngineLogin, KeyFileInTheAgentNeedsNoPassphrase) {
    Rig rig({.log_level = "DEBUG2"});  // logs each key offered
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    test::TempFolder keys;
    auto session_key = test::make_key_pair(keys.path(), "session", "ed25519");
    auto other = test::make_key_pair(keys.path(), "other", "ed25519");
    ASSERT_TRUE(session_key && other);
    rig.server->authorize(session_key->public_line);
    rig.server->authorize(other->public_line);  // it would log in, were it offered
    const std::string agent_socket = (keys.path() / "agent.sock").string();
    test::PrivateAgent agent(agent_socket);
    ASSERT_TRUE(agent.running());
    test::PrivateAgent other_only_agent(keys.path() / "other.sock");
    ASSERT_TRUE(other_only_agent.running());
    // The other key goes into the first agent ahead of the session's key, so an engine that tried
    // the agent's keys in that order would log in with the wrong one. The second agent gets the
    // other key alone.
    for (const auto& [socket, key] : {std::pair{agent_socket, other->private_key},
                                      {agent_socket, session_key->private_key},
                                      {(keys.path() / "other.sock").string(), other->private_key}}) {
        rig.env.set("SSH_AUTH_SOCK", socket);
        // The key files have no passphrase yet, so ssh-add has nothing to ask.
        auto added = test::run_tool({"ssh-add", "-q", key.string()});
        ASSERT_EQ(added.status, 0) << added.output;
    }
    // Encrypted once the agent holds it, as a user's key would be.
    const std::string passphrase = "open sesame";
    // Rewrites the file in place from an empty passphrase (-P) to the new one (-N). The key itself
    // does not change, so the agent's copy still belongs to it.
    auto encrypted = test::run_tool(
        {"ssh-keygen", "-q", "-p", "-P", "", "-N", passphrase, "-f", session_key->private_key.string()});
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    const std::string prompt = "Enter passphrase for key '" + session_key->private_key.string() + "': ";
    // The public file is set aside under this name and not deleted, as later rows need it back.
    const std::filesystem::path pub_aside = keys.path() / "session.pub.aside";

    struct Case {
        const char* name;
        // An absent value removes SSH_AUTH_SOCK, which stands for having no agent at all.
        std::optional<std::string> agent;
        std::string options;
        // When it is false the public key has to come from the private key file, whose OpenSSH
        // format keeps the public half readable without the passphrase.
        bool keep_pub;  // the .pub beside the key file
        bool asks;
    };
    const Case cases[] = {
        {"the agent's copy, found by the .pub", agent_socket, "", true, false},
        {"the agent's copy, found by the key file's public half", agent_socket, "", false, false},
        {"the agent's copy with IdentitiesOnly", agent_socket, "IdentitiesOnly yes", true, false},
        {"no agent", std::nullopt, "", true, true},
        {"an agent without the key", (keys.path() / "other.sock").string(), "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Renames only when the folder differs from what the row needs: the second row moves the
        // file aside, the third brings it back, and the others change nothing.
        if (c.keep_pub != std::filesystem::exists(session_key->public_key)) {
            if (c.keep_pub)
                std::filesystem::rename(pub_aside, session_key->public_key);
            else
                std::filesystem::rename(session_key->public_key, pub_aside);
        }
        rig.env.set("SSH_AUTH_SOCK", c.agent);
        // The log grows across the rows. Reading from this offset keeps an earlier row's "Accepted
        // publickey" from standing in for this row's.
        const std::size_t log_from = rig.server->log_text().size();
        SessionProfile p = rig.profile();
        p.identity_file = session_key->private_key.string();
        p.ssh_options = c.options;
        p.auth_order = "publickey";
        Tab tab(p);
        if (c.asks) {
            std::size_t at = 0;
            ASSERT_TRUE(tab.wait_for(prompt, &at)) << tab.screen << tab.closed.value_or("");
            // Here the key file itself is unlocked, so the session's key is offered in these rows
            // as well and the log check below holds for every row.
            tab.type(passphrase + "\r");
        }
        ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
        if (!c.asks) {
            EXPECT_EQ(tab.screen.find("Enter passphrase"), std::string::npos) << tab.screen;
        }
        // Each key offered is in sshd's log: the session's key, never the other.
        std::string log;
        // sshd may write its log a little after the tab is established, so this polls until the
        // acceptance shows up or 20 seconds pass. The assignment in the condition leaves the last
        // text read in `log` for the checks.
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             (log = rig.server->log_text().substr(log_from)).find("Accepted publickey") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(log.find(test::public_key_base64(*session_key)), std::string::npos) << log;
        EXPECT_EQ(log.find(test::public_key_base64(*other)), std::string::npos) << log;
    }
}

TEST(EngineLogin, PasswordKeyboardInteractiveAndMethodOrder) {
    // Password logins need an account with a known password; where the helper cannot provide one,
    // the test is skipped and not failed.
    auto user = test::ensure_password_user("kvtestpw", "Correct-Horse-7");
    if (!user) GTEST_SKIP() << user.error();
    // Passwords without PAM (whose failure delay would slow every wrong
    // try); keyboard-interactive needs PAM, on a second server below.
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    // The blocks below share this profile and change it in place, so each sets the method order it
    // depends on.
    SessionProfile p = rig.profile();
    p.username = *user;
    p.identity_file.clear();
    std::string prompt = *user + "@127.0.0.1's password: ";
    {
        p.auth_order = "password";
        Tab tab(p);
        std::size_t at = 0;
        // Two wrong tries, then the right password on the third, which is the last one allowed:
        // the next block shows that a third wrong try ends the login.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(tab.wait_for(prompt, &at)) << tab.screen;
            tab.type("nope\r");
            ASSERT_TRUE(tab.wait_for("Permission denied, please try again.\r\n", &at)) << tab.screen;
        }
        ASSERT_TRUE(tab.wait_for(prompt, &at));
        tab.type("Correct-Horse-7\r");
        ASSERT_TRUE(tab.wait_established()) << tab.screen;
        EXPECT_EQ(tab.screen.find("Correct-Horse-7"), std::string::npos);
    }
    {
        p.auth_order = "password";
        Tab tab(p);
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(tab.wait_for(prompt, &at)) << tab.screen;
            tab.type("nope\r");
        }
        ASSERT_TRUE(tab.wait_closed());
        // The brackets list what the server would accept, so publickey appears although this
        // session tried passwords only.
        EXPECT_EQ(tab.closed, "Permission denied (publickey,password).");
        std::size_t count = 0;
        // Stepping one past each hit keeps the search from finding it again. Three tries give two
        // of these messages, as the last failure closes the session instead.
        for (std::size_t pos = 0; (pos = tab.screen.find("please try again", pos)) != std::string::npos; ++pos) ++count;
        EXPECT_EQ(count, 2U);
    }
    {  // the order names password first, but the options switch it off
        p.auth_order = "password,publickey";
        p.ssh_options = "PasswordAuthentication no";
        Tab tab(p);
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.screen.find("password:"), std::string::npos);
        EXPECT_EQ(tab.closed, "Permission denied (publickey,password).");
    }
    {  // Ctrl+C at the prompt
        p.auth_order = "password";
        // The option from the block above is still in the shared profile and would suppress the
        // prompt this block waits for.
        p.ssh_options.clear();
        Tab tab(p);
        ASSERT_TRUE(tab.wait_for(prompt));
        // Ctrl+C acts on its own, without Enter, and discards what was typed so far. The cancel
        // has its own closing text, so it is not mistaken for a refused login.
        tab.type("Corr\x03");
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Login cancelled");
        EXPECT_NE(tab.screen.find("^C\r\n"), std::string::npos);
        EXPECT_EQ(tab.screen.find("Corr"), std::string::npos);
    }
    {  // a server that wants a key and then a password: Partial leads to the next method
        Rig both({.config_lines = {"AuthenticationMethods publickey,password"}});
        ASSERT_TRUE(both.server);
        both.trust_host();
        // This profile keeps the rig's key and the default method order, so the key satisfies the
        // first half of the server's demand without any typing.
        SessionProfile q = both.profile();
        q.username = *user;
        Tab tab(q);
        ASSERT_TRUE(tab.wait_for(*user + "@127.0.0.1's password: ")) << tab.screen;
        tab.type(std::string(test::kTestUserPassword) + "\r");
        ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    }
    Rig pam({.use_pam = true});
    ASSERT_TRUE(pam.server);
    pam.trust_host();
    SessionProfile k = pam.profile();
    k.username = *user;
    k.identity_file.clear();
    k.auth_order = "keyboard-interactive";
    Tab tab(k);
    // The wording comes from the server's PAM setup, so the first letter is left out to match both
    // "Password" and "password".
    ASSERT_TRUE(tab.wait_for("assword")) << tab.screen;
    tab.type("Correct-Horse-7\r");
    ASSERT_TRUE(tab.wait_established()) << tab.screen;
    EXPECT_EQ(tab.screen.find("Correct-Horse-7"), std::string::npos);
}

TEST(EngineSession, ShellRoundTripResizeAndExitStatus) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    SessionProfile p = rig.profile();
    p.terminal_type = "xterm-256color";
    Tab tab(p, 80, 24);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    std::size_t at = 0;
    // The shell works out 20+22, so round-42 cannot come from the echo. stty prints rows before
    // columns: a tab of 80 by 24 reads "24 80".
    tab.type("echo round-$((20+22)); stty size\r");
    ASSERT_TRUE(tab.wait_for("round-42", &at)) << tab.screen;
    ASSERT_TRUE(tab.wait_for("24 80", &at)) << tab.screen;
    // Two resizes in a row, with the later one expected to win: 132 columns and 43 rows must read
    // "43 132" once the next command runs.
    resize_connection(*tab.handle, 100, 30);
    resize_connection(*tab.handle, 132, 43);
    tab.type("stty size\r");
    ASSERT_TRUE(tab.wait_for("43 132", &at)) << tab.screen;
    // A status other than 0 is named in the closing text, whereas a clean end leaves the plain
    // "Disconnected".
    tab.type("echo $TERM; exit 3\r");
    ASSERT_TRUE(tab.wait_for("xterm-256color", &at));
    ASSERT_TRUE(tab.wait_closed());
    EXPECT_EQ(tab.closed, "Disconnected (exit status 3)");
}

TEST(EngineSession, CommandsStopAndKeepalives) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    {
        SessionProfile p = rig.profile();
        p.remote_command = "   ";  // only blanks: a shell
        p.terminal_type = "ansi-bbs";
        // The rig's profile turns keepalives off; one second keeps the wait for the server's log
        // short.
        p.keepalive_seconds = 1;
        Tab tab(p);
        ASSERT_TRUE(tab.wait_established());
        tab.type("echo term=$TERM\r");
        // The terminal type ansi-bbs must reach the shell as ansi. The "\r" after it matters,
        // since without it a longer name that begins with ansi could match.
        ASSERT_TRUE(tab.wait_for("term=ansi\r")) << tab.screen;
        // A silent shell gets keepalive requests at the set interval.
        EXPECT_TRUE(rig.server->wait_for_log("keepalive@openssh.com")) << rig.server->log_text();
        close_connection(*tab.handle);
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Disconnected");
    }
    {
        SessionProfile p = rig.profile();
        // The command may finish very quickly, so the test waits only for the close. Status 0
        // gives the same text as a close by the user.
        p.remote_command = "exit 0";
        p.request_pty = false;
        Tab tab(p);
        ASSERT_TRUE(tab.wait_closed());
        EXPECT_EQ(tab.closed, "Disconnected");
    }
}

// The shell gets this program's locale and what SendEnv and SetEnv name,
// where the server accepts them; a server that accepts none still opens
// the shell.
TEST(EngineSession, TheShellGetsTheLocaleTheServerAccepts) {
    test::EnvGuard env;
    env.set("LANG", "ja_JP.UTF-8");
    env.set("LC_TIME", "en_GB.UTF-8");
    // It would match LC_* in SendEnv, so a value from the tester's own environment is taken out.
    env.set("LC_ALL", std::nullopt);
    // The first server accepts KV_*, but neither SendEnv nor SetEnv names this variable. Its empty
    // value therefore shows that the client held it back, not that the server dropped it.
    env.set("KV_NOT_NAMED", "local");
    // The brackets make an empty value visible. The echoed command shows $LANG and not its value,
    // so it matches none of the expected lines.
    const std::string show = "echo \"lang=[$LANG] time=[$LC_TIME] set=[$KV_SET] other=[$KV_NOT_NAMED]\"";
    struct Case {
        std::vector<std::string> server_lines;
        std::string seen;
    };
    const Case cases[] = {
        {{"AcceptEnv LANG LC_* KV_*"}, "lang=[ja_JP.UTF-8] time=[en_GB.UTF-8] set=[from-setenv] other=[]"},
        {{"AcceptEnv LANG"}, "lang=[ja_JP.UTF-8] time=[] set=[] other=[]"},
        {{}, "lang=[] time=[] set=[] other=[]"},
    };
    for (const auto& c : cases) {
        // What a server accepts is fixed when it starts, so every row gets its own.
        Rig rig(test::SshdOptions{.config_lines = c.server_lines});
        ASSERT_TRUE(rig.server);
        rig.trust_host();
        SessionProfile p = rig.profile();
        // Options are separated by line feeds. SendEnv passes on local values chosen by pattern,
        // while SetEnv carries its own value and needs no local variable.
        p.ssh_options = "SendEnv LANG LC_*\nSetEnv KV_SET=from-setenv";
        // The variables have to arrive with and without a pseudo-terminal, so each server is tried
        // both ways.
        for (const bool pty : {true, false}) {
            p.request_pty = pty;
            Tab tab(p);
            ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
            // Without a pseudo-terminal nothing turns Enter into a line feed.
            const std::string enter = pty ? "\r" : "\n";
            tab.type(show + enter);
            EXPECT_TRUE(tab.wait_for(c.seen)) << (c.server_lines.empty() ? "" : c.server_lines[0]) << "\n"
                                              << tab.screen;
            tab.type("exit" + enter);
            EXPECT_TRUE(tab.wait_closed());
        }
    }
}

// Without the session's own lines, the OpenSSH configuration files name
// what is sent, as ssh reads them (Debian's own sends LANG and LC_*).
TEST(EngineSession, TheConfigurationFilesNameTheVariables) {
    EnvironmentOptions from_files;
    OpenSshConfigTarget target{"127.0.0.1", "127.0.0.1", current_user(), current_user()};
    // Asks the engine's own reader what this machine's files would send, given an environment that
    // holds LANG alone. Any result but LANG by itself skips the test, because the expectation
    // below would not hold.
    read_openssh_config_environment(default_openssh_config_files(), target, from_files);
    const auto sent = environment_to_send(from_files, {"LANG=ja_JP.UTF-8"});
    if (sent.size() != 1 || sent[0].first != "LANG")
        GTEST_SKIP() << "this machine's OpenSSH configuration does not send LANG";
    test::EnvGuard env;
    env.set("LANG", "ja_JP.UTF-8");
    // The server accepts the variables both times, so the client's configuration decides what
    // arrives.
    Rig rig(test::SshdOptions{.config_lines = {"AcceptEnv LANG LC_*"}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    SessionProfile p = rig.profile();
    // The second pass is the control: with the files ignored LANG must be empty, so the value in
    // the first pass cannot come from the server's own environment.
    for (const bool ignore : {false, true}) {
        p.ssh_ignore_config = ignore;
        Tab tab(p);
        ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
        tab.type("echo \"lang=[$LANG]\"\r");
        EXPECT_TRUE(tab.wait_for(ignore ? "lang=[]" : "lang=[ja_JP.UTF-8]")) << tab.screen;
        tab.type("exit\r");
        EXPECT_TRUE(tab.wait_closed());
    }
}

TEST(EngineSession, JumpHostChainOfTwo) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    // With the rig's own server as the target, these two become the hops. Each has to accept the
    // rig's key, since the profile names that one identity for the whole chain.
    auto first = test::SshdServer::start();
    auto second = test::SshdServer::start();
    ASSERT_TRUE(first && second);
    (*first)->authorize(rig.key.public_line);
    (*second)->authorize(rig.key.public_line);
    SessionProfile p = rig.profile();
    // None of the three servers is in the known-hosts file yet, and this lets them be recorded
    // without three questions.
    p.ssh_options = "StrictHostKeyChecking accept-new";
    // Hops are comma-separated in the order they are passed, and the blank after the comma is part
    // of what is tested.
    p.proxy_jump = current_user() + "@127.0.0.1:" + std::to_string((*first)->port()) + ", " + current_user() +
                   "@127.0.0.1:" + std::to_string((*second)->port());
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    tab.type("echo via-$((40+2))\r");
    ASSERT_TRUE(tab.wait_for("via-42")) << tab.screen;
    // Each hop was reached through the one before it.
    EXPECT_TRUE((*second)->wait_for_log("direct-tcpip")) << (*second)->log_text();
    // The first hop opens a channel to the second, and the second opens one to the rig's server,
    // so both logs must show the request. A direct connection to the target would leave them
    // without it.
    EXPECT_TRUE((*first)->wait_for_log("direct-tcpip")) << (*first)->log_text();
    auto known = test::read_text_file(rig.known_hosts());
    // All three servers share one address, so each host key must be stored under its own port to
    // be told apart.
    for (auto port : {(*first)->port(), (*second)->port(), rig.server->port()})
        EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(port)), std::string::npos) << port;

    SessionProfile bad = rig.profile();
    // A port that refuses connections. The error has to name the jump host, so that the user does
    // not look for the fault at the target.
    const test::ClosedLoopbackPort closed;
    bad.proxy_jump = "127.0.0.1:" + std::to_string(closed.port());
    Tab refused(bad);
    ASSERT_TRUE(refused.wait_closed());
    EXPECT_TRUE(refused.closed->starts_with("Cannot connect to the jump host 127.0.0.1:")) << *refused.closed;
}

// The connect thread of a tab picks the engine once it is installed.
TEST(EngineSession, ConnectThreadOpensBuiltinSessions) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    // Must come before the table is fetched, as this is what makes the engine available to the
    // connect thread.
    install_ssh_support();
    auto table = ssh_transport_table();
    SessionProfile p = rig.profile();
    p.remote_command = "echo from-engine";
    EXPECT_TRUE(use_builtin_engine(p, *table));
    // A Tab calls the engine directly, so this test reads the events itself to go through the
    // connect thread. The handle then arrives inside a Connected event instead of as a return
    // value.
    auto [tx, rx] = make_event_channel();
    start_connect_thread(ConnectRequest{p, {}, {}, 80, 24}, std::move(tx), table);
    std::string seen;
    std::optional<ConnectionHandle> handle;
    bool established = false;
    std::optional<std::string> closed;
    // Each event must arrive within 20 seconds, or the test stops and shows what was received up
    // to then.
    while (!closed) {
        auto event = rx.recv_timeout(20s);
        ASSERT_TRUE(event) << seen;
        // The event is gone after this pass of the loop, so the handle is moved out of it to
        // outlive the pass.
        if (auto* c = std::get_if<ConnectionEvent::Connected>(&event->value)) handle.emplace(std::move(c->handle));
        if (std::holds_alternative<ConnectionEvent::Established>(event->value)) established = true;
        if (auto* d = std::get_if<ConnectionEvent::Data>(&event->value)) seen.append(d->bytes.begin(), d->bytes.end());
        if (auto* c = std::get_if<ConnectionEvent::Closed>(&event->value)) closed = c->text;
        // Ends the test at once with the reason, instead of waiting on for a Closed event.
        if (auto* f = std::get_if<ConnectionEvent::Failed>(&event->value)) FAIL() << f->text;
    }
    EXPECT_TRUE(handle && established);
    EXPECT_NE(seen.find("from-engine"), std::string::npos) << seen;
    EXPECT_EQ(closed, "Disconnected");

    // Forwards and X11 forwarding are served by the engine.
    p.forwards = "D|1080";
    p.x11 = true;
    // Only the choice of engine is asked here; no connection is opened with these settings.
    EXPECT_TRUE(use_builtin_engine(p, *table));
    register_ssh_services({});
}

// A tool such as the SFTP browser gets the logged-in session as a return value, with no tab around
// it. The trusted host and the key file leave nothing to ask, so nothing is typed.
TEST(EngineSession, ToolLoginGivesTheSession) {
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    auto [events, shown] = make_event_channel();
    // The reading end goes to the engine, while the writing end stays here for answers to prompts.
    auto [typed, input] = make_writer_channel();
    auto session = open_ssh_for_tool(rig.profile(), events, std::move(input));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->is_connected());
    SessionProfile needs_client = rig.profile();
    // An option the engine does not serve must be refused with a message that names the option
    // without its value, so the user can find the line to change.
    needs_client.ssh_options = "ServerAliveCountMax 3";
    // The first call took over its input, so this one gets the reading end of a new channel.
    auto refused = open_ssh_for_tool(needs_client, events, make_writer_channel().second);
    EXPECT_EQ(refused.error(),
              "This session needs the OpenSSH client (the OpenSSH option ServerAliveCountMax), so the SFTP browser "
              "cannot open it. Use an SFTP tab instead.");
}

}  // namespace
}  // namespace kv
