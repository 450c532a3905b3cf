/*
 * Checks which SendEnv and SetEnv lines are picked up from a user's and a system's OpenSSH config
 * for a given target. Each test writes config text into a temporary folder tree through
 * ConfigFolders, reads it for one or more targets, and compares the resulting names and values in
 * order. The order matters: the session's own options come first, then the user's file, then the
 * system's. The first SetEnv value for a name wins, while a SendEnv removal touches only names
 * gathered before it.
 */
#include "ssh/openssh_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using test::TempFolder;
using test::write_text_file;

// A user's folder (~ with .ssh) and a system folder with the two files.
struct ConfigFolders {
    // This member must stay first: home and system are initialised from its path, and members are
    // initialised in the order they are declared.
    TempFolder temp;
    std::filesystem::path home = temp.path() / "home";
    std::filesystem::path system = temp.path() / "etc-ssh";
    ConfigFolders() {
        std::filesystem::create_directories(home / ".ssh");
        std::filesystem::create_directories(system);
    }
    void user_file(const std::string& name, const std::string& text) const { write_text_file(home / ".ssh" / name, text); }
    void system_file(const std::string& name, const std::string& text) const { write_text_file(system / name, text); }
    // Each entry gives the file, the folder that relative Include paths start from, and the home
    // folder for "~". The system file has no home folder. The user's entry must come first for its
    // values to win.
    std::vector<OpenSshConfigFile> files() const {
        return {{home / ".ssh" / "config", home / ".ssh", home}, {system / "ssh_config", system, std::nullopt}};
    }
    // The starting options are taken by value and the copy is extended, so the caller's own stay
    // as they were.
    EnvironmentOptions read(const OpenSshConfigTarget& target, EnvironmentOptions start = {}) const {
        read_openssh_config_environment(files(), target, start);
        return start;
    }
};

OpenSshConfigTarget target_for(std::string host, std::string hostname = {}, std::string user = "alice") {
    OpenSshConfigTarget t;
    t.host = host;
    // Without a separate hostname, the name the user typed serves as both. Tests pass one to tell
    // "Match host" from "Match originalhost".
    t.hostname = hostname.empty() ? host : hostname;
    t.user = std::move(user);
    t.local_user = "kv-local";
    return t;
}

TEST(OpenSshConfig, HostAndMatchBlocksChooseTheLines) {
    ConfigFolders f;
    // Each block adds a name of its own, so the resulting list shows which blocks applied. Neither
    // exec block is taken, not even the negated one, and the same goes for canonical, an unknown
    // keyword and a keyword without its argument. "Match final all" does apply.
    f.user_file("config",
                "# the user's file comes first\n"
                "SendEnv TOP\n"
                "Host box *.lab !bad.lab\n"
                "    SendEnv BOX   # a comment after the names\n"
                "    SetEnv WHERE=user \"QUOTED=a b\"\n"
                "Host=other\n"
                "    SendEnv OTHER\n"
                "Match host real.example,!*.test user alice\n"
                "    SendEnv MATCHED\n"
                "Match !originalhost box localuser kv-local\n"
                "    SendEnv NOT_BOX\n"
                "Match exec true\n"
                "    SendEnv EXEC\n"
                "Match !exec false\n"
                "    SendEnv NOT_EXEC\n"
                "Match canonical all\n"
                "    SendEnv CANONICAL\n"
                "Match final all\n"
                "    SendEnv FINAL\n"
                "Match unknown x\n"
                "    SendEnv UNKNOWN\n"
                "Match user\n"
                "    SendEnv NO_ARGUMENT\n"
                "Host *\n"
                "    SetEnv WHERE=later\n");
    f.system_file("ssh_config",
                  "Host *\n"
                  "    SendEnv LANG LC_*\n"
                  "    SetEnv WHERE=system SYSTEM=1\n");
    struct Case {
        OpenSshConfigTarget target;
        std::vector<std::string> send;
        std::vector<std::pair<std::string, std::string>> set;
    };
    // "BOX" still matches "Host box", so host names compare without regard to case, but user bob
    // loses MATCHED. For bad.lab the negated pattern overrules *.lab. That skips WHERE=user, so
    // WHERE=later from the closing "Host *" is the first value seen. WHERE=system never wins,
    // because the user's file has always set it by then.
    const Case cases[] = {
        {target_for("box", "real.example"),
         {"TOP", "BOX", "MATCHED", "FINAL", "LANG", "LC_*"},
         {{"WHERE", "user"}, {"QUOTED", "a b"}, {"SYSTEM", "1"}}},
        {target_for("BOX", "real.example", "bob"),
         {"TOP", "BOX", "FINAL", "LANG", "LC_*"},
         {{"WHERE", "user"}, {"QUOTED", "a b"}, {"SYSTEM", "1"}}},
        {target_for("web.lab"), {"TOP", "BOX", "NOT_BOX", "FINAL", "LANG", "LC_*"},
         {{"WHERE", "user"}, {"QUOTED", "a b"}, {"SYSTEM", "1"}}},
        {target_for("bad.lab"), {"TOP", "NOT_BOX", "FINAL", "LANG", "LC_*"}, {{"WHERE", "later"}, {"SYSTEM", "1"}}},
        {target_for("other", "other.test"), {"TOP", "OTHER", "NOT_BOX", "FINAL", "LANG", "LC_*"},
         {{"WHERE", "later"}, {"SYSTEM", "1"}}},
    };
    for (const auto& c : cases) {
        EnvironmentOptions read = f.read(c.target);
        EXPECT_EQ(read.send_patterns, c.send) << c.target.host;
        EXPECT_EQ(read.set, c.set) << c.target.host;
    }
}

