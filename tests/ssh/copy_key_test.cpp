#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "engine_rig.hpp"
#include "private_agent.hpp"
#include "platform/process.hpp"
#include "ssh/copy_key.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using namespace engine_rig;

const std::string kData = "AAAAC3NzaC1lZDI1NTE5AAAAIKgMpmgona9RIZGvCrAKx3jjKn8bUWQhHaLQGNophK0z";

mode_t installed_mode(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(CopyKey, PublicKeyFiles) {
    test::TempFolder folder;
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> line;  // else the error
        std::string error;
    };
    const std::string cert_error = "This is a certificate, not a public key. Certificates are trusted through the "
                                   "server's TrustedUserCAKeys, not authorized_keys.";
    const std::string comment_error = "The key's comment has characters that cannot be copied safely (quotes, "
                                      "backslashes or control characters). Edit the comment in the .pub file.";
    const std::vector<Case> cases{
        {"plain", "ssh-ed25519 " + kData + " me@host\n", "ssh-ed25519 " + kData + " me@host", ""},
        {"blank and comment lines first", "\r\n  \n# note\n  ssh-rsa " + kData + "\r\n", "ssh-rsa " + kData, ""},
        {"comment words with tabs", "ssh-ed25519\t" + kData + "\tmy \t laptop  key\n",
         "ssh-ed25519 " + kData + " my laptop key", ""},
        {"accented comment", "ssh-ed25519 " + kData + " Jos\xC3\xA9\n", "ssh-ed25519 " + kData + " Jos\xC3\xA9", ""},
        {"only comments", "# one\n\n  # two\n", std::nullopt, "The file has no public key in it."},
        {"private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\nssh-ed25519 " + kData,
         std::nullopt, "This is a private key. Choose the public key (the .pub file)."},
        {"certificate", "ssh-ed25519-cert-v01@openssh.com " + kData + "\n", std::nullopt, cert_error},
        {"rsa certificate", "ssh-rsa-cert-v01@openssh.com " + kData + "\n", std::nullopt, cert_error},
        {"unknown type", "ssh-future " + kData + "\n", std::nullopt,
         "Not an OpenSSH public key (it starts with \"ssh-future\"). Choose a .pub file."},
        {"long type quoted to 30 characters", std::string(40, 'x') + " " + kData, std::nullopt,
         "Not an OpenSSH public key (it starts with \"" + std::string(30, 'x') + "\"). Choose a .pub file."},
        {"short data", "ssh-ed25519 AAAA\n", std::nullopt, "The key data is not valid."},
        {"no data", "ssh-ed25519\n", std::nullopt, "The key data is not valid."},
        {"data with a quote", "ssh-ed25519 AAAAC3Nza'C1lZDI1NTE5\n", std::nullopt, "The key data is not valid."},
        {"apostrophe in comment", "ssh-ed25519 " + kData + " it's\n", std::nullopt, comment_error},
        {"backslash in comment", "ssh-ed25519 " + kData + " a\\b\n", std::nullopt, comment_error},
        {"C1 control in comment", "ssh-ed25519 " + kData + " a\xC2\x85" "b\n", std::nullopt, comment_error},
    };
    for (const Case& c : cases) {
        auto path = folder.path() / "key.pub";
        test::write_text_file(path, c.text);
        auto info = check_public_key(path);
        ASSERT_EQ(info.has_value(), c.line.has_value()) << c.name << (info ? "" : ": " + info.error());
        if (info) {
            EXPECT_EQ(info->line, *c.line) << c.name;
        }
        else EXPECT_EQ(info.error(), c.error) << c.name;
    }
    auto missing = check_public_key(folder.path() / "missing.pub");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Cannot read " + (folder.path() / "missing.pub").string() + ": No such file or directory (os error 2)");
}

