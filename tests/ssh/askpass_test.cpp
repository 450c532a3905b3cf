#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "ssh/askpass.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "private_agent.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kProbe = KV_ASKPASS_PROBE;

std::filesystem::path must_prepare() {
    auto folder = prepare_askpass();
    EXPECT_TRUE(folder) << folder.error();
    return folder ? *folder : std::filesystem::path();
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(Askpass, PreparedFoldersArePrivateNewAndRemoved) {
    test::TempFolder runtime;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    std::filesystem::path first = must_prepare(), second = must_prepare();
    EXPECT_EQ(first.parent_path(), runtime.path());
    EXPECT_TRUE(first.filename().string().starts_with("kelvaran-askpass-" + std::to_string(::getpid()) + "-"));
    EXPECT_NE(first, second);
    EXPECT_EQ(mode_of(first), 0700u);
    test::write_text_file(first / "answered.1", "");
    release_askpass(first);
    release_askpass(second);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));

    // A runtime folder that is a file, or missing: the temporary folder.
    test::write_text_file(runtime.path() / "file", "");
    for (std::string runtime_value : {(runtime.path() / "file").string(), (runtime.path() / "gone").string()}) {
        env.set("XDG_RUNTIME_DIR", runtime_value);
        std::filesystem::path folder = must_prepare();
        EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path()) << runtime_value;
        release_askpass(folder);
    }
}

TEST(Askpass, MarksAreTakenOnce) {
    std::filesystem::path folder = must_prepare();
    std::string prefix = (folder / "answered").string();
    EXPECT_TRUE(try_take_mark(prefix, 1));
    EXPECT_FALSE(try_take_mark(prefix, 1));
    EXPECT_TRUE(try_take_mark(prefix, 2));
    EXPECT_EQ(std::filesystem::file_size(prefix + ".2"), 0u);
    release_askpass(folder);
}

// Askpass mode as the OpenSSH tools run it: environment in, answer and exit
// code out, one run after another within one askpass folder.
TEST(Askpass, AnswersByEnvironment) {
    struct Run {
        int exit_code;
        std::string output;
    };
    struct Case {
        const char* name;
        std::vector<EnvChange> env;  // the mark variable is added when mark is set
        bool mark = true;
        std::vector<std::string> marks_present;
        std::vector<Run> runs;
        mode_t folder_mode = 0700;
    };
    const std::string secret = "open sesame \xC3\xA9";
    const std::vector<Case> cases{
        {"no mark: every question answered", {{"KELVARAN_KEY_PASSPHRASE", secret}}, false, {},
         {{0, secret + "\n"}, {0, secret + "\n"}}},
        {"no passphrase: nothing printed", {{"KELVARAN_KEY_PASSPHRASE", std::nullopt}}, false, {}, {{0, ""}}},
        {"empty passphrase", {{"KELVARAN_KEY_PASSPHRASE", ""}}, false, {}, {{0, "\n"}}},
        {"passphrase not UTF-8: nothing printed", {{"KELVARAN_KEY_PASSPHRASE", "bad\xFF"}}, false, {}, {{0, ""}}},
        {"one answer by default", {{"KELVARAN_KEY_PASSPHRASE", secret}}, true, {}, {{0, secret + "\n"}, {1, ""}}},
        {"times 0: none", {{"KELVARAN_KEY_PASSPHRASE", secret}, {"KELVARAN_ASKPASS_TIMES", "0"}}, true, {}, {{1, ""}}},
        {"times not a number counts as 1",
         {{"KELVARAN_KEY_PASSPHRASE", secret}, {"KELVARAN_ASKPASS_TIMES", "two"}}, true, {},
         {{0, secret + "\n"}, {1, ""}}},
        {"times +2: two answers", {{"KELVARAN_KEY_PASSPHRASE", secret}, {"KELVARAN_ASKPASS_TIMES", "+2"}}, true, {},
         {{0, secret + "\n"}, {0, secret + "\n"}, {1, ""}}},
        {"mark 1 present, times 1: refused", {{"KELVARAN_KEY_PASSPHRASE", secret}}, true, {"answered.1"}, {{1, ""}}},
        {"mark 1 present, times 2: mark 2 taken",
         {{"KELVARAN_KEY_PASSPHRASE", secret}, {"KELVARAN_ASKPASS_TIMES", "2"}}, true, {"answered.1"},
         {{0, secret + "\n"}, {1, ""}}},
        {"times past 32 bits counts as 1",
         {{"KELVARAN_KEY_PASSPHRASE", secret}, {"KELVARAN_ASKPASS_TIMES", "4294967296"}}, true, {},
         {{0, secret + "\n"}, {1, ""}}},
        {"mark folder others can write: refused", {{"KELVARAN_KEY_PASSPHRASE", secret}}, true, {}, {{1, ""}}, 0777},
    };
    for (const Case& c : cases) {
        std::filesystem::path folder = must_prepare();
        ::chmod(folder.c_str(), c.folder_mode);
        for (const auto& name : c.marks_present) test::write_text_file(folder / name, "");
        RunOptions options;
        options.env = c.env;
        options.env.push_back({"KELVARAN_ASKPASS", "1"});
        options.env.push_back(
            {"KELVARAN_ASKPASS_MARK", c.mark ? std::optional((folder / "answered").string()) : std::nullopt});
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            auto out = run_program({kProbe.string()}, options);
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(out->exit_code, c.runs[i].exit_code) << c.name << ", run " << i + 1;
            EXPECT_EQ(out->out, c.runs[i].output) << c.name << ", run " << i + 1;
        }
        release_askpass(folder);
    }
    // A mark folder that is gone refuses.
    RunOptions options;
    options.env = {{"KELVARAN_ASKPASS", ""}, {"KELVARAN_KEY_PASSPHRASE", secret},
                   {"KELVARAN_ASKPASS_MARK", "/nonexistent-kelvaran/answered"}, {"KELVARAN_ASKPASS_TIMES", "9"}};
    auto out = run_program({kProbe.string()}, options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->out, "");
}

TEST(Askpass, SshAddOfAnEncryptedKeyThroughAskpassMode) {
    test::TempFolder home;
    auto key = test::make_key_pair(home.path(), "id_ed25519", "ed25519", std::string("key-secret-1"));
    ASSERT_TRUE(key) << key.error();
    test::PrivateAgent agent(home.path() / "agent.sock");
    ASSERT_TRUE(agent.running());
    auto run_ssh_add = [&](const std::string& passphrase, std::vector<std::string> args) {
        std::filesystem::path folder = must_prepare();
        RunOptions options;
        options.env = askpass_environment(kProbe, passphrase, folder, 1);
        options.env.push_back({"SSH_AUTH_SOCK", (home.path() / "agent.sock").string()});
        options.timeout = 20s;
        std::vector<std::string> argv{"ssh-add"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = run_program(argv, options);
        release_askpass(folder);
        EXPECT_TRUE(out) << out.error();
        return out ? *out : ProcessOutput{-1, false, {}, {}};
    };
    // A wrong passphrase is given once; the second question gets no answer,
    // so ssh-add gives up instead of asking on.
    auto wrong = run_ssh_add("not-it", {key->private_key.string()});
    EXPECT_NE(wrong.exit_code, 0) << wrong.err;
    EXPECT_FALSE(wrong.timed_out);
    auto added = run_ssh_add("key-secret-1", {key->private_key.string()});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    auto listed = run_ssh_add("", {"-l"});
    EXPECT_NE(listed.out.find(test::key_fingerprint(key->public_key)), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace kv
