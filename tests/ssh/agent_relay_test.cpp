/*
 * Talks to a OneKeyAgentRelay through its client descriptor with hand-built agent messages, and
 * checks which keys it shows and lets sign. The first test puts the relay in front of a real
 * ssh-agent and depends on its order: load two keys, list them, start the relay, ask before and
 * after offer(), then end the relay and see the descriptor close. The second test has no agent and
 * checks that both listing and starting fail.
 */
#include "ssh/agent_relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/text.hpp"
#include "private_agent.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

// A key that does not decode gives an empty blob instead of an error, so it shows up later as a
// failed comparison.
Bytes blob_of(const test::KeyPair& pair) { return base64_decode(test::public_key_base64(pair)).value_or(Bytes{}); }

// Appends the highest byte first, the order the agent protocol uses: 258 becomes 0, 0, 1, 2.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One exchange with an agent as libssh makes it: a request, then its answer.
Bytes ask(int fd, const Bytes& body) {
    Bytes message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    message.insert(message.end(), body.begin(), body.end());
    EXPECT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    std::uint8_t length[4];
    // MSG_WAITALL is needed because a stream socket may deliver the four bytes in pieces. A short
    // read gives an empty answer, so callers check the size before they index it.
    if (::recv(fd, length, 4, MSG_WAITALL) != 4) return {};
    // Parentheses choose the constructor that takes a size; length bytes 0, 0, 0, 5 make a buffer
    // of five bytes.
    Bytes answer(std::uint32_t{length[0]} << 24 | std::uint32_t{length[1]} << 16 | std::uint32_t{length[2]} << 8 |
                 length[3]);
    if (::recv(fd, answer.data(), answer.size(), MSG_WAITALL) != static_cast<ssize_t>(answer.size())) return {};
    return answer;
}

Bytes sign_request(const Bytes& key_blob) {
    // Braces make this one byte of value 13, the protocol's sign request. The key blob and the
    // data follow, each behind its own length.
    Bytes body{13};
    put_u32(body, static_cast<std::uint32_t>(key_blob.size()));
    body.insert(body.end(), key_blob.begin(), key_blob.end());
    const std::string data = "session data to sign";
    put_u32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    // The closing flags word; zero asks for no particular signature hash.
    put_u32(body, 0);
    return body;
}

// The relay in front of a real ssh-agent that holds two keys: libssh sees
// only the identity offered, and only that key signs.
TEST(AgentRelay, ShowsAndSignsOnlyTheOfferedKey) {
    test::TempFolder folder;
    auto first = test::make_key_pair(folder.path(), "first", "ed25519", {}, "first key");
    auto second = test::make_key_pair(folder.path(), "second", "ecdsa", {}, "second key");
    ASSERT_TRUE(first && second);
    const std::string socket = (folder.path() / "agent.sock").string();
    test::PrivateAgent agent(socket);
    ASSERT_TRUE(agent.running());
    test::EnvGuard env;
    env.set("SSH_AUTH_SOCK", socket);
    // ssh-add is a separate process that finds the agent through SSH_AUTH_SOCK, so the variable
    // has to be set before this loop.
    for (const auto& pair : {*first, *second}) {
        auto added = test::run_tool({"ssh-add", "-q", pair.private_key.string()});
        ASSERT_EQ(added.status, 0) << added.output;
    }

    auto listed = list_agent_identities(socket);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].blob, blob_of(*first));
    EXPECT_EQ((*listed)[0].comment, "first key");
    EXPECT_EQ((*listed)[1].blob, blob_of(*second));

    auto relay = OneKeyAgentRelay::start(socket);
    ASSERT_TRUE(relay) << relay.error();
    UniqueFd libssh_end = (*relay)->take_client_end();
    ASSERT_TRUE(libssh_end);
    // In the agent protocol 11 asks for the identities, 12 answers with a four-byte count first,
    // and 5 means failure.
    const Bytes identities{11};
    EXPECT_EQ(ask(libssh_end.get(), identities), (Bytes{12, 0, 0, 0, 0}));  // nothing offered yet
    EXPECT_EQ(ask(libssh_end.get(), sign_request(blob_of(*second))), Bytes{5});

    (*relay)->offer((*listed)[1]);
    Bytes shown = ask(libssh_end.get(), identities);
    ASSERT_GE(shown.size(), 5u);
    EXPECT_EQ(Bytes(shown.begin(), shown.begin() + 5), (Bytes{12, 0, 0, 0, 1}));
    EXPECT_NE(std::search(shown.begin(), shown.end(), (*listed)[1].blob.begin(), (*listed)[1].blob.end()),
              shown.end());
    EXPECT_EQ(std::search(shown.begin(), shown.end(), (*listed)[0].blob.begin(), (*listed)[0].blob.end()),
              shown.end());
    Bytes signature = ask(libssh_end.get(), sign_request(blob_of(*second)));
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(signature[0], 14);  // signed by the agent
    EXPECT_EQ(ask(libssh_end.get(), sign_request(blob_of(*first))), Bytes{5});  // held, but not offered
    EXPECT_EQ(ask(libssh_end.get(), Bytes{17}), Bytes{5});  // other requests (here: add a key) are refused

    // Ending the relay ends libssh's side of the conversation.
    relay->reset();
    // A result of 0 is the orderly end of the stream; an error would give -1.
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(libssh_end.get(), &byte, 1, 0), 0);
}

TEST(AgentRelay, AnAgentThatCannotBeReachedIsASentence) {
    test::TempFolder folder;
    const std::string socket = (folder.path() / "none.sock").string();
    auto listed = list_agent_identities(socket);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("The SSH agent at " + socket + " cannot be reached: ")) << listed.error();
    // An agent that cannot be reached fails start() itself, not the first request made later.
    EXPECT_FALSE(OneKeyAgentRelay::start(socket));
}

}  // namespace
}  // namespace kv
