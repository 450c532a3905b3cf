/*
 * Checks how AgentTool reads ssh-add's key lines and how its actions show up in an
 * AgentWindowState. The state is carried from call to call: a test fills in its input fields,
 * calls the tool, then reads status, message, error and keys from the same object. The long test
 * runs against a private agent, and its steps build on each other, since the later removals need
 * the keys that the earlier steps added. Environment variables steer the tool to the test's own
 * socket, home folder and program path.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "private_agent.hpp"
#include "ssh/agent_tool.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

// The path comes from a macro that the build has to define, and every AgentTool here is
// constructed with it.
const std::filesystem::path kAgentProbe = KV_ASKPASS_PROBE;

TEST(AgentTool, KeyLines) {
    // An empty key means that the line is not accepted as a key at all, unlike a key whose comment
    // or type is empty.
    struct Case {
        const char* line;
        std::optional<AgentKey> key;
    };
    // The type is the last group in parentheses, so "a (b) (ECDSA)" gives comment "a (b)" and type
    // "ECDSA", while an unclosed "(open" stays in the comment. The size must be a number but is
    // kept as text, so "+521" keeps its sign. 4294967296 is 2^32, one more than 32 unsigned bits
    // hold, and is refused.
    const std::vector<Case> cases{
        {"256 SHA256:abc my laptop (ED25519)", AgentKey{"256", "SHA256:abc", "my laptop", "ED25519"}},
        {"  3072 SHA256:xyz /home/u/.ssh/id_rsa (RSA)\n", AgentKey{"3072", "SHA256:xyz", "/home/u/.ssh/id_rsa", "RSA"}},
        {"256 SHA256:abc comment without type", AgentKey{"256", "SHA256:abc", "comment without type", ""}},
        {"256 SHA256:abc", AgentKey{"256", "SHA256:abc", "", ""}},
        {"+521 SHA256:e a (b) (ECDSA)", AgentKey{"+521", "SHA256:e", "a (b)", "ECDSA"}},
        {"256 SHA256:abc (open", AgentKey{"256", "SHA256:abc", "(open", ""}},
        {"Could not open a connection to your authentication agent.", std::nullopt},
        {"4294967296 SHA256:big c", std::nullopt},
        {"256", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_agent_key_line(c.line), c.key) << c.line;
}

TEST(AgentTool, NoAgent) {
    test::TempFolder folder;
    test::EnvGuard env;
    // Nothing listens at this path, so ssh-add does run but finds no agent.
    env.set("SSH_AUTH_SOCK", (folder.path() / "nobody-here.sock").string());
    AgentTool tool(kAgentProbe);
    AgentWindowState state;
    tool.query_agent_status(state);
    EXPECT_TRUE(state.loaded);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.status, "The SSH agent is not running.");
    // With PATH reduced to a folder without ssh-add, the program itself cannot start. This must
    // follow the first query, which needs to find it.
    env.set("PATH", folder.path().string());
    tool.query_agent_status(state);
    EXPECT_EQ(state.status, "Cannot run ssh-add: No such file or directory (os error 2). Install the OpenSSH client.");
    // The same failure reported by an action lacks the advice to install the client that the
    // status text carries.
    auto result = tool.remove_all_agent_keys();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cannot run ssh-add: No such file or directory (os error 2)");
}

TEST(AgentTool, AddListLockUnlockAndRemoveAgainstARealAgent) {
    test::TempFolder home;
    auto secret_key = test::make_key_pair(home.path(), "id_secret", "ed25519", std::string("agent-pass-9"), "secret key");
    auto plain_key = test::make_key_pair(home.path(), "id_plain", "ed25519", {}, "plain key");
    ASSERT_TRUE(secret_key && plain_key);
    test::PrivateAgent agent(home.path() / "agent.sock");
    ASSERT_TRUE(agent.running());
    test::EnvGuard env;
    env.set("SSH_AUTH_SOCK", (home.path() / "agent.sock").string());
    // "~/id_plain" below must lead into the temporary folder, not into the real home of the user
    // running the tests.
    env.set("HOME", home.path().string());
    AgentTool tool(kAgentProbe);
    AgentWindowState state;
    tool.query_agent_status(state);
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.status, "The agent is running and holds no keys.");

    // Without its passphrase an encrypted key fails with ssh-add's words.
    state.key_path = secret_key->private_key.string();
    tool.add_key(state);
    EXPECT_TRUE(state.error);
    EXPECT_FALSE(state.message.empty());
    EXPECT_EQ(state.status, "The agent is running and holds no keys.");

    // The path is set again so that this step does not depend on what the failed attempt left in
    // the field.
    state.key_path = secret_key->private_key.string();
    state.passphrase = "agent-pass-9";
    state.lifetime_minutes = 30;
    tool.add_key(state);
    EXPECT_FALSE(state.error) << state.message;
    EXPECT_TRUE(state.passphrase.empty());
    state.key_path = "~/id_plain";  // the home folder is expanded
    tool.add_key(state);
    EXPECT_FALSE(state.error) << state.message;
    EXPECT_EQ(state.status, "The agent holds 2 keys.");
    ASSERT_EQ(state.keys.size(), 2u);
    EXPECT_EQ(state.keys[0].fingerprint, test::key_fingerprint(secret_key->public_key));
    EXPECT_EQ(state.keys[0].comment, "secret key");
    EXPECT_EQ(state.keys[0].key_type, "ED25519");

    // Locking asks twice; the lock set here is remembered.
    state.lock_password = "lock-it";
    // Locking empties the password field, which is why the test fills it in again before each
    // unlock.
    tool.lock(state);
    EXPECT_FALSE(state.error) << state.message;
    EXPECT_TRUE(state.lock_password.empty());
    EXPECT_TRUE(state.locked);
    EXPECT_EQ(state.status, "The agent is locked. Unlock it with its password to use its keys.");
    state.lock_password = "wrong";
    tool.unlock(state);
    EXPECT_TRUE(state.error);
    EXPECT_TRUE(state.locked);
    state.lock_password = "lock-it";
    tool.unlock(state);
    EXPECT_FALSE(state.error) << state.message;
    EXPECT_FALSE(state.locked);
    EXPECT_EQ(state.keys.size(), 2u);

    // One key removed by its fingerprint; then it is gone.
    std::string fingerprint = state.keys[0].fingerprint;
    // remove_agent_key() is not given the state, so the new status checked below has to come from
    // show_agent_result().
    tool.show_agent_result(state, tool.remove_agent_key(fingerprint), "Key removed");
    EXPECT_FALSE(state.error) << state.message;
    EXPECT_EQ(state.status, "The agent holds 1 key.");
    auto again = tool.remove_agent_key(fingerprint);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "That key is no longer in the agent");

    tool.show_agent_result(state, tool.remove_all_agent_keys(), "All keys removed");
    EXPECT_FALSE(state.error) << state.message;
    EXPECT_EQ(state.status, "The agent is running and holds no keys.");

    // A library that is not there: ssh-add's own failure.
    state.pin = "1234";
    tool.show_agent_result(state, tool.add_smartcard_keys((home.path() / "none.so").string(), state.pin),
                           "Smartcard keys added");
    EXPECT_TRUE(state.error);
    EXPECT_TRUE(state.pin.empty());
}

}  // namespace
}  // namespace kv