// The install script as sh runs it, here on this machine in a temporary folder.
TEST(CopyKey, InstallScript) {
    PublicKeyInfo key{"ssh-ed25519 " + kData + " me", "ssh-ed25519", kData, "me"};
    const std::string line = key.line + "\n";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // authorized_keys before; none: no file
        bool misspelt = false;
        std::string marker;
        std::string after;
    };
    const std::vector<Case> cases{
        {"new file", std::nullopt, false, "KELVARAN-ADDED", line},
        {"misspelt file beside none", std::nullopt, true, "KELVARAN-MISSPELT\nKELVARAN-ADDED", line},
        {"already there", "ssh-rsa AAAA other\n" + line, false, "KELVARAN-PRESENT", "ssh-rsa AAAA other\n" + line},
        {"there with another comment", "ssh-ed25519 " + kData + " old\n", false, "KELVARAN-PRESENT",
         "ssh-ed25519 " + kData + " old\n"},
        {"commented out only", "# " + line, false, "KELVARAN-ADDED", "# " + line + line},
        {"no final line feed", "ssh-rsa AAAA other", false, "KELVARAN-ADDED", "ssh-rsa AAAA other\n" + line},
        {"data inside a longer field", "ssh-ed25519 x" + kData + "\n", false, "KELVARAN-ADDED",
         "ssh-ed25519 x" + kData + "\n" + line},
    };
    for (const Case& c : cases) {
        test::TempFolder folder;
        auto keys = folder.path() / "dot ssh";
        if (c.before || c.misspelt) std::filesystem::create_directories(keys);
        if (c.before) test::write_text_file(keys / "authorized_keys", *c.before, 0644);
        if (c.misspelt) test::write_text_file(keys / "authorised_keys", "x\n", 0644);
        RunOptions options;
        options.input = copy_key_script(keys.string(), key);
        auto out = run_program({"sh"}, options);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->exit_code, 0) << c.name << out->err;
        EXPECT_EQ(std::string(trim(out->out)), c.marker) << c.name;
        EXPECT_EQ(test::read_text_file(keys / "authorized_keys"), c.after) << c.name;
        EXPECT_EQ(installed_mode(keys), 0700u) << c.name;
        EXPECT_EQ(installed_mode(keys / "authorized_keys"), 0600u) << c.name;
        if (c.misspelt) {
            EXPECT_EQ(test::read_text_file(keys / "authorised_keys"), "x\n");
        }
    }
}

