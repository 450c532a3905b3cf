// The Copy Public Key window in the main window's frame on the headless
// harness, opened by the program's own command, against the sshd fixture:
// the key is installed after a password login, then the key alone logs in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/tab_commands.hpp"
#include "files/ssh_key_login.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "ui/copy_key_window.hpp"
#include "ui/hosted_windows.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostedWindows;

TEST(CopyKeyWindow, InstallsTheKeyAndTheKeyAloneLogsIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test user with a password (root)";
    test::TempFolder remote;  // the login user's key folder on the "server"
    test::give_to_login_user(remote.path());
    ::chmod(remote.path().c_str(), 0755);
    const fs::path keys = remote.path() / ".ssh";
    auto started = test::SshdServer::start({.config_lines = {"AuthorizedKeysFile " + (keys / "authorized_keys").string()}});
    ASSERT_TRUE(started) << started.error();
    auto& server = *started;
    test::EnvGuard env;
    env.set("HOME", server->home().string());
    env.set("SSH_AUTH_SOCK", std::nullopt);
    const fs::path known_hosts = server->home() / ".ssh" / "known_hosts";
    test::write_text_file(known_hosts, server->known_hosts_line("ed25519") + "\n");
    auto key = test::make_key_pair(server->home() / ".ssh", "id_copy", "ed25519", {}, "copied key");
    ASSERT_TRUE(key) << key.error();

    SessionProfile profile;
    profile.name = "copy";
    profile.protocol = Protocol::Ssh2;
    profile.hostname = "127.0.0.1";
    profile.port = server->port();
    profile.username = test::login_user();
    profile.known_hosts_file = known_hosts.string();
    profile.ssh_ignore_config = true;
    profile.auth_order = "password";
    profile.keepalive_seconds = 0;

    HostedWindows w;
    open_copy_key_for_tab(w.app, profile, key->public_key.string());
    ASSERT_EQ(w.app.copy_key_windows.size(), 1u);
    CopyKeyWindow& window = w.app.copy_key_windows[0];
    window.remote_folder = keys.string();  // the test user's home is "/"
    const std::string name = "###copy-key-" + std::to_string(window.salt);
    for (int i = 0; i < 3; ++i) w.frame();  // a new window lays itself out first
    // Its .pub file was found too, and the one handed in is chosen.
    EXPECT_EQ(window.selected_key, key->public_key.string());

    w.click(name + "/Copy Key to Server");
    ASSERT_TRUE(window.events);
    ASSERT_TRUE(w.frames_until([&] { return window.result || copy_key_prompt_waits(window.transcript); }))
        << window.transcript;
    ASSERT_FALSE(window.result) << window.transcript;
    EXPECT_TRUE(copy_key_answer_hidden(window.transcript)) << window.transcript;
    // The answer field has the keyboard by itself.
    w.frame();
    w.harness->type_text(test::kTestUserPassword);
    w.harness->press_key(Key::Enter);
    ASSERT_TRUE(w.frames_until([&] { return window.result.has_value(); }, 90s)) << window.transcript;
    ASSERT_TRUE(std::holds_alternative<CopyKeyEvent::Done>(*window.result))
        << std::get<CopyKeyEvent::Failed>(*window.result).text << "\n" << window.transcript;
    EXPECT_EQ(window.transcript.find(test::kTestUserPassword), std::string::npos);
    EXPECT_EQ(test::read_text_file(keys / "authorized_keys"), key->public_line + "\n");

    // A login of its own with only that key.
    SessionProfile by_key = profile;
    by_key.identity_file = key->private_key.string();
    auto [events, ignored] = make_event_channel();
    auto [unused, answers] = make_writer_channel();
    auto session = test::key_login(by_key, std::move(events), std::move(answers));
    EXPECT_TRUE(session) << (session ? "" : session.error());

    w.click(name + "/Close");
    EXPECT_TRUE(w.app.copy_key_windows.empty());
}

}  // namespace
}  // namespace kv
