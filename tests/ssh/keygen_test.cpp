/*
 * Runs generate_key_pair against the installed ssh-keygen in temporary folders and checks both its
 * refusals and its results. Requests that must be refused come first, each with its exact error
 * text. Then keys are made and checked by a second route: ssh-keygen derives the public key from
 * the private file, and that must agree with what generate_key_pair returned and wrote. The last
 * test makes the tool itself fail: not found, no answer to the passphrase question, and a folder
 * that takes no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "platform/process.hpp"
#include "ssh/keygen.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

// The path comes from a build-time macro and goes in the last field of the requests. One request
// uses /bin/false in its place, to leave the passphrase question unanswered.
const std::filesystem::path kKeygenProbe = KV_ASKPASS_PROBE;
const std::string kExists =
    "A key already exists at that location. Choose a new filename; existing keys are never overwritten.";
const std::string kLength = "RSA key length must be a multiple of 256 from 1024 through 16384 bits.";

mode_t key_file_mode(const std::filesystem::path& path) {
    // The zeroed struct makes a failed lstat give mode 0, which cannot pass for the expected 0600.
    // lstat does not follow a symbolic link, so a link at the path would show its own mode.
    struct stat info{};
    ::lstat(path.c_str(), &info);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // those also fails the comparison.
    return info.st_mode & 07777;
}

// The public key that ssh-keygen derives from the private key file.
std::string derived_public_key(const std::string& path, const std::string& passphrase) {
    auto out = run_program({"ssh-keygen", "-y", "-P", passphrase, "-f", path});
    // Failures come back as text starting with "failed", which no "ssh-..." key line does. The
    // passphrase test relies on that prefix.
    return out && out->exit_code == 0 ? out->out : "failed: " + (out ? out->err : out.error());
}

// The type and base64 words of a public-key line.
std::string key_body(const std::string& line) {
    std::istringstream words(line);
    // Any comment after the two words is left out, so two lines for the same key compare equal
    // even if only one carries the comment.
    std::string type, body;
    words >> type >> body;
    return type + " " + body;
}

TEST(KeyGen, RefusalsBeforeRunning) {
    test::TempFolder folder;
    const std::string taken = (folder.path() / "taken").string();
    // One path has its private file taken, the other only its ".pub" file. Both must be refused.
    test::write_text_file(taken, "keep me");
    test::write_text_file(folder.path() / "only_pub.pub", "keep me too");
    struct Case {
        KeyGenRequest request;
        std::string error;
    };
    auto rsa = [&](std::uint32_t bits) {
        return KeyGenRequest{(folder.path() / ("rsa" + std::to_string(bits))).string(), true, bits, "", "", kKeygenProbe};
    };
    // The lengths fail for different reasons: 1025 is no multiple of 256, 16640 is 65 * 256 but
    // above 16384, and 0 is a multiple but below 1024. In the last case "taken" is a regular file,
    // so no folder can be made below it.
    const std::vector<Case> cases{
        {rsa(1000), kLength}, {rsa(1025), kLength}, {rsa(16640), kLength}, {rsa(0), kLength},
        {{"", false, 0, "", "", kKeygenProbe}, "Choose a private-key filename."},
        {{"", true, 1000, "", "", kKeygenProbe}, kLength},  // the length is checked first
        {{taken, false, 0, "", "", kKeygenProbe}, kExists},
        {{(folder.path() / "only_pub").string(), false, 0, "", "", kKeygenProbe}, kExists},
        {{"bare_name", false, 0, "", "", kKeygenProbe}, "Choose a key location."},
        {{(folder.path() / "taken" / "below" / "key").string(), false, 0, "", "", kKeygenProbe},
         "Cannot create the key folder: Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        auto made = generate_key_pair(c.request);
        ASSERT_FALSE(made) << c.request.path;
        EXPECT_EQ(made.error(), c.error) << c.request.path;
    }
    EXPECT_EQ(test::read_text_file(taken), "keep me");
    // A bare name would land in the working folder, so this shows that nothing was written there.
    EXPECT_FALSE(std::filesystem::exists("bare_name"));
}

TEST(KeyGen, KeysOfEachKindLoadBack) {
    test::TempFolder folder;
    struct Case {
        const char* name;
        bool rsa;
        std::uint32_t bits;
        std::string passphrase;
        std::string comment;
        std::string prefix;
    };
    const std::vector<Case> cases{
        {"ed25519 plain", false, 12345, "", "", "ssh-ed25519 "},  // the length of Ed25519 is ignored
        {"ed25519 with passphrase", false, 0, "pass phrase \xC3\xA9", "me@example", "ssh-ed25519 "},
        {"rsa 1024 with passphrase", true, 1024, "another-secret", "rsa key", "ssh-rsa "},
        {"rsa 3072", true, 3072, "", "c", "ssh-rsa "},
    };
    for (const Case& c : cases) {
        // A folder that does not exist yet is made, with the ones above it.
        std::string path = (folder.path() / c.name / "deeper" / "id").string();
        // The first case passes 12345, which is no multiple of 256, so its success shows that the
        // length rule applies to RSA alone.
        auto made = generate_key_pair({path, c.rsa, c.bits, c.passphrase, c.comment, kKeygenProbe});
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        EXPECT_EQ(made->private_key_path, path);
        EXPECT_TRUE(made->public_key_text.starts_with(c.prefix)) << made->public_key_text;
        EXPECT_EQ(made->public_key_text, test::read_text_file(path + ".pub"));
        EXPECT_EQ(key_file_mode(path), 0600u) << c.name;
        EXPECT_EQ(key_body(derived_public_key(path, c.passphrase)), key_body(made->public_key_text)) << c.name;
        // An empty comment is skipped because find("") succeeds on any text and would prove
        // nothing.
        if (!c.comment.empty()) {
            EXPECT_NE(made->public_key_text.find(c.comment), std::string::npos);
        }
        // With a passphrase, the key does not load without it.
        if (!c.passphrase.empty()) {
            EXPECT_TRUE(derived_public_key(path, "").starts_with("failed")) << c.name;
        }
        // Never overwritten.
        auto again = generate_key_pair({path, c.rsa, c.bits, c.passphrase, c.comment, kKeygenProbe});
        // The same request succeeded a moment ago, so only the files it left behind can cause this
        // refusal.
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), kExists);
    }
}

TEST(KeyGen, FailuresOfTheTool) {
    test::TempFolder folder;
    {
        // The inner block ends the guard before the later calls, which need to find ssh-keygen
        // again.
        test::EnvGuard env;
        // The temporary folder holds no programs, so the lookup fails with error 2.
        env.set("PATH", folder.path().string());
        auto made = generate_key_pair({(folder.path() / "k").string(), false, 0, "", "", kKeygenProbe});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(),
                  "Could not start ssh-keygen: No such file or directory (os error 2). Install OpenSSH client tools.");
    }
    // When the passphrase question goes unanswered, ssh-keygen writes the
    // key without one: reported, not passed off as success.
    auto unprotected = generate_key_pair({(folder.path() / "unprotected").string(), false, 0, "wanted", "", "/bin/false"});
    ASSERT_FALSE(unprotected);
    EXPECT_EQ(unprotected.error(), "Key generation failed: the new key is not protected by the passphrase.");
    // ssh-keygen's own words, trimmed, when it cannot save.
    if (std::filesystem::is_directory("/sys/kernel")) {
        auto made = generate_key_pair({"/sys/kernel/kelvaran-test-key", false, 0, "", "", kKeygenProbe});
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().starts_with("Key generation failed: Saving key")) << made.error();
        EXPECT_FALSE(made.error().ends_with("\n"));
    }
}

}  // namespace
}  // namespace kv