TEST(CopyKey, ScriptResults) {
    struct Case {
        std::string out, err;
        std::optional<std::uint32_t> status;
        std::optional<std::string> failure;
    };
    const std::string no_shell = "The server has no POSIX shell (sh). Windows servers keep keys elsewhere "
                                 "(administrators_authorized_keys for administrators); add the key there by hand.";
    const std::vector<Case> cases{
        {"KELVARAN-ADDED\n", "", 0u, std::nullopt},
        {"KELVARAN-PRESENT\n", "warning\n", std::nullopt, std::nullopt},
        {"", "sh: not found\n", 127u, no_shell},
        {"KELVARAN-ADDED\n", "", 127u, no_shell},
        {"", "  mkdir: denied \n", 3u, "Adding the key failed (exit status 3): mkdir: denied"},
        {"KELVARAN-ADDED\n", "", 1u, "Adding the key failed (exit status 1)"},
        {"hello\n", "", 0u, "Adding the key failed (exit status 0)"},
        {"", "", std::nullopt, "The server gave no answer"},
        {"", "oops\n", std::nullopt, "The server gave no answer: oops"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpret_copy_output(c.out, c.err, c.status), c.failure) << c.out << "|" << c.err;
    // A server that closed the channel before the script was written.
    EXPECT_EQ(script_not_written("Remote channel is closed", 127u), no_shell);
    EXPECT_EQ(script_not_written("Remote channel is closed", 3u), "Adding the key failed (exit status 3)");
    EXPECT_EQ(script_not_written("Remote channel is closed", std::nullopt), "Remote channel is closed");
}

TEST(CopyKey, WindowPromptsAndKeyList) {
    struct Case {
        std::string transcript;
        bool waits;
        bool hidden;
    };
    for (const Case& c : std::vector<Case>{
             {"kvtestpw@127.0.0.1's password: ", true, true},
             {"Enter passphrase for key '/k': ", true, true},
             {"Are you sure you want to continue connecting (yes/no)? ", true, false},
             {"ARE YOU SURE (YES/NO/[FINGERPRINT])?\n", true, false},
             {"Logging in\n", false, true},
             {"", false, true},
         }) {
        EXPECT_EQ(copy_key_prompt_waits(c.transcript), c.waits) << c.transcript;
        if (c.waits) {
            EXPECT_EQ(copy_key_answer_hidden(c.transcript), c.hidden) << c.transcript;
        }
    }

    test::TempFolder home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    SessionProfile p;
    p.hostname = "example.test";
    CopyKeyWindow empty = open_copy_key_window(1, p, std::nullopt);
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_EQ(empty.selected_key, "");
    EXPECT_EQ(empty.target, "example.test");
    std::filesystem::create_directories(home.path() / ".ssh");
    std::filesystem::create_directories(home.path() / "keys");
    for (const char* name : {"id_rsa.pub", "id_ed25519.pub", "id_ed25519-cert.pub", ".pub", "id_ed25519", "x.PUB"})
        test::write_text_file(home.path() / ".ssh" / name, "");
    test::write_text_file(home.path() / "keys" / "work.pub", "");
    p.identity_file = "~/keys/work";
    p.username = "me";
    CopyKeyWindow window = open_copy_key_window(2, p, std::nullopt);
    EXPECT_EQ(window.target, "me@example.test");
    std::vector<std::filesystem::path> expected{home.path() / "keys" / "work.pub", home.path() / ".ssh" / "id_ed25519.pub",
                                                home.path() / ".ssh" / "id_rsa.pub"};
    EXPECT_EQ(window.keys, expected);
    EXPECT_EQ(window.selected_key, expected[0].string());
    // The identity file's key in the folder is not listed twice.
    p.identity_file = (home.path() / ".ssh" / "id_rsa").string();
    EXPECT_EQ(open_copy_key_window(3, p, std::nullopt).keys.size(), 2u);

    // Events and answers.
    auto [sender, receiver] = channel<CopyKeyEvent>();
    window.events = std::move(receiver);
    sender.send({CopyKeyEvent::Output{"password: "}});
    sender.send({CopyKeyEvent::Status{"Adding the key\u2026"}});
    take_copy_key_events(window);
    EXPECT_EQ(window.transcript, "password: \n");
    EXPECT_EQ(window.status, "Adding the key\u2026");
    auto [answers, answer_receiver] = make_writer_channel();
    window.answer_slot->sender = std::move(answers);
    window.answer = "secret";
    send_copy_key_answer(window);
    EXPECT_EQ(window.answer, "");
    auto sent = answer_receiver.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::string(sent->begin(), sent->end()), "secret\r");
    EXPECT_EQ(window.transcript.find("secret"), std::string::npos);
    send_copy_key_answer(window);  // an empty field sends a lone CR
    sent = answer_receiver.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::string(sent->begin(), sent->end()), "\r");
    sender.send({CopyKeyEvent::Failed{"nope"}});
    take_copy_key_events(window);
    ASSERT_TRUE(window.result);
    EXPECT_EQ(std::get<CopyKeyEvent::Failed>(*window.result).text, "nope");
    EXPECT_EQ(window.status, "");
    retry_copy_key(window);
    EXPECT_FALSE(window.events || window.result);
    EXPECT_EQ(window.transcript, "");
}

