// The SSH Agent window on the headless harness against a private ssh-agent
// started by the test: list, add a key (its passphrase through the program's
// askpass mode), lock, unlock, remove one key and all; and no agent at all.
#include <gtest/gtest.h>

#include "app/ssh_agent_window.hpp"
#include "ssh/private_agent.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "tool_window_fixture.hpp"

namespace kv {
namespace {

using test::ToolWindowFixture;

// Waits until the operation the last click started has finished.
bool agent_settled(ToolWindowFixture& fx) {
    return fx.frames_until([&] { return !agent_job_running(fx.app) && fx.app.agent_window.state.loaded; });
}

// A home folder of the test's own with a private ssh-agent in it, both
// named by the environment while it lives.
struct AgentHome {
    test::TempDir home;
    test::PrivateAgent agent{home / "agent.sock"};
    test::EnvGuard env;
    AgentHome() {
        env.set("SSH_AUTH_SOCK", (home / "agent.sock").string());
        env.set("HOME", home.path().string());
    }
};

TEST(SshAgentWindow, ListAddLockUnlockAndRemoveAgainstAPrivateAgent) {
    AgentHome at;
    const test::TempDir& home = at.home;
    auto secret = test::make_key_pair(home.path(), "id_secret", "ed25519", "agent-pass-9", "secret key");
    auto plain = test::make_key_pair(home.path(), "id_plain", "ed25519", {}, "plain key");
    ASSERT_TRUE(secret && plain);
    ASSERT_TRUE(at.agent.running());

    ToolWindowFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "SSH Agent\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SshAgent);
    ASSERT_TRUE(agent_settled(fx));
    const AgentWindowState& s = fx.app.agent_window.state;
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.status, "The agent is running and holds no keys.");
    EXPECT_FALSE(fx.can_find("SSH Agent/agent-key-list/agent-keys/0/Remove"));

    // The encrypted key with its passphrase, then the plain one.
    fx.fill("SSH Agent/##agent-key-file", secret->private_key.string());
    fx.fill("SSH Agent/##agent-passphrase", "agent-pass-9");
    fx.click("SSH Agent/Add Key");
    EXPECT_TRUE(fx.app.agent_window.state.passphrase.empty()) << "wiped as the worker starts";
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_FALSE(s.error) << s.message;
    EXPECT_TRUE(s.passphrase.empty());
    fx.fill("SSH Agent/##agent-key-file", "~/id_plain");
    fx.click("SSH Agent/Add Key");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_FALSE(s.error) << s.message;
    EXPECT_EQ(s.status, "The agent holds 2 keys.");
    ASSERT_EQ(s.keys.size(), 2U);
    EXPECT_EQ(s.keys[0].fingerprint, test::key_fingerprint(secret->public_key));
    EXPECT_EQ(s.keys[0].comment, "secret key");

    // Locked: ssh-add -l lists nothing, the window still knows it is locked,
    // and adding keys is greyed.
    fx.fill("SSH Agent/##agent-lock-password", "lock-it");
    fx.click("SSH Agent/Lock");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_FALSE(s.error) << s.message;
    EXPECT_TRUE(s.locked);
    EXPECT_EQ(s.status, "The agent is locked. Unlock it with its password to use its keys.");
    fx.click("SSH Agent/Add Key");
    EXPECT_FALSE(agent_job_running(fx.app));
    fx.fill("SSH Agent/##agent-lock-password", "wrong");
    fx.click("SSH Agent/Unlock");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_TRUE(s.error);
    EXPECT_TRUE(s.locked);
    fx.fill("SSH Agent/##agent-lock-password", "lock-it");
    fx.click("SSH Agent/Unlock");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_FALSE(s.error) << s.message;
    EXPECT_FALSE(s.locked);
    EXPECT_EQ(s.keys.size(), 2U);

    // One key by its row, then all of them.
    fx.click("SSH Agent/agent-key-list/agent-keys/0/Remove");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_FALSE(s.error) << s.message;
    ASSERT_EQ(s.keys.size(), 1U);
    EXPECT_EQ(s.keys[0].comment, "plain key");
    fx.click("SSH Agent/Remove All Keys");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_EQ(s.message, "All identities removed.");
    EXPECT_EQ(s.status, "The agent is running and holds no keys.");
    fx.click("SSH Agent/Refresh");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_EQ(s.message, "");

    // Closing forgets the status: the next opening asks again.
    fx.click("SSH Agent/Close");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_FALSE(s.loaded);
    fx.menu(6, "SSH Agent\xE2\x80\xA6");
    ASSERT_TRUE(agent_settled(fx));
    fx.click("SSH Agent/#CLOSE");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
}

// The key field shows the default key file as its hint: Add Key with the
// field empty adds that file ("~" is the home folder); a file that cannot be
// read is named in the error.
TEST(SshAgentWindow, AddKeyWithTheShownDefaultAndUnreadableFilesNamed) {
    AgentHome at;
    const test::TempDir& home = at.home;
    ASSERT_TRUE(at.agent.running());
    std::filesystem::create_directories(home / ".ssh");
    auto key = test::make_key_pair(home / ".ssh", "id_ed25519", "ed25519", {}, "default key");
    ASSERT_TRUE(key);
    std::filesystem::create_directories(home / "a-folder");

    ToolWindowFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "SSH Agent\xE2\x80\xA6");
    ASSERT_TRUE(agent_settled(fx));
    const AgentWindowState& s = fx.app.agent_window.state;
    ASSERT_TRUE(s.key_path.empty());
    fx.click("SSH Agent/Add Key");
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_FALSE(s.error) << s.message;
    ASSERT_EQ(s.keys.size(), 1U) << s.message;
    EXPECT_EQ(s.keys[0].comment, "default key");

    const std::string missing = (home / ".ssh" / "id_missing").string();
    const std::string folder = (home / "a-folder").string();
    const struct {
        std::string typed;
        std::string message;
    } refused[] = {
        {"~/.ssh/id_missing", "Could not read " + missing + ": No such file or directory (os error 2)"},
        {"  " + missing + " ", "Could not read " + missing + ": No such file or directory (os error 2)"},
        {folder, "Could not read " + folder + ": Is a directory (os error 21)"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.typed);
        fx.fill("SSH Agent/##agent-key-file", r.typed);
        fx.click("SSH Agent/Add Key");
        ASSERT_TRUE(agent_settled(fx));
        EXPECT_TRUE(s.error);
        EXPECT_EQ(s.message, r.message);
        EXPECT_EQ(s.keys.size(), 1U);
    }
}

TEST(SshAgentWindow, WithoutAnAgentEverythingButRefreshIsGreyed) {
    test::TempDir home;
    test::EnvGuard env;
    env.set("SSH_AUTH_SOCK", (home / "nobody.sock").string());
    ToolWindowFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "SSH Agent\xE2\x80\xA6");
    ASSERT_TRUE(agent_settled(fx));
    const AgentWindowState& s = fx.app.agent_window.state;
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.status, "The SSH agent is not running.");
    for (const char* button : {"SSH Agent/Remove All Keys", "SSH Agent/Add Key", "SSH Agent/Lock"}) {
        fx.click(button);
        EXPECT_FALSE(agent_job_running(fx.app)) << button;
    }
    fx.click("SSH Agent/Refresh");
    EXPECT_TRUE(agent_job_running(fx.app) || s.loaded);
    ASSERT_TRUE(agent_settled(fx));
    EXPECT_EQ(s.status, "The SSH agent is not running.");
}

}  // namespace
}  // namespace kv