TEST(OpenSshConfig, SessionLinesComeFirstAndRemovalsFollowTheFileOrder) {
    ConfigFolders f;
    // The user's "-LC_*" comes before the system's "LC_*", so the system's
    // names are sent, as ssh sends them.
    f.user_file("config", "SendEnv -LANG -LC_*\nSendEnv TZ\nSetEnv A=user\n");
    // Traced for the names: the session gives LANG and EDITOR, the user's file removes LANG and
    // adds TZ, then the system file adds LANG and LC_* and removes TZ. What is left is EDITOR,
    // LANG, LC_*.
    f.system_file("ssh_config", "SendEnv LANG LC_*\nSendEnv -TZ\n");
    EnvironmentOptions start;
    add_send_env(start, "LANG EDITOR");
    ASSERT_TRUE(add_set_env(start, "A=session"));
    EnvironmentOptions read = f.read(target_for("box"), start);
    EXPECT_EQ(read.send_patterns, (std::vector<std::string>{"EDITOR", "LANG", "LC_*"}));
    // A=session was there before either file was read, so A=user is ignored.
    EXPECT_EQ(read.set, (std::vector<std::pair<std::string, std::string>>{{"A", "session"}}));
}

TEST(OpenSshConfig, IncludedFiles) {
    ConfigFolders f;
    std::filesystem::create_directories(f.home / ".ssh" / "conf.d");
    std::filesystem::create_directories(f.system / "ssh_config.d");
    // This file is written before a.conf, yet FROM_A is expected first: the matches of a glob are
    // read in name order, not in order of creation. Its Host line hides HIDDEN but has no effect
    // beyond this file.
    f.user_file("conf.d/b.conf", "SendEnv FROM_B\nHost nomatch\n SendEnv HIDDEN\n");
    f.user_file("conf.d/a.conf", "SendEnv FROM_A\n");
    f.user_file("conf.d/skip.txt", "SendEnv NOT_GLOBBED\n");
    f.user_file("tilde.conf", "SendEnv FROM_TILDE\n");
    f.user_file("only-for-box.conf", "SendEnv ONLY_BOX\n");
    // The file includes itself, so reading must stop by itself, and LOOP must still appear only
    // once.
    f.user_file("loop.conf", "SendEnv LOOP\nInclude loop.conf\n");
    f.user_file("config",
                "Include conf.d/*.conf ~/.ssh/tilde.conf missing-file\n"
                // The included file's own Host line ended nothing here.
                "SendEnv AFTER_INCLUDE\n"
                "Host box\n"
                "  Include only-for-box.conf\n"
                "Host *\n"
                "  Include loop.conf\n");
    f.system_file("ssh_config.d/10-debian.conf", "SendEnv LANG\n");
    // A glob that matches nothing is passed over without an error, as is the missing file named in
    // the user's config.
    f.system_file("ssh_config", "Include /nowhere/*.conf\nInclude ssh_config.d/*.conf\n");
    EnvironmentOptions read = f.read(target_for("host"));
    EXPECT_EQ(read.send_patterns, (std::vector<std::string>{"FROM_A", "FROM_B", "FROM_TILDE", "AFTER_INCLUDE", "LOOP",
                                                           "LANG"}));
    // The Include below "Host box" counts only when that block applies, which is why ONLY_BOX is
    // absent from the list above.
    read = f.read(target_for("box"));
    EXPECT_NE(std::ranges::find(read.send_patterns, "ONLY_BOX"), read.send_patterns.end());
}

TEST(OpenSshConfig, MissingFilesGiveNothing) {
    TempFolder temp;
    EnvironmentOptions read;
    // A config file that is not there leaves the options at their defaults.
    read_openssh_config_environment({{temp.path() / "none", temp.path(), temp.path()}}, target_for("box"), read);
    EXPECT_EQ(read, EnvironmentOptions{});
}

}  // namespace
}  // namespace kv