// Runs a copy to the end; answers each password question with `password`.
std::variant<CopyKeyEvent::Done, CopyKeyEvent::Failed> run_copy(CopyKeyWindow& window, const std::string& password) {
    auto started = start_copy_key(window.selected_key, window.profile, window.remote_folder, window.answer_slot);
    EXPECT_TRUE(started) << started.error();
    if (!started) return CopyKeyEvent::Failed{started.error()};
    window.events = std::move(*started);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t answered_at = 0;
    while (!window.result && std::chrono::steady_clock::now() < deadline) {
        take_copy_key_events(window);
        if (window.transcript.size() > answered_at && copy_key_prompt_waits(window.transcript)) {
            window.answer = password;
            send_copy_key_answer(window);
            answered_at = window.transcript.size();
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(window.result) << window.transcript;
    return window.result ? *window.result : CopyKeyEvent::Failed{"timed out"};
}

// The login user's home on the "server": a folder of its own, with the key
// folder (not made yet) inside.
struct ServerHome {
    test::TempFolder folder;
    std::filesystem::path keys = folder.path() / ".ssh";
    ServerHome() {
        test::give_to_login_user(folder.path());
        ::chmod(folder.path().c_str(), 0755);
    }
};

TEST(CopyKey, InstallsAKeyAndLogsInWithIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test user with a password (root)";
    const ServerHome remote;
    const auto& keys = remote.keys;
    test::TempFolder local;
    auto key = test::make_key_pair(local.path(), "id_copy", "ed25519", {}, "copied key");
    ASSERT_TRUE(key);
    Rig rig({.config_lines = {"AuthorizedKeysFile " + (keys / "authorized_keys").string()}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    rig.env.set("SSH_AUTH_SOCK", std::nullopt);
    SessionProfile p = rig.profile();
    p.identity_file.clear();
    p.auth_order = "password";

    CopyKeyWindow window = open_copy_key_window(1, p, key->public_key);
    window.remote_folder = keys.string();
    auto first = run_copy(window, test::kTestUserPassword);
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Done>(first))
        << std::get<CopyKeyEvent::Failed>(first).text << "\n" << window.transcript;
    EXPECT_EQ(std::get<CopyKeyEvent::Done>(first).text,
              "The key was added to ~/.ssh/authorized_keys.\nA test login with the key worked: this session will now "
              "log in without a password.");
    EXPECT_EQ(test::read_text_file(keys / "authorized_keys"), key->public_line + "\n");
    EXPECT_EQ(installed_mode(keys), 0700u);
    EXPECT_EQ(installed_mode(keys / "authorized_keys"), 0600u);
    EXPECT_EQ(window.transcript.find(test::kTestUserPassword), std::string::npos);

    retry_copy_key(window);
    auto second = run_copy(window, test::kTestUserPassword);
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Done>(second)) << std::get<CopyKeyEvent::Failed>(second).text;
    EXPECT_TRUE(std::get<CopyKeyEvent::Done>(second).text.starts_with(
        "The key was already in authorized_keys; nothing was added.\nA test login with the key worked"));
    EXPECT_EQ(test::read_text_file(keys / "authorized_keys"), key->public_line + "\n");

    // A wrong password: the login's own failure.
    retry_copy_key(window);
    auto refused = run_copy(window, "wrong-password");
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Failed>(refused));
    EXPECT_TRUE(std::get<CopyKeyEvent::Failed>(refused).text.starts_with("Permission denied"))
        << std::get<CopyKeyEvent::Failed>(refused).text;
}

// The test login proves the chosen key alone: a key of the agent that the
// server also accepts does not make it pass.
TEST(CopyKey, TestLoginOffersOnlyTheChosenKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test user with a password (root)";
    const ServerHome remote;
    const auto& keys = remote.keys;
    test::TempFolder local;
    auto chosen = test::make_key_pair(local.path(), "id_copy", "ed25519", {}, "copied key");
    auto in_agent = test::make_key_pair(local.path(), "in_agent", "ed25519");
    ASSERT_TRUE(chosen && in_agent);
    std::filesystem::remove(chosen->private_key);  // only the .pub is here
    std::filesystem::create_directories(keys);
    test::write_text_file(keys / "authorized_keys", in_agent->public_line + "\n");
    if (passwd* pw = ::getpwnam(test::login_user().c_str())) {
        for (const auto& path : {keys, keys / "authorized_keys"}) {
            ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
    }
    Rig rig({.config_lines = {"AuthorizedKeysFile " + (keys / "authorized_keys").string()}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    test::PrivateAgent agent(local.path() / "agent.sock");
    ASSERT_TRUE(agent.running());
    rig.env.set("SSH_AUTH_SOCK", (local.path() / "agent.sock").string());
    auto added = test::run_tool({"ssh-add", in_agent->private_key.string()});
    ASSERT_EQ(added.status, 0) << added.output;
    SessionProfile p = rig.profile();
    p.identity_file.clear();
    p.auth_order = "password";

    CopyKeyWindow window = open_copy_key_window(1, p, chosen->public_key);
    window.remote_folder = keys.string();
    auto result = run_copy(window, test::kTestUserPassword);
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Done>(result))
        << std::get<CopyKeyEvent::Failed>(result).text << "\n" << window.transcript;
    const std::string& text = std::get<CopyKeyEvent::Done>(result).text;
    EXPECT_TRUE(text.starts_with("The key was added to ~/.ssh/authorized_keys.\nBut a test login with only the key "
                                 "failed (Permission denied (publickey"))
        << text;
}

// A new key with a passphrase, not on the server yet, named by the session
// (as the key-pair window leaves it): the first login does not ask for the
// passphrase of a key the server does not take; each secret is asked once.
TEST(CopyKey, ANewKeysPassphraseAndThePasswordAreAskedOnceEach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test user with a password (root)";
    const ServerHome remote;
    const auto& keys = remote.keys;
    test::TempFolder local;
    const std::string passphrase = "new-key-pass-7";
    auto key = test::make_key_pair(local.path(), "id_new", "ed25519", passphrase, "new key");
    ASSERT_TRUE(key);
    Rig rig({.config_lines = {"AuthorizedKeysFile " + (keys / "authorized_keys").string()}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    rig.env.set("SSH_AUTH_SOCK", std::nullopt);
    SessionProfile p = rig.profile();
    p.identity_file = key->private_key.string();
    p.auth_order = "publickey,password";

    CopyKeyWindow window = open_copy_key_window(1, p, key->public_key);
    window.remote_folder = keys.string();
    auto started = start_copy_key(window.selected_key, window.profile, window.remote_folder, window.answer_slot);
    ASSERT_TRUE(started) << started.error();
    window.events = std::move(*started);
    // The questions of the transcript, in order: its lines that end in ":".
    auto questions = [&] {
        std::vector<std::string> found;
        std::istringstream lines(window.transcript);
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            if (line.ends_with(':'))
                found.push_back(line.starts_with("Enter passphrase for key") ? "passphrase" : "password");
        }
        return found;
    };
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!window.result && std::chrono::steady_clock::now() < deadline) {
        take_copy_key_events(window);
        const std::vector<std::string> asked = questions();
        if (asked.size() > answered && copy_key_prompt_waits(window.transcript)) {
            window.answer = asked.back() == "passphrase" ? passphrase : test::kTestUserPassword;
            send_copy_key_answer(window);
            answered = asked.size();
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(window.result) << window.transcript;
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Done>(*window.result))
        << std::get<CopyKeyEvent::Failed>(*window.result).text << "\n" << window.transcript;
    EXPECT_TRUE(std::get<CopyKeyEvent::Done>(*window.result).text.ends_with(
        "A test login with the key worked: this session will now log in without a password."));
    EXPECT_EQ(questions(), (std::vector<std::string>{"password", "passphrase"})) << window.transcript;
}

TEST(CopyKey, ServerWithoutShell) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test user with a password (root)";
    test::TempFolder local;
    auto key = test::make_key_pair(local.path(), "id_copy", "ed25519");
    ASSERT_TRUE(key);
    Rig rig({.config_lines = {"ForceCommand /nonexistent/sh"}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    SessionProfile p = rig.profile();
    p.identity_file.clear();
    p.auth_order = "password";
    CopyKeyWindow window = open_copy_key_window(1, p, key->public_key);
    auto result = run_copy(window, test::kTestUserPassword);
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Failed>(result));
    EXPECT_EQ(std::get<CopyKeyEvent::Failed>(result).text,
              "The server has no POSIX shell (sh). Windows servers keep keys elsewhere (administrators_authorized_keys "
              "for administrators); add the key there by hand.");
}

}  // namespace
}  // namespace kv
